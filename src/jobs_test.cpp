/*
 * Tests the path of a print job from its temporary file through lp, lpstat and cancel to its
 * removal. The first part puts scripted tools on the PATH, so that arguments, answers and exit
 * codes can be chosen and checked exactly; one test there drives the whole helper over its framed
 * input. The last part sends jobs to a real CUPS queue and is skipped when there is none. The list
 * of files awaiting removal lives outside the fixture, so tests that print or register files empty
 * it with removePendingJobFiles before they end.
 */
#include "jobs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cups_backend.h"
#include "cups_testutil.h"
#include "testutil.h"
#include "version.h"

namespace {

namespace fs = std::filesystem;
using cupstest::FakeTools;
using cupstest::Queue;

// An 8 × 4 grey PNG.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x08\x00\x00\x00"
    "\x04\x08\x00\x00\x00\x00\x96\xa6\x21\x2c\x00\x00\x00\x13\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf"
    "\x00\x81\x0c\x0c\xff\xd1\x20\x5c\x04\x00\x1f\x13\x0f\xf1\x2a\x87\x76\x8b\x00\x00\x00\x00\x49"
    "\x45\x4e\x44\xae\x42\x60\x82",
    76);

// Sorted, because directory_iterator gives names in no fixed order. The error_code overload does
// not throw on a folder that cannot be opened, so a missing folder gives an empty list just as an
// empty one does.
std::vector<std::string> folderEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// lstat does not follow a symbolic link, so a link reports its own mode and not that of its
// target. The -1 for a missing path equals no real mode, so comparing it with one fails.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

// Sets both the access and the modification time back by the given span, counted from now. The
// ASSERT only leaves this helper; the calling test goes on with its failure recorded.
void age(const std::string& path, std::chrono::seconds by) {
  struct timeval times[2];
  ::gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= by.count();
  times[1] = times[0];
  ASSERT_EQ(0, ::utimes(path.c_str(), times));
}

// Job files go to a fresh TMPDIR in every test.
class JobFiles : public testing::Test {
 protected:
  // Members are initialised in the order they are declared, so tmp_ has to stay first: env_ and
  // folder_ are both built from its path.
  testutil::TempDir tmp_;
  testutil::ScopedEnv env_{{"TMPDIR", tmp_.path()}};
  std::string folder_ = tmp_ / "label-helper";
};

// The listing mixes line ends, a blank line, leading spaces and a tab after the ID. "Zebra-4" must
// not match as a prefix of "Zebra-41", and "Zebra-43" and "Zebra-44" appear only in later fields
// of the line for "other-1", so they do not count. Case matters too.
TEST(ContainsJob, OnlyTheFirstFieldCounts) {
  const std::string listing =
      "Zebra-41                root              1024   Wed Dec 16 03:33:31 2026\n"
      "\r\n"
      "  Zebra-42\troot 2048\n"
      "other-1   root  1024  job-Zebra-43.pdf Zebra-44\n";
  struct Case {
    std::string id;
    bool want;
  } cases[] = {
      {"Zebra-41", true},  {"Zebra-42", true},  {"other-1", true},   {"Zebra-4", false},
      {"Zebra-43", false}, {"Zebra-44", false}, {"zebra-41", false}, {"root", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, containsJob(listing, c.id)) << c.id;
  EXPECT_FALSE(containsJob("", "Zebra-41"));
}

// An unset and an empty TMPDIR both fall back to /tmp. Doubled and trailing slashes collapse, so
// "/var//tmp//" and "/var/tmp/" give the same folder.
TEST(JobFolder, FromTmpdir) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::string want;
  } cases[] = {
      {std::nullopt, "/tmp/label-helper"},
      {"", "/tmp/label-helper"},
      {"/var/tmp/", "/var/tmp/label-helper"},
      {"/var//tmp//", "/var/tmp/label-helper"},
      {"/private/var/folders/xy/T", "/private/var/folders/xy/T/label-helper"},
  };
  for (const Case& c : cases) {
    testutil::ScopedEnv env{{"TMPDIR", c.tmpdir}};
    EXPECT_EQ(c.want, jobFolder()) << c.tmpdir.value_or("(unset)");
  }
}

