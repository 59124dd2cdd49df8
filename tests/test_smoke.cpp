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
