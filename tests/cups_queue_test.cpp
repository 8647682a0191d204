#include "cups_backend.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "caller.h"
#include "cups_library.h"
#include "cups_testutil.h"
#include "fake_cups_library.h"
#include "job_files.h"
#include "live_host.h"
#include "media.h"
#include "show_records.h"
#include "testutil.h"
#include "version.h"

namespace {

using testutil::show;
using testutil::size;

namespace fs = std::filesystem;
using cupstest::fakeLpstat;
using cupstest::FakeTools;
using cupstest::helperList;
using cupstest::Queue;

// An 8 × 4 grey PNG.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x08\x00\x00\x00"
    "\x04\x08\x00\x00\x00\x00\x96\xa6\x21\x2c\x00\x00\x00\x13\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf"
    "\x00\x81\x0c\x0c\xff\xd1\x20\x5c\x04\x00\x1f\x13\x0f\xf1\x2a\x87\x76\x8b\x00\x00\x00\x00\x49"
    "\x45\x4e\x44\xae\x42\x60\x82",
    76);

std::vector<std::string> folderEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Job files go to a fresh TMPDIR in every test.
class CupsPrint : public testing::Test {
 protected:
  testutil::TempDir tmp_;
  testutil::ScopedEnv env_{{"TMPDIR", tmp_.path()}};
  std::string folder_ = tmp_ / "label-helper";
};

TEST(CupsName, RefusedNamesNeverReachATool) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"Zebra", true},      {"Brother_QL-820NWB", true}, {"zebra2", true},      {"", true},
      {"-d", false},        {"Zebra ZP450", false},      {"Office/Lab", false}, {"Zebra#2", false},
      {"Tab\tName", false}, {"Zebra\xc2\xa0Z", true},  // only the four ASCII characters count
      {"-", false},         {"--version", false},        {"Zebra-", true},
  };
  FakeTools tools;
  for (const char* tool : {"lpstat", "lpoptions", "lp", "cancel"}) tools.recording(tool, "exit 0");
  cupsBackend b;
  auto error = [](const auto& r) { return r ? std::string("(accepted)") : r.error().message; };
  for (const Case& c : cases) {
    Done got = cupsName(c.name);
    EXPECT_EQ(c.ok, got.has_value()) << c.name;
    if (c.ok) continue;
    EXPECT_EQ("invalid printer name", error(got)) << c.name;
    // Every operation that takes a printer refuses it the same way, before any tool runs.
    std::vector<std::string> errors = {
        error(b.CancelAll(c.name)),
        error(b.JobStatus(c.name, "Zebra-1")),
        error(b.Media(c.name)),
        error(b.PrintImage(c.name, "\x89PNG", 62, 29, 1, "t")),
        error(b.PrintRaw(c.name, "raw", "t")),
        error(b.Status(c.name)),
    };
    for (const std::string& e : errors) EXPECT_EQ("invalid printer name", e) << c.name;
  }
  for (const char* tool : {"lpstat", "lpoptions", "lp", "cancel"}) {
    EXPECT_EQ("", tools.args(tool)) << tool;
  }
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
}

TEST(Media, ToolFailures) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"echo '  lpoptions: Unable to get PPD file for x  ' >&2; exit 1",
       "lpoptions: lpoptions: Unable to get PPD file for x"},
      {"exit 1", "lpoptions: "},
  };
  for (const Case& c : cases) {
    FakeTools tools;
    tools.add("lpoptions", c.body);
    Result<MediaList> got = cupsBackend().Media("Zebra");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(c.want, got.error().message);
  }
  // lpoptions names no size and exits 0 both for a queue without a PPD and for no queue at all:
  // `lpstat -v` tells them apart, and a queue whose device is no IPP printer has no sizes.
  FakeTools tools;
  tools.recording("lpoptions", "echo 'lpoptions: Unable to get PPD file for '$2': Not Found' >&2");
  tools.recording("lpstat",
                  "case \"$2\" in\n"
                  "  Zebra) echo 'device for Zebra: usb://Zebra/ZD421';;\n"
                  "  *) echo 'lpstat: Invalid destination name in list \"'$2'\".' >&2; exit 1;;\n"
                  "esac");
  auto cups = fakeCups();
  EXPECT_EQ("absent", show(*cupsBackend(cups).Media("Zebra")));
  EXPECT_EQ("-p\nZebra\n-l\n", tools.args("lpoptions"));
  EXPECT_EQ("-v\nZebra\n", tools.args("lpstat"));
  Result<MediaList> unknown = cupsBackend(cups).Media("Nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ("lpoptions: Unable to get PPD file for Nope: Not Found", unknown.error().message);
  EXPECT_TRUE(cups->calls.empty());
}

