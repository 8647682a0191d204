#include "file_backend.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "platform.h"
#include "testutil.h"

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::ScopedEnv;
using testutil::TempDir;

namespace {

// What reached the wrapped backend.
struct RealCall {
  std::string op, printer, data, title, jobId;
  double wMm = 0, hMm = 0;
  int64_t copies = 0;
};

class RecordingBackend : public Backend {
 public:
  explicit RecordingBackend(std::vector<RealCall>* calls) : calls_(calls) {}
  Result<PrinterList> listResult = PrinterList{{{"Zebra", true, "idle", ""}}};

  Result<int64_t> CancelAll(const std::string& printer) override {
    record("CancelAll", printer);
    return 7;
  }
  Result<JobState> JobStatus(const std::string& printer, const std::string& jobId) override {
    record("JobStatus", printer).jobId = jobId;
    return JobState{"pending", "job-printing"};
  }
  Result<PrinterList> List() override {
    record("List", "");
    return listResult;
  }
  Result<MediaList> Media(const std::string& printer) override {
    record("Media", printer);
    return fail("lpoptions: unknown printer");
  }
  Result<std::string> PrintImage(const std::string& printer, std::string_view png, double wMm,
                                 double hMm, int64_t copies, const std::string& title) override {
    RealCall& c = record("PrintImage", printer);
    c.data = png;
    c.wMm = wMm;
    c.hMm = hMm;
    c.copies = copies;
    c.title = title;
    return std::string("Zebra-1");
  }
  Result<std::string> PrintRaw(const std::string& printer, std::string_view data,
                               const std::string& title) override {
    RealCall& c = record("PrintRaw", printer);
    c.data = data;
    c.title = title;
    return fail("lp: raw refused");
  }
  Result<PrinterInfo> Status(const std::string& printer) override {
    record("Status", printer);
    return PrinterInfo{printer, false, "offline", "paused"};
  }
  void Finish() override { record("Finish", ""); }

 private:
  RealCall& record(const char* op, const std::string& printer) {
    RealCall& c = calls_->emplace_back();
    c.op = op;
    c.printer = printer;
    return c;
  }
  std::vector<RealCall>* calls_;
};

// The file names in a folder, sorted.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const std::string kTestPrinter(testPrinterName);

class TestPrinter : public ::testing::Test {
 protected:
  std::unique_ptr<fileBackend> make(std::string dir = "") {
    return std::make_unique<fileBackend>(dir.empty() ? tmp.path() : dir,
                                         std::make_unique<RecordingBackend>(&realCalls),
                                         [] { return std::string("142530"); });
  }

  TempDir tmp;
  std::vector<RealCall> realCalls;
};

TEST(FileTitle, CleansTitles) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Shipping label", "Shipping_label"},
      {"Order #1234 @ Home", "Order__1234___Home"},
      {"\xc3\x89tiquette 5\xc3\x97"
       "3",
       "tiquette_53"},
      {"a.b/c", "abc"},
      {"../../x", "x"},
      {"/etc/passwd", "etcpasswd"},
      {"..", ""},
      {"", ""},
      {"Label", "Label"},
      {"A-z_0-9", "A-z_0-9"},
      {"tab\there!?*", "tabhere"},
      {"bad\xff\xfe utf8\xc3", "bad_utf8"},
      {std::string(50, 'x'), std::string(40, 'x')},
      // Dropped characters do not count towards the 40; "_" from a space does.
      {std::string(30, '.') + std::string(45, 'y'), std::string(40, 'y')},
      {std::string(39, 'z') + "  tail", std::string(39, 'z') + "_"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, fileTitle(c.in)) << c.in;
}

TEST_F(TestPrinter, SavesImagesAndRawDataUnderTheirNames) {
  auto backend = make();
  const std::string png = "\x89PNG\r\n\x1a\nnot really a png";
  EXPECT_EQ("test-1", backend->PrintImage(kTestPrinter, png, 62, 29, 3, "Shipping label"));
  EXPECT_EQ("test-2", backend->PrintRaw(kTestPrinter, "^XA^XZ", "Shipping label"));
  EXPECT_EQ("test-3", backend->PrintImage(kTestPrinter, "x", 50.8, 25.4, 1, "Label"));
  EXPECT_EQ("test-4", backend->PrintImage(kTestPrinter, "y", 62, 29, 1, "***"));
  EXPECT_EQ("test-5", backend->PrintImage(kTestPrinter, "z", 101.6, 600, 1, "../../x"));

  EXPECT_EQ((std::vector<std::string>{
                "142530-001-Shipping_label-62x29mm.png",
                "142530-002-Shipping_label.bin",
                "142530-003-Label-50.8x25.4mm.png",
                "142530-004--62x29mm.png",
                "142530-005-x-101.6x600mm.png",
            }),
            names(tmp.path()));
  EXPECT_EQ(png, readFile(tmp / "142530-001-Shipping_label-62x29mm.png"));
  EXPECT_EQ("^XA^XZ", readFile(tmp / "142530-002-Shipping_label.bin"));
  EXPECT_TRUE(realCalls.empty());

  struct stat st;
  ASSERT_EQ(0, ::stat((tmp / "142530-002-Shipping_label.bin").c_str(), &st));
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(0644 & ~mask, st.st_mode & 0777);
}

