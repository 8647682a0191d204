#include "cups_backend.h"

#include <gtest/gtest.h>

#include <string>

#include "cups_testutil.h"

namespace {

TEST(CupsName, RefusesWhatTheToolsCannotTakeAsOneName) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"Zebra", true},      {"Brother_QL-820NWB", true}, {"zebra2", true},      {"", true},
      {"-d", true},         {"Zebra ZP450", false},      {"Office/Lab", false}, {"Zebra#2", false},
      {"Tab\tName", false}, {"Zebra\xc2\xa0Z", true},  // only the four ASCII characters count
  };
  for (const Case& c : cases) {
    Done got = cupsName(c.name);
    EXPECT_EQ(c.ok, got.has_value()) << c.name;
    if (!got) {
      EXPECT_EQ("invalid printer name", got.error().message) << c.name;
    }
  }
}

TEST(CupsBackend, RefusedNamesNeverReachATool) {
  cupstest::FakeTools tools;
  for (const char* tool : {"lpstat", "lpoptions", "lp", "cancel"}) tools.recording(tool, "exit 0");
  cupsBackend b;
  for (const std::string bad : {"Zebra ZP450", "Office/Lab", "Zebra#2", "Tab\tName"}) {
    std::vector<std::string> errors = {
        b.CancelAll(bad).error().message,
        b.JobStatus(bad, "Zebra-1").error().message,
        b.Media(bad).error().message,
        b.PrintImage(bad, "\x89PNG", 62, 29, 1, "t").error().message,
        b.PrintRaw(bad, "raw", "t").error().message,
        b.Status(bad).error().message,
    };
    for (const std::string& e : errors) EXPECT_EQ("invalid printer name", e) << bad;
  }
  for (const char* tool : {"lpstat", "lpoptions", "lp", "cancel"}) {
    EXPECT_EQ("", tools.args(tool)) << tool;
  }
}

}  // namespace
