// One file under two names that have identities of their own is never taken for
// its own copy: exfat-fuse gives each spelling of a name an inode of its own,
// and an overlay shows the file beneath it under another device. Each case runs
// the binary on a file system mounted for it; without root, a loop device or
// FUSE it is skipped.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "e2e.h"
#include "mounted.h"

namespace {

constexpr const char *ONLY = "the only copy\n";

struct IdentityCase {
  const char *description;
  const char *fs; // the image mounted at m: "exfat" or "ext4"; "overlay": ext4 with m/lower seen at merged
  std::vector<std::pair<std::string, std::string>> files; // "-> target": a symbolic link
  const char *settings;
  const char *dbPath;    // a twinsweep.dat line naming this path with ONLY's MD5 ("": no database)
  const char *deletions; // the script after its header, or in unattended mode the removals
  const char *passedBy;  // the pair passed over, as standard error names it ("": none)
  std::vector<std::string> kept;
};

const std::string kCase = "both names are one file (their paths differ only in case, on a FUSE file system); skipped\n";
const std::string kOverlay =
    "both names are one file (an overlay shows the file of another device under its inode number); skipped\n";

const IdentityCase kIdentityCases[] = {
    {"exFAT: one directory under two spellings",
     "exfat",
     {{"m/d/x.jpg", ONLY}},
     "DIRECTORIES=m/d;m/D\nFILENAMES=jpg\n",
     "",
     "",
     "m/d/x.jpg not deleted in favour of m/D/x.jpg: ",
     {"m/d/x.jpg"}},
    {"exFAT: the same, unattended",
     "exfat",
     {{"m/d/x.jpg", ONLY}},
     "DIRECTORIES=m/d;m/D\nFILENAMES=jpg\nUNATTENDED=yes\n",
     "",
     "",
     "m/d/x.jpg not deleted in favour of m/D/x.jpg: ",
     {"m/d/x.jpg"}},
    {"exFAT: a spelling that differs beyond ASCII",
     "exfat",
     {{"m/\xc3\xa9t\xc3\xa9/x.jpg", ONLY}},
     "DIRECTORIES=m/\xc3\xa9t\xc3\xa9;m/\xc3\x89T\xc3\x89\nFILENAMES=jpg\nUNATTENDED=yes\n",
     "",
     "",
     "m/\xc3\xa9t\xc3\xa9/x.jpg not deleted in favour of m/\xc3\x89T\xc3\x89/x.jpg: ",
     {"m/\xc3\xa9t\xc3\xa9/x.jpg"}},
    {"exFAT: a database line in other case",
     "exfat",
     {{"m/d/Y1.JPG", ONLY}},
     "DIRECTORIES=m/d\nFILENAMES=jpg\n",
     "m/D/Y1.JPG",
     "",
     "m/D/Y1.JPG not deleted in favour of m/d/Y1.JPG: ",
     {"m/d/Y1.JPG"}},
    {"exFAT: the same, kill-only",
     "exfat",
     {{"m/d/Y1.JPG", ONLY}},
     "DIRECTORIES=m/d\nFILENAMES=jpg\nKILLONLY=m/d\n",
     "m/D/Y1.JPG",
     "",
     "m/d/Y1.JPG not deleted in favour of m/D/Y1.JPG: ",
     {"m/d/Y1.JPG"}},
    {"exFAT: the same, kill-only, unattended",
     "exfat",
     {{"m/d/Y1.JPG", ONLY}},
     "DIRECTORIES=m/d\nFILENAMES=jpg\nKILLONLY=m/d\nUNATTENDED=yes\n",
     "m/D/Y1.JPG",
     "",
     "m/d/Y1.JPG not deleted in favour of m/D/Y1.JPG: ",
     {"m/d/Y1.JPG"}},
    {"exFAT: a database line naming a link to another spelling",
     "exfat",
     {{"m/d/Y1.JPG", ONLY}, {"link.JPG", "-> m/D/Y1.JPG"}},
     "DIRECTORIES=m/d\nFILENAMES=jpg\nKILLONLY=m/d\n",
     "link.JPG",
     "",
     "m/d/Y1.JPG not deleted in favour of link.JPG: ",
     {"m/d/Y1.JPG"}},
    {"overlay: the lower directory and the merged one",
     "overlay",
     {{"m/lower/pics/x.jpg", ONLY}},
     "DIRECTORIES=m/lower/pics;merged/pics\nFILENAMES=jpg\n",
     "",
     "",
     "m/lower/pics/x.jpg not deleted in favour of merged/pics/x.jpg: ",
     {"m/lower/pics/x.jpg"}},
    {"overlay: the same, unattended",
     "overlay",
     {{"m/lower/pics/x.jpg", ONLY}},
     "DIRECTORIES=m/lower/pics;merged/pics\nFILENAMES=jpg\nUNATTENDED=yes\n",
     "",
     "",
     "m/lower/pics/x.jpg not deleted in favour of merged/pics/x.jpg: ",
     {"m/lower/pics/x.jpg"}},
    // The other spelling of a name that went is never kept in favour of.
    {"exFAT: a spelling of a deleted file",
     "exfat",
     {{"m/d/x.jpg", ONLY}, {"m/e/y.jpg", ONLY}},
     "DIRECTORIES=m/d;m/e;m/D\nFILENAMES=jpg\n",
     "",
     "\n/* m/d/x.jpg == m/e/y.jpg */ \n\"rm -- \"\"m/d/x.jpg\"\"\"\n",
     "",
     {"m/e/y.jpg"}},
    {"exFAT: the same, unattended",
     "exfat",
     {{"m/d/x.jpg", ONLY}, {"m/e/y.jpg", ONLY}},
     "DIRECTORIES=m/d;m/e;m/D\nFILENAMES=jpg\nUNATTENDED=yes\n",
     "",
     "twinsweep: removed m/d/x.jpg (copy of m/e/y.jpg)\n",
     "",
     {"m/e/y.jpg"}},
    // Controls: where names differing in case are two files, they still pair.
    {"ext4: d and D are two directories",
     "ext4",
     {{"m/d/x.jpg", ONLY}, {"m/D/x.jpg", ONLY}},
     "DIRECTORIES=m/d;m/D\nFILENAMES=jpg\n",
     "",
     "\n/* m/d/x.jpg == m/D/x.jpg */ \n\"rm -- \"\"m/d/x.jpg\"\"\"\n",
     "",
     {"m/D/x.jpg"}},
    {"exFAT card against an archive elsewhere",
     "exfat",
     {{"m/card/x.jpg", ONLY}, {"archive/X.JPG", ONLY}},
     "DIRECTORIES=m/card;archive\nFILENAMES=jpg\n",
     "",
     "\n/* m/card/x.jpg == archive/X.JPG */ \n\"rm -- \"\"m/card/x.jpg\"\"\"\n",
     "",
     {"archive/X.JPG"}},
};

void PrintTo(const IdentityCase &c, std::ostream *os) { *os << c.description; }

class Identity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(Identity, OneFileIsNeverItsOwnCopy) {
  const IdentityCase &c = GetParam();
  const std::string kind = c.fs == std::string("overlay") ? "ext4" : c.fs;
  for (const std::string &k : {kind, std::string(c.fs)})
    if (const std::string why = e2e::cannot_mount(k); !why.empty())
      GTEST_SKIP() << why;
  e2e::TempDir dir, images;
  e2e::Mounted image(images.path() / "fs.img", dir.path() / "m", kind);
  if (!image.why_not().empty())
    GTEST_SKIP() << image.why_not() << ": no loop device or FUSE here";
  for (const auto &[path, bytes] : c.files)
    if (bytes.rfind("-> ", 0) == 0)
      std::filesystem::create_symlink(bytes.substr(3), dir.path() / path);
    else
      dir.write(path, bytes);
  std::optional<e2e::Mounted> overlay;
  if (c.fs == std::string("overlay")) {
    overlay.emplace(dir.path() / "m/lower", dir.path() / "m/upper", dir.path() / "m/work", dir.path() / "merged");
    if (!overlay->why_not().empty())
      GTEST_SKIP() << overlay->why_not();
  }
  dir.write("TWINSWEEP.CFG", c.settings);
  if (c.dbPath[0])
    dir.write("twinsweep.dat", std::string(c.dbPath) + ";" + e2e::md5hex(ONLY) + "\n");

