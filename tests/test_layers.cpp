// The modules of src/ depend one way: the process above its stages, the stages
// above the engine, the engine above plain helpers. A module (src/X.cpp with its
// header, src/X.h or include/twinsweep/X.h) includes only modules of its own
// layer or below, and the modules of one layer include each other in no circle.
// CONTRIBUTING.md draws the same layers: a new module goes in both.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::map<std::string, int> &layers() {
  enum { HELPERS, ENGINE, STAGES, PROCESS };
  static const std::map<std::string, int> m = {
      {"main", PROCESS},      {"args", PROCESS},          {"run", PROCESS},        {"state", HELPERS},
      {"settings", STAGES},   {"settings_hints", STAGES}, {"database", STAGES},    {"filetab", STAGES},
      {"walk", STAGES},       {"handler", STAGES},        {"content", STAGES},     {"sidebyside", STAGES},
      {"smallfiles", STAGES}, {"classify", STAGES},       {"resolve", STAGES},     {"pairs", STAGES},
      {"identity", STAGES},   {"removal", STAGES},        {"moveaside", STAGES},   {"script", STAGES},
      {"summary", STAGES},    {"engine", ENGINE},         {"uring", ENGINE},       {"fileio", ENGINE},
      {"findfile", ENGINE},   {"digest", ENGINE},         {"md5mb", ENGINE},       {"md5mb_kernel", ENGINE},
      {"md5mb_avx2", ENGINE}, {"md5mb_avx512", ENGINE},   {"lookahead", ENGINE},   {"prefetch", ENGINE},
      {"devices", ENGINE},    {"switches", HELPERS},      {"perthread", HELPERS},  {"bigmem", HELPERS},
      {"counts", HELPERS},    {"progress", HELPERS},      {"statusline", HELPERS}, {"diag", HELPERS},
      {"runguard", HELPERS},  {"strings", HELPERS},       {"md5", HELPERS},        {"md5c", HELPERS},
      {"twinsweep", HELPERS},
  };
  return m;
}

// Every module's includes of other modules, from the files themselves.
std::map<std::string, std::set<std::string>> includes_by_module() {
  const fs::path top = TWINSWEEP_SOURCE_DIR;
  const std::regex include(R"re(^\s*#\s*include\s*["<](?:twinsweep/)?([a-z0-9_]+)\.h[">])re");
  std::map<std::string, std::set<std::string>> deps;
  std::set<std::string> ours;
  std::vector<fs::path> files;
  for (const fs::path &dir : {top / "src", top / "include" / "twinsweep"})
    for (const auto &e : fs::directory_iterator(dir))
      if (e.path().extension() == ".cpp" || e.path().extension() == ".h") {
        files.push_back(e.path());
        ours.insert(e.path().stem().string());
      }
  for (const fs::path &f : files) {
    const std::string self = f.stem().string();
    deps[self];
    std::ifstream in(f);
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
      if (std::regex_search(line, m, include) && ours.count(m[1]) && m[1] != self)
        deps[self].insert(m[1]);
  }
  return deps;
}

TEST(Layers, EveryIncludeGoesDownOrAcross) {
  const auto deps = includes_by_module();
  for (const auto &[mod, to] : deps) {
    const auto it = layers().find(mod);
    ASSERT_NE(it, layers().end()) << mod << " is in no layer: add it to tests/test_layers.cpp and CONTRIBUTING.md";
    for (const std::string &dep : to) {
      const auto jt = layers().find(dep);
      ASSERT_NE(jt, layers().end()) << dep << " is in no layer";
      EXPECT_LE(jt->second, it->second) << mod << " includes " << dep << ", a layer above it";
    }
  }
}

TEST(Layers, NoCircle) {
  const auto deps = includes_by_module();
  // Depth first; a module met again while on the path closes a circle.
  std::map<std::string, int> state; // 1: on the path, 2: done
  std::vector<std::string> path;
  std::function<void(const std::string &)> visit = [&](const std::string &m) {
    state[m] = 1;
    path.push_back(m);
    for (const std::string &d : deps.at(m)) {
      if (state[d] == 1) {
        std::string circle;
        for (auto p = std::find(path.begin(), path.end(), d); p != path.end(); ++p)
          circle += *p + " -> ";
        ADD_FAILURE() << "circle: " << circle << d;
      } else if (state[d] == 0) {
        visit(d);
      }
    }
    path.pop_back();
    state[m] = 2;
  };
  for (const auto &[mod, to] : deps)
    if (state[mod] == 0)
      visit(mod);
}

} // namespace