TEST_F(TestPrinter, ThousandthFileHasFourDigits) {
  auto backend = make();
  for (int i = 1; i < 1000; ++i) ASSERT_TRUE(backend->PrintRaw(kTestPrinter, "r", "t"));
  EXPECT_EQ("test-1000", backend->PrintRaw(kTestPrinter, "r", "t"));
  EXPECT_TRUE(fs::exists(tmp / "142530-999-t.bin"));
  EXPECT_TRUE(fs::exists(tmp / "142530-1000-t.bin"));
  EXPECT_EQ(1000u, names(tmp.path()).size());
}

TEST_F(TestPrinter, ConcurrentSavesTakeDistinctNumbers) {
  auto backend = make();
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> ids(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        ids[t].push_back(backend->PrintRaw(kTestPrinter, "r", "t").value());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(200u, distinct.size());
  EXPECT_TRUE(distinct.contains("test-1"));
  EXPECT_TRUE(distinct.contains("test-200"));
  EXPECT_EQ(200u, names(tmp.path()).size());
}

TEST_F(TestPrinter, NeverReplacesAnExistingFile) {
  // Each new process starts again at number 1, so the same second gives the same name.
  for (int run = 1; run <= 3; ++run) {
    auto backend = make();
    EXPECT_EQ("test-1", backend->PrintImage(kTestPrinter, "png " + std::to_string(run), 62, 29, 1,
                                            "Shipping label"));
    EXPECT_EQ("test-2", backend->PrintRaw(kTestPrinter, "raw " + std::to_string(run), "x"));
  }
  EXPECT_EQ("png 1", readFile(tmp / "142530-001-Shipping_label-62x29mm.png"));
  EXPECT_EQ("png 2", readFile(tmp / "142530-001-Shipping_label-62x29mm-2.png"));
  EXPECT_EQ("png 3", readFile(tmp / "142530-001-Shipping_label-62x29mm-3.png"));
  EXPECT_EQ("raw 1", readFile(tmp / "142530-002-x.bin"));
  EXPECT_EQ("raw 2", readFile(tmp / "142530-002-x-2.bin"));
  EXPECT_EQ("raw 3", readFile(tmp / "142530-002-x-3.bin"));
  EXPECT_EQ(6u, names(tmp.path()).size());
}

TEST_F(TestPrinter, NeverWritesThroughALink) {
  TempDir elsewhere;
  testutil::writeFile(elsewhere / "precious", "keep me");
  fs::create_symlink(elsewhere / "precious", tmp / "142530-001-x.bin");
  auto backend = make();
  EXPECT_EQ("test-1", backend->PrintRaw(kTestPrinter, "label", "x"));
  EXPECT_EQ("keep me", readFile(elsewhere / "precious"));
  EXPECT_EQ("label", readFile(tmp / "142530-001-x-2.bin"));
}

TEST_F(TestPrinter, FailedSaveReturnsTheSystemErrorAndUsesItsNumber) {
  auto missing = make(tmp / "missing");
  auto job = missing->PrintRaw(kTestPrinter, "r", "t");
  ASSERT_FALSE(job);
  EXPECT_EQ("open " + tmp / "missing" + "/142530-001-t.bin: No such file or directory",
            job.error().message);
  fs::create_directory(tmp / "missing");
  EXPECT_EQ("test-2", missing->PrintRaw(kTestPrinter, "r", "t"));

  testutil::writeFile(tmp / "file", "");
  auto notDir = make(tmp / "file");
  auto image = notDir->PrintImage(kTestPrinter, "p", 62, 29, 1, "t");
  ASSERT_FALSE(image);
  EXPECT_EQ("open " + tmp / "file" + "/142530-001-t-62x29mm.png: Not a directory",
            image.error().message);
}

TEST_F(TestPrinter, ReadOnlyFolderReturnsTheSystemError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  fs::create_directory(tmp / "ro");
  ::chmod((tmp / "ro").c_str(), 0555);
  auto backend = make(tmp / "ro");
  auto job = backend->PrintRaw(kTestPrinter, "r", "t");
  ASSERT_FALSE(job);
  EXPECT_EQ("open " + tmp / "ro" + "/142530-001-t.bin: Permission denied", job.error().message);
  EXPECT_TRUE(names(tmp / "ro").empty());
}

TEST_F(TestPrinter, AnswersForItsOwnPrinter) {
  auto backend = make();
  EXPECT_EQ(0, backend->CancelAll(kTestPrinter));
  for (std::string id : {"", "test-1", "never-issued"}) {
    auto state = backend->JobStatus(kTestPrinter, id);
    ASSERT_TRUE(state);
    EXPECT_EQ("done", state->State);
    EXPECT_EQ("", state->Detail);
  }
  auto status = backend->Status(kTestPrinter);
  ASSERT_TRUE(status);
  EXPECT_EQ(kTestPrinter, status->Name);
  EXPECT_FALSE(status->IsDefault);
  EXPECT_EQ("idle", status->Status);
  EXPECT_EQ("", status->Detail);

  auto media = backend->Media(kTestPrinter);
  ASSERT_TRUE(media && *media);
  ASSERT_EQ(2u, (*media)->size());
  EXPECT_EQ("w288h432", (**media)[0].Name);
  EXPECT_EQ(101.6, (**media)[0].WMm);
  EXPECT_EQ(152.4, (**media)[0].HMm);
  EXPECT_EQ("w144h72", (**media)[1].Name);
  EXPECT_EQ(50.8, (**media)[1].WMm);
  EXPECT_EQ(25.4, (**media)[1].HMm);
  EXPECT_TRUE(realCalls.empty());
}

TEST_F(TestPrinter, PassesEveryOtherPrinterThrough) {
  auto backend = make();
  // Names compare byte for byte: another case is another printer.
  for (std::string printer : {"Zebra", "test_label_printer", "Test_Label_Printer "}) {
    realCalls.clear();
    EXPECT_EQ(7, backend->CancelAll(printer));
    auto job = backend->JobStatus(printer, "Zebra-3");
    ASSERT_TRUE(job);
    EXPECT_EQ("job-printing", job->Detail);
    EXPECT_EQ("lpoptions: unknown printer", backend->Media(printer).error().message);
    EXPECT_EQ("Zebra-1", backend->PrintImage(printer, "png", 62, 29, 2, "T"));
    EXPECT_EQ("lp: raw refused", backend->PrintRaw(printer, "raw", "T").error().message);
    EXPECT_EQ("paused", backend->Status(printer)->Detail);

    ASSERT_EQ(6u, realCalls.size()) << printer;
    for (const auto& c : realCalls) EXPECT_EQ(printer, c.printer) << c.op;
    EXPECT_EQ("Zebra-3", realCalls[1].jobId);
    EXPECT_EQ("PrintImage", realCalls[3].op);
    EXPECT_EQ("png", realCalls[3].data);
    EXPECT_EQ(62, realCalls[3].wMm);
    EXPECT_EQ(29, realCalls[3].hMm);
    EXPECT_EQ(2, realCalls[3].copies);
    EXPECT_EQ("T", realCalls[3].title);
    EXPECT_EQ("raw", realCalls[4].data);
  }
  EXPECT_TRUE(names(tmp.path()).empty());

  // The end of the process reaches the wrapped backend too.
  realCalls.clear();
  backend->Finish();
  ASSERT_EQ(1u, realCalls.size());
  EXPECT_EQ("Finish", realCalls[0].op);
}

TEST_F(TestPrinter, ListPutsTheTestPrinterFirstAndNeverFails) {
  auto backend = make();
  auto list = backend->List();
  ASSERT_TRUE(list && *list);
  ASSERT_EQ(2u, (*list)->size());
  const PrinterInfo& test = (**list)[0];
  EXPECT_EQ(kTestPrinter, test.Name);
  EXPECT_FALSE(test.IsDefault);
  EXPECT_EQ("idle", test.Status);
  EXPECT_EQ("Saves labels to " + tmp.path(), test.Detail);
  EXPECT_EQ("Zebra", (**list)[1].Name);
  EXPECT_TRUE((**list)[1].IsDefault);

  for (Result<PrinterList> realList :
       {Result<PrinterList>(PrinterList{}), Result<PrinterList>(fail("lpstat: broken")),
        Result<PrinterList>(PrinterList{std::vector<PrinterInfo>{}})}) {
    auto inner = std::make_unique<RecordingBackend>(&realCalls);
    inner->listResult = realList;
    fileBackend alone(tmp.path(), std::move(inner));
    auto got = alone.List();
    ASSERT_TRUE(got && *got);
    ASSERT_EQ(1u, (*got)->size());
    EXPECT_EQ(kTestPrinter, (**got)[0].Name);
  }
}

TEST_F(TestPrinter, PrintCommandThroughTheTestPrinter) {
  // A failed save is not remembered, so the retry under the same key prints.
  auto backend = make(tmp / "later");
  PrintedKeys printed;
  Request req;
  req.Cmd = "print";
  req.Printer = kTestPrinter;
  req.Data = "aGVsbG8=";
  req.WMm = 62;
  req.HMm = 29;
  req.Title = "../../escape";
  req.Key = "k";
  auto failed = runPrinterCommand(*backend, req, printed);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(std::get<bool>(failed->at("ok").v));
  EXPECT_EQ(std::nullopt, printed.alreadyPrinted("k"));

  fs::create_directory(tmp / "later");
  auto ok = runPrinterCommand(*backend, req, printed);
  ASSERT_TRUE(ok);
  EXPECT_EQ("test-2", std::get<std::string>(ok->at("jobId").v));
  EXPECT_EQ((std::vector<std::string>{"142530-002-escape-62x29mm.png"}), names(tmp / "later"));
  EXPECT_EQ("hello", readFile(tmp / "later/142530-002-escape-62x29mm.png"));
  EXPECT_EQ((std::vector<std::string>{"later"}), names(tmp.path()));

  auto again = runPrinterCommand(*backend, req, printed);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::get<bool>(again->at("duplicate").v));
  EXPECT_EQ(1u, names(tmp / "later").size());
}

