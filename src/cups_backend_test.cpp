#include "cups_backend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_cups_library.h"
#include "fake_runner.h"
#include "media.h"
#include "show_records.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;
using testutil::show;
using testutil::size;
using Answer = FakeRunner::Answer;
using Args = std::vector<std::string>;

namespace fs = std::filesystem;

// The runner's calls, one a line: tool, arguments and time limit in milliseconds.
std::string callsOf(FakeRunner& runner) {
  std::string all;
  for (const FakeRunner::Call& c : runner.calls()) {
    all += c.tool;
    for (const std::string& a : c.args) all += " " + a;
    all += " (" + std::to_string(c.limit.count()) + ")\n";
  }
  return all;
}

// An `lpstat` that answers -e, -d and -l -p with the texts given, -e with the exit status given.
void fakeLpstat(FakeRunner& runner, const std::string& e, const std::string& d,
                const std::string& lp, int eStatus = 0) {
  runner.set("lpstat", [=](const Args& args) -> Answer {
    if (args[0] == "-e") return {e, eStatus};
    if (args[0] == "-d") return {d};
    if (args[0] == "-l") return {lp};
    return {};
  });
}

// What a fake lp saw of the job file it was given (its last argument).
struct Seen {
  std::string data;
  mode_t mode = 0;
};

// An lp that keeps a copy of the job file it was given and answers as told.
void fakeLp(FakeRunner& runner, Seen& seen, Answer answer) {
  runner.set("lp", [&seen, answer](const Args& args) {
    seen.data = testutil::readFile(args.back());
    struct stat st {};
    if (::stat(args.back().c_str(), &st) == 0) seen.mode = st.st_mode & 07777;
    return answer;
  });
}

// Job files go to a fresh TMPDIR in every test.
class CupsBackendTest : public testing::Test {
 protected:
  testutil::TempDir tmp_;
  testutil::ScopedEnv env_{{"TMPDIR", tmp_.path()}};
  std::string folder_ = tmp_ / "label-helper";
  std::shared_ptr<FakeRunner> runner_ = fakeRunner();
  std::shared_ptr<FakeCupsLibrary> cups_ = fakeCups();
  CupsBackend backend() { return CupsBackend(runner_, cups_); }
};

using CupsName = CupsBackendTest;
TEST_F(CupsName, RefusedNamesNeverReachATool) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"Zebra", true},      {"Brother_QL-820NWB", true}, {"zebra2", true},      {"", true},
      {"-d", false},        {"Zebra ZP450", false},      {"Office/Lab", false}, {"Zebra#2", false},
      {"Tab\tName", false}, {"Zebra\xc2\xa0Z", true},  // only the four ASCII characters count
      {"-", false},         {"--version", false},        {"Zebra-", true},
  };
  CupsBackend b = backend();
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
  EXPECT_EQ("", callsOf(*runner_));
  EXPECT_TRUE(cups_->calls.empty());
}

// Every operation's tool calls, with their time limits.
TEST_F(CupsBackendTest, EachOperationNamesItsToolsAndLimits) {
  runner_->answer("lpstat", {"Zebra-1 root\n"});
  runner_->answer("lpoptions", {"lpoptions: Unable to get PPD file for Zebra: Not Found\n"});
  runner_->answer("lp", {"request id is Zebra-2 (1 file(s))\n"});
  runner_->answer("cancel", {});
  struct Case {
    std::function<void(CupsBackend&)> op;
    std::string want;
  } cases[] = {
      {[](CupsBackend& b) { (void)b.List(); },
       "lpstat -e (10000)\nlpstat -d (5000)\nlpstat -l -p (10000)\n"},
      {[](CupsBackend& b) { (void)b.Status("Zebra"); }, "lpstat -l -p Zebra (10000)\n"},
      {[](CupsBackend& b) { (void)b.Media("Zebra"); },
       "lpoptions -p Zebra -l (10000)\nlpstat -v Zebra (10000)\n"},
      {[](CupsBackend& b) { (void)b.CancelAll("Zebra"); },
       "lpstat -W not-completed -o Zebra (10000)\ncancel -a Zebra (15000)\n"},
      {[](CupsBackend& b) { (void)b.JobStatus("Zebra", "Zebra-3"); },
       "lpstat -W not-completed -o Zebra (10000)\nlpstat -W completed -o Zebra (10000)\n"},
  };
  for (const Case& c : cases) {
    runner_ = fakeRunner();
    runner_->answer("lpstat", {"Zebra-1 root\n"});
    runner_->answer("lpoptions", {"lpoptions: Unable to get PPD file for Zebra: Not Found\n"});
    runner_->answer("cancel", {});
    CupsBackend b = backend();
    c.op(b);
    std::string got = callsOf(*runner_);
    // -d runs on a thread of its own, beside -l -p.
    if (c.want.starts_with("lpstat -e")) {
      std::vector<std::string> lines;
      for (std::string_view rest = got; !rest.empty();) {
        size_t nl = rest.find('\n');
        lines.emplace_back(rest.substr(0, nl + 1));
        rest.remove_prefix(nl + 1);
      }
      std::sort(lines.begin() + 1, lines.end());
      got.clear();
      for (const std::string& l : lines) got += l;
    }
    EXPECT_EQ(c.want, got);
  }
  // Printing: the sizes, then lp with a limit of a minute.
  runner_ = fakeRunner();
  runner_->answer("lpoptions", {"PageSize/Media Size: *w162h90\n"});
  runner_->answer("lp", {"request id is Zebra-2 (1 file(s))\n"});
  CupsBackend b = backend();
  ASSERT_TRUE(b.PrintRaw("Zebra", "raw", "t").has_value());
  std::vector<FakeRunner::Call> calls = runner_->calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("lp", calls[0].tool);
  EXPECT_EQ(60s, calls[0].limit);
  ASSERT_TRUE(b.PrintImage("Zebra", testutil::kSmallPng, 57, 32, 1, "t").has_value());
  calls = runner_->calls();
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ("lpoptions", calls[1].tool);
  EXPECT_EQ("lp", calls[2].tool);
  EXPECT_EQ(60s, calls[2].limit);
}

// A tool that does not end in time fails like any failed tool: nothing waits out its limit.
TEST_F(CupsBackendTest, ToolsThatTimeOut) {
  // Output, status, timed out.
  runner_->answer("lpstat", {"Zebra\n", 0, true});
  runner_->answer("lpoptions", {"", 0, true});
  runner_->answer("lp", {"request id is Zebra-1\n", 0, true});
  runner_->answer("cancel", {"", 0, true});
  CupsBackend b = backend();
  // What a tool printed before its limit counts as it would from a failed tool.
  EXPECT_EQ("Zebra unknown\n", show(*b.List()));
  EXPECT_EQ("Zebra unknown (Zebra)\n", show({*b.Status("Zebra")}));
  Result<MediaList> media = b.Media("Zebra");
  ASSERT_FALSE(media.has_value());
  // A tool that timed out having printed nothing says so, with the limit it had.
  EXPECT_EQ("lpoptions: timed out after 10 s", media.error().message);
  EXPECT_EQ(ErrorKind::kTimedOut, media.error().kind);
  Result<std::string> id = b.PrintRaw("Zebra", "raw", "t");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ("lp: request id is Zebra-1", id.error().message);
  Result<CancelledJobs> n = b.CancelAll("Zebra");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ("cancel: timed out after 15 s", n.error().message);
  EXPECT_EQ(ErrorKind::kTimedOut, n.error().kind);
  EXPECT_EQ("unknown", b.JobStatus("Zebra", "Zebra-1")->State);
}