  const e2e::Result r = e2e::run(dir);
  if (overlay)
    overlay->unmount(); // what the overlay removed from the lower directory is gone for good
  EXPECT_EQ(r.status, 0) << r.err;
  const bool bUnattended = std::string(c.settings).find("UNATTENDED=yes") != std::string::npos;
  EXPECT_EQ(r.script, e2e::kScriptHeader + (bUnattended ? "" : c.deletions)) << r.err;
  EXPECT_EQ(r.removed, bUnattended ? c.deletions : "") << r.err;
  const bool bPassed = c.passedBy[0] != '\0';
  if (bPassed) {
    const std::string line =
        "twinsweep: " + std::string(c.passedBy) + (c.fs == std::string("overlay") ? kOverlay : kCase);
    EXPECT_EQ(r.err, line) << "named once";
    EXPECT_NE(r.summary.find("; 1 pair passed over"), std::string::npos) << r.summary;
    EXPECT_EQ(r.out.find(" = "), std::string::npos) << r.out; // no kill-only deletion either
  } else {
    EXPECT_NE(r.summary.find("; 0 pairs passed over"), std::string::npos) << r.summary;
  }
  for (const std::string &path : c.kept)
    EXPECT_EQ(dir.read(path), ONLY) << path;
}

INSTANTIATE_TEST_SUITE_P(Names, Identity, ::testing::ValuesIn(kIdentityCases),
                         [](const ::testing::TestParamInfo<IdentityCase> &info) {
                           return e2e::case_name(info.index, info.param.description);
                         });

} // namespace