TEST(LocalTimeOfDay, IsSixDigits) {
  std::string t = localTimeOfDay();
  ASSERT_EQ(6u, t.size());
  EXPECT_TRUE(std::all_of(t.begin(), t.end(), ::isdigit)) << t;
  EXPECT_LT(t.substr(0, 2), "24");
  EXPECT_LT(t.substr(2, 2), "60");
}

// Switching on and off, with HOME and the XDG folders inside a temporary folder.
class TestPrinterSwitch : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{{"HOME", home.path()},
                {"XDG_CONFIG_HOME", std::nullopt},
                {"LABEL_HELPER_TEST_DIR", std::nullopt}};

  std::string marker() { return home / ".config/LabelHelper/test-printer.txt"; }

  // The test folder of the backend that withTestPrinter builds, or "" when it is off.
  std::string built() {
    std::vector<RealCall> calls;
    auto real = std::make_unique<RecordingBackend>(&calls);
    Backend* raw = real.get();
    auto backend = withTestPrinter(std::move(real));
    if (backend.get() == raw) return "";
    auto* file = dynamic_cast<fileBackend*>(backend.get());
    return file ? file->dir() : "not a fileBackend";
  }
};

TEST_F(TestPrinterSwitch, OnWritesTheMarkerAndOffRemovesIt) {
  EXPECT_EQ(home / ".config/LabelHelper/test-printer.txt", testMarker());
  EXPECT_EQ("", built());

  auto on = setTestPrinter(true);
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ(home / "Desktop/Test labels", *on);
  EXPECT_EQ(home / "Desktop/Test labels", readFile(marker()));
  EXPECT_FALSE(fs::exists(home / "Desktop/Test labels"));

  EXPECT_EQ(home / "Desktop/Test labels", built());
  EXPECT_TRUE(fs::is_directory(home / "Desktop/Test labels"));

  testutil::writeFile(home / "Desktop/Test labels/label.png", "kept");
  EXPECT_EQ("", setTestPrinter(false));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ("kept", readFile(home / "Desktop/Test labels/label.png"));
  EXPECT_EQ("", built());
  // Already off: still a success.
  EXPECT_EQ("", setTestPrinter(false));
}