// A print ends within the 70 s that the protocol promises, its size lookups and lp together:
// lookups that take long leave lp what is left, quick ones leave it its own minute. The runner's
// clock moves only by what each call takes (one that times out takes its whole limit, as lp does
// here), so nothing waits; each call of a print that is too slow once took up to its own limit,
// about 100 s in all.
TEST_F(CupsBackendTest, PrintEndsWithinItsPromisedTotal) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds lookup;   // what lpoptions and lpstat -v each take
    bool libraryHangs;     // each library request takes its whole limit
    milliseconds lpLimit;  // what lp gets
    std::string error;     // and the print's error when it times out
  } cases[] = {
      {0ms, false, 60s, "lp: timed out after 60 s"},
      {5s, false, 60s, "lp: timed out after 60 s"},
      {9900ms, false, 70s - 2 * 9900ms, "lp: timed out after 50 s"},
      {9900ms, true, 70s - 2 * 9900ms - 2 * 10s, "lp: timed out after 30 s"},
  };
  testutil::TempDir ppds;  // no PPD on this machine: the scheduler's is asked for
  for (const Case& c : cases) {
    std::string input = std::to_string(c.lookup.count()) + (c.libraryHangs ? " hanging" : "");
    runner_ = fakeRunner();
    cups_ = fakeCups();
    FakeRunner* clock = runner_.get();
    // Sizes known by name alone, no PPD to measure them, and an IPP printer behind the queue:
    // every lookup a print makes.
    runner_->answer("lpoptions", {"PageSize/Media Size: *62x29mm\n", 0, false, "", c.lookup});
    runner_->answer("lpstat",
                    {"device for Zebra: ipp://printer.local/ipp/print\n", 0, false, "", c.lookup});
    runner_->answer("lp", {"", 0, true});
    if (c.libraryHangs) cups_->takes = [clock](milliseconds limit) { clock->spend(limit); };
    CupsBackend b(runner_, cups_, ppds.path(), [clock] { return clock->now(); });

    const auto start = clock->now();
    Result<std::string> id = b.PrintImage("Zebra", testutil::kSmallPng, 62, 29, 1, "t");
    ASSERT_FALSE(id.has_value()) << input;
    EXPECT_EQ(c.error, id.error().message) << input;
    EXPECT_LE(clock->now() - start, 70s) << input;
    std::vector<FakeRunner::Call> calls = runner_->calls();
    ASSERT_EQ(3u, calls.size()) << callsOf(*runner_);
    EXPECT_EQ(10s, calls[0].limit) << input;
    EXPECT_EQ(10s, calls[1].limit) << input;
    EXPECT_EQ("lp", calls[2].tool);
    EXPECT_EQ(c.lpLimit, calls[2].limit) << input;
    EXPECT_EQ((std::vector<std::string>{"ppd Zebra", "media ipp://printer.local/ipp/print"}),
              cups_->calls)
        << input;
    EXPECT_EQ((std::vector<milliseconds>{10s, 10s}), cups_->limits) << input;
  }
}

// What a tool prints on standard error is a complaint, never a listing: names there are no
// printers, jobs or sizes, and a failed listing that printed only its complaint lists nothing.
// The complaint still makes the messages.
TEST_F(CupsBackendTest, ComplaintsAreNeverReadAsListings) {
  runner_->set("lpstat", [](const Args& args) -> Answer {
    if (args[0] == "-e") return {"Zebra\n", 0, false, "Ghost\n"};
    if (args[0] == "-d") return {"", 0, false, "system default destination: Zebra\n"};
    if (args[0] == "-l") {
      return {"printer Zebra is idle.\n", 0, false, "printer Zebra disabled since today -\n"};
    }
    if (args[0] == "-W") return {"", 0, false, "Zebra-7 root 1024 today\n"};
    return {};
  });
  runner_->answer("lpoptions", {"", 0, false, "PageSize/Media Size: *w162h90\n"});
  runner_->answer("lp", {"", 0, false, "request id is Zebra-9 (1 file(s))\n"});
  runner_->answer("cancel", {});
  CupsBackend b = backend();
  EXPECT_EQ("Zebra idle\n", show(*b.List()));
  EXPECT_EQ("Zebra idle\n", show({*b.Status("Zebra")}));
  EXPECT_EQ("unknown", b.JobStatus("Zebra", "Zebra-7")->State);
  EXPECT_EQ(0, b.CancelAll("Zebra").value_or(CancelledJobs{-1, {}}).Cancelled);
  EXPECT_EQ("", b.PrintRaw("Zebra", "raw", "t").value_or("error"));
  EXPECT_EQ("absent", show(*b.Media("Zebra")));

  // A scheduler that does not run: lpstat -e complains and names nothing.
  runner_ = fakeRunner();
  runner_->answer("lpstat", {"", 1, false, "lpstat: Scheduler is not running.\n"});
  EXPECT_EQ("", show(*backend().List()));
  EXPECT_EQ("Zebra unknown (lpstat: Scheduler is not running.)\n",
            show({*backend().Status("Zebra")}));
  // Complaints and output together make a failure's message, the output first.
  runner_->answer("lp", {"partial\n", 1, false, "lp: Error - printer on fire\n"});
  Result<std::string> failed = backend().PrintRaw("Zebra", "raw", "t");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ("lp: partial\nlp: Error - printer on fire", failed.error().message);
}

// Finish stops the runner (the tools under way end, no later one starts) and the library.
TEST_F(CupsBackendTest, FinishStopsTheToolsAndTheLibrary) {
  CupsBackend b = backend();
  b.Finish();
  EXPECT_TRUE(runner_->stopped());
  EXPECT_TRUE(cups_->stopped);
}

TEST_F(CupsBackendTest, ListJoinsTheThreeListings) {
  fakeLpstat(*runner_, "Zebra\nBrother_QL\n", "system default destination: Brother_QL\n",
             "printer Brother_QL is idle.  enabled since today\n\tAlerts: media-empty-error\n"
             "printer Zebra disabled since today -\n\tPaused\n");
  EXPECT_EQ(
      "Zebra offline (Printer is paused in system settings)\n"
      "Brother_QL* error (Out of labels)\n",
      show(*backend().List()));
}

TEST_F(CupsBackendTest, ListEdgeCases) {
  struct Case {
    std::string e, d, lp;
    int eStatus;
    std::string want;
  } cases[] = {
      {"Zebra\n", "no system default destination: Zebra\n", "printer Zebra is idle.\n", 0,
       "Zebra idle\n"},
      // A printer added between the runs; names listed twice; blank lines; trimming.
      {"Zebra\n  \nNew \nZebra\n", "system default destination: Zebra", "printer Zebra is idle.\n",
       0, "Zebra* idle\nNew unknown\nZebra* idle\n"},
      // The later of two records of one name wins.
      {"Zebra\n", "x", "printer Zebra is idle.\nprinter Zebra disabled since today\n", 0,
       "Zebra offline (Printer is paused in system settings)\n"},
      {"", "", "", 0, "absent"},
      {" \n\n", "", "", 0, "absent"},
      {"", "", "", 1, ""},
      // A failed -e that still named printers: they are listed, as unknown.
      {"Zebra\n", "", "", 1, "Zebra unknown\n"},
  };
  for (const Case& c : cases) {
    runner_ = fakeRunner();
    fakeLpstat(*runner_, c.e, c.d, c.lp, c.eStatus);
    Result<PrinterList> got = backend().List();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(c.want, show(*got)) << c.e << " / " << c.d << " / " << c.lp;
  }
}

TEST_F(CupsBackendTest, ListWithFailedToolsGivesUnknownOrNothing) {
  runner_->set("lpstat", [](const Args& args) -> Answer {
    if (args[0] == "-e") return {"Zebra\n"};
    return {"broken\n", 1};
  });
  EXPECT_EQ("Zebra unknown\n", show(*backend().List()));

  runner_ = fakeRunner();  // no lpstat at all
  EXPECT_EQ("", show(*backend().List()));
}

