/*
 * Tests the backend that saves labels as files for one built-in test printer and hands calls for
 * other printers to a wrapped backend. The fixture gives each test a temporary folder, a fixed
 * time of day and a recording fake as the wrapped backend. The tests print through the backend,
 * then compare three things: the returned job IDs, the files in the folder and the calls the fake
 * recorded. An empty record shows that a call was answered here, a filled one that it went
 * through. Later tests run the whole print command, and the last checks the clock's form.
 */
#include "file_backend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "fake_backend.h"
#include "platform.h"
#include "testutil.h"

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::ScopedEnv;
using testutil::TempDir;

namespace {

using testutil::BackendCall;
using testutil::FakeBackend;

// The backend that the test printer wraps: a printer system that answers every call for its own
// printers, recording what reached it.
std::unique_ptr<FakeBackend> realBackend(std::vector<BackendCall>* calls) {
  auto real = std::make_unique<FakeBackend>(calls);
  // These answers differ from the test printer's own (7 jobs cancelled against 0, 2 left against
  // no value), so a test can tell which backend replied. The error results serve to show that
  // failures come through unchanged.
  real->cancelResult = CancelledJobs{7, 2};
  real->cancelJobResult = true;
  real->jobResult = JobState{"pending", "job-printing"};
  real->listResult = PrinterList{{{"Zebra", true, "idle", ""}}};
  real->mediaResult = fail("lpoptions: unknown printer");
  real->imageResult = std::string("Zebra-1");
  real->rawResult = fail("lp: raw refused");
  real->statusResult = PrinterInfo{"", false, "offline", "paused"};
  return real;
}

// The file names in a folder, sorted.
std::vector<std::string> names(const std::string& dir) {
  // Directory iteration has no set order, so the sort is what lets tests compare whole lists.
  // Subfolders are listed as well as files.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const std::string kTestPrinter(testPrinterName);

// Fixture whose backends keep a pointer to its call record, so a backend must not outlive the test
// that made it.
class TestPrinter : public ::testing::Test {
 protected:
  // An empty dir stands for the fixture's own folder. The time source always returns the same six
  // digits, which makes file names predictable, and each new backend counts from 1 again.
  std::unique_ptr<FileBackend> make(std::string dir = "") {
    return std::make_unique<FileBackend>(dir.empty() ? tmp.path() : dir, realBackend(&realCalls),
                                         [] { return std::string("142530"); });
  }

  TempDir tmp;
  std::vector<BackendCall> realCalls;
};

// A title keeps letters, digits, "-" and "_"; a space, "#" or "@" becomes "_", and the other
// characters tried here are dropped. In "Order #1234 @ Home", " #" gives two underscores and " @ "
// gives three. In the last case 39 letters and the first space fill the 40 places, so the second
// space and "tail" are cut.
TEST(FileTitle, CleansTitles) {
  struct Case {
    std::string in, want;
  };
  // The literal ending in \x97 is split before "3" because a hex escape takes in every hex digit
  // that follows it.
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

// The number in the job ID is also the one in the file name, where it is padded to three digits.
// An image's name carries its size, while raw data has none to give.
TEST_F(TestPrinter, SavesImagesAndRawDataUnderTheirNames) {
  auto backend = make();
  const std::string png = "\x89PNG\r\n\x1a\nnot really a png";
  // Three copies still make one file, and the count does not show in its name.
  EXPECT_EQ("test-1", backend->PrintImage(kTestPrinter, png, 62, 29, 3, "Shipping label"));
  EXPECT_EQ("test-2", backend->PrintRaw(kTestPrinter, "^XA^XZ", "Shipping label"));
  EXPECT_EQ("test-3", backend->PrintImage(kTestPrinter, "x", 50.8, 25.4, 1, "Label"));
  // This title cleans to nothing, which leaves two hyphens in a row in the name:
  // "142530-004--62x29mm.png".
  EXPECT_EQ("test-4", backend->PrintImage(kTestPrinter, "y", 62, 29, 1, "***"));
  EXPECT_EQ("test-5", backend->PrintImage(kTestPrinter, "z", 101.6, 600, 1, "../../x"));

  // The padded numbers make sorted order the same as print order. Sizes drop needless decimals: 62
  // is written "62", 50.8 stays "50.8".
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
  // The umask can only be read by setting it, so it is set to 0 and put back at once. The expected
  // mode follows from it: 0644 under a umask of 022, 0600 under 077.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(0644 & ~mask, st.st_mode & 0777);
}

// A batch is one job: a file per label under one number, the pages numbered in the names; a
// batch that fails on the way leaves none of its files. A document is saved as it came.
TEST_F(TestPrinter, SavesBatchesPageByPageAndDocumentsWhole) {
  auto backend = make();
  const std::vector<std::string> labels = {"first", "second", "third"};
  // Page indexes start at 0 while the names start at p001. The lambda refers to labels, which
  // therefore has to live as long as pages is used, including the second print below.
  LabelPages pages{labels.size(), [&](size_t i) { return Result<std::string>(labels[i]); }};
  EXPECT_EQ("test-1", backend->PrintPages(kTestPrinter, pages, 101.6, 152.4, 1, "Order 7"));
  EXPECT_EQ("test-2", backend->PrintDocument(kTestPrinter, "%PDF-1.4 doc",
                                             {{101.6, 152.4}, {101.6, 152.4}}, 1, "Parcel"));
  // Index 2 is the third page, so the failure comes after two pages were available, and the
  // message counts from 1: "page 3". The error keeps its kind; only the text gains the prefix.
  LabelPages failing{3, [&](size_t i) -> Result<std::string> {
                       if (i == 2) return fail(ErrorKind::kInvalidInput, "missing or invalid data");
                       return labels[i];
                     }};
  auto failed = backend->PrintPages(kTestPrinter, failing, 62, 29, 1, "Broken");
  ASSERT_FALSE(failed);
  EXPECT_EQ("page 3: missing or invalid data", failed.error().message);
  EXPECT_EQ(ErrorKind::kInvalidInput, failed.error().kind);

  EXPECT_EQ((std::vector<std::string>{
                "142530-001-Order_7-p001-101.6x152.4mm.png",
                "142530-001-Order_7-p002-101.6x152.4mm.png",
                "142530-001-Order_7-p003-101.6x152.4mm.png",
                "142530-002-Parcel-101.6x152.4mm.pdf",
            }),
            names(tmp.path()));
  EXPECT_EQ("second", readFile(tmp / "142530-001-Order_7-p002-101.6x152.4mm.png"));
  EXPECT_EQ("%PDF-1.4 doc", readFile(tmp / "142530-002-Parcel-101.6x152.4mm.pdf"));

  // Other printers' batches and documents go to the printer system.
  EXPECT_EQ("42", backend->PrintPages("Zebra", pages, 62, 29, 1, "t"));
  EXPECT_EQ("42", backend->PrintDocument("Zebra", "%PDF", {{62, 29}}, 1, "t"));
  // The "42" is not set in realBackend, so it is the fake's own default answer. The recorded pages
  // match labels, which shows that the page function still works behind the wrapper.
  ASSERT_EQ(2u, realCalls.size());
  EXPECT_EQ("PrintPages", realCalls[0].op);
  EXPECT_EQ(labels, realCalls[0].pages);
  EXPECT_EQ("PrintDocument", realCalls[1].op);
}

// Three digits is a minimum width, not a limit: 999 is followed by 1000, neither cut short nor
// wrapped round.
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
  // The outer vector gets its full size before any thread starts, and each thread appends only to
  // its own list, so the lists need no lock. The index t is captured by value because the loop
  // goes on changing it.
  std::vector<std::vector<std::string>> ids(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        ids[t].push_back(backend->PrintRaw(kTestPrinter, "r", "t").value());
    });
  }
  // All threads must be joined before their lists are read. Four threads with 50 prints each
  // should give 200 different IDs and as many files.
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
    // A fresh backend stands for a new process. A clash shows only in the file name, which gains
    // "-2" or "-3" before its extension; the job ID stays the same in each run.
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
  // The link occupies the first name the backend will try, so the label must land under the "-2"
  // name and leave the link's target as it was.
  fs::create_symlink(elsewhere / "precious", tmp / "142530-001-x.bin");
  auto backend = make();
  EXPECT_EQ("test-1", backend->PrintRaw(kTestPrinter, "label", "x"));
  EXPECT_EQ("keep me", readFile(elsewhere / "precious"));
  EXPECT_EQ("label", readFile(tmp / "142530-001-x-2.bin"));
}

