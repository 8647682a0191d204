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
#include "cups_backend.h"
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
using cupstest::FakeTools;
using cupstest::helperList;
using cupstest::Queue;

// Job files go to a fresh TMPDIR in every test.
class CupsPrint : public testing::Test {
 protected:
  testutil::TempDir tmp_;
  testutil::ScopedEnv env_{{"TMPDIR", tmp_.path()}};
  std::string folder_ = tmp_ / "label-helper";
};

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
  EXPECT_TRUE(testutil::folderEntries(folder_).empty());
}

// Against the real scheduler.

TEST(CupsList, DefaultIdleAndPaused) {
  SKIP_WITHOUT_CUPS();
  Queue idle, paused;
  paused.pause();
  cupstest::admin("lpadmin", {"-d", idle.name()});

  Result<PrinterList> list = CupsBackend().List();
  ASSERT_TRUE(list.has_value() && list->has_value());
  std::string got = show(**list);
  EXPECT_NE(std::string::npos, got.find(idle.name() + "* idle\n")) << got;
  EXPECT_NE(std::string::npos,
            got.find(paused.name() + " offline (Printer is paused in system settings)\n"))
      << got;

  // Status reports no default, and a queue the scheduler does not know is "unknown" with
  // lpstat's own message.
  CupsBackend b;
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
            show({*CupsBackend().Status(q.name())}));
  std::string got = show(*CupsBackend().List());
  EXPECT_NE(std::string::npos, got.find(q.name() + " offline")) << got;
}

// The queue exists only on the private scheduler, whose PPDs are not in /etc/cups/ppd: the
// named sizes (62x29mm, 62x100mm) are measured by the PPD that the scheduler serves. A build
// that cannot fetch it gives the sizes that their names measure.
TEST(CupsMedia, SizesOfARealQueue) {
  SKIP_WITHOUT_CUPS();
  Queue q;
  ASSERT_NE(0, ::access(("/etc/cups/ppd/" + q.name() + ".ppd").c_str(), F_OK));
  Result<MediaList> got = CupsBackend().Media(q.name());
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

std::string waitForState(CupsBackend& b, const std::string& queue, const std::string& id,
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
  CupsBackend b;
  Result<std::string> raw = b.PrintRaw(q.name(), "^XA^FDraw^FS^XZ", "Raw label");
  ASSERT_TRUE(raw.has_value()) << raw.error().message;
  Result<std::string> image = b.PrintImage(q.name(), testutil::kSmallPng, 29, 62, 1, "Image label");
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

// A pending job says why it waits: its printer is paused, or the job itself is held.
TEST_F(CupsPrint, RealQueuePendingJobSaysWhy) {
  SKIP_WITHOUT_CUPS();
  Queue q;
  q.pause();
  CupsBackend b;
  Result<std::string> waiting = b.PrintRaw(q.name(), "raw", "Waiting");
  ASSERT_TRUE(waiting.has_value()) << waiting.error().message;
  testutil::writeFile(tmp_ / "held.txt", "raw");
  RunOutput lp = run(std::chrono::seconds(30), "lp",
                     {"-d", q.name(), "-H", "hold", "-o", "raw", tmp_ / "held.txt"});
  ASSERT_TRUE(lp.ok()) << lp.words();
  std::string held;
  ASSERT_TRUE(RE2::PartialMatch(lp.output, R"(request id is (\S+))", &held)) << lp.output;

  auto status = [&](const std::string& job) {
    Result<JobState> s = b.JobStatus(q.name(), job);
    return s ? s->State + ": " + s->Detail : "error: " + s.error().message;
  };
  EXPECT_EQ("pending: Printer is paused in system settings", status(*waiting));
  EXPECT_EQ("pending: Job is held", status(held));
  // Resumed, the queue prints the one and keeps the other held.
  q.resume();
  EXPECT_EQ("done", waitForState(b, q.name(), *waiting, "done"));
  EXPECT_EQ("pending: Job is held", status(held));
  (void)b.CancelAll(q.name());
  b.Finish();
}

TEST_F(CupsPrint, RealQueueCancelAllCountsPendingJobs) {
  SKIP_WITHOUT_CUPS();
  Queue q;
  q.pause();
  CupsBackend b;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.PrintRaw(q.name(), "raw", "Job").has_value());
  Result<CancelledJobs> n = b.CancelAll(q.name());
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(3, n->Cancelled);
  EXPECT_EQ(std::nullopt, n->OthersLeft);
  EXPECT_EQ(0, b.CancelAll(q.name())->Cancelled);

  Result<CancelledJobs> unknown = b.CancelAll("lh_test_no_such_queue");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().message.starts_with("cancel: ")) << unknown.error().message;
  EXPECT_EQ(ErrorKind::kUnknownPrinter, unknown.error().kind) << unknown.error().message;
  EXPECT_NE(std::string::npos, unknown.error().message.find("lh_test_no_such_queue"));
  b.Finish();
}

