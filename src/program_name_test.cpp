/*
 * Checks how argv[0] is cut down to a name and how that name begins a suggested command.
 */
#include "program_name.h"

#include <gtest/gtest.h>

TEST(ProgramName, BaseNameOfWhatTheUserRan) {
  struct Case {
    std::string argv0, want;
  };
  const Case cases[] = {
      {"helper", "helper"},
      {"./build/helper", "helper"},
      {"/usr/bin/label-helper", "label-helper"},
      {"label-helper", "label-helper"},
      {"", "helper"},
      {"/usr/bin/", "helper"},
  };
  for (const Case& c : cases) {
    setProgramName(c.argv0);
    EXPECT_EQ(c.want, programName()) << c.argv0;
  }
  setProgramName("/usr/bin/label-helper");
  EXPECT_EQ("label-helper install --browser edge", programCommand("install --browser edge"));
  // The name outlives this test, so the default is put back for whatever runs next in the process.
  setProgramName("helper");
}
