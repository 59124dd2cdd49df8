// The version users see comes from project() in CMakeLists.txt (the package
// takes it from there); the manual page's title line and the latest changelog
// entry are written by hand and must say the same.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "e2e.h"

namespace {

// The first line of a file in the checkout that begins with `prefix` ("" if none).
std::string line_starting(const char *relpath, const std::string &prefix) {
  std::istringstream in(e2e::slurp(e2e::source_dir() / relpath));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0)
      return line;
  return "";
}

} // namespace

TEST(Version, ManPageTitleLineCarriesTheProjectVersion) {
  const std::string title = line_starting("docs/twinsweep.1", ".TH ");
  EXPECT_NE(title.find(" \"twinsweep " TWINSWEEP_VERSION "\" "), std::string::npos) << title;
}

TEST(Version, LatestChangelogEntryIsTheProjectVersion) {
  const std::string entry = line_starting("packaging/changelog", "twinsweep (");
  EXPECT_EQ(entry.rfind("twinsweep (" TWINSWEEP_VERSION ") ", 0), 0u) << entry;
}