// A queue without a PPD whose device is an IPP printer: the sizes are the printer's own, by
// their PWG names; a printer that cannot be asked leaves the list empty, as before.
TEST(Media, OfTheIppPrinterOfAQueueWithoutPPD) {
  FakeTools tools;
  tools.add("lpoptions", "echo 'lpoptions: Unable to get PPD file for '$2': Not Found' >&2");
  tools.add("lpstat", "echo \"device for $2: ipp://localhost:8631/ipp/print/$2\"");
  auto cups = fakeCups();
  cups->printers["ipp://localhost:8631/ipp/print/Zebra"] = {
      "na_index-4x6_4x6in", "oe_62x29mm-label_62x29mm", "custom_min_25.4x25.4mm",
      "custom_max_108x1000mm", "roll_label_2x1in"};
  cupsBackend b(cups);
  EXPECT_EQ(size("na_index-4x6_4x6in", 101.6, 152.4) + size("oe_62x29mm-label_62x29mm", 62, 29) +
                size("roll_label_2x1in", 50.8, 25.4),
            show(*b.Media("Zebra")));
  EXPECT_EQ("absent", show(*b.Media("Other")));
  EXPECT_EQ(
      "media ipp://localhost:8631/ipp/print/Zebra\n"
      "media ipp://localhost:8631/ipp/print/Other\n",
      [&] {
        std::string all;
        for (const std::string& c : cups->calls) all += c + "\n";
        return all;
      }());
}

// A fake lp that records its arguments and a copy of the job file it was given (the last
// argument), then answers with the text given.
void fakeLp(FakeTools& tools, const std::string& answer, int status = 0) {
  tools.recording("lp",
                  "for last in \"$@\"; do :; done\n"
                  "cp \"$last\" '" +
                      tools.dir() +
                      "/seen'\n"
                      "ls -l \"$last\" | cut -c1-10 > '" +
                      tools.dir() +
                      "/seen.mode'\n"
                      "printf '" +
                      answer + "'\nexit " + std::to_string(status));
}

TEST_F(CupsPrint, PrintRawHandsTheFileToLp) {
  FakeTools tools;
  fakeLp(tools, "request id is Zebra-42 (1 file(s))\\n");
  Result<std::string> id = cupsBackend().PrintRaw("Zebra", "^XA^FDHello^FS^XZ", "My label");
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ("Zebra-42", *id);
  std::vector<std::string> files = folderEntries(folder_);
  ASSERT_EQ(1u, files.size());
  // The file stays until its removal is due, whatever lp did.
  const std::string path = folder_ + "/" + files[0];
  EXPECT_EQ("-d\nZebra\n-o\nraw\n-t\nMy label\n" + path + "\n", tools.args("lp"));
  EXPECT_EQ("^XA^FDHello^FS^XZ", testutil::readFile(tools.dir() + "/seen"));
  EXPECT_EQ("-rw-------\n", testutil::readFile(tools.dir() + "/seen.mode"));
  EXPECT_TRUE(files[0].ends_with(".bin"));
}

TEST_F(CupsPrint, LpAnswers) {
  struct Case {
    std::string answer;
    int status;
    std::string want;  // the job ID, or "error: " and the message
  } cases[] = {
      {"request id is Zebra-42 (1 file(s)) request id is Zebra-43\\n", 0, "Zebra-42"},
      {"all fine\\n", 0, ""},
      {"lp: Error - The printer or class does not exist.\\n\\n", 1,
       "error: lp: lp: Error - The printer or class does not exist."},
      {"request id is Zebra-42\\n", 1, "error: lp: request id is Zebra-42"},
      {"", 2, "error: lp: "},
  };
  for (const Case& c : cases) {
    FakeTools tools;
    fakeLp(tools, c.answer, c.status);
    for (bool image : {false, true}) {
      Result<std::string> id = image ? cupsBackend().PrintImage("Zebra", kPng, 62, 29, 1, "t")
                                     : cupsBackend().PrintRaw("Zebra", "raw", "t");
      EXPECT_EQ(c.want, id ? *id : "error: " + id.error().message) << c.answer;
    }
  }
  FakeTools tools;
  testutil::ScopedEnv noLp{{"PATH", tools.dir()}};
  Result<std::string> id = cupsBackend().PrintRaw("Zebra", "raw", "t");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ("lp: ", id.error().message);
  // Every job file is still there, waiting for its removal.
  EXPECT_EQ(11u, folderEntries(folder_).size());
}