TEST_F(TestPrinterSwitch, MarkerContentIsTrimmed) {
  fs::create_directories(home / ".config/LabelHelper");
  struct Case {
    std::string content, want;
  };
  const Case cases[] = {
      {home / "labels\n", home / "labels"},
      {"  " + home / "two words \r\n\t", home / "two words"},
      {"", ""},
      {" \n\t ", ""},
  };
  for (const auto& c : cases) {
    testutil::writeFile(marker(), c.content);
    EXPECT_EQ(c.want, built()) << c.content;
  }
}

TEST_F(TestPrinterSwitch, EnvironmentOverridesTheMarker) {
  ASSERT_TRUE(setTestPrinter(true));
  {
    ScopedEnv dir{{"LABEL_HELPER_TEST_DIR", home / "from env/deep"}};
    EXPECT_EQ(home / "from env/deep", built());
    EXPECT_TRUE(fs::is_directory(home / "from env/deep"));
  }
  ASSERT_TRUE(setTestPrinter(false));
  {
    // Not trimmed, and on without any marker.
    ScopedEnv dir{{"LABEL_HELPER_TEST_DIR", home / "spaced "}};
    EXPECT_EQ(home / "spaced ", built());
  }
  {
    ScopedEnv empty{{"LABEL_HELPER_TEST_DIR", ""}};
    EXPECT_EQ("", built());
  }
}

