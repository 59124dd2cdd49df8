// The file systems of the devices a run meets, each looked up once.
#include "twinsweep/devices.h"

#include <limits.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <wctype.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr unsigned long FUSE_MAGIC = 0x65735546UL;    // every FUSE file system, fuseblk too
constexpr unsigned long OVERLAY_MAGIC = 0x794c7630UL; // overlayfs

} // namespace

// What a run knows of its devices; the run owns it. The walk notes devices on
// its thread while the pool's workers run: one lock keeps every look whole.
struct Devices {
  std::mutex mu;
  struct Device {
    std::uint64_t dev;
    bool bKnown; // statfs answered
    unsigned long magic;
  };
  std::vector<Device> devs;                              // few: a linear search is enough
  std::unordered_map<std::string, std::string> resolved; // directory as written -> resolved

  const Device *find(std::uint64_t dev) const {
    for (const Device &d : devs)
      if (d.dev == dev)
        return &d;
    return nullptr;
  }
};

namespace {

// What the process learnt of each device's file system, for one run: emptied at
// its end (a device may be mounted anew by the next).
Devices *devices = nullptr;

Devices &D() {
  if (!devices)
    devices = new Devices; // NOLINT(cppcoreguidelines-owning-memory): reset_devices deletes it
  return *devices;
}

template <class Look> void note(std::uint64_t ullDev, Look look) {
  Devices &d = D();
  const std::lock_guard<std::mutex> lock(d.mu);
  if (d.find(ullDev))
    return;
  struct statfs sfs {};
  const bool bKnown = look(sfs) == 0;
  d.devs.push_back({ullDev, bKnown, bKnown ? static_cast<unsigned long>(sfs.f_type) : 0UL});
}

bool has_magic(std::uint64_t ullDev, unsigned long want) {
  unsigned long magic = 0;
  return device_fs_magic(ullDev, &magic) && magic == want;
}

// Case folded through a UTF-8 locale's tables: upper then lower case, so that
// characters with one upper case fold together (K and the Kelvin sign, s and
// the long s). Without such a locale, ASCII alone folds.
locale_t utf8_locale() {
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

char32_t fold(char32_t c) {
  if (c < 0x80)
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  const locale_t loc = utf8_locale();
  if (!loc)
    return c;
  const wint_t up = ::towupper_l(static_cast<wint_t>(c), loc);
  return static_cast<char32_t>(::towlower_l(up, loc));
}

// Bytes that are no UTF-8 stay themselves, above every character.
constexpr char32_t RAW_BYTE = 0x110000;

std::u32string folded(const std::string &s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t n = 0; n < s.size();) {
    const auto b = static_cast<unsigned char>(s[n]);
    std::size_t len = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto t = n + k < s.size() ? static_cast<unsigned char>(s[n + k]) : 0;
      if ((t & 0xc0) != 0x80) {
        len = 0;
        break;
      }
      c = (c << 6) | (t & 0x3f);
    }
    // Overlong forms and surrogates are no characters either.
    static constexpr char32_t MIN_OF_LEN[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (len == 0 || c < MIN_OF_LEN[len] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
      out.push_back(RAW_BYTE + b);
      ++n;
      continue;
    }
    out.push_back(fold(c));
    n += len;
  }
  return out;
}

// A path made absolute as written, where it cannot be resolved.
std::string absolute(const std::string &path) {
  if (!path.empty() && path[0] == '/')
    return path;
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + '/' + path : path;
}

std::string resolved(const std::string &path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : absolute(path);
}

} // namespace

void note_device_fs(int fd, std::uint64_t ullDev) {
  note(ullDev, [fd](struct statfs &sfs) { return ::fstatfs(fd, &sfs); });
}

void note_device_fs_at(const char *szPath, std::uint64_t ullDev) {
  note(ullDev, [szPath](struct statfs &sfs) { return ::statfs(szPath, &sfs); });
}

bool device_fs_magic(std::uint64_t ullDev, unsigned long *magic) {
  Devices &d = D();
  const std::lock_guard<std::mutex> lock(d.mu);
  const Devices::Device *dev = d.find(ullDev);
  if (!dev || !dev->bKnown)
    return false;
  *magic = dev->magic;
  return true;
}

bool is_fuse_device(std::uint64_t ullDev) { return has_magic(ullDev, FUSE_MAGIC); }
bool is_overlay_device(std::uint64_t ullDev) { return has_magic(ullDev, OVERLAY_MAGIC); }

std::u32string case_folded_path(const char *szPath, bool bFollowName) {
  struct stat st {};
  if (bFollowName && ::lstat(szPath, &st) == 0 && S_ISLNK(st.st_mode))
    return folded(resolved(szPath));
  const char *slash = std::strrchr(szPath, '/');
  const std::string dir = slash ? std::string(szPath, static_cast<std::size_t>(slash - szPath)) : std::string(".");
  const char *name = slash ? slash + 1 : szPath;
  std::string path;
  {
    Devices &d = D();
    const std::lock_guard<std::mutex> lock(d.mu);
    auto it = d.resolved.find(dir);
    if (it == d.resolved.end())
      it = d.resolved.emplace(dir, resolved(dir.empty() ? "/" : dir)).first;
    path = it->second;
  }
  if (path.empty() || path.back() != '/')
    path += '/';
  return folded(path + name);
}

void reset_devices() {
  delete devices; // NOLINT(cppcoreguidelines-owning-memory)
  devices = nullptr;
}