// A queue name that is not valid UTF-8 comes back in the job ID byte for byte, as lpstat lists
// it, so that job_status can find the job.
TEST_F(CupsPrint, JobIdKeepsEveryByteOfTheQueueName) {
  FakeTools tools;
  fakeLp(tools, "request id is Caf\\351-42 (1 file(s))\\n");
  Result<std::string> id = cupsBackend().PrintRaw("Zebra", "raw", "t");
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ("Caf\xe9-42", *id);
}

TEST_F(CupsPrint, PrintImageChoosesTheMedia) {
  struct Case {
    std::string lpoptions;
    double w, h;
    std::string media;
  } cases[] = {
      {"echo 'lpoptions: Unable to get PPD' >&2; exit 1", 62, 29, "Custom.62x29mm"},
      {"echo 'PageSize/Media Size: *w288h432 w162h90'", 62.25, 29.95, "Custom.62.3x30mm"},
      {"echo 'PageSize/Media Size: *w288h432 w162h90'", 57, 32, "w162h90"},
      {"echo 'PageSize/Media Size: *w288h432 w162h90'", 152.4, 101.6, "w288h432"},
  };
  for (const Case& c : cases) {
    FakeTools tools;
    tools.add("lpoptions", c.lpoptions);
    fakeLp(tools, "request id is Zebra-1 (1 file(s))\\n");
    Result<std::string> id = cupsBackend().PrintImage("Zebra", kPng, c.w, c.h, 1, "Label 1");
    ASSERT_TRUE(id.has_value()) << id.error().message;
    std::string args = tools.args("lp");
    std::string want = "-d\nZebra\n-n\n1\n-t\nLabel 1\n-o\nmedia=" + c.media +
                       "\n-o\nPageSize=" + c.media + "\n" + folder_ + "/job-";
    EXPECT_TRUE(args.starts_with(want)) << args;
    EXPECT_TRUE(args.ends_with(".pdf\n")) << args;
    EXPECT_TRUE(testutil::readFile(tools.dir() + "/seen").starts_with("%PDF-1.4"));
  }
}

TEST(JobStatus, FromTheListings) {
  FakeTools tools;
  tools.recording("lpstat",
                  "case \"$2\" in\n"
                  "  not-completed) printf 'Zebra-2  root  1024  today\\n';;\n"
                  "  completed) printf 'Zebra-1  root  1024  today\\nx Zebra-3\\n';;\n"
                  "esac");
  auto cups = fakeCups();
  cups->jobs[1] = {9, "job-completed-successfully", ""};
  cupsBackend b(cups);
  struct Case {
    std::string id, want;
  } cases[] = {
      {"Zebra-2", "pending"}, {"Zebra-1", "done"}, {"Zebra-3", "unknown"}, {"Zebra", "unknown"}};
  for (const Case& c : cases) {
    Result<JobState> s = b.JobStatus("Zebra", c.id);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(c.want, s->State) << c.id;
    EXPECT_EQ("", s->Detail);
  }
  EXPECT_EQ(
      "-W\nnot-completed\n-o\nZebra\n"                             // Zebra-2
      "-W\nnot-completed\n-o\nZebra\n-W\ncompleted\n-o\nZebra\n"   // Zebra-1
      "-W\nnot-completed\n-o\nZebra\n-W\ncompleted\n-o\nZebra\n"   // Zebra-3
      "-W\nnot-completed\n-o\nZebra\n-W\ncompleted\n-o\nZebra\n",  // Zebra
      tools.args("lpstat"));

  // No job ID: no tool runs. A failing lpstat is a listing without the job.
  FakeTools failing;
  failing.recording("lpstat", "echo 'Zebra-2 root' ; exit 1");
  EXPECT_EQ("unknown", b.JobStatus("Zebra", "")->State);
  EXPECT_EQ("", failing.args("lpstat"));
  EXPECT_EQ("unknown", b.JobStatus("Zebra", "Zebra-2")->State);
}