TEST_F(JobFiles, PrivateFolderAndFile) {
  // Overrides the fixture's TMPDIR with a path whose folders do not exist yet, so tempFile has to
  // create "a" and "b" as well as its own folder.
  testutil::ScopedEnv deeper{{"TMPDIR", tmp_ / "a/b/"}};
  // The explicit length of 8 keeps the zero byte and what follows it; built from the bare literal
  // the string would end after "raw".
  Result<std::string> path = tempFile(".bin", std::string("raw\0data", 8));
  ASSERT_TRUE(path.has_value()) << path.error().message;
  const std::string folder = tmp_ / "a/b/label-helper";
  EXPECT_EQ(folder, fs::path(*path).parent_path());
  std::string name = fs::path(*path).filename();
  EXPECT_TRUE(name.starts_with("job-") && name.ends_with(".bin")) << name;
  // Cuts off "job-" in front and the four characters of ".bin" behind: a name such as
  // "job-123.bin" has 11 characters, so substr(4, 3) leaves "123", which may hold digits only.
  EXPECT_EQ(std::string::npos, name.substr(4, name.size() - 8).find_first_not_of("0123456789"));
  EXPECT_EQ(std::string("raw\0data", 8), testutil::readFile(*path));
  EXPECT_EQ(0600, modeOf(*path));
  EXPECT_EQ(0700, modeOf(folder));
  // The parent folders made on the way are private too, not just the last one.
  EXPECT_EQ(0700, modeOf(tmp_ / "a"));

  // Each job gets a file of its own.
  Result<std::string> second = tempFile(".pdf", "%PDF");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*path, *second);
  EXPECT_EQ(2u, folderEntries(folder).size());
}

// When the job folder already exists in a form that is not private to this user, tempFile must
// fail, name the folder in its message and leave no file behind. Each case sets up one such form.
TEST_F(JobFiles, RefusesAFolderOthersCouldReach) {
  testutil::TempDir elsewhere;
  struct Case {
    std::string name;
    std::function<void()> prepare;
  } cases[] = {
      {"symbolic link", [&] { fs::create_directory_symlink(elsewhere.path(), folder_); }},
      {"open to the group",
       [&] {
         fs::create_directory(folder_);
         ::chmod(folder_.c_str(), 0750);
       }},
      {"open to all",
       [&] {
         fs::create_directory(folder_);
         ::chmod(folder_.c_str(), 0777);
       }},
      {"a file", [&] { testutil::writeFile(folder_, ""); }},
      {"another user's",
       [&] {
         fs::create_directory(folder_);
         ::chmod(folder_.c_str(), 0700);
         // Only root can give a folder away, and the loop skips this case for other users. The
         // mode is already 0700 here, so the owner is the one thing left for tempFile to object
         // to.
         if (::geteuid() == 0) {
           ASSERT_EQ(0, ::chown(folder_.c_str(), 65534, 65534));
         }
       }},
  };
  for (const Case& c : cases) {
    if (c.name == "another user's" && ::geteuid() != 0) continue;  // needs root to chown
    // Each case starts from nothing. For the symbolic link, remove_all deletes the link itself and
    // leaves the folder it points to.
    fs::remove_all(folder_);
    c.prepare();
    Result<std::string> path = tempFile(".pdf", "%PDF");
    ASSERT_FALSE(path.has_value()) << c.name;
    EXPECT_NE(std::string::npos, path.error().message.find(folder_)) << path.error().message;
    // Matters for the symbolic link: a file written through it would turn up in this other folder.
    EXPECT_TRUE(folderEntries(elsewhere.path()).empty()) << c.name;
    // False for the plain file case, which has no entries to list. It follows a symbolic link, so
    // that case looks into the target once more.
    if (fs::is_directory(folder_)) {
      EXPECT_TRUE(folderEntries(folder_).empty()) << c.name;
    }
  }
}

TEST_F(JobFiles, SweepsJobFilesOlderThanTwoMinutes) {
  fs::create_directory(folder_);
  ::chmod(folder_.c_str(), 0700);
  for (const char* name : {"job-1.pdf", "job-2.bin", "job-3.pdf", "job-x.pdf", "notes.txt"}) {
    testutil::writeFile(folder_ + "/" + name, "old");
  }
  age(folder_ + "/job-1.pdf", std::chrono::seconds(200));
  // 126 seconds, just past the limit of 120, with some slack so that the result does not hang on a
  // second more or less.
  age(folder_ + "/job-2.bin", std::chrono::seconds(121 + 5));
  age(folder_ + "/job-3.pdf", std::chrono::seconds(60));   // younger: its removal is still due
  age(folder_ + "/job-x.pdf", std::chrono::seconds(200));  // not a job file's name
  age(folder_ + "/notes.txt", std::chrono::seconds(200));

  // Creating a new job file is what sets off the sweep, so the old files have to be in place and
  // aged before this call.
  Result<std::string> path = tempFile(".pdf", "%PDF");
  ASSERT_TRUE(path.has_value());
  // Gone are job-1.pdf and job-2.bin, the two that are both old enough and named "job-" plus
  // digits. The new file's number is not known beforehand, so its name is taken from the returned
  // path.
  std::vector<std::string> want = {"job-3.pdf", std::string(fs::path(*path).filename()),
                                   "job-x.pdf", "notes.txt"};
  // Where the new name falls among the others depends on its digits, so the expected list is
  // sorted the same way as folderEntries.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, folderEntries(folder_));
}

