#include "lpstat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cups_backend.h"
#include "cups_testutil.h"
#include "testutil.h"

namespace {

using cupstest::FakeTools;
using cupstest::Queue;

std::string show(const std::vector<PrinterInfo>& printers) {
  std::string out;
  for (const PrinterInfo& p : printers) {
    out += p.Name + (p.IsDefault ? "*" : "") + " " + p.Status;
    if (!p.Detail.empty()) out += " (" + p.Detail + ")";
    out += "\n";
  }
  return out;
}

std::string show(const PrinterList& list) { return list ? show(*list) : "absent"; }

TEST(ParseLpstatP, StatesAndAlerts) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"printer Zebra is idle.  enabled since Wed Dec 16 03:33:28 2026\n", "Zebra idle\n"},
      {"printer Zebra now printing Zebra-7.  enabled since Wed Dec 16 03:33:28 2026\n",
       "Zebra printing\n"},
      {"printer Zebra disabled since Wed Dec 16 03:33:31 2026 -\n\tPaused\n",
       "Zebra offline (Printer is paused in system settings)\n"},
      // "disabled" anywhere on the printer line wins over "now printing".
      {"printer Zebra now printing Zebra-7.  disabled since today\n",
       "Zebra offline (Printer is paused in system settings)\n"},
      {"printer Zebra is idle.\n\tAlerts: none\n", "Zebra idle\n"},
      {"printer Zebra is idle.\n\tAlerts: offline-report\n",
       "Zebra offline (Printer not connected or switched off)\n"},
      {"printer Zebra is idle.\n  Alerts: connecting-to-device\n",
       "Zebra offline (Printer not connected or switched off)\n"},
      {"printer Zebra is idle.\n\talerts: COVER-OPEN\n", "Zebra error (Printer cover is open)\n"},
      {"printer Zebra is idle.\n\tAlerts: door-open-warning\n",
       "Zebra error (Printer cover is open)\n"},
      {"printer Zebra is idle.\n\tAlerts: media-jam-error\n", "Zebra error (Label jam)\n"},
      {"printer Zebra is idle.\n\tAlerts: media-needed\n", "Zebra error (Out of labels)\n"},
      // The rules are tried in order; the first that holds wins.
      {"printer Zebra is idle.\n\tAlerts: media-jam-error media-empty-error\n",
       "Zebra error (Out of labels)\n"},
      // An alert overrides the paused state; a later alerts line overrides an earlier one.
      {"printer Zebra disabled since today -\n\tAlerts: media-empty-error\n",
       "Zebra error (Out of labels)\n"},
      {"printer Zebra is idle.\n\tAlerts: cover-open\n\tAlerts: media-jam\n",
       "Zebra error (Label jam)\n"},
      {"printer Zebra is idle.\n\tAlerts: cover-open\n\tAlerts: none\n",
       "Zebra error (Printer cover is open)\n"},
      // Alerts go to the printer line above them; before the first one they count for nothing.
      {"\tAlerts: media-empty\nprinter A is idle.\n\tAlerts: media-jam\nprinter B is idle.\n",
       "A error (Label jam)\nB idle\n"},
      {"printer Zebra is idle.\r\n\tAlerts: cover-open\r\n",
       "Zebra error (Printer cover is open)\n"},
      // Lines the pattern does not know.
      {"Printer Zebra is idle.\nprinter  Zebra is idle.\nprinter Zebra is busy\n"
       "scheduler is running\n",
       ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, show(parseLpstatP(c.text))) << c.text;
  }
}

TEST(ParseLpstatP, StopsAtAnOverLongLine) {
  std::string text = "printer A is idle.\n" + std::string(70000, 'x') + "\nprinter B is idle.\n";
  EXPECT_EQ("A idle\n", show(parseLpstatP(text)));
  // 65,535 bytes is still a line.
  text = "printer A is idle.\n" + std::string(65535, 'x') + "\nprinter B is idle.\n";
  EXPECT_EQ("A idle\nB idle\n", show(parseLpstatP(text)));
}

TEST(ParseLpstatP, RealListingOfTwoQueues) {
  // As CUPS 2.4 prints it for one idle and one paused queue.
  const char* text =
      "printer ztry is idle.  enabled since Wed Dec 16 03:33:28 2026\n"
      "\tForm mounted:\n\tContent types: any\n\tPrinter types: unknown\n"
      "\tDescription: ztry\n\tAlerts: none\n\tLocation: \n\tConnection: direct\n"
      "\tInterface: /etc/cups/ppd/ztry.ppd\n\tOn fault: no alert\n"
      "printer zpaused disabled since Wed Dec 16 03:33:31 2026 -\n\tPaused\n"
      "\tForm mounted:\n\tDescription: zpaused\n\tAlerts: paused\n\tLocation: \n";
  EXPECT_EQ("ztry idle\nzpaused offline (Printer is paused in system settings)\n",
            show(parseLpstatP(text)));
}

// `lpstat` answering -e, -d and -l -p from the texts given.
void fakeLpstat(FakeTools& tools, const std::string& e, const std::string& d, const std::string& lp,
                const std::string& eStatus = "0") {
  tools.add("lpstat",
            "case \"$1\" in\n"
            "  -e) printf '" +
                e + "'; exit " + eStatus +
                ";;\n"
                "  -d) printf '" +
                d +
                "';;\n"
                "  -l) printf '" +
                lp +
                "';;\n"
                "esac");
}

TEST(List, JoinsTheThreeListings) {
  FakeTools tools;
  fakeLpstat(tools, "Zebra\\nBrother_QL\\n", "system default destination: Brother_QL\\n",
             "printer Brother_QL is idle.  enabled since today\\n\\tAlerts: media-empty-error\\n"
             "printer Zebra disabled since today -\\n\\tPaused\\n");
  EXPECT_EQ(
      "Zebra offline (Printer is paused in system settings)\n"
      "Brother_QL* error (Out of labels)\n",
      show(*cupsBackend().List()));
}