// `lpstat -W completed` lists the jobs that CUPS cancelled or aborted with those it completed:
// their state, asked of the scheduler, tells them apart, with CUPS's words as the detail.
TEST(JobStatus, CancelledAndAbortedAreNotDone) {
  FakeTools tools;
  tools.add("lpstat",
            "case \"$2\" in\n"
            "  completed) printf 'Zebra-4 root\\nZebra-5 root\\nZebra-6 root\\nZebra-7 root\\n';;\n"
            "esac");
  auto cups = fakeCups();
  cups->jobs[4] = {7, "job-canceled-by-user", ""};
  cups->jobs[5] = {8, "job-aborted-by-system", "Printer cannot print with supplied options."};
  cups->jobs[6] = {9, "job-completed-successfully", "Printing page 1"};
  cupsBackend b(cups);
  struct Case {
    std::string id, state, detail;
  } cases[] = {
      {"Zebra-4", "cancelled", "job-canceled-by-user"},
      {"Zebra-5", "aborted", "Printer cannot print with supplied options."},
      {"Zebra-6", "done", ""},
      // The library cannot tell (no such job on the scheduler, or no library): done, as listed.
      {"Zebra-7", "done", ""},
  };
  for (const Case& c : cases) {
    Result<JobState> s = b.JobStatus("Zebra", c.id);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(c.state, s->State) << c.id;
    EXPECT_EQ(c.detail, s->Detail) << c.id;
  }
}

// CUPS lists the jobs of a queue whose name it percent-encodes under that encoding, and
// `lpstat -o` does not find such a queue by name: its jobs are looked for among all jobs.
TEST(JobStatus, QueueNamesThatCupsEncodes) {
  FakeTools tools;
  tools.recording("lpstat",
                  "case \"$2\" in\n"
                  "  not-completed) printf 'Zebra-1 root\\n%%C3%%89tiquette-2 root\\n';;\n"
                  "  completed) printf 'pc%%25t-3 root\\n';;\n"
                  "esac");
  cupsBackend b(fakeCups());
  EXPECT_EQ("pending", b.JobStatus("Étiquette", "Étiquette-2")->State);
  EXPECT_EQ("done", b.JobStatus("pc%t", "pc%t-3")->State);
  EXPECT_EQ("unknown", b.JobStatus("Étiquette", "Étiquette-3")->State);
  EXPECT_EQ(
      "-W\nnot-completed\n-o\n"
      "-W\nnot-completed\n-o\n-W\ncompleted\n-o\n"
      "-W\nnot-completed\n-o\n-W\ncompleted\n-o\n",
      tools.args("lpstat"));

  tools.recording("cancel", "exit 0");
  Result<int64_t> n = b.CancelAll("Étiquette");
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(1, *n);
  EXPECT_EQ("-a\nÉtiquette\n", tools.args("cancel"));
}

TEST(CancelAll, CountsThenCancels) {
  struct Case {
    std::string lpstat, cancel;
    std::string want;
  } cases[] = {
      {"printf 'Zebra-1 root\\nZebra-2 root\\n  \\nZebra-3 root\\n'", "exit 0", "3"},
      {"echo 'Zebra-1 root'; exit 1", "exit 0", "0"},
      {"printf 'Zebra-1 root\\n'", "echo 'cancel: Error - unknown destination' >&2; exit 1",
       "error: cancel: cancel: Error - unknown destination"},
      {"true", "exit 1", "error: cancel: "},
  };
  for (const Case& c : cases) {
    FakeTools tools;
    tools.add("lpstat", c.lpstat);
    tools.recording("cancel", c.cancel);
    Result<int64_t> n = cupsBackend().CancelAll("Zebra");
    EXPECT_EQ(c.want, n ? std::to_string(*n) : "error: " + n.error().message) << c.lpstat;
    EXPECT_EQ("-a\nZebra\n", tools.args("cancel"));
  }
}

TEST_F(CupsPrint, HostEndRemovesPendingJobFiles) {
  FakeTools tools;
  fakeLp(tools, "request id is Zebra-9 (1 file(s))\\n");
  testutil::TempDir home;
  std::string request =
      R"({"id":"1","cmd":"print","mode":"raw","printer":"Zebra","data":"XlhBXlha",)"
      R"("title":"Label","key":"k1"})";
  testutil::RunResult r =
      testutil::runHelper({"chrome-extension://" + std::string(allowedExtensionIDs[0]) + "/"},
                          {{"HOME", home.path()},
                           {"TMPDIR", tmp_.path()},
                           {"PATH", tools.dir() + ":" + std::getenv("PATH")},
                           {"XDG_CONFIG_HOME", std::nullopt},
                           {"XDG_STATE_HOME", std::nullopt}},
                          testutil::frame(request));
  EXPECT_EQ(0, r.status) << r.err;
  std::vector<std::string> bodies = testutil::unframe(r.out);
  ASSERT_EQ(1u, bodies.size());
  EXPECT_NE(std::string::npos, bodies[0].find("Zebra-9")) << bodies[0];
  EXPECT_EQ("^XA^XZ", testutil::readFile(tools.dir() + "/seen"));
  EXPECT_TRUE(folderEntries(folder_).empty());
}