TEST_F(JobFiles, PendingFilesGoWhenTheHostEnds) {
  Result<std::string> a = tempFile(".pdf", "%PDF");
  Result<std::string> b = tempFile(".bin", "raw");
  ASSERT_TRUE(a && b);
  // Registering a file does not delete it: both must still exist until removePendingJobFiles runs,
  // which then takes them all in one go.
  cleanupLater(*a);
  cleanupLater(*b);
  EXPECT_TRUE(fs::exists(*a));
  EXPECT_TRUE(fs::exists(*b));
  removePendingJobFiles();
  EXPECT_TRUE(folderEntries(folder_).empty());
}

// A fake lp that records its arguments and a copy of the job file it was given (the last
// argument), then answers with the text given.
void fakeLp(FakeTools& tools, const std::string& answer, int status = 0) {
  // The loop leaves the last argument in "last". The answer becomes the format of a shell printf
  // in single quotes, so a backslash sequence in it is resolved there, and it must hold no single
  // quote and no bare percent sign. The job file is copied because the original may be gone by the
  // time a test looks.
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

TEST_F(JobFiles, PrintRawHandsTheFileToLp) {
  FakeTools tools;
  fakeLp(tools, "request id is Zebra-42 (1 file(s))\\n");
  Result<std::string> id = cupsBackend().PrintRaw("Zebra", "^XA^FDHello^FS^XZ", "My label");
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ("Zebra-42", *id);
  std::vector<std::string> files = folderEntries(folder_);
  ASSERT_EQ(1u, files.size());
  // The file stays until its removal is due, whatever lp did.
  const std::string path = folder_ + "/" + files[0];
  // The fake writes one argument per line, so this pins their order as well: queue, raw option,
  // title, and the path of the job file last.
  EXPECT_EQ("-d\nZebra\n-o\nraw\n-t\nMy label\n" + path + "\n", tools.args("lp"));
  EXPECT_EQ("^XA^FDHello^FS^XZ", testutil::readFile(tools.dir() + "/seen"));
  // The mode is taken while lp runs, so the file is private at the moment it is handed over and
  // not just afterwards.
  EXPECT_EQ("-rw-------\n", testutil::readFile(tools.dir() + "/seen.mode"));
  EXPECT_TRUE(files[0].ends_with(".bin"));
  removePendingJobFiles();
}

// How lp's output and exit code become a result. With status 0 the first ID in the text wins, and
// a text without one gives an empty ID rather than an error. With another status the text is the
// error message, its trailing newlines dropped, even if it contains an ID.
TEST_F(JobFiles, LpAnswers) {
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
    // Both print calls must read lp's answer alike, so each case runs once with raw data and once
    // with an image.
    for (bool image : {false, true}) {
      Result<std::string> id = image ? cupsBackend().PrintImage("Zebra", kPng, 62, 29, 1, "t")
                                     : cupsBackend().PrintRaw("Zebra", "raw", "t");
      EXPECT_EQ(c.want, id ? *id : "error: " + id.error().message) << c.answer;
    }
  }
  FakeTools tools;
  testutil::ScopedEnv noLp{{"PATH", tools.dir()}};
  // The PATH now holds only a folder without an lp, so the tool cannot be started, and the message
  // is the bare prefix. The job file is written before that: five cases with two calls each leave
  // 10 files, and this call makes the eleventh.
  Result<std::string> id = cupsBackend().PrintRaw("Zebra", "raw", "t");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ("lp: ", id.error().message);
  // Every job file is still there, waiting for its removal.
  EXPECT_EQ(11u, folderEntries(folder_).size());
  removePendingJobFiles();
}

// A queue name that is not valid UTF-8 comes back in the job ID byte for byte, as lpstat lists
// it, so that job_status can find the job.
TEST_F(JobFiles, JobIdKeepsEveryByteOfTheQueueName) {
  FakeTools tools;
  fakeLp(tools, "request id is Caf\\351-42 (1 file(s))\\n");
  Result<std::string> id = cupsBackend().PrintRaw("Zebra", "raw", "t");
  ASSERT_TRUE(id.has_value()) << id.error().message;
  // Octal 351 in the fake's answer is the byte 0xE9, which is not valid UTF-8 when a "-" follows.
  // The ID is taken from lp's answer and not from the queue name passed in, which is "Zebra" here.
  EXPECT_EQ("Caf\xe9-42", *id);
  removePendingJobFiles();
}