TEST_F(TestPrinterSwitch, ConfigFolderFollowsXdgConfigHome) {
  {
    ScopedEnv xdg{{"XDG_CONFIG_HOME", home / "xdg"}};
    EXPECT_EQ(home / "xdg/LabelHelper/test-printer.txt", testMarker());
    ASSERT_TRUE(setTestPrinter(true));
    EXPECT_EQ(home / "Desktop/Test labels", readFile(home / "xdg/LabelHelper/test-printer.txt"));
  }
  {
    ScopedEnv relative{{"XDG_CONFIG_HOME", "relative/xdg"}};
    EXPECT_EQ(marker(), testMarker());
  }
}

TEST_F(TestPrinterSwitch, FailuresAreReported) {
  // The configuration folder cannot be made where a file stands.
  testutil::writeFile(home / ".config", "");
  auto on = setTestPrinter(true);
  ASSERT_FALSE(on);
  EXPECT_EQ("mkdir " + home / ".config/LabelHelper" + ": Not a directory", on.error().message);
  fs::remove(home / ".config");

  // A folder at the marker's place cannot be replaced; the new content goes nowhere.
  fs::create_directories(marker());
  on = setTestPrinter(true);
  ASSERT_FALSE(on);
  EXPECT_EQ("rename " + marker() + ": Is a directory", on.error().message);
  EXPECT_EQ(std::vector<std::string>{"test-printer.txt"}, names(home / ".config/LabelHelper"));
}

// The marker is replaced in one step: what stood at its place, a link included, is replaced and
// never written through, and nothing else is left in the folder.
TEST_F(TestPrinterSwitch, OnReplacesWhateverStoodAtTheMarker) {
  TempDir elsewhere;
  testutil::writeFile(elsewhere / "target", "keep");
  fs::create_directories(home / ".config/LabelHelper");
  fs::create_symlink(elsewhere / "target", marker());
  ASSERT_TRUE(setTestPrinter(true));
  EXPECT_EQ("keep", readFile(elsewhere / "target"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(marker())));
  EXPECT_EQ(home / "Desktop/Test labels", readFile(marker()));

  testutil::writeFile(marker(), "an old and longer content, replaced whole");
  ASSERT_TRUE(setTestPrinter(true));
  EXPECT_EQ(home / "Desktop/Test labels", readFile(marker()));
  EXPECT_EQ(std::vector<std::string>{"test-printer.txt"}, names(home / ".config/LabelHelper"));

  mode_t old = ::umask(022);
  ASSERT_TRUE(setTestPrinter(true));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(0, ::stat(marker().c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
}

// The subcommand through the real executable.
TEST(TestPrinterCommand, PrintsItsConfirmations) {
  TempDir home;
  std::vector<std::pair<std::string, std::optional<std::string>>> env{
      {"HOME", home.path()}, {"XDG_CONFIG_HOME", std::nullopt}};
  std::string marker = home / ".config/LabelHelper/test-printer.txt";

  auto on = testutil::runHelper({"test-printer", "on", "extra"}, env);
  EXPECT_EQ(0, on.status);
  EXPECT_EQ("Test printer ON: pick \"Test_Label_Printer\" in the add-on; labels are saved to " +
                home / "Desktop/Test labels\n",
            on.out);
  EXPECT_EQ("", on.err);
  EXPECT_EQ(home / "Desktop/Test labels", readFile(marker));

  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"test-printer", "off"},
                                             {"test-printer"},
                                             {"test-printer", "ON"},
                                             {"test-printer", "yes"},
                                             {"test-printer", "on "}}) {
    ASSERT_TRUE(testutil::runHelper({"test-printer", "on"}, env).status == 0);
    auto off = testutil::runHelper(args, env);
    EXPECT_EQ(0, off.status) << args.size();
    EXPECT_EQ("Test printer OFF.\n", off.out) << args.back();
    EXPECT_FALSE(fs::exists(marker)) << args.back();
  }

  TempDir badHome;
  testutil::writeFile(badHome / ".config", "");
  auto failed = testutil::runHelper({"test-printer", "on"},
                                    {{"HOME", badHome.path()}, {"XDG_CONFIG_HOME", std::nullopt}});
  EXPECT_EQ(1, failed.status);
  EXPECT_EQ("", failed.out);
  EXPECT_EQ("Error: mkdir " + badHome / ".config/LabelHelper" + ": Not a directory\n", failed.err);
}

}  // namespace