TEST_F(CupsPrint, FinishRemovesPendingJobFiles) {
  FakeTools tools;
  fakeLp(tools, "request id is Zebra-9 (1 file(s))\\n");
  cupsBackend b;
  ASSERT_TRUE(b.PrintRaw("Zebra", "raw", "t").has_value());
  ASSERT_TRUE(b.PrintImage("Zebra", kPng, 62, 29, 1, "t").has_value());
  EXPECT_EQ(2u, folderEntries(folder_).size());
  b.Finish();
  EXPECT_TRUE(folderEntries(folder_).empty());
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

// The queue exists only on the private scheduler, whose PPDs are not in /etc/cups/ppd: the
// named sizes (62x29mm, 62x100mm) are measured by the PPD that the scheduler serves. A build
// that cannot fetch it gives the sizes that their names measure.
TEST(CupsMedia, SizesOfARealQueue) {
  SKIP_WITHOUT_CUPS();
  Queue q;
  ASSERT_NE(0, ::access(("/etc/cups/ppd/" + q.name() + ".ppd").c_str(), F_OK));
  Result<MediaList> got = cupsBackend().Media(q.name());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  if (!newSystemCupsLibrary()->Built()) {
    EXPECT_EQ(
        size("w288h432", 101.6, 152.4) + size("w162h90", 57.2, 31.8) + size("w144h72", 50.8, 25.4),
        show(*got));
    return;
  }
  EXPECT_EQ(size("w288h432", 101.6, 152.4) + size("w162h90", 57.2, 31.8) + size("62x29mm", 62, 29) +
                size("62x100mm", 62, 100) + size("w144h72", 50.8, 25.4),
            show(*got));
  MediaChoice choice = bestMedia(*got, 29, 62);
  EXPECT_EQ("62x29mm", choice.name);
  EXPECT_TRUE(choice.rotated);
}

// The scheduler's spool copy of a job's document; empty when unreadable.
std::string documentFile(const std::string& jobId) {
  std::string number = jobId.substr(jobId.rfind('-') + 1);
  char name[32];
  std::snprintf(name, sizeof name, "/d%05d-001", std::stoi(number));
  return testutil::readFile(cupstest::spoolDir() + name);
}

// Job attributes as the scheduler holds them, asked over IPP with ipptool (cups-ipp-utils):
// "name (type) = value" lines. std::nullopt when ipptool is missing.
std::optional<std::string> jobAttributes(const std::string& jobId) {
  testutil::TempDir dir;
  testutil::writeFile(
      dir / "job.test",
      "{\n  NAME \"job\"\n  OPERATION Get-Job-Attributes\n"
      "  GROUP operation-attributes-tag\n"
      "  ATTR charset attributes-charset utf-8\n"
      "  ATTR naturalLanguage attributes-natural-language en\n"
      "  ATTR uri job-uri $uri\n"
      "  ATTR name requesting-user-name $user\n"
      "  ATTR keyword requested-attributes job-name,media,PageSize,document-format\n"
      "  STATUS successful-ok\n}\n");
  const passwd* pw = ::getpwuid(::geteuid());
  RunOutput r =
      run(std::chrono::seconds(10), "ipptool",
          {"-tv", "-d", std::string("user=") + (pw ? pw->pw_name : "root"),
           cupstest::ippUri("/jobs/" + jobId.substr(jobId.rfind('-') + 1)), dir / "job.test"});
  if (!r.ok() && r.output.empty()) return std::nullopt;
  return r.output;
}

// ipptool's form of a text value: backslashes before double quotes and backslashes.
std::string ippText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string waitForState(cupsBackend& b, const std::string& queue, const std::string& id,
                         const std::string& state) {
  std::string got;
  for (int i = 0; i < 300; ++i) {
    got = b.JobStatus(queue, id)->State;
    if (got == state) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return got;
}

TEST_F(CupsPrint, RealQueuePendingThenDone) {
  SKIP_WITHOUT_CUPS();
  Queue q;
  q.pause();
  cupsBackend b;
  Result<std::string> raw = b.PrintRaw(q.name(), "^XA^FDraw^FS^XZ", "Raw label");
  ASSERT_TRUE(raw.has_value()) << raw.error().message;
  Result<std::string> image = b.PrintImage(q.name(), kPng, 29, 62, 1, "Image label");
  ASSERT_TRUE(image.has_value()) << image.error().message;
  EXPECT_TRUE(raw->starts_with(q.name() + "-")) << *raw;
  EXPECT_TRUE(image->starts_with(q.name() + "-")) << *image;
  EXPECT_NE(*raw, *image);

  EXPECT_EQ("pending", b.JobStatus(q.name(), *raw)->State);
  EXPECT_EQ("pending", b.JobStatus(q.name(), *image)->State);
  EXPECT_EQ("unknown", b.JobStatus(q.name(), q.name() + "-999999")->State);

  // The label reached the queue as a PDF with the media of the turned 62 × 29 mm size.
  if (::access(cupstest::spoolDir().c_str(), R_OK) == 0) {
    EXPECT_TRUE(documentFile(*image).starts_with("%PDF-1.4"));
    EXPECT_EQ("^XA^FDraw^FS^XZ", documentFile(*raw));
  }
  std::optional<std::string> attrs = jobAttributes(*image);

  q.resume();
  EXPECT_EQ("done", waitForState(b, q.name(), *raw, "done"));
  EXPECT_EQ("done", waitForState(b, q.name(), *image, "done"));
  b.Finish();

  if (!attrs) GTEST_SKIP() << "ipptool (cups-ipp-utils) is missing: job attributes unchecked";
  for (const char* want : {"job-name (nameWithoutLanguage) = Image label\n",
                           "document-format (mimeMediaType) = application/pdf\n"}) {
    EXPECT_NE(std::string::npos, attrs->find(want)) << want << *attrs;
  }
  std::string media = newSystemCupsLibrary()->Built() ? "62x29mm" : "Custom.29x62mm";
  for (const std::string& want :
       {"media (keyword) = " + media + "\n", "PageSize (nameWithoutLanguage) = " + media + "\n"}) {
    EXPECT_NE(std::string::npos, attrs->find(want)) << want << *attrs;
  }
}

TEST_F(CupsPrint, RealQueueCancelAllCountsPendingJobs) {
  SKIP_WITHOUT_CUPS();
  Queue q;
  q.pause();
  cupsBackend b;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.PrintRaw(q.name(), "raw", "Job").has_value());
  Result<int64_t> n = b.CancelAll(q.name());
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(3, *n);
  EXPECT_EQ(0, *b.CancelAll(q.name()));

  Result<int64_t> unknown = b.CancelAll("lh_test_no_such_queue");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().message.starts_with("cancel: ")) << unknown.error().message;
  EXPECT_NE(std::string::npos, unknown.error().message.find("lh_test_no_such_queue"));
  b.Finish();
}