TEST_F(JobFiles, PrintImageChoosesTheMedia) {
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
    // The size is passed twice, as media and as PageSize. The expected text stops at "job-"
    // because the number in the file name changes from run to run.
    std::string want = "-d\nZebra\n-n\n1\n-t\nLabel 1\n-o\nmedia=" + c.media +
                       "\n-o\nPageSize=" + c.media + "\n" + folder_ + "/job-";
    EXPECT_TRUE(args.starts_with(want)) << args;
    EXPECT_TRUE(args.ends_with(".pdf\n")) << args;
    EXPECT_TRUE(testutil::readFile(tools.dir() + "/seen").starts_with("%PDF-1.4"));
  }
  removePendingJobFiles();
}

TEST(JobStatus, FromTheListings) {
  FakeTools tools;
  // lpstat is called as "-W not-completed -o queue" or "-W completed -o queue", so the second
  // argument tells the script which listing to print. "Zebra-3" stands only in a second field and
  // must stay unknown.
  tools.recording("lpstat",
                  "case \"$2\" in\n"
                  "  not-completed) printf 'Zebra-2  root  1024  today\\n';;\n"
                  "  completed) printf 'Zebra-1  root  1024  today\\nx Zebra-3\\n';;\n"
                  "esac");
  cupsBackend b;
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
  // The record runs on over all four calls. A job found among the unfinished ones needs one lpstat
  // call; for the others the completed listing is asked as well, always second.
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
  // Has to come before the next call, which does run lpstat and would add to the record.
  EXPECT_EQ("", failing.args("lpstat"));
  // The output does name the job, but the exit status of 1 makes the whole listing count for
  // nothing.
  EXPECT_EQ("unknown", b.JobStatus("Zebra", "Zebra-2")->State);
}

// The count comes from lpstat before cancel runs, and a line of blanks is not a job, so four lines
// give 3. A failing lpstat counts as 0 and does not stop the cancelling. Only a failing cancel is
// an error; in "cancel: cancel: " the first prefix is added and the second is the tool's own.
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
    // Checked for every case: cancel runs once for the whole queue even when the count is 0.
    EXPECT_EQ("-a\nZebra\n", tools.args("cancel"));
  }
}

TEST_F(JobFiles, HostEndRemovesPendingJobFiles) {
  FakeTools tools;
  fakeLp(tools, "request id is Zebra-9 (1 file(s))\\n");
  testutil::TempDir home;
  std::string request =
      R"({"id":"1","cmd":"print","mode":"raw","printer":"Zebra","data":"XlhBXlha",)"
      R"("title":"Label","key":"k1"})";
  // Runs the helper as its own process, with the extension's origin as first argument, as Chrome
  // starts a native messaging host. The fake tools stand first in PATH so that their lp wins,
  // while the rest of PATH still supplies cp, ls and cut to the script.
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
  // The request carries the data encoded; lp must get the decoded bytes. Only the fake's copy can
  // show this, as the job file itself is gone once the helper has ended.
  EXPECT_EQ("^XA^XZ", testutil::readFile(tools.dir() + "/seen"));
  EXPECT_TRUE(folderEntries(folder_).empty());
}

// Against the real scheduler.

// The scheduler's spool copy of a job's document; empty when unreadable.
std::string documentFile(const std::string& jobId) {
  // The number follows the last dash, so queue names may contain dashes themselves: "my-queue-7"
  // gives 7 and the file name "/d00007-001". The ID has to end in a number, as stoi throws
  // otherwise.
  std::string number = jobId.substr(jobId.rfind('-') + 1);
  char name[32];
  std::snprintf(name, sizeof name, "/d%05d-001", std::stoi(number));
  return testutil::readFile(cupstest::spoolDir() + name);
}

