// The benchmark switches turn speed mechanisms off, one each: the results of a
// run never depend on them, on one core or several, with and without a
// database that makes every file's MD5 needed during the walk.
#include <gtest/gtest.h>

#include <string>

#include "e2e.h"

namespace {

// Directories of a few dozen entries, small files
// of a few sizes (copies among them, across directories, and files alone by
// size), and large ones read in several chunks.
void build(const e2e::TempDir &dir) {
  for (const char *sub : {"t/a", "t/b", "t/c/d"})
    for (int i = 0; i < 40; ++i) {
      std::string body(static_cast<std::size_t>(10 + i % 7), 'x');
      body += std::to_string(i % 13);
      dir.write(std::string(sub) + "/f" + std::to_string(i) + ".jpg", body);
    }
  const std::string big(200 * 1024 + 7, 'b');
  dir.write("t/a/big1.jpg", big);
  dir.write("t/c/big2.jpg", big);
  dir.write("t/b/big3.jpg", big.substr(1) + "c");
  dir.write("t/b/alone.jpg", std::string(3000, 'q'));
  dir.write("t/b/skip.txt", "x10");
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=t\nFILENAMES=jpg\nRECURSIVE=yes\n");
}

const char *const kSwitches[] = {"TWINSWEEP_NO_HEADSTART", "TWINSWEEP_NO_RINGS", "TWINSWEEP_NO_HUGEPAGES",
                                 "TWINSWEEP_NO_SHAREDLOOKS", "TWINSWEEP_NO_MD5MB"};

} // namespace

TEST(Switches, ResultsAreTheSameWithEachSwitch) {
  e2e::TempDir dir;
  build(dir);
  // A fingerprint in the database: every scanned file then needs its MD5.
  for (const char *db : {"", "/offline/z.jpg;0123456789abcdef0123456789abcdef\n"})
    for (const char *pin : {"taskset -c 0 ", ""}) {
      SCOPED_TRACE(std::string(*db ? "database, " : "no database, ") + (*pin ? "one core" : "every core"));
      auto run = [&](const std::string &env) {
        if (*db)
          dir.write("twinsweep.dat", db);
        return e2e::run_with(dir, env + pin + e2e::quoted(e2e::binary()));
      };
      const e2e::Result want = run("");
      ASSERT_EQ(want.status, 0) << want.err;
      ASSERT_NE(want.script, e2e::kScriptHeader); // copies found
      for (const char *sw : kSwitches) {
        SCOPED_TRACE(sw);
        const e2e::Result got = run(std::string("env ") + sw + "=1 ");
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.out, want.out);
        EXPECT_EQ(got.script, want.script);
        EXPECT_EQ(got.err, want.err);
      }
    }
}