namespace {

using testutil::base64;

// A whole host session through the real executable, as a new user would meet it: switch the
// test printer on, let the add-on use it, switch it off again.
TEST(TestPrinterSession, AddOnUsesTheTestPrinterThroughTheExecutable) {
  TempDir home;
  fs::create_directory(home / "tmp");
  const std::vector<std::pair<std::string, std::optional<std::string>>> env{
      {"HOME", home.path()},
      {"XDG_CONFIG_HOME", std::nullopt},
      {"XDG_STATE_HOME", std::nullopt},
      {"TMPDIR", home / "tmp"}};
  const std::string origin = "chrome-extension://oklnpbdgaifmhcejkpobnlgafcdmhiej/";
  const std::string folder = home / "Desktop/Test labels";

  auto on = testutil::runHelper({"test-printer", "on"}, env);
  ASSERT_EQ(0, on.status) << on.err;
  EXPECT_EQ("Test printer ON: pick \"Test_Label_Printer\" in the add-on; labels are saved to " +
                folder + "\n",
            on.out);

  std::string png = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 300; ++i) png.push_back(static_cast<char>(i * 7));
  std::string png64 = base64(png);
  png64.insert(76, "\\r\\n");  // line breaks in the Base64 text are skipped
  const std::string raw = "^XA^FO20,20^FDhello^FS^XZ";
  const std::string tp = R"("printer":"Test_Label_Printer")";

