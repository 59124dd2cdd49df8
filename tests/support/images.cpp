/*
 * Builds a file system inside an image file through shell commands and keeps it mounted while the
 * object lives. cannot_mount checks for root and the tools beforehand; a command that fails in the
 * constructor is kept as text for why_not, and the destructor then has nothing to unmount.
 */
#include "images.h"

#include <unistd.h>

#include <cstdlib>

#include "e2e.h"

namespace fs = std::filesystem;

namespace e2e {

namespace {

bool have(const std::string &command) {
  return std::system(("command -v " + command + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace

Mounted::Mounted(const fs::path &image, const fs::path &at, const std::string &kind) : at_(at) {
  const std::string img = quoted(image.string()), mnt = quoted(at.string());
  fs::create_directories(at);
  // mkfs takes the file system's size from the image file, so the file needs its length first.
  if (std::system(("truncate -s 64M " + img).c_str()) != 0) {
    why_ = "truncate failed";
    return;
  }
  // Any kind but "ext2" takes the exFAT branch. If its FUSE mount fails, the loop device is
  // detached again, and the closing false keeps the chain's status a failure.
  std::string cmd;
  if (kind == "ext2")
    cmd = "mkfs.ext2 -q -I 128 " + img + " 2>/dev/null && mount -o loop " + img + " " + mnt;
  else
    cmd = "mkfs.exfat " + img + " >/dev/null && loop=$(losetup -f --show " + img +
          ") && { mount.exfat-fuse \"$loop\" " + mnt + " >/dev/null 2>&1 || { losetup -d \"$loop\"; false; }; }";
  if (std::system(("{ " + cmd + "; } 2>/dev/null").c_str()) != 0)
    why_ = "cannot make and mount an " + kind + " image (" + cmd + ")";
  else
    bMounted_ = true;
}

Mounted::~Mounted() {
  // findmnt must run before umount, while the mount point still leads to its device.
  if (bMounted_) // a FUSE mount's loop device goes with it only when detached by hand
    std::system(("dev=$(findmnt -n -o SOURCE " + quoted(at_.string()) + "); umount " + quoted(at_.string()) +
                 " && case \"$dev\" in /dev/loop*) losetup -d \"$dev\" 2>/dev/null;; esac")
                    .c_str());
}

std::string cannot_mount(const std::string &kind) {
  if (::geteuid() != 0)
    return "mounting a file system image needs root";
  for (const char *tool : {"mount", "losetup", "truncate", kind == "ext2" ? "mkfs.ext2" : "mkfs.exfat",
                           kind == "ext2" ? "mount" : "mount.exfat-fuse"})
    if (!have(tool))
      return std::string(tool) + " is not installed (Debian packages e2fsprogs, exfatprogs, exfat-fuse)";
  return "";
}

} // namespace e2e