TEST_F(TestPrinter, FailedSaveReturnsTheSystemErrorAndUsesItsNumber) {
  // The backend does not create its folder, so this print fails when it opens the file. The
  // attempt still uses up number 1, which is why the print after the folder is made gets test-2.
  auto missing = make(tmp / "missing");
  auto job = missing->PrintRaw(kTestPrinter, "r", "t");
  ASSERT_FALSE(job);
  // The "/" binds tighter than "+", so the folder's path is joined first and then placed in the
  // message.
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
  // Mode 0555 still allows listing, so the check below can prove that no file was left. Removing
  // the empty folder afterwards needs write permission only on its parent.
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
  EXPECT_EQ(0, backend->CancelAll(kTestPrinter)->Cancelled);
  EXPECT_EQ(std::nullopt, backend->CancelAll(kTestPrinter)->OthersLeft);
  // Its jobs are done when saved: a job of its form is not cancelled, any other ID is refused.
  for (std::string id : {"test-1", "test-999"})
    EXPECT_EQ(false, backend->CancelJob(kTestPrinter, id));
  // The whole ID has to fit: "test-" without digits, a second number, other capitals and even a
  // plus sign are refused as invalid input. By contrast, test-999 above passes although it was
  // never issued, since only the form counts.
  for (std::string id : {"", "test-", "test-x", "Zebra-1", "test-1-2", "TEST-1", "test-+1"}) {
    auto cancelled = backend->CancelJob(kTestPrinter, id);
    ASSERT_FALSE(cancelled.has_value()) << id;
    EXPECT_EQ("invalid job ID", cancelled.error().message);
    EXPECT_EQ(ErrorKind::kInvalidInput, cancelled.error().kind);
  }
  // Unlike CancelJob, JobStatus does not check the ID; even an empty one is reported as done.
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
  // Media returns a result holding an optional list, so both layers are checked before the list is
  // reached through two dereferences.
  ASSERT_TRUE(media && *media);
  ASSERT_EQ(2u, (*media)->size());
  // The names give the size in points, 72 to the inch: 288 / 72 * 25.4 = 101.6 mm and 432 / 72 *
  // 25.4 = 152.4 mm.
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
    // Emptying the record each round keeps the indexes below valid. They follow the order of
    // calls: 0 CancelAll, 1 JobStatus, 2 Media, 3 PrintImage, 4 PrintRaw, 5 Status, 6 CancelJob. A
    // call added or moved here shifts them.
    realCalls.clear();
    auto cancelled = backend->CancelAll(printer);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(7, cancelled->Cancelled);
    EXPECT_EQ(2, cancelled->OthersLeft);
    auto job = backend->JobStatus(printer, "Zebra-3");
    ASSERT_TRUE(job);
    EXPECT_EQ("job-printing", job->Detail);
    EXPECT_EQ("lpoptions: unknown printer", backend->Media(printer).error().message);
    EXPECT_EQ("Zebra-1", backend->PrintImage(printer, "png", 62, 29, 2, "T"));
    EXPECT_EQ("lp: raw refused", backend->PrintRaw(printer, "raw", "T").error().message);
    EXPECT_EQ("paused", backend->Status(printer)->Detail);
    EXPECT_EQ(true, backend->CancelJob(printer, "Zebra-3"));

    ASSERT_EQ(7u, realCalls.size()) << printer;
    for (const auto& c : realCalls) EXPECT_EQ(printer, c.printer) << c.op;
    EXPECT_EQ("Zebra-3", realCalls[1].jobId);
    EXPECT_EQ("PrintImage", realCalls[3].op);
    EXPECT_EQ("png", realCalls[3].data);
    EXPECT_EQ(62, realCalls[3].wMm);
    EXPECT_EQ(29, realCalls[3].hMm);
    EXPECT_EQ(2, realCalls[3].copies);
    EXPECT_EQ("T", realCalls[3].title);
    EXPECT_EQ("raw", realCalls[4].data);
    EXPECT_EQ("CancelJob", realCalls[6].op);
    EXPECT_EQ("Zebra-3", realCalls[6].jobId);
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

  // The wrapped backend gives no list, an error, then an empty list. Each time the test printer
  // must appear alone, with the error swallowed.
  for (Result<PrinterList> realList :
       {Result<PrinterList>(PrinterList{}), Result<PrinterList>(fail("lpstat: broken")),
        Result<PrinterList>(PrinterList{std::vector<PrinterInfo>{}})}) {
    auto inner = realBackend(&realCalls);
    // The result has to be set before inner is moved into the backend, since the pointer is empty
    // afterwards.
    inner->listResult = realList;
    FileBackend alone(tmp.path(), std::move(inner));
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
  auto failed = runCommand(*backend, req, printed);
  // A failed save is still a reply: the command returns a response whose "ok" is false, so the
  // response is checked first and its fields after.
  ASSERT_TRUE(failed);
  EXPECT_FALSE(std::get<bool>(failed->at("ok").v));
  EXPECT_EQ(std::nullopt, printed.alreadyPrinted("k"));

  fs::create_directory(tmp / "later");
  auto ok = runCommand(*backend, req, printed);
  ASSERT_TRUE(ok);
  // The failed try took number 1, so the retry is test-2. Cleaning removes the dots and slashes
  // from the title, leaving "escape" and a file inside the folder.
  EXPECT_EQ("test-2", std::get<std::string>(ok->at("jobId").v));
  EXPECT_EQ((std::vector<std::string>{"142530-002-escape-62x29mm.png"}), names(tmp / "later"));
  EXPECT_EQ("hello", readFile(tmp / "later/142530-002-escape-62x29mm.png"));
  EXPECT_EQ((std::vector<std::string>{"later"}), names(tmp.path()));

  // The key was remembered after the successful print, so the same request is now answered as a
  // duplicate and adds no file.
  auto again = runCommand(*backend, req, printed);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::get<bool>(again->at("duplicate").v));
  EXPECT_EQ(1u, names(tmp / "later").size());
}

TEST(LocalTimeOfDay, IsSixDigits) {
  std::string t = localTimeOfDay();
  ASSERT_EQ(6u, t.size());
  EXPECT_TRUE(std::all_of(t.begin(), t.end(), ::isdigit)) << t;
  // Comparing as text is enough because both sides have two digits: "23" sorts before "24". The
  // seconds get no such bound; a leap second can read 60.
  EXPECT_LT(t.substr(0, 2), "24");
  EXPECT_LT(t.substr(2, 2), "60");
}

}  // namespace