TEST_F(CupsBackendTest, StatusFromTheToolOrUnknown) {
  runner_->set("lpstat", [](const Args& args) -> Answer {
    if (args[2] == "Zebra") return {"printer Zebra is idle.\n\tAlerts: cover-open\n"};
    if (args[2] == "Other") return {"printer Zebra is idle.\n"};
    return {"lpstat: Invalid destination name in list \"" + args[2] + "\".\n", 1};
  });
  CupsBackend b = backend();
  EXPECT_EQ("Zebra error (Printer cover is open)\n", show({*b.Status("Zebra")}));
  EXPECT_EQ("Other unknown\n", show({*b.Status("Other")}));
  EXPECT_EQ("Gone unknown (lpstat: Invalid destination name in list \"Gone\".)\n",
            show({*b.Status("Gone")}));
}

TEST_F(CupsBackendTest, MediaToolFailures) {
  struct Case {
    Answer lpoptions;
    std::string want;
  } cases[] = {
      {{"  lpoptions: Unable to get PPD file for x  \n", 1},
       "lpoptions: lpoptions: Unable to get PPD file for x"},
      {{"", 1}, "lpoptions: exit status 1"},
  };
  for (const Case& c : cases) {
    runner_ = fakeRunner();
    runner_->answer("lpoptions", c.lpoptions);
    Result<MediaList> got = backend().Media("Zebra");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(c.want, got.error().message);
  }
  // lpoptions names no size and exits 0 both for a queue without a PPD and for no queue at all:
  // `lpstat -v` tells them apart, and a queue whose device is no IPP printer has no sizes.
  runner_ = fakeRunner();
  runner_->set("lpoptions", [](const Args& args) -> Answer {
    return {"lpoptions: Unable to get PPD file for " + args[1] + ": Not Found\n"};
  });
  runner_->set("lpstat", [](const Args& args) -> Answer {
    if (args[1] == "Zebra") return {"device for Zebra: usb://Zebra/ZD421\n"};
    return {"lpstat: Invalid destination name in list \"" + args[1] + "\".\n", 1};
  });
  EXPECT_EQ("absent", show(*backend().Media("Zebra")));
  EXPECT_EQ("-p\nZebra\n-l\n", runner_->args("lpoptions"));
  EXPECT_EQ("-v\nZebra\n", runner_->args("lpstat"));
  Result<MediaList> unknown = backend().Media("Nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ("lpoptions: Unable to get PPD file for Nope: Not Found", unknown.error().message);
  // The library was asked for nothing but the PPDs, which are fetched before lpoptions for a
  // queue whose PPD is not in the PPD folder.
  for (const std::string& call : cups_->calls) EXPECT_TRUE(call.starts_with("ppd ")) << call;
}

// Sizes that lpoptions names only by name are measured by the queue's PPD: the one in this
// machine's PPD folder when it is there, else the scheduler's, through the library, whose own
// PageSize choices are then the sizes, without lpoptions.
TEST_F(CupsBackendTest, MediaMeasuredByTheLocalPPDOrTheSchedulers) {
  const std::string ppd =
      "*PageSize 62x29mm/62 x 29 mm: \"<</PageSize[175.75 82.2]>>setpagedevice\"\n"
      "*PaperDimension 62x29mm/62 x 29 mm: \"175.75 82.2\"\n";
  testutil::TempDir ppds;
  testutil::writeFile(ppds / "Local.ppd", ppd);
  runner_->answer("lpoptions", {"PageSize/Media Size: *62x29mm\n"});
  cups_->ppds["Remote"] = ppd;
  CupsBackend b(runner_, cups_, ppds.path());
  EXPECT_EQ(size("62x29mm", 62, 29), show(*b.Media("Local")));
  EXPECT_TRUE(cups_->calls.empty());
  EXPECT_EQ(1u, runner_->calls().size());
  EXPECT_EQ(size("62x29mm", 62, 29), show(*b.Media("Remote")));
  EXPECT_EQ(std::vector<std::string>{"ppd Remote"}, cups_->calls);
  EXPECT_EQ(1u, runner_->calls().size()) << "lpoptions was asked for the served PPD's sizes";
  // A served PPD without PageSize choices leaves the sizes to lpoptions, measured by that PPD.
  cups_->ppds["Remote"] = "*PaperDimension 62x29mm/62 x 29 mm: \"175.75 82.2\"\n";
  EXPECT_EQ(size("62x29mm", 62, 29), show(*b.Media("Remote")));
  EXPECT_EQ(2u, runner_->calls().size());
}

// A queue without a PPD whose device is an IPP printer: the sizes are the printer's own, by
// their PWG names; a printer that cannot be asked leaves the list empty, as before.
TEST_F(CupsBackendTest, MediaOfTheIppPrinterOfAQueueWithoutPPD) {
  runner_->set("lpoptions", [](const Args& args) -> Answer {
    return {"lpoptions: Unable to get PPD file for " + args[1] + ": Not Found\n"};
  });
  runner_->set("lpstat", [](const Args& args) -> Answer {
    return {"device for " + args[1] + ": ipp://localhost:8631/ipp/print/" + args[1] + "\n"};
  });
  cups_->printers["ipp://localhost:8631/ipp/print/Zebra"] = {
      "na_index-4x6_4x6in", "oe_62x29mm-label_62x29mm", "custom_min_25.4x25.4mm",
      "custom_max_108x1000mm", "roll_label_2x1in"};
  CupsBackend b = backend();
  EXPECT_EQ(size("na_index-4x6_4x6in", 101.6, 152.4) + size("oe_62x29mm-label_62x29mm", 62, 29) +
                size("roll_label_2x1in", 50.8, 25.4),
            show(*b.Media("Zebra")));
  EXPECT_EQ("absent", show(*b.Media("Other")));
  std::string all;
  for (const std::string& c : cups_->calls) all += c + "\n";
  // The PPD fetch ends before the printer is asked: one request at a time.
  EXPECT_EQ(
      "ppd Zebra\n"
      "media ipp://localhost:8631/ipp/print/Zebra\n"
      "ppd Other\n"
      "media ipp://localhost:8631/ipp/print/Other\n",
      all);
}

TEST_F(CupsBackendTest, PrintRawHandsTheFileToLp) {
  Seen seen;
  fakeLp(*runner_, seen, {"request id is Zebra-42 (1 file(s))\n"});
  Result<std::string> id = backend().PrintRaw("Zebra", "^XA^FDHello^FS^XZ", "My label");
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ("Zebra-42", *id);
  std::vector<std::string> files = testutil::folderEntries(folder_);
  ASSERT_EQ(1u, files.size());
  // The file stays until its removal is due, whatever lp did.
  const std::string path = folder_ + "/" + files[0];
  EXPECT_EQ("-d\nZebra\n-o\nraw\n-t\nMy label\n" + path + "\n", runner_->args("lp"));
  EXPECT_EQ("^XA^FDHello^FS^XZ", seen.data);
  EXPECT_EQ(0600u, seen.mode);
  EXPECT_TRUE(files[0].ends_with(".bin"));
}

TEST_F(CupsBackendTest, LpAnswers) {
  struct Case {
    Answer lp;
    std::string want;  // the job ID, or "error: " and the message
  } cases[] = {
      {{"request id is Zebra-42 (1 file(s)) request id is Zebra-43\n"}, "Zebra-42"},
      {{"all fine\n"}, ""},
      {{"lp: Error - The printer or class does not exist.\n\n", 1},
       "error: lp: lp: Error - The printer or class does not exist."},
      {{"request id is Zebra-42\n", 1}, "error: lp: request id is Zebra-42"},
      {{"", 2}, "error: lp: exit status 2"},
  };
  for (const Case& c : cases) {
    runner_ = fakeRunner();
    Seen seen;
    fakeLp(*runner_, seen, c.lp);
    for (bool image : {false, true}) {
      Result<std::string> id =
          image ? backend().PrintImage("Zebra", testutil::kSmallPng, 62, 29, 1, "t")
                : backend().PrintRaw("Zebra", "raw", "t");
      EXPECT_EQ(c.want, id ? *id : "error: " + id.error().message) << c.lp.output;
    }
  }
  runner_ = fakeRunner();  // no lp at all
  Result<std::string> id = backend().PrintRaw("Zebra", "raw", "t");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ("lp: not found", id.error().message);
  EXPECT_EQ(ErrorKind::kToolMissing, id.error().kind);
  runner_->Stop();
  id = backend().PrintRaw("Zebra", "raw", "t");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ("lp: the helper is stopping", id.error().message);
  EXPECT_EQ(ErrorKind::kStopping, id.error().kind);
  // Every job file is still there, waiting for its removal.
  EXPECT_EQ(12u, testutil::folderEntries(folder_).size());
}

// A queue name that is not valid UTF-8 comes back in the job ID byte for byte, as lpstat lists
// it, so that job_status can find the job.
TEST_F(CupsBackendTest, JobIdKeepsEveryByteOfTheQueueName) {
  Seen seen;
  fakeLp(*runner_, seen, {"request id is Caf\xe9-42 (1 file(s))\n"});
  Result<std::string> id = backend().PrintRaw("Zebra", "raw", "t");
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ("Caf\xe9-42", *id);
}

TEST_F(CupsBackendTest, PrintImageChoosesTheMedia) {
  const Answer sizes{"PageSize/Media Size: *w288h432 w162h90 Custom.WIDTHxHEIGHT\n"};
  const Answer fixedSizes{"PageSize/Media Size: *w288h432 w162h90\n"};
  struct Case {
    Answer lpoptions;
    double w, h;
    std::string media;
  } cases[] = {
      {{"lpoptions: Unable to get PPD\n", 1}, 62, 29, "Custom.62x29mm"},
      {sizes, 62.25, 29.95, "Custom.62.3x30mm"},
      {sizes, 57, 32, "w162h90"},
      {sizes, 152.4, 101.6, "w288h432"},
      {fixedSizes, 57, 32, "w162h90"},
  };
  for (const Case& c : cases) {
    runner_ = fakeRunner();
    runner_->answer("lpoptions", c.lpoptions);
    Seen seen;
    fakeLp(*runner_, seen, {"request id is Zebra-1 (1 file(s))\n"});
    Result<std::string> id =
        backend().PrintImage("Zebra", testutil::kSmallPng, c.w, c.h, 1, "Label 1");
    ASSERT_TRUE(id.has_value()) << id.error().message;
    std::string args = runner_->args("lp");
    std::string want = "-d\nZebra\n-n\n1\n-t\nLabel 1\n-o\nmedia=" + c.media +
                       "\n-o\nPageSize=" + c.media + "\n" + folder_ + "/job-";
    EXPECT_TRUE(args.starts_with(want)) << args;
    EXPECT_TRUE(args.ends_with(".pdf\n")) << args;
    EXPECT_TRUE(seen.data.starts_with("%PDF-1.4"));
  }
}

// A document goes to lp as it came, on the size that its first page fits; every other page must
// fit that size too (upright or turned), or nothing is sent.
TEST_F(CupsBackendTest, PrintDocumentChoosesTheMediaByItsPages) {
  const Answer sizes{"PageSize/Media Size: *w288h432 w162h90\n"};
  const std::string pdf = "%PDF-1.4\nthe document as it came\n%%EOF\n";
  struct Case {
    std::vector<PageSize> pages;
    std::string want;  // the media, or "error: " and the message
  } cases[] = {
      {{{101.6, 152.4}}, "w288h432"},
      {{{152.4, 101.6}}, "w288h432"},
      {{{101.6, 152.4}, {152.4, 101.6}, {100, 150}}, "w288h432"},
      {{{57, 32}, {57.5, 32}}, "w162h90"},
      {{{101.6, 152.4}, {57, 32}},
       "error: pdf pages differ in size: page 2 is 57.0\u00d732.0 mm, not 101.6\u00d7152.4 mm"},
      {{{210, 297}}, "error: label 210.0\u00d7297.0 mm fits no size of Zebra"},
  };
  for (const Case& c : cases) {
    runner_ = fakeRunner();
    runner_->answer("lpoptions", sizes);
    Seen seen;
    fakeLp(*runner_, seen, {"request id is Zebra-5 (1 file(s))\n"});
    Result<std::string> id = backend().PrintDocument("Zebra", pdf, c.pages, 1, "Parcel");
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(id.has_value()) << c.want;
      EXPECT_EQ(c.want, "error: " + id.error().message);
      EXPECT_EQ("", runner_->args("lp"));
      continue;
    }
    ASSERT_TRUE(id.has_value()) << id.error().message;
    EXPECT_EQ("Zebra-5", *id);
    std::string args = runner_->args("lp");
    EXPECT_TRUE(args.starts_with("-d\nZebra\n-n\n1\n-t\nParcel\n-o\nmedia=" + c.want +
                                 "\n-o\nPageSize=" + c.want + "\n" + folder_ + "/job-"))
        << args;
    EXPECT_TRUE(args.ends_with(".pdf\n")) << args;
    EXPECT_EQ(pdf, seen.data);
  }
}

