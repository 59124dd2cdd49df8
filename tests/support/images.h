// File-system images for the tests that need a file system of a given kind:
// made with mkfs in a file and mounted on a loop device (exFAT through
// exfat-fuse) for the scope of the object.
#pragma once

#include <filesystem>
#include <string>

namespace e2e {

class Mounted {
public:
  // kind: "ext2" (128-byte inodes: times to the second) or "exfat". The image
  // is 64 MB.
  Mounted(const std::filesystem::path &image, const std::filesystem::path &at, const std::string &kind);
  ~Mounted();
  Mounted(const Mounted &) = delete;
  Mounted &operator=(const Mounted &) = delete;
  // Empty when mounted; else what failed.
  const std::string &why_not() const { return why_; }

private:
  std::filesystem::path at_;
  bool bMounted_ = false;
  std::string why_;
};

// Why an image of this kind cannot be mounted here (not root, a tool missing),
// or "" when it can be tried.
std::string cannot_mount(const std::string &kind);

} // namespace e2e