  std::vector<std::string> requests = {
      R"({"id":"l","cmd":"list_printers"})",
      R"({"id":"s","cmd":"printer_status",)" + tp + "}",
      R"({"id":"m","cmd":"media",)" + tp + "}",
      R"({"id":"i","cmd":"print",)" + tp + R"(,"data":")" + png64 +
          R"(","wMm":62,"hMm":29,"copies":3,"title":"Shipping label","key":"img"})",
      R"({"id":"r","cmd":"print",)" + tp + R"(,"mode":"raw","data":")" + base64(raw) +
          R"(","title":"../../x","key":"raw"})",
      R"({"id":"d","cmd":"print",)" + tp + R"(,"key":"img"})",
      R"({"id":"j","cmd":"job_status",)" + tp + R"(,"jobId":"test-1"})",
      R"({"id":"c","cmd":"cancel_all",)" + tp + "}",
      R"({"id":"big","cmd":"print",)" + tp + R"(,"data":"aGVsbG8=","wMm":301,"hMm":29})",
  };
  for (int k = 1; k <= 2001; ++k) {
    requests.push_back(R"({"id":"k","cmd":"print",)" + tp +
                       R"(,"mode":"raw","data":"eA==","key":"k)" + std::to_string(k) + R"("})");
  }
  // k1 has been forgotten, k2 not yet; printing k1 again forgets k2.
  for (const char* k : {"k2", "k1", "k2"}) {
    requests.push_back(R"({"id":"again","cmd":"print",)" + tp +
                       R"(,"mode":"raw","data":"eA==","key":")" + k + R"("})");
  }
  std::string input;
  for (const auto& r : requests) input += testutil::frame(r);

  testutil::RunOptions o;
  o.args = {origin};
  o.env = env;
  o.input = input;
  auto session = testutil::run(o);
  ASSERT_EQ(0, session.status) << session.err;
  auto replies = testutil::unframe(session.out);
  ASSERT_EQ(requests.size(), replies.size());

  EXPECT_TRUE(replies[0].starts_with(
      R"({"id":"l","ok":true,"printers":[{"name":"Test_Label_Printer","isDefault":false,)"
      R"("status":"idle","detail":"Saves labels to )" +
      folder + "\"}"))
      << replies[0];
  EXPECT_EQ(
      R"({"id":"s","ok":true,"printer":{"name":"Test_Label_Printer","isDefault":false,"status":"idle"}})",
      replies[1]);
  EXPECT_EQ(R"({"id":"m","ok":true,"sizes":[{"name":"w288h432","wMm":101.6,"hMm":152.4},)"
            R"({"name":"w144h72","wMm":50.8,"hMm":25.4}]})",
            replies[2]);
  EXPECT_EQ(R"({"id":"i","jobId":"test-1","ok":true})", replies[3]);
  EXPECT_EQ(R"({"id":"r","jobId":"test-2","ok":true})", replies[4]);
  EXPECT_EQ(R"({"duplicate":true,"id":"d","jobId":"test-1","ok":true})", replies[5]);
  EXPECT_EQ(R"({"detail":"","id":"j","ok":true,"state":"done"})", replies[6]);
  EXPECT_EQ(R"({"cancelled":0,"id":"c","ok":true})", replies[7]);
  EXPECT_EQ(
      "{\"error\":\"label size 301.0\u00d729.0 mm out of range\",\"id\":\"big\",\"ok\":false}",
      replies[8]);
  for (int k = 1; k <= 2001; ++k) {
    ASSERT_EQ(R"({"id":"k","jobId":"test-)" + std::to_string(k + 2) + R"(","ok":true})",
              replies[8 + k]);
  }
  EXPECT_EQ(R"({"duplicate":true,"id":"again","jobId":"test-4","ok":true})", replies[2010]);
  EXPECT_EQ(R"({"id":"again","jobId":"test-2004","ok":true})", replies[2011]);
  EXPECT_EQ(R"({"id":"again","jobId":"test-2005","ok":true})", replies[2012]);

  // One file per job that printed, every one inside the test folder.
  std::vector<std::string> files = names(folder);
  ASSERT_EQ(2005u, files.size());
  std::string image, rawFile;
  for (const auto& f : files) {
    ASSERT_TRUE(std::all_of(f.begin(), f.begin() + 6, ::isdigit)) << f;
    if (f.substr(6) == "-001-Shipping_label-62x29mm.png") image = f;
    if (f.substr(6) == "-002-x.bin") rawFile = f;
  }
  ASSERT_FALSE(image.empty());
  ASSERT_FALSE(rawFile.empty());
  EXPECT_EQ(png, readFile(folder + "/" + image));
  EXPECT_EQ(raw, readFile(folder + "/" + rawFile));
  EXPECT_EQ((std::vector<std::string>{"Test labels"}), names(home / "Desktop"));
  EXPECT_FALSE(fs::exists(home / "x"));

  auto off = testutil::runHelper({"test-printer", "off"}, env);
  ASSERT_EQ(0, off.status) << off.err;
  EXPECT_EQ("Test printer OFF.\n", off.out);

  // The next host no longer has the test printer; the saved labels stay.
  o.input = testutil::frame(R"({"id":"l","cmd":"list_printers"})");
  auto after = testutil::run(o);
  ASSERT_EQ(0, after.status) << after.err;
  auto list = testutil::unframe(after.out);
  ASSERT_EQ(1u, list.size());
  EXPECT_TRUE(list[0].starts_with(R"({"id":"l","ok":true,"printers":[)")) << list[0];
  EXPECT_EQ(std::string::npos, list[0].find("Test_Label_Printer")) << list[0];
  EXPECT_EQ(2005u, names(folder).size());
}

}  // namespace

namespace {

// Without a home folder the marker lies in the temporary folder itself, which other users share.
// A scratch folder with /tmp's mode stands in for it; the hosts run in a folder of their own
// (the default test folder is then relative) with no CUPS tool on PATH.
class SharedTempMarker : public ::testing::Test {
 protected:
  TempDir root;
  std::string tmp = root / "tmp";
  std::string marker = tmp + "/test-printer.txt";

  void SetUp() override {
    for (const char* d : {"tmp", "state", "cwd", "tools"}) fs::create_directory(root / d);
    fs::permissions(tmp, static_cast<fs::perms>(01777));
  }

  testutil::RunOptions options() const {
    testutil::RunOptions o;
    o.env = {{"HOME", std::nullopt},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"XDG_STATE_HOME", root / "state"},
             {"TMPDIR", tmp},
             {"PATH", root / "tools"}};
    o.cwd = root / "cwd";
    // Only a guard: a host blocked at start-up is killed and shows as timed out.
    o.timeoutSeconds = 30;
    return o;
  }

