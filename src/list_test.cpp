/*
 * Runs the list subcommand against a scripted lpstat and compares its exit status and whole
 * output.
 */
#include "list.h"

#include <gtest/gtest.h>

#include <string>

#include "cups_testutil.h"
#include "testutil.h"

namespace {

using cupstest::fakeLpstat;
using cupstest::FakeTools;
using cupstest::helperList;

TEST(ListCommand, WritesIndentedJson) {
  struct Case {
    std::string e, eStatus, want;
  } cases[] = {
      {"", "0", "null\n"},
      {"", "1", "[]\n"},
      {"Zebra\\n", "0",
       "[\n  {\n    \"name\": \"Zebra\",\n    \"isDefault\": false,\n    \"status\": \"idle\"\n"
       "  }\n]\n"},
  };
  // The first two cases differ only in the exit status given with empty output: 0 must print null,
  // 1 an empty array.
  for (const Case& c : cases) {
    FakeTools tools;
    fakeLpstat(tools, c.e, "no system default destination\\n", "printer Zebra is idle.\\n",
               c.eStatus);
    testutil::RunResult r = helperList(tools);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.want, r.out) << c.e;
  }
}

}  // namespace