TEST(List, EdgeCases) {
  struct Case {
    std::string e, d, lp, eStatus;
    std::string want;
  } cases[] = {
      {"Zebra\\n", "no system default destination: Zebra\\n", "printer Zebra is idle.\\n", "0",
       "Zebra idle\n"},
      // A printer added between the runs; names listed twice; blank lines; trimming.
      {"Zebra\\n  \\nNew \\nZebra\\n", "system default destination: Zebra",
       "printer Zebra is idle.\\n", "0", "Zebra* idle\nNew unknown\nZebra* idle\n"},
      // The later of two records of one name wins.
      {"Zebra\\n", "x", "printer Zebra is idle.\\nprinter Zebra disabled since today\\n", "0",
       "Zebra offline (Printer is paused in system settings)\n"},
      {"", "", "", "0", "absent"},
      {" \\n\\n", "", "", "0", "absent"},
      {"", "", "", "1", ""},
      // A failed -e that still named printers: they are listed, as unknown.
      {"Zebra\\n", "", "", "1", "Zebra unknown\n"},
  };
  for (const Case& c : cases) {
    FakeTools tools;
    fakeLpstat(tools, c.e, c.d, c.lp, c.eStatus);
    Result<PrinterList> got = cupsBackend().List();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(c.want, show(*got)) << c.e << " / " << c.d << " / " << c.lp;
  }
}

TEST(List, FailedToolsGiveUnknownOrNothing) {
  FakeTools tools;
  tools.add("lpstat", "case \"$1\" in -e) echo Zebra;; *) echo broken >&2; exit 1;; esac");
  EXPECT_EQ("Zebra unknown\n", show(*cupsBackend().List()));

  FakeTools empty;  // no lpstat at all in front of an empty PATH
  testutil::ScopedEnv path{{"PATH", empty.dir()}};
  EXPECT_EQ("", show(*cupsBackend().List()));
}

TEST(Status, FromTheToolOrUnknown) {
  FakeTools tools;
  tools.add("lpstat",
            "case \"$3\" in\n"
            "  Zebra) printf 'printer Zebra is idle.\\n\\tAlerts: cover-open\\n';;\n"
            "  Other) printf 'printer Zebra is idle.\\n';;\n"
            "  *) echo 'lpstat: Invalid destination name in list \"'$3'\".' >&2; exit 1;;\n"
            "esac");
  cupsBackend b;
  EXPECT_EQ("Zebra error (Printer cover is open)\n", show({*b.Status("Zebra")}));
  EXPECT_EQ("Other unknown\n", show({*b.Status("Other")}));
  EXPECT_EQ("Gone unknown (lpstat: Invalid destination name in list \"Gone\".)\n",
            show({*b.Status("Gone")}));
  Result<PrinterInfo> refused = b.Status("Office/Lab");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ("invalid printer name", refused.error().message);
}

// `helper list` run as a user would, with the test printer off (a fresh HOME).
testutil::RunResult helperList(const FakeTools& tools) {
  testutil::TempDir home;
  return testutil::runHelper({"list"}, {{"HOME", home.path()},
                                        {"PATH", tools.dir() + ":" + std::getenv("PATH")},
                                        {"XDG_CONFIG_HOME", std::nullopt}});
}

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
  for (const Case& c : cases) {
    FakeTools tools;
    fakeLpstat(tools, c.e, "no system default destination\\n", "printer Zebra is idle.\\n",
               c.eStatus);
    testutil::RunResult r = helperList(tools);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.want, r.out) << c.e;
  }
}

// Against the real scheduler.

TEST(CupsList, DefaultIdleAndPaused) {
  SKIP_WITHOUT_CUPS();
  Queue idle, paused;
  paused.pause();
  cupstest::admin("lpadmin", {"-d", idle.name()});

  Result<PrinterList> list = cupsBackend().List();
  ASSERT_TRUE(list.has_value() && list->has_value());
  std::string got = show(**list);
  EXPECT_NE(std::string::npos, got.find(idle.name() + "* idle\n")) << got;
  EXPECT_NE(std::string::npos,
            got.find(paused.name() + " offline (Printer is paused in system settings)\n"))
      << got;

  // Status reports no default, and a queue the scheduler does not know is "unknown" with
  // lpstat's own message.
  cupsBackend b;
  EXPECT_EQ(idle.name() + " idle\n", show({*b.Status(idle.name())}));
  Result<PrinterInfo> gone = b.Status("lh_test_no_such_queue");
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ("unknown", gone->Status);
  EXPECT_NE(std::string::npos, gone->Detail.find("lh_test_no_such_queue")) << gone->Detail;

  // The same through `helper list`.
  FakeTools none;
  testutil::RunResult r = helperList(none);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos,
            r.out.find("\"name\": \"" + idle.name() +
                       "\",\n    \"isDefault\": true,\n    \"status\": \"idle\""))
      << r.out;
}

TEST(CupsList, GermanMessageLocaleInTheEnvironment) {
  SKIP_WITHOUT_CUPS();
  Queue q;
  q.pause();
  testutil::ScopedEnv german{
      {"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}, {"LC_ALL", std::nullopt}};
  // Without the runner's C locale lpstat would answer "Drucker … ist deaktiviert".
  EXPECT_EQ(q.name() + " offline (Printer is paused in system settings)\n",
            show({*cupsBackend().Status(q.name())}));
  std::string got = show(*cupsBackend().List());
  EXPECT_NE(std::string::npos, got.find(q.name() + " offline")) << got;
}

}  // namespace