// A batch is one PDF of as many pages in one lp job; a label that cannot be decoded fails the
// batch by its number, and nothing reaches lp.
TEST_F(CupsBackendTest, PrintPagesSendsOneDocument) {
  runner_->answer("lpoptions", {"PageSize/Media Size: *w288h432 w162h90\n"});
  Seen seen;
  fakeLp(*runner_, seen, {"request id is Zebra-6 (1 file(s))\n"});
  const std::vector<std::string> labels = {testutil::kSmallPng, testutil::kSmallPng,
                                           testutil::kSmallPng};
  LabelPages pages{labels.size(), [&](size_t i) { return Result<std::string>(labels[i]); }};
  Result<std::string> id = backend().PrintPages("Zebra", pages, 57, 32, 1, "Batch");
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ("Zebra-6", *id);
  std::string args = runner_->args("lp");
  EXPECT_TRUE(args.starts_with("-d\nZebra\n-n\n1\n-t\nBatch\n-o\nmedia=w162h90\n")) << args;
  EXPECT_TRUE(seen.data.starts_with("%PDF-"));
  EXPECT_NE(std::string::npos, seen.data.find("/Count 3"));
  EXPECT_EQ(1u, testutil::folderEntries(folder_).size());

  runner_ = fakeRunner();
  runner_->answer("lpoptions", {"PageSize/Media Size: *w288h432 w162h90\n"});
  fakeLp(*runner_, seen, {"request id is Zebra-7 (1 file(s))\n"});
  LabelPages broken{
      3, [&](size_t i) { return Result<std::string>(i == 1 ? "not a png" : labels[i]); }};
  id = backend().PrintPages("Zebra", broken, 57, 32, 1, "Batch");
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().message.starts_with("page 2: ")) << id.error().message;
  EXPECT_EQ("", runner_->args("lp"));
  EXPECT_EQ(1u, testutil::folderEntries(folder_).size());  // the first batch's file alone
}

