// File systems mounted for the scope of a test case: an image file made with
// mkfs on a loop device (ext2 with 128-byte inodes, ext4, or exFAT through
// exfat-fuse), or an overlay of two directories. Needs root; cannot_mount says
// why a kind cannot be tried here, for GTEST_SKIP.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e.h"

namespace e2e {

inline bool have_command(const std::string &command) {
  return std::system(("command -v " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// Why a file system of this kind cannot be mounted here; "" when it can be tried.
inline std::string cannot_mount(const std::string &kind) {
  if (::geteuid() != 0)
    return "mounting a file system needs root";
  std::vector<std::string> tools = {"mount"};
  if (kind != "overlay")
    tools = {"mount", "losetup", "truncate", kind == "exfat" ? "mkfs.exfat" : "mkfs." + kind};
  if (kind == "exfat")
    tools.push_back("mount.exfat-fuse");
  for (const std::string &tool : tools)
    if (!have_command(tool))
      return tool + " is not installed (Debian packages e2fsprogs, exfatprogs, exfat-fuse)";
  if (kind == "exfat" && ::access("/dev/fuse", R_OK | W_OK) != 0)
    return "no /dev/fuse here";
  return "";
}

class Mounted {
public:
  // An image of kind "ext2", "ext4" or "exfat" mounted at `at`.
  Mounted(const std::filesystem::path &image, const std::filesystem::path &at, const std::string &kind) : at_(at) {
    const std::string img = quoted(image.string()), mnt = quoted(at.string());
    std::string cmd = "truncate -s 64M " + img + " && ";
    if (kind == "ext2" || kind == "ext4")
      cmd += "mkfs." + kind + (kind == "ext2" ? " -q -I 128 " : " -q ") + img + " 2>/dev/null && mount -o loop " + img +
             " " + mnt;
    else
      cmd += "mkfs.exfat " + img + " >/dev/null && loop=$(losetup -f --show " + img +
             ") && { mount.exfat-fuse \"$loop\" " + mnt + " >/dev/null 2>&1 || { losetup -d \"$loop\"; false; }; }";
    mount(cmd, "an " + kind + " image");
  }
  // An overlay of lower and upper (its work directory work) mounted at `at`.
  Mounted(const std::filesystem::path &lower, const std::filesystem::path &upper, const std::filesystem::path &work,
          const std::filesystem::path &at)
      : at_(at) {
    std::filesystem::create_directories(upper);
    std::filesystem::create_directories(work);
    mount("mount -t overlay overlay -o " +
              quoted("lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string()) + " " +
              quoted(at.string()),
          "an overlay");
  }
  ~Mounted() { unmount(); }
  Mounted(const Mounted &) = delete;
  Mounted &operator=(const Mounted &) = delete;
  // Unmounts now (a FUSE mount's loop device goes with it only when detached by hand).
  void unmount() {
    if (bMounted_)
      std::system(("dev=$(findmnt -n -o SOURCE " + quoted(at_.string()) + "); umount " + quoted(at_.string()) +
                   " && case \"$dev\" in /dev/loop*) losetup -d \"$dev\" 2>/dev/null;; esac")
                      .c_str());
    bMounted_ = false;
  }
  const std::string &why_not() const { return why_; }

private:
  void mount(const std::string &cmd, const std::string &what) {
    std::filesystem::create_directories(at_);
    if (std::system(("{ " + cmd + "; } 2>/dev/null").c_str()) != 0)
      why_ = "cannot make and mount " + what + " (" + cmd + ")";
    else
      bMounted_ = true;
  }
  std::filesystem::path at_;
  bool bMounted_ = false;
  std::string why_;
};

} // namespace e2e