TEST_F(CupsPrint, RealQueueWithGermanMessageLocale) {
  SKIP_WITHOUT_CUPS();
  Queue q;
  q.pause();
  testutil::ScopedEnv german{
      {"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}, {"LC_ALL", std::nullopt}};
  CupsBackend b;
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
  CupsBackend b;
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
      EXPECT_EQ(
          R"({"detail":"Printer is paused in system settings","id":"s","ok":true,"state":"pending"})",
          status(job))
          << job;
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
JobState waitForJob(CupsBackend& b, const std::string& queue, const std::string& id,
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
std::string waitForPrinter(CupsBackend& b, const std::string& queue, const std::string& status) {
  std::string got;
  for (int i = 0; i < 600; ++i) {
    PrinterInfo p = *b.Status(queue);
    got = p.Status + (p.Detail.empty() ? "" : " (" + p.Detail + ")");
    if (p.Status == status) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return got;
}

// The number of documents the printer printed.
int printed(const cupstest::IppPrinter& printer) {
  return static_cast<int>(
      std::distance(fs::directory_iterator(printer.spool()), fs::directory_iterator()));
}

// A queue without a PPD knows no sizes; the printer announces them. A 4 x 6 in label prints on
// the printer's own 4 x 6 in size and a 30 × 30 mm one inside its roll's range, sent as media-col,
// both done; a label of neither is refused before anything is sent.
TEST_F(CupsPrint, DriverlessQueueWithoutPPD) {
  SKIP_WITHOUT_CUPS();
  cupstest::IppPrinter printer;
  SKIP_WITHOUT_PRINTER(printer);
  cupstest::DeviceQueue q(printer.uri());
  CupsBackend b;
  Result<MediaList> sizes = b.Media(q.name());
  ASSERT_TRUE(sizes.has_value()) << sizes.error().message;
  EXPECT_EQ(size("na_index-4x6_4x6in", 101.6, 152.4) + size("om_62x29mm-label_62x29mm", 62, 29) +
                size("na_2x1_2x1in", 50.8, 25.4),
            show(*sizes));
  ASSERT_TRUE(sizes->Range.has_value());
  EXPECT_EQ(25.4, sizes->Range->MinWMm);
  EXPECT_EQ(1000, sizes->Range->MaxHMm);

  Result<std::string> fits = b.PrintImage(q.name(), testutil::kSmallPng, 101.6, 152.4, 1, "4x6");
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  Result<std::string> own = b.PrintImage(q.name(), testutil::kSmallPng, 30, 30, 1, "30x30");
  ASSERT_TRUE(own.has_value()) << own.error().message;
  Result<std::string> none = b.PrintImage(q.name(), testutil::kSmallPng, 200, 300, 1, "200x300");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ("label 200.0\u00d7300.0 mm fits no size of " + q.name(), none.error().message);
  EXPECT_EQ(ErrorKind::kNoFittingSize, none.error().kind);
  for (const std::string& id : {*fits, *own}) {
    JobState done = waitForJob(b, q.name(), id, "done");
    EXPECT_EQ("done", done.State) << id << ": " << done.Detail;
  }
  EXPECT_EQ(2, printed(printer));
  b.Finish();
}

// A roll printer that announces only a range: CUPS makes no PPD for it, even with -m everywhere.
// `media` tells the range; a label inside it prints, one outside it is refused.
TEST_F(CupsPrint, RangeOnlyPrinter) {
  SKIP_WITHOUT_CUPS();
  cupstest::IppPrinter printer("range");
  SKIP_WITHOUT_PRINTER(printer);
  cupstest::DeviceQueue plain(printer.uri());
  cupstest::DeviceQueue everywhere(printer.uri(), {"-m", "everywhere"});
  CupsBackend b;
  for (const cupstest::DeviceQueue* q : {&plain, &everywhere}) {
    Result<MediaList> sizes = b.Media(q->name());
    ASSERT_TRUE(sizes.has_value()) << sizes.error().message;
    EXPECT_EQ("", show(*sizes));
    ASSERT_TRUE(sizes->Range.has_value());
    EXPECT_EQ((std::vector<double>{25.4, 108, 12.7, 1000}),
              (std::vector<double>{sizes->Range->MinWMm, sizes->Range->MaxWMm, sizes->Range->MinHMm,
                                   sizes->Range->MaxHMm}));
    Result<std::string> id = b.PrintImage(q->name(), testutil::kSmallPng, 80, 120, 1, "80x120");
    ASSERT_TRUE(id.has_value()) << id.error().message;
    JobState done = waitForJob(b, q->name(), *id, "done");
    EXPECT_EQ("done", done.State) << q->name() << ": " << done.Detail;
    Result<std::string> wide = b.PrintImage(q->name(), testutil::kSmallPng, 150, 200, 1, "wide");
    ASSERT_FALSE(wide.has_value());
    EXPECT_EQ(ErrorKind::kNoFittingSize, wide.error().kind) << wide.error().message;
  }
  EXPECT_EQ(2, printed(printer));
  b.Finish();
}

// A queue whose PPD offers no custom size (the tests' label PPD): a label that fits none of its
// sizes is refused with the queue's name, nothing sent.
TEST_F(CupsPrint, PPDWithoutCustomSizesRefusesALabelThatFitsNoSize) {
  SKIP_WITHOUT_CUPS();
  Queue q;
  q.pause();
  CupsBackend b;
  Result<std::string> id = b.PrintImage(q.name(), testutil::kSmallPng, 200, 300, 1, "big");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ("label 200.0\u00d7300.0 mm fits no size of " + q.name(), id.error().message);
  EXPECT_EQ(ErrorKind::kNoFittingSize, id.error().kind);
  RunOutput jobs = run(std::chrono::seconds(10), "lpstat", {"-o", q.name()});
  EXPECT_EQ("", jobs.output);
  b.Finish();
}

// A job cancelled by cancel_all is not done either.
TEST_F(CupsPrint, CancelledJobIsNotDone) {
  SKIP_WITHOUT_CUPS();
  if (!newSystemCupsLibrary()->Built()) GTEST_SKIP() << "this build has no libcups";
  Queue q;
  q.pause();
  CupsBackend b;
  Result<std::string> id = b.PrintRaw(q.name(), "raw", "t");
  ASSERT_TRUE(id.has_value()) << id.error().message;
  ASSERT_EQ(1, b.CancelAll(q.name())->Cancelled);
  EXPECT_EQ("cancelled", waitForJob(b, q.name(), *id, "cancelled").State);
  b.Finish();
}

// The printer switched off at print time: a queue without a PPD cannot read its sizes, and labels
// of standard sizes (4 x 6 in, 62 × 29 mm turned) wait in CUPS under the PWG names that the
// printer announces; switched on again, it takes and prints both, where it refuses a custom name.
TEST_F(CupsPrint, DriverlessQueueWithThePrinterSwitchedOff) {
  SKIP_WITHOUT_CUPS();
  cupstest::IppPrinter printer;
  SKIP_WITHOUT_PRINTER(printer);
  cupstest::DeviceQueue q(printer.uri());
  CupsBackend b;
  printer.pause();
  struct Label {
    double w, h;
    std::string media;
  } labels[] = {{101.6, 152.4, "na_index-4x6_4x6in"}, {29, 62, "om_62x29mm-label_62x29mm"}};
  std::vector<std::string> ids;
  for (const Label& l : labels) {
    Result<std::string> id = b.PrintImage(q.name(), testutil::kSmallPng, l.w, l.h, 1, "label");
    ASSERT_TRUE(id.has_value()) << id.error().message;
    EXPECT_EQ("pending", b.JobStatus(q.name(), *id)->State) << l.media;
    if (std::optional<std::string> attrs = jobAttributes(*id)) {
      EXPECT_NE(std::string::npos, attrs->find("media (keyword) = " + l.media + "\n")) << *attrs;
    }
    ids.push_back(*id);
  }
  ASSERT_TRUE(printer.resume());
  for (const std::string& id : ids) {
    JobState done = waitForJob(b, q.name(), id, "done");
    EXPECT_EQ("done", done.State) << id << ": " << done.Detail;
  }
  EXPECT_EQ(2, printed(printer));
  b.Finish();
}

// A queue made with -m everywhere has the printer's sizes through its PPD; `media` of a queue
// that CUPS does not know fails with lpoptions' words.
TEST_F(CupsPrint, EverywhereQueueAndUnknownQueue) {
  SKIP_WITHOUT_CUPS();
  cupstest::IppPrinter printer;
  SKIP_WITHOUT_PRINTER(printer);
  cupstest::DeviceQueue q(printer.uri(), {"-m", "everywhere"});
  Result<MediaList> sizes = CupsBackend().Media(q.name());
  ASSERT_TRUE(sizes.has_value()) << sizes.error().message;
  std::string got = show(*sizes);
  EXPECT_NE(std::string::npos, got.find(" 101.600000x152.400000\n")) << got;
  EXPECT_NE(std::string::npos, got.find(" 62.000000x29.000000\n")) << got;

  Result<MediaList> unknown = CupsBackend().Media("lh_test_no_such_queue");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().message.starts_with("lpoptions: ")) << unknown.error().message;
}

// A queue made with -m everywhere prints a label of one of the printer's sizes (4 x 6 in) and
// one inside its roll's range (80 × 120 mm), each reaching the printer: CUPS sends the size as
// media-col, which the printer checks against its media-size-supported.
TEST_F(CupsPrint, EverywhereQueuePrintsSizesAndRangeLabels) {
  SKIP_WITHOUT_CUPS();
  cupstest::IppPrinter printer;
  SKIP_WITHOUT_PRINTER(printer);
  cupstest::DeviceQueue q(printer.uri(), {"-m", "everywhere"});
  CupsBackend b;
  for (auto [w, h] : {std::pair{101.6, 152.4}, std::pair{80.0, 120.0}}) {
    Result<std::string> id = b.PrintImage(q.name(), testutil::kSmallPng, w, h, 1, "label");
    ASSERT_TRUE(id.has_value()) << id.error().message;
    JobState done = waitForJob(b, q.name(), *id, "done");
    EXPECT_EQ("done", done.State) << w << "x" << h << ": " << done.Detail;
  }
  EXPECT_EQ(2, printed(printer));
  b.Finish();
}

// The printer switched off while a job waits: offline, with the wording for an unreachable
// printer; switched on again, the job completes and the printer is idle. A socket printer whose
// port is closed is offline too.
TEST_F(CupsPrint, PrinterThatCannotBeReachedIsOffline) {
  SKIP_WITHOUT_CUPS();
  cupstest::IppPrinter printer;
  SKIP_WITHOUT_PRINTER(printer);
  cupstest::DeviceQueue q(printer.uri());
  CupsBackend b;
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