// A printer that announces a name which lp would read as options of its own: the size is not
// taken, and the job asks for the label's own size within the printer's range, one copy, nothing
// held.
TEST_F(CupsBackendTest, PrinterMediaNamesNeverBringOptionsIntoTheJob) {
  runner_->answer("lpoptions", {"lpoptions: Unable to get PPD file for Zebra: Not Found\n"});
  runner_->answer("lpstat", {"device for Zebra: ipp://printer.local/ipp/print\n"});
  Seen seen;
  fakeLp(*runner_, seen, {"request id is Zebra-1 (1 file(s))\n"});
  cups_->printers["ipp://printer.local/ipp/print"] = {
      "oe_x copies=7 job-hold-until=indefinite y_101.6x152.4mm", "na_2x1_2x1in",
      "custom_min_25.4x12.7mm", "custom_max_108x1000mm"};
  CupsBackend b = backend();
  EXPECT_EQ(size("na_2x1_2x1in", 50.8, 25.4), show(*b.Media("Zebra")));
  ASSERT_TRUE(b.PrintImage("Zebra", testutil::kSmallPng, 101.6, 152.4, 1, "t").has_value());
  std::string args = runner_->args("lp");
  EXPECT_TRUE(
      args.starts_with("-d\nZebra\n-n\n1\n-t\nt\n-o\nmedia-col={media-size={x-dimension=10160 "
                       "y-dimension=15240}}\n/"))
      << args;
}

// A label that fits none of the sizes that could be read, on a printer that takes no size of the
// label's own, is refused before lp is run; a printer that takes one, or whose sizes could not be
// read, gets the label's own size, and a printer with a range gets it as media-col when the label
// lies in the range (turned when only the turned label does). An IPP printer whose sizes could
// not be read gets a label of a standard size by that size's PWG name.
TEST_F(CupsBackendTest, LabelsThatFitNoSize) {
  const std::string refused = "label 200.0\u00d7300.0 mm fits no size of Zebra";
  struct Case {
    std::string lpoptions;
    std::vector<std::string> printer;  // media-supported of the queue's IPP printer
    double w, h;
    std::string want;  // the media options given to lp, or the error
    std::string device = "ipp://printer.local/ipp/print";  // of a queue without a PPD
  } cases[] = {
      {"PageSize/Media Size: *w175.75h82.2\n", {}, 200, 300, refused},
      {"PageSize/Media Size: *w175.75h82.2 Custom.WIDTHxHEIGHT\n",
       {},
       200,
       300,
       "media=Custom.200x300mm PageSize=Custom.200x300mm"},
      {"PageSize/Media Size: *w175.75h82.2\n",
       {},
       29,
       62,
       "media=w175.75h82.2 PageSize=w175.75h82.2"},
      // A queue without a PPD: the IPP printer's own sizes and range.
      {"", {"na_index-4x6_4x6in"}, 200, 300, refused},
      {"",
       {"na_index-4x6_4x6in"},
       101.6,
       152.4,
       "media=na_index-4x6_4x6in PageSize=na_index-4x6_4x6in"},
      {"",
       {"custom_min_25.4x12.7mm", "custom_max_108x1000mm"},
       80,
       120,
       "media-col={media-size={x-dimension=8000 y-dimension=12000}}"},
      {"",
       {"custom_min_25.4x12.7mm", "custom_max_108x1000mm"},
       200,
       100,
       "media-col={media-size={x-dimension=10000 y-dimension=20000}}"},
      {"", {"custom_min_25.4x12.7mm", "custom_max_108x1000mm"}, 200, 300, refused},
      {"",
       {"na_index-4x6_4x6in", "custom_min_25.4x12.7mm", "custom_max_108x1000mm"},
       200,
       300,
       refused},
      // The printer's sizes cannot be read: a standard size by its PWG name, upright or turned,
      // else the label's own size.
      {"", {}, 120, 200, "media=Custom.120x200mm PageSize=Custom.120x200mm"},
      {"", {}, 200, 300, "media=iso_a4_210x297mm PageSize=iso_a4_210x297mm"},
      {"", {}, 101.6, 152.4, "media=na_index-4x6_4x6in PageSize=na_index-4x6_4x6in"},
      {"", {}, 152.4, 101.6, "media=na_index-4x6_4x6in PageSize=na_index-4x6_4x6in"},
      {"", {}, 62, 29, "media=om_62x29mm-label_62x29mm PageSize=om_62x29mm-label_62x29mm"},
      {"",
       {},
       101.6,
       152.4,
       "media=na_index-4x6_4x6in PageSize=na_index-4x6_4x6in",
       "ipps://printer.local/ipp/print"},
      // A queue without a PPD whose device is no IPP printer knows no sizes: the label's own.
      {"",
       {},
       101.6,
       152.4,
       "media=Custom.101.6x152.4mm PageSize=Custom.101.6x152.4mm",
       "socket://printer.local:9100"},
      // A queue with a PPD whose sizes hold none of the label's, with custom sizes: the label's
      // own size, whatever its device.
      {"PageSize/Media Size: *w175.75h82.2 Custom.WIDTHxHEIGHT\n",
       {},
       101.6,
       152.4,
       "media=Custom.101.6x152.4mm PageSize=Custom.101.6x152.4mm"},
  };
  for (const Case& c : cases) {
    runner_ = fakeRunner();
    if (c.lpoptions.empty()) {
      runner_->answer("lpoptions", {"lpoptions: Unable to get PPD file for Zebra: Not Found\n"});
      runner_->answer("lpstat", {"device for Zebra: " + c.device + "\n"});
    } else {
      runner_->answer("lpoptions", {c.lpoptions});
    }
    cups_->printers.clear();
    if (!c.printer.empty()) cups_->printers[c.device] = c.printer;
    Seen seen;
    fakeLp(*runner_, seen, {"request id is Zebra-1 (1 file(s))\n"});
    Result<std::string> id = backend().PrintImage("Zebra", testutil::kSmallPng, c.w, c.h, 1, "t");
    std::string got;
    if (!id) {
      got = id.error().message;
      EXPECT_EQ(ErrorKind::kNoFittingSize, id.error().kind) << got;
      EXPECT_EQ("", runner_->args("lp"));
    } else {
      std::string args = runner_->args("lp");
      std::string_view rest = args;
      for (int i = 0; i < 6; ++i) rest.remove_prefix(rest.find('\n') + 1);  // -d .. -t t
      while (rest.starts_with("-o\n")) {
        rest.remove_prefix(3);
        if (!got.empty()) got += ' ';
        got += rest.substr(0, rest.find('\n'));
        rest.remove_prefix(rest.find('\n') + 1);
      }
    }
    EXPECT_EQ(c.want, got) << c.lpoptions << c.w << "x" << c.h;
  }
}

// Whatever the source of a size (here a backend whose Media answers as the test says), a name
// that holds white space, a quote, a backslash, a comma or a control character never reaches an
// -o of lp: the best size among the others is taken, or else the label's own. The names that
// PPDs and printers give their sizes pass as they stand.
class SizesOfTheTest : public CupsBackend {
 public:
  using CupsBackend::CupsBackend;
  MediaList sizes;
  Result<MediaList> mediaBy(const std::string&, TimePoint) override { return sizes; }
};

