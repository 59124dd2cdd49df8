// The smallest run end to end; under AddressSanitizer with the leak check.
#include <gtest/gtest.h>

#include "e2e.h"

TEST(Example, NoSettingsFilePrintsOnlyTheSettingsLineAndAnEmptyHeader) {
  e2e::TempDir dir;
  e2e::Result r = e2e::run_leak_checked(dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ReadSettings dirs : <>\nmax Runs 0 \n");
  EXPECT_EQ(r.script, e2e::kScriptHeader);
}

// Two copies: the first in byte order goes.
TEST(Example, TwoCopiesOneGoes) {
  e2e::TempDir dir;
  dir.write("d/a.jpg", "same");
  dir.write("d/b.jpg", "same");
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=jpg\n");
  const e2e::Result r = e2e::run(dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.script, e2e::kScriptHeader + "\n/* d/a.jpg == d/b.jpg */ \n\"rm -- \"\"d/a.jpg\"\"\"\n");
}