TEST_F(CupsPrint, RealQueueWithGermanMessageLocale) {
  SKIP_WITHOUT_CUPS();
  Queue q;
  q.pause();
  testutil::ScopedEnv german{
      {"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}, {"LC_ALL", std::nullopt}};
  cupsBackend b;
  // In German lp would say "Anfrage-ID ist …", and the job ID would be lost.
  Result<std::string> id = b.PrintRaw(q.name(), "raw", "Job");
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_TRUE(id->starts_with(q.name() + "-")) << *id;
  EXPECT_EQ("pending", b.JobStatus(q.name(), *id)->State);
  Result<std::string> failed = b.PrintRaw("lh_test_no_such_queue", "raw", "Job");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ("lp: lp: Error - The printer or class does not exist.", failed.error().message);
  b.Finish();
}

TEST_F(CupsPrint, RealQueueTitlesAreNeverRunByAShell) {
  SKIP_WITHOUT_CUPS();
  Queue q;
  q.pause();
  testutil::TempDir home;  // should "~" ever reach a shell, only this would be at stake
  testutil::ScopedEnv env{{"HOME", home.path()}};
  testutil::writeFile(home / "keep", "x");
  const std::string marker = tmp_ / "touched";
  cupsBackend b;
  std::vector<std::pair<std::string, std::string>> jobs;  // title, job ID
  for (const std::string& title : {"$(touch " + marker + ")", "`touch " + marker + "`",
                                   std::string("; rm -rf ~"), std::string("a\" 'b' && c | d")}) {
    Result<std::string> id = b.PrintRaw(q.name(), "raw", title);
    ASSERT_TRUE(id.has_value()) << id.error().message;
    jobs.emplace_back(title, *id);
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(fs::exists(home / "keep"));
  b.Finish();

  // Each title reached the scheduler as it stands.
  for (const auto& [title, id] : jobs) {
    std::optional<std::string> attrs = jobAttributes(id);
    if (!attrs) GTEST_SKIP() << "ipptool (cups-ipp-utils) is missing: job names unchecked";
    EXPECT_NE(std::string::npos,
              attrs->find("job-name (nameWithoutLanguage) = " + ippText(title) + "\n"))
        << title << "\n"
        << *attrs;
  }
}

// Queues whose names CUPS percent-encodes in its job listings (any name beyond ASCII, and one
// with "%"), through the real executable: their jobs are followed and counted like any other.
TEST(CupsEncodedQueueNames, JobsAreFollowedAndCounted) {
  SKIP_WITHOUT_CUPS();
  for (const std::string prefix : {"Étiquette_ü_", "pc%t_"}) {
    const std::string name = prefix + std::to_string(::getpid());
    cupstest::admin("lpadmin", {"-p", name, "-E", "-v", "file:///dev/null", "-P",
                                std::string(HELPER_SOURCE_DIR) + "/testdata/label.ppd"});
    struct Remove {
      std::string name;
      ~Remove() {
        (void)cupstest::runAdmin("cancel", {"-a", name});
        (void)cupstest::runAdmin("lpadmin", {"-x", name});
      }
    } remove{name};
    cupstest::admin("cupsdisable", {name});

    testutil::TempDir home, tmp, tools;
    livehost::LiveHost host(livehost::hostOptions(home, tmp, tools.path()), tmp / "stderr");
    auto request = [&](const std::string& body) {
      std::vector<std::string> r = host.exchange(testutil::frame(body), 1);
      return r.size() == 1 ? r[0] : "no reply";
    };
    const std::string print =
        R"({"id":"p","cmd":"print","mode":"raw","printer":")" + name + R"(","data":"XlhBXlha"})";
    std::vector<std::string> jobs;
    for (int i = 0; i < 2; ++i) {
      std::string reply = request(print);
      std::string job;
      ASSERT_TRUE(RE2::FullMatch(reply, R"re(\{"id":"p","jobId":"([^"]+)","ok":true\})re", &job))
          << reply;
      EXPECT_TRUE(job.starts_with(name + "-")) << job;
      jobs.push_back(job);
    }
    auto status = [&](const std::string& job) {
      return request(R"({"id":"s","cmd":"job_status","printer":")" + name + R"(","jobId":")" + job +
                     R"("})");
    };
    for (const std::string& job : jobs) {
      EXPECT_EQ(R"({"detail":"","id":"s","ok":true,"state":"pending"})", status(job)) << job;
    }
    EXPECT_EQ(R"({"cancelled":2,"id":"c","ok":true})",
              request(R"({"id":"c","cmd":"cancel_all","printer":")" + name + R"("})"));
    // Cancelled jobs are not done: CUPS lists them among the completed ones, its job state tells.
    std::string state = newSystemCupsLibrary()->Built() ? "cancelled" : "done";
    for (const std::string& job : jobs) {
      EXPECT_EQ(R"({"detail":"","id":"s","ok":true,"state":")" + state + R"("})", status(job))
          << job;
    }
    EXPECT_EQ(0, host.finish());
  }
}

// Against an IPP Everywhere label printer (CUPS's simulator) on the private scheduler.

#define SKIP_WITHOUT_PRINTER(printer)                                                  \
  do {                                                                                 \
    if (!(printer).missing().empty()) GTEST_SKIP() << (printer).missing();             \
    if (!newSystemCupsLibrary()->Built()) GTEST_SKIP() << "this build has no libcups"; \
  } while (0)

// Polls the job until it reads `state` (or 30 s pass); returns the last state and detail.
JobState waitForJob(cupsBackend& b, const std::string& queue, const std::string& id,
                    const std::string& state) {
  JobState got;
  for (int i = 0; i < 300; ++i) {
    got = *b.JobStatus(queue, id);
    if (got.State == state) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return got;
}

// Polls the printer until it reads `status` (or 60 s pass); returns the last record.
std::string waitForPrinter(cupsBackend& b, const std::string& queue, const std::string& status) {
  std::string got;
  for (int i = 0; i < 600; ++i) {
    PrinterInfo p = *b.Status(queue);
    got = p.Status + (p.Detail.empty() ? "" : " (" + p.Detail + ")");
    if (p.Status == status) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return got;
}

// A queue without a PPD knows no sizes; the printer announces them. A 4 x 6 in label prints on
// the printer's own 4 x 6 in size and is done; a size it does not list is refused by the printer,
// and the job reads cancelled with CUPS's words, not done.
TEST_F(CupsPrint, DriverlessQueueWithoutPPD) {
  SKIP_WITHOUT_CUPS();
  cupstest::IppPrinter printer;
  SKIP_WITHOUT_PRINTER(printer);
  cupstest::DeviceQueue q(printer.uri());
  cupsBackend b;
  Result<MediaList> sizes = b.Media(q.name());
  ASSERT_TRUE(sizes.has_value()) << sizes.error().message;
  EXPECT_EQ(size("na_index-4x6_4x6in", 101.6, 152.4) + size("oe_62x29mm-label_62x29mm", 62, 29) +
                size("na_2x1_2x1in", 50.8, 25.4),
            show(*sizes));

  Result<std::string> fits = b.PrintImage(q.name(), kPng, 101.6, 152.4, 1, "4x6");
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  Result<std::string> odd = b.PrintImage(q.name(), kPng, 30, 30, 1, "30x30");
  ASSERT_TRUE(odd.has_value()) << odd.error().message;
  JobState done = waitForJob(b, q.name(), *fits, "done");
  EXPECT_EQ("done", done.State) << done.Detail;
  JobState refused = waitForJob(b, q.name(), *odd, "cancelled");
  EXPECT_EQ("cancelled", refused.State);
  EXPECT_EQ("Printer cannot print with supplied options.", refused.Detail);
  EXPECT_EQ(1, std::distance(fs::directory_iterator(printer.spool()), fs::directory_iterator()));
  b.Finish();
}

// A job cancelled by cancel_all is not done either.
TEST_F(CupsPrint, CancelledJobIsNotDone) {
  SKIP_WITHOUT_CUPS();
  if (!newSystemCupsLibrary()->Built()) GTEST_SKIP() << "this build has no libcups";
  Queue q;
  q.pause();
  cupsBackend b;
  Result<std::string> id = b.PrintRaw(q.name(), "raw", "t");
  ASSERT_TRUE(id.has_value()) << id.error().message;
  ASSERT_EQ(1, *b.CancelAll(q.name()));
  EXPECT_EQ("cancelled", waitForJob(b, q.name(), *id, "cancelled").State);
  b.Finish();
}

// A queue made with -m everywhere has the printer's sizes through its PPD; `media` of a queue
// that CUPS does not know fails with lpoptions' words.
TEST_F(CupsPrint, EverywhereQueueAndUnknownQueue) {
  SKIP_WITHOUT_CUPS();
  cupstest::IppPrinter printer;
  SKIP_WITHOUT_PRINTER(printer);
  cupstest::DeviceQueue q(printer.uri(), {"-m", "everywhere"});
  Result<MediaList> sizes = cupsBackend().Media(q.name());
  ASSERT_TRUE(sizes.has_value()) << sizes.error().message;
  std::string got = show(*sizes);
  EXPECT_NE(std::string::npos, got.find(" 101.600000x152.400000\n")) << got;
  EXPECT_NE(std::string::npos, got.find(" 62.000000x29.000000\n")) << got;

  Result<MediaList> unknown = cupsBackend().Media("lh_test_no_such_queue");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().message.starts_with("lpoptions: ")) << unknown.error().message;
}

// The printer switched off while a job waits: offline, with the wording for an unreachable
// printer; switched on again, the job completes and the printer is idle. A socket printer whose
// port is closed is offline too.
TEST_F(CupsPrint, PrinterThatCannotBeReachedIsOffline) {
  SKIP_WITHOUT_CUPS();
  cupstest::IppPrinter printer;
  SKIP_WITHOUT_PRINTER(printer);
  cupstest::DeviceQueue q(printer.uri());
  cupsBackend b;
  printer.pause();
  Result<std::string> id = b.PrintRaw(q.name(), "%PDF-1.4\n%%EOF\n", "t");
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ("offline (Printer not connected or switched off)",
            waitForPrinter(b, q.name(), "offline"));
  ASSERT_TRUE(printer.resume());
  EXPECT_EQ("done", waitForJob(b, q.name(), *id, "done").State);
  EXPECT_EQ("idle", waitForPrinter(b, q.name(), "idle"));

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len));
  ::close(fd);  // the port is free again: nothing listens there
  cupstest::DeviceQueue closed("socket://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  ASSERT_TRUE(b.PrintRaw(closed.name(), "raw", "t").has_value());
  EXPECT_EQ("offline (Printer not connected or switched off)",
            waitForPrinter(b, closed.name(), "offline"));
  b.Finish();
}

}  // namespace