TEST_F(CupsBackendTest, OnlyPlainMediaNamesReachLp) {
  struct Case {
    std::vector<MediaSize> sizes;
    std::string media;
  } cases[] = {
      {{{"w288h432", 101.6, 152.4}}, "w288h432"},
      {{{"4x6.Borderless", 101.6, 152.4}}, "4x6.Borderless"},
      {{{"Custom.101.6x152.4mm", 101.6, 152.4}}, "Custom.101.6x152.4mm"},
      {{{"na_index-4x6_4x6in", 101.6, 152.4}}, "na_index-4x6_4x6in"},
      {{{"A4=x", 101.6, 152.4}}, "A4=x"},
      {{{"x copies=7", 101.6, 152.4}}, "Custom.101.6x152.4mm"},
      {{{"x\tcopies=7", 101.6, 152.4}}, "Custom.101.6x152.4mm"},
      {{{"x\ncopies=7", 101.6, 152.4}}, "Custom.101.6x152.4mm"},
      {{{"x\"copies=7", 101.6, 152.4}}, "Custom.101.6x152.4mm"},
      {{{"x'copies=7", 101.6, 152.4}}, "Custom.101.6x152.4mm"},
      {{{"x\\copies=7", 101.6, 152.4}}, "Custom.101.6x152.4mm"},
      {{{"x,na_letter_8.5x11in", 101.6, 152.4}}, "Custom.101.6x152.4mm"},
      {{{"x\x01y", 101.6, 152.4}}, "Custom.101.6x152.4mm"},
      {{{"x\x7fy", 101.6, 152.4}}, "Custom.101.6x152.4mm"},
      {{{"", 101.6, 152.4}}, "Custom.101.6x152.4mm"},
      // A hostile name that fits best loses to a plain one that fits less well.
      {{{"x copies=7", 101.6, 152.4}, {"w290h432", 102.3, 152.4}}, "w290h432"},
  };
  for (const Case& c : cases) {
    runner_ = fakeRunner();
    Seen seen;
    fakeLp(*runner_, seen, {"request id is Zebra-1 (1 file(s))\n"});
    SizesOfTheTest b(runner_, cups_);
    b.sizes = c.sizes;
    ASSERT_TRUE(b.PrintImage("Zebra", testutil::kSmallPng, 101.6, 152.4, 1, "t").has_value());
    std::string args = runner_->args("lp");
    std::string want = "-o\nmedia=" + c.media + "\n-o\nPageSize=" + c.media + "\n";
    EXPECT_NE(std::string::npos, args.find(want)) << testing::PrintToString(c.sizes[0].Name) << "\n"
                                                  << args;
  }
}

TEST_F(CupsBackendTest, JobStatusFromTheListings) {
  runner_->set("lpstat", [](const Args& args) -> Answer {
    if (args[1] == "not-completed") return {"Zebra-2  root  1024  today\n"};
    if (args[1] == "completed") return {"Zebra-1  root  1024  today\nx Zebra-3\n"};
    return {};
  });
  cups_->jobs[1] = {9, "job-completed-successfully", ""};
  CupsBackend b = backend();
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
      "-W\nnot-completed\n-o\nZebra\n"                             // Zebra-2, pending:
      "-l\n-W\nnot-completed\n-o\nZebra\n-l\n-p\nZebra\n"          // why it waits
      "-W\nnot-completed\n-o\nZebra\n-W\ncompleted\n-o\nZebra\n"   // Zebra-1
      "-W\nnot-completed\n-o\nZebra\n-W\ncompleted\n-o\nZebra\n"   // Zebra-3
      "-W\nnot-completed\n-o\nZebra\n-W\ncompleted\n-o\nZebra\n",  // Zebra
      runner_->args("lpstat"));

  // No job ID: no tool runs. A failing lpstat is a listing without the job.
  runner_->answer("lpstat", {"Zebra-2 root\n", 1});
  size_t before = runner_->calls().size();
  EXPECT_EQ("unknown", b.JobStatus("Zebra", "")->State);
  EXPECT_EQ(before, runner_->calls().size());
  EXPECT_EQ("unknown", b.JobStatus("Zebra", "Zebra-2")->State);
}

// A pending job says what keeps it waiting: held, or its printer's state when the printer is
// offline or in error, in the words of the printer states.
TEST_F(CupsBackendTest, PendingJobSaysWhyItWaits) {
  const std::string paused =
      "printer Zebra disabled since Mon 02 Mar 2026 09:00:00 AM UTC -\n\tPaused\n\tAlerts: none\n";
  const std::string empty =
      "printer Zebra is idle.  enabled since Mon 02 Mar 2026 09:00:00 AM UTC\n"
      "\tAlerts: media-empty-error\n";
  const std::string unplugged =
      "printer Zebra is idle.  enabled since Mon 02 Mar 2026 09:00:00 AM UTC\n"
      "\tThe printer is not responding.\n\tAlerts: none\n";
  const std::string idle =
      "printer Zebra is idle.  enabled since Mon 02 Mar 2026 09:00:00 AM UTC\n\tAlerts: none\n";
  const std::string held =
      "Zebra-1 root 1024 today\n\tAlerts: none\n\tqueued for Zebra\n"
      "Zebra-2 ann 1024 today\n\tAlerts: job-hold-until-specified\n\tqueued for Zebra\n";
  struct Case {
    std::string jobs, printer, id, want;
  } cases[] = {
      {held, idle, "Zebra-2", "Job is held"},
      {held, paused, "Zebra-2", "Job is held"},
      {held, paused, "Zebra-1", "Printer is paused in system settings"},
      {held, empty, "Zebra-1", "Out of labels"},
      {held, unplugged, "Zebra-1", "Printer not connected or switched off"},
      {held, idle, "Zebra-1", ""},
      // The reasons of the job below, not those of the job above.
      {"Zebra-1 root\nZebra-3 root\n\tAlerts: job-hold-until-specified\n", idle, "Zebra-1", ""},
      // Listings that cannot be had say nothing.
      {"", "", "Zebra-1", ""},
  };
  for (const Case& c : cases) {
    runner_ = fakeRunner();
    runner_->set("lpstat", [&c](const Args& args) -> Answer {
      if (args[0] == "-W") return {"Zebra-1 root\nZebra-2 ann\n"};
      if (args[0] == "-l" && args[1] == "-W") return {c.jobs, c.jobs.empty() ? 1 : 0};
      if (args[0] == "-l" && args[1] == "-p") return {c.printer, c.printer.empty() ? 1 : 0};
      return {"", 1};
    });
    Result<JobState> s = backend().JobStatus("Zebra", c.id);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ("pending", s->State);
    EXPECT_EQ(c.want, s->Detail) << c.id << " " << c.printer;
  }
}