// Job attributes as the scheduler holds them, asked over IPP with ipptool (cups-ipp-utils):
// "name (type) = value" lines. std::nullopt when ipptool is missing.
std::optional<std::string> jobAttributes(const std::string& jobId) {
  testutil::TempDir dir;
  // ipptool fills in the variables itself: $uri from the address on its command line and $user
  // from the -d option.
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
  // A failure that printed something is returned as it is, so that the text shows up in the
  // caller's failed check. Only a failure without output counts as a missing tool.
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

// Asks up to 300 times with pauses of 100 ms, so about 30 seconds plus the time the calls take. On
// a timeout the last state seen is returned, which the caller's comparison then reports.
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

TEST_F(JobFiles, RealQueuePendingThenDone) {
  SKIP_WITHOUT_CUPS();
  Queue q;
  // A paused queue holds its jobs, so they stay pending for as long as the checks below need.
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
  // Asked while the jobs are still held, but checked further down: a skip leaves the test at once,
  // and the checks for "done" and the cleanup must run in any case.
  std::optional<std::string> attrs = jobAttributes(*image);

  q.resume();
  EXPECT_EQ("done", waitForState(b, q.name(), *raw, "done"));
  EXPECT_EQ("done", waitForState(b, q.name(), *image, "done"));
  removePendingJobFiles();

  if (!attrs) GTEST_SKIP() << "ipptool (cups-ipp-utils) is missing: job attributes unchecked";
  for (const char* want : {"job-name (nameWithoutLanguage) = Image label\n",
                           "document-format (mimeMediaType) = application/pdf\n"}) {
    EXPECT_NE(std::string::npos, attrs->find(want)) << want << *attrs;
  }
  if (std::string why = cupstest::namedSizesMissing(q.name()); !why.empty()) GTEST_SKIP() << why;
  for (const char* want :
       {"media (keyword) = 62x29mm\n", "PageSize (nameWithoutLanguage) = 62x29mm\n"}) {
    EXPECT_NE(std::string::npos, attrs->find(want)) << want << *attrs;
  }
}

TEST_F(JobFiles, RealQueueCancelAllCountsPendingJobs) {
  SKIP_WITHOUT_CUPS();
  Queue q;
  q.pause();
  cupsBackend b;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.PrintRaw(q.name(), "raw", "Job").has_value());
  Result<int64_t> n = b.CancelAll(q.name());
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(3, *n);
  // The first call has emptied the queue, so nothing is left to count, and cancelling on an empty
  // queue is no error.
  EXPECT_EQ(0, *b.CancelAll(q.name()));

  // A failing lpstat only makes the count 0, so the error for an unknown queue has to come from
  // cancel, as its prefix shows.
  Result<int64_t> unknown = b.CancelAll("lh_test_no_such_queue");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().message.starts_with("cancel: ")) << unknown.error().message;
  EXPECT_NE(std::string::npos, unknown.error().message.find("lh_test_no_such_queue"));
  removePendingJobFiles();
}

TEST_F(JobFiles, RealQueueWithGermanMessageLocale) {
  SKIP_WITHOUT_CUPS();
  Queue q;
  q.pause();
  // LC_ALL is unset because it would override both LANG and LC_MESSAGES and could hide the German
  // setting from the tools.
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
  removePendingJobFiles();
}

TEST_F(JobFiles, RealQueueTitlesAreNeverRunByAShell) {
  SKIP_WITHOUT_CUPS();
  Queue q;
  q.pause();
  testutil::TempDir home;  // should "~" ever reach a shell, only this would be at stake
  testutil::ScopedEnv env{{"HOME", home.path()}};
  testutil::writeFile(home / "keep", "x");
  const std::string marker = tmp_ / "touched";
  cupsBackend b;
  std::vector<std::pair<std::string, std::string>> jobs;  // title, job ID
  // Both forms of command substitution, a command separator, and a mix of quotes and operators. If
  // a shell read the titles, the first two would create the marker file and the third would empty
  // the temporary HOME.
  for (const std::string& title : {"$(touch " + marker + ")", "`touch " + marker + "`",
                                   std::string("; rm -rf ~"), std::string("a\" 'b' && c | d")}) {
    Result<std::string> id = b.PrintRaw(q.name(), "raw", title);
    ASSERT_TRUE(id.has_value()) << id.error().message;
    jobs.emplace_back(title, *id);
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(fs::exists(home / "keep"));
  removePendingJobFiles();

  // Each title reached the scheduler as it stands.
  for (const auto& [title, id] : jobs) {
    std::optional<std::string> attrs = jobAttributes(id);
    if (!attrs) GTEST_SKIP() << "ipptool (cups-ipp-utils) is missing: job names unchecked";
    // The newline at the end makes this a check of the whole title: one that was cut short or had
    // text added would not match.
    EXPECT_NE(std::string::npos,
              attrs->find("job-name (nameWithoutLanguage) = " + ippText(title) + "\n"))
        << title << "\n"
        << *attrs;
  }
}

}  // namespace