  // Starts a host, pings it and asks for the test printer's sizes. Returns "on" when the test
  // printer answered, "off" when the request went to CUPS, or what went wrong.
  std::string hostSees() const {
    testutil::RunOptions o = options();
    o.args = {"chrome-extension://oklnpbdgaifmhcejkpobnlgafcdmhiej/"};
    o.input = testutil::frame(R"({"id":"p","cmd":"ping"})") +
              testutil::frame(R"({"id":"m","cmd":"media","printer":"Test_Label_Printer"})");
    testutil::RunResult r = testutil::run(o);
    if (r.timedOut) return "host blocked";
    std::vector<std::string> replies = testutil::unframe(r.out);
    if (r.status != 0 || replies.size() != 2 || !replies[0].starts_with(R"({"arch":)")) {
      return "host failed: " + r.out + r.err;
    }
    return replies[1].find("w288h432") != std::string::npos ? "on" : "off";
  }
};

// Only a regular file of this user, reached without a link, switches the test printer on; a FIFO
// (which once held every host at start-up), a link, a folder or a file of another user count as
// no marker at all, and the folder they name is never made.
TEST_F(SharedTempMarker, OnlyARegularFileOfThisUserCounts) {
  const std::string planted = root / "planted labels";
  struct Case {
    std::string what;
    std::function<void()> plant;
    std::string want;
  };
  const Case cases[] = {
      {"regular file of this user", [&] { testutil::writeFile(marker, root / "own labels"); },
       "on"},
      {"FIFO", [&] { ASSERT_EQ(0, ::mkfifo(marker.c_str(), 0666)); }, "off"},
      {"link to a marker of this user",
       [&] {
         testutil::writeFile(root / "elsewhere.txt", planted);
         fs::create_symlink(root / "elsewhere.txt", marker);
       },
       "off"},
      {"folder", [&] { fs::create_directory(marker); }, "off"},
      {"file of another user",
       [&] {
         testutil::writeFile(marker, planted);
         ASSERT_EQ(0, ::chown(marker.c_str(), 65534, 65534));
       },
       "off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what == "file of another user" && ::geteuid() != 0) {
      std::printf("skipped \"%s\": only root can give a file to another user\n", c.what.c_str());
      continue;
    }
    fs::remove_all(marker);
    c.plant();
    EXPECT_EQ(c.want, hostSees());
    EXPECT_FALSE(fs::exists(planted));
  }
  EXPECT_TRUE(fs::is_directory(root / "own labels"));
}

// `test-printer on` while hosts start: every host sees the test printer, never a marker caught
// between two states. The writer is a shell loop of `helper test-printer on` that runs until the
// hosts are done (at most 5000 times).
TEST_F(SharedTempMarker, HostsStartingDuringTestPrinterOnAlwaysSeeIt) {
  testutil::RunOptions o = options();
  ASSERT_EQ(0, testutil::runHelper({"test-printer", "on"}, o.env).status);
  ASSERT_EQ("on", hostSees());

  const std::string stop = root / "stop", count = root / "count";
  o.program = "/bin/sh";
  o.args = {"-c",
            "n=0; while [ ! -e \"$1\" ] && [ $n -lt 5000 ]; do \"$0\" test-printer on >/dev/null "
            "|| exit 1; n=$((n+1)); done; echo $n > \"$2\"",
            HELPER_EXE, stop, count};
  std::vector<std::string> args = testutil::commandLine(o);
  std::vector<std::string> envs = testutil::childEnvironment(o);
  pid_t writer;
  ASSERT_EQ(0, posix_spawn(&writer, "/bin/sh", nullptr, nullptr, testutil::pointers(args).data(),
                           testutil::pointers(envs).data()));

  std::map<std::string, int> seen;
  for (int i = 0; i < 300; ++i) ++seen[hostSees()];

  testutil::writeFile(stop, "");
  int ws = 0;
  while (waitpid(writer, &ws, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
  EXPECT_EQ((std::map<std::string, int>{{"on", 300}}), seen);
  std::printf("test-printer on ran %s times while 300 hosts started\n",
              readFile(count).substr(0, readFile(count).find('\n')).c_str());
  // The temporary files of the replacements are all gone.
  EXPECT_EQ(std::vector<std::string>{"test-printer.txt"}, names(tmp));
}

}  // namespace