// `lpstat -W completed` lists the jobs that CUPS cancelled or aborted with those it completed:
// their state, asked of the scheduler, tells them apart, with CUPS's words as the detail.
TEST_F(CupsBackendTest, JobStatusCancelledAndAbortedAreNotDone) {
  runner_->set("lpstat", [](const Args& args) -> Answer {
    if (args[1] == "completed") return {"Zebra-4 root\nZebra-5 root\nZebra-6 root\nZebra-7 root\n"};
    return {};
  });
  cups_->jobs[4] = {7, "job-canceled-by-user", ""};
  cups_->jobs[5] = {8, "job-aborted-by-system", "Printer cannot print with supplied options."};
  cups_->jobs[6] = {9, "job-completed-successfully", "Printing page 1"};
  CupsBackend b = backend();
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
TEST_F(CupsBackendTest, JobStatusOfQueueNamesThatCupsEncodes) {
  runner_->set("lpstat", [](const Args& args) -> Answer {
    if (args[1] == "not-completed") return {"Zebra-1 root\n%C3%89tiquette-2 root\n"};
    if (args[1] == "completed") return {"pc%25t-3 root\n"};
    return {};
  });
  CupsBackend b = backend();
  EXPECT_EQ("pending", b.JobStatus("Étiquette", "Étiquette-2")->State);
  EXPECT_EQ("done", b.JobStatus("pc%t", "pc%t-3")->State);
  EXPECT_EQ("unknown", b.JobStatus("Étiquette", "Étiquette-3")->State);
  EXPECT_EQ(
      "-W\nnot-completed\n-o\n-l\n-W\nnot-completed\n-o\n-l\n-p\nÉtiquette\n"
      "-W\nnot-completed\n-o\n-W\ncompleted\n-o\n"
      "-W\nnot-completed\n-o\n-W\ncompleted\n-o\n",
      runner_->args("lpstat"));

  runner_->answer("cancel", {});
  Result<CancelledJobs> n = b.CancelAll("Étiquette");
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(1, n->Cancelled);
  EXPECT_EQ(std::nullopt, n->OthersLeft);
  EXPECT_EQ("-a\nÉtiquette\n", runner_->args("cancel"));
}

TEST_F(CupsBackendTest, CancelAllCountsThenCancels) {
  struct Case {
    Answer lpstat, cancel;
    std::string want;
  } cases[] = {
      {{"Zebra-1 root\nZebra-2 root\n  \nZebra-3 root\n"}, {}, "3"},
      {{"Zebra-1 root\n", 1}, {}, "0"},
      {{"Zebra-1 root\n"},
       {"cancel: Error - unknown destination\n", 1},
       "error: cancel: cancel: Error - unknown destination"},
      {{}, {"", 1}, "error: cancel: exit status 1"},
  };
  for (const Case& c : cases) {
    runner_ = fakeRunner();
    runner_->answer("lpstat", c.lpstat);
    runner_->answer("cancel", c.cancel);
    Result<CancelledJobs> n = backend().CancelAll("Zebra");
    EXPECT_EQ(c.want, n ? std::to_string(n->Cancelled) : "error: " + n.error().message)
        << c.lpstat.output;
    EXPECT_EQ("-a\nZebra\n", runner_->args("cancel"));
  }
}

// CUPS's own words, as its tools print them in the C locale, for a queue that does not exist
// and for a refusal for lack of rights; any other refusal is only that.
TEST(RefusalKind, FromCupsWords) {
  struct Case {
    std::string words;
    ErrorKind want;
  } cases[] = {
      {"lp: Error - The printer or class does not exist.", ErrorKind::kUnknownPrinter},
      {"cancel: Error - unknown destination \"Nope\".", ErrorKind::kUnknownPrinter},
      {"lpstat: Invalid destination name in list \"Nope\".", ErrorKind::kUnknownPrinter},
      {"lpoptions: Unable to get PPD file for Nope: No such file or directory",
       ErrorKind::kUnknownPrinter},
      // A queue without a PPD: it exists.
      {"lpoptions: Unable to get PPD file for Q2: Not Found", ErrorKind::kRefused},
      {"cancel: cancel-job failed: Forbidden", ErrorKind::kForbidden},
      {"cancel: cancel-job failed: Unauthorized", ErrorKind::kForbidden},
      {"lp: Not authorized", ErrorKind::kForbidden},
      {"  some words\ncancel: cancel-job failed: Forbidden  \n", ErrorKind::kForbidden},
      // A queue's name is not CUPS's words.
      {"lpstat: Invalid destination name in list \"Forbidden\".", ErrorKind::kUnknownPrinter},
      {"lp: Error - The printer or class is not shared.", ErrorKind::kRefused},
      {"cancel: cancel-job failed: Job #99 does not exist.", ErrorKind::kRefused},
      {"Forbidden fruit", ErrorKind::kRefused},
      {"", ErrorKind::kRefused},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, refusalKind(c.words)) << c.words;
}

// The kind of an operation's failure is set where the tool's run failed: its words for a
// refusal, the run's own kind otherwise.
TEST_F(CupsBackendTest, FailuresCarryTheirKind) {
  struct Case {
    const char* tool;
    Answer answer;
    std::function<Done(CupsBackend&)> op;
    ErrorKind want;
  };
  auto printRaw = [](CupsBackend& b) -> Done {
    if (auto id = b.PrintRaw("Zebra", "raw", "t"); !id) return std::unexpected(id.error());
    return {};
  };
  auto cancelAll = [](CupsBackend& b) -> Done {
    if (auto n = b.CancelAll("Nope"); !n) return std::unexpected(n.error());
    return {};
  };
  const Case cases[] = {
      {"lp",
       {"lp: Error - The printer or class does not exist.\n", 1},
       printRaw,
       ErrorKind::kUnknownPrinter},
      {"lp", {"lp: Forbidden\n", 1}, printRaw, ErrorKind::kForbidden},
      {"lp",
       {"lp: Error - The printer or class is not shared.\n", 1},
       printRaw,
       ErrorKind::kRefused},
      {"lp", {"", 2}, printRaw, ErrorKind::kRefused},
      {"lp", {"", 0, true}, printRaw, ErrorKind::kTimedOut},
      {"cancel",
       {"cancel: Error - unknown destination \"Nope\".\n", 1},
       cancelAll,
       ErrorKind::kUnknownPrinter},
      {"cancel",
       {"", 1, false, "cancel: cancel-job failed: Forbidden\n"},
       cancelAll,
       ErrorKind::kForbidden},
  };
  for (const Case& c : cases) {
    runner_ = fakeRunner();
    runner_->answer(c.tool, c.answer);
    CupsBackend b = backend();
    Done got = c.op(b);
    ASSERT_FALSE(got.has_value()) << c.tool << " " << c.answer.output;
    EXPECT_EQ(errorCode(c.want), errorCode(got.error().kind)) << got.error().message;
  }

  // lpoptions complains about an unknown queue on standard error and exits 0; `lpstat -v` fails.
  runner_ = fakeRunner();
  runner_->answer(
      "lpoptions",
      {"", 0, false, "lpoptions: Unable to get PPD file for Nope: No such file or directory\n"});
  runner_->answer("lpstat", {"lpstat: Invalid destination name in list \"Nope\".\n", 1});
  Result<MediaList> media = backend().Media("Nope");
  ASSERT_FALSE(media.has_value());
  EXPECT_EQ("lpoptions: Unable to get PPD file for Nope: No such file or directory",
            media.error().message);
  EXPECT_EQ(ErrorKind::kUnknownPrinter, media.error().kind);
  // When `lpstat -v` timed out, nothing says that the queue is missing.
  runner_->answer("lpoptions",
                  {"", 0, false, "lpoptions: Unable to get PPD file for Nope: Not Found\n"});
  runner_->answer("lpstat", {"", 0, true});
  media = backend().Media("Nope");
  ASSERT_FALSE(media.has_value());
  EXPECT_EQ(ErrorKind::kTimedOut, media.error().kind);
}

// Where CUPS refuses `cancel -a` as forbidden (its default policy for a user who is not its
// administrator), the user's own jobs of the listing are cancelled one by one and the others
// counted as left.
TEST_F(CupsBackendTest, CancelAllOfOwnJobsWhereCupsForbidsCancellingAll) {
  const Answer forbidden{"", 1, false, "cancel: cancel-job failed: Forbidden\n"};
  const std::string listing =
      "Zebra-1 ann 1024 today\n"
      "Zebra-2 unknown 1024 today\n"
      "Zebra-3 ann 1024 today\n"
      "Zebra-4 bob 1024 today\n"
      "Zebra-5 ann 1024 today\n"
      "Zebra-6 ann 1024 today\n";
  struct Case {
    std::string what;
    Answer list;
    Answer all;
    // How `cancel JOB-ID` answers for each job.
    std::function<Answer(const std::string&)> one;
    std::string want;       // "cancelled/left", or "error: " and the message
    std::string cancelled;  // the IDs that `cancel` was given one by one
  };
  auto ok = [](const std::string&) { return Answer{}; };
  const Case cases[] = {
      {"cancel -a works", {listing}, {}, ok, "6/-", ""},
      {"own jobs", {listing}, forbidden, ok, "4/2", "Zebra-1 Zebra-3 Zebra-5 Zebra-6 "},
      {"one ended meanwhile, one is not ann's after all",
       {listing},
       forbidden,
       [&](const std::string& id) -> Answer {
         if (id == "Zebra-3") {
           return {"", 1, false,
                   "cancel: cancel-job failed: Job #3 is already completed - can't cancel.\n"};
         }
         if (id == "Zebra-5") return forbidden;
         if (id == "Zebra-6")
           return {"", 1, false, "cancel: cancel-job failed: Job #6 does not exist.\n"};
         return {};
       },
       "1/3",
       "Zebra-1 Zebra-3 Zebra-5 Zebra-6 "},
      {"a cancel that fails otherwise ends it",
       {listing},
       forbidden,
       [](const std::string& id) -> Answer {
         if (id == "Zebra-3") return {"", 0, true};
         return {};
       },
       "error: cancel: timed out after 15 s",
       "Zebra-1 Zebra-3 "},
      {"no listing: nothing to go by",
       {"", 1},
       forbidden,
       ok,
       "error: cancel: cancel: cancel-job failed: Forbidden",
       ""},
      {"refused for another reason",
       {listing},
       {"cancel: Error - unknown destination\n", 1},
       ok,
       "error: cancel: cancel: Error - unknown destination",
       ""},
      {"only others' jobs", {"Zebra-4 bob\nZebra-2 unknown\n"}, forbidden, ok, "0/2", ""},
      {"an empty queue", {""}, forbidden, ok, "0/0", ""},
  };
  for (const Case& c : cases) {
    runner_ = fakeRunner();
    runner_->answer("lpstat", c.list);
    std::string cancelled;
    runner_->set("cancel", [&](const Args& args) -> Answer {
      if (args[0] == "-a") return c.all;
      cancelled += args[0] + " ";
      return c.one(args[0]);
    });
    CupsBackend b(runner_, cups_, "/etc/cups/ppd", std::chrono::steady_clock::now, "ann");
    Result<CancelledJobs> got = b.CancelAll("Zebra");
    std::string shown =
        got ? std::to_string(got->Cancelled) + "/" +
                  (got->OthersLeft ? std::to_string(*got->OthersLeft) : std::string("-"))
            : "error: " + got.error().message;
    EXPECT_EQ(c.want, shown) << c.what;
    EXPECT_EQ(c.cancelled, cancelled) << c.what;
  }
}

// A user without a name in the system has no jobs of their own to tell apart: all are left.
TEST_F(CupsBackendTest, CancelAllWithoutAUserNameLeavesEveryJob) {
  runner_->answer("lpstat", {"Zebra-1 ann\nZebra-2 bob\n"});
  runner_->set("cancel", [](const Args& args) -> Answer {
    if (args[0] == "-a") return {"", 1, false, "cancel: cancel-job failed: Forbidden\n"};
    ADD_FAILURE() << "cancel " << args[0];
    return {};
  });
  CupsBackend b(runner_, cups_, "/etc/cups/ppd", std::chrono::steady_clock::now, "");
  Result<CancelledJobs> got = b.CancelAll("Zebra");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(0, got->Cancelled);
  EXPECT_EQ(2, got->OthersLeft);
}

// cancel_job cancels a job of the printer's ID form that the printer lists as waiting; `cancel`
// goes by the number alone, so a job the printer does not list is never handed to it.
TEST_F(CupsBackendTest, CancelJobOfThePrinter) {
  struct Case {
    std::string printer, id;
    Answer list, cancel;
    std::string want;       // "true", "false" or "error: " and the message, then the code
    std::string cancelled;  // the argument `cancel` got
  } cases[] = {
      {"Zebra", "Zebra-2", {"Zebra-1 ann\nZebra-2 ann\n"}, {}, "true", "Zebra-2\n"},
      {"Zebra", "zebra-2", {"Zebra-1 ann\nzebra-2 ann\n"}, {}, "true", "zebra-2\n"},
      {"Zebra", "Zebra-3", {"Zebra-1 ann\nZebra-2 ann\n"}, {}, "false", ""},
      {"Zebra",
       "Zebra-2",
       {"Zebra-2 ann\n"},
       {"", 1, false, "cancel: cancel-job failed: Job #2 is already completed - can't cancel.\n"},
       "false",
       "Zebra-2\n"},
      {"Zebra",
       "Zebra-2",
       {"Zebra-2 bob\n"},
       {"", 1, false, "cancel: cancel-job failed: Forbidden\n"},
       "error: cancel: cancel: cancel-job failed: Forbidden forbidden",
       "Zebra-2\n"},
      {"Zebra",
       "Zebra-2",
       {"lpstat: Invalid destination name in list \"Zebra\".\n", 1},
       {},
       "error: lpstat: lpstat: Invalid destination name in list \"Zebra\". unknown_printer",
       ""},
      {"Zebra",
       "Zebra-2",
       {"Zebra-2 ann\n"},
       {"", 0, true},
       "error: cancel: timed out after 15 s timed_out",
       "Zebra-2\n"},
  };
  for (const Case& c : cases) {
    runner_ = fakeRunner();
    runner_->answer("lpstat", c.list);
    runner_->answer("cancel", c.cancel);
    Result<bool> got = backend().CancelJob(c.printer, c.id);
    std::string shown =
        got ? (*got ? "true" : "false")
            : "error: " + got.error().message + " " + std::string(errorCode(got.error().kind));
    EXPECT_EQ(c.want, shown) << c.id;
    EXPECT_EQ(c.cancelled, runner_->args("cancel")) << c.id;
  }
  // IDs of another form are refused before any tool runs.
  for (std::string id : {"", "Zebra", "Zebra-", "Zebra-x", "Zebra-1-2", "Brother-2", "Zebr-2",
                         "Zebra-+2", "Zebra-1234567890", "Zebra-2 ", "-2"}) {
    runner_ = fakeRunner();
    Result<bool> got = backend().CancelJob("Zebra", id);
    ASSERT_FALSE(got.has_value()) << id;
    EXPECT_EQ("invalid job ID", got.error().message) << id;
    EXPECT_EQ(ErrorKind::kInvalidInput, got.error().kind) << id;
    EXPECT_TRUE(runner_->calls().empty()) << id;
  }
  // A printer name the tools cannot take is refused first.
  EXPECT_EQ("invalid printer name", backend().CancelJob("-Zebra", "-Zebra-1").error().message);
}

TEST_F(CupsBackendTest, FinishRemovesPendingJobFiles) {
  Seen seen;
  fakeLp(*runner_, seen, {"request id is Zebra-9 (1 file(s))\n"});
  CupsBackend b = backend();
  ASSERT_TRUE(b.PrintRaw("Zebra", "raw", "t").has_value());
  ASSERT_TRUE(b.PrintImage("Zebra", testutil::kSmallPng, 62, 29, 1, "t").has_value());
  EXPECT_EQ(2u, testutil::folderEntries(folder_).size());
  b.Finish();
  EXPECT_TRUE(testutil::folderEntries(folder_).empty());
}

TEST(CupsReport, FromTheScheduler) {
  struct Case {
    Answer r, e, d;
    std::string want;  // answers / scheduler / queues / default
  } cases[] = {
      {{"scheduler is running\n"},
       {"Zebra\n\nOther\n"},
       {"system default destination: Zebra\n"},
       "yes / scheduler is running / 2 / Zebra"},
      {{"scheduler is running\n"},
       {"", 1},
       {"no system default destination\n"},
       "yes / scheduler is running / 0 / "},
      {{"scheduler is not running\n", 1}, {}, {}, "no / scheduler is not running / 0 / "},
      {{"", 0, true}, {}, {}, "no / lpstat timed out / 0 / "},
  };
  for (const Case& c : cases) {
    FakeRunner runner;
    runner.set("lpstat", [&](const Args& args) {
      return args[0] == "-r" ? c.r : args[0] == "-e" ? c.e : c.d;
    });
    PrintSystemReport r = cupsReport(runner);
    EXPECT_EQ(c.want, std::string(r.answers ? "yes" : "no") + " / " + r.scheduler + " / " +
                          std::to_string(r.queues) + " / " + r.defaultQueue);
  }
}

}  // namespace
