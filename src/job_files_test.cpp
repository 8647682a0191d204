#include "job_files.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "live_host.h"
#include "platform.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

void age(const std::string& path, std::chrono::seconds by) {
  ASSERT_TRUE(testutil::age(path, by)) << path;
}

// The threads of a live process, from /proc.
size_t threadsOf(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// A burst of raw prints to an lp that answers at once: the delayed removal of their job files
// takes one timer thread, not one thread each, and every file still goes when the host ends.
TEST(JobFilesOfAHost, ABurstOfPrintsKeepsTheThreadsFewAndFlat) {
  testutil::TempDir home, tmp, tools;
  testutil::writeScript(tools / "lp", "echo 'request id is Zebra-1'");
  livehost::LiveHost host(livehost::hostOptions(home, tmp, tools.path()), tmp / "stderr");
  // A thread per file would show after the first round already: 3 + kPerRound threads.
  constexpr int kRounds = 3, kPerRound = 4;
  std::vector<size_t> threads;
  for (int round = 0; round < kRounds; ++round) {
    std::string input;
    for (int i = 0; i < kPerRound; ++i) {
      input += testutil::frame(R"({"id":"r","cmd":"print","mode":"raw","printer":"Zebra",)"
                               R"("data":"XlhBXlha","key":"k)" +
                               std::to_string(round * kPerRound + i) + R"("})");
    }
    std::vector<std::string> replies = host.exchange(input, kPerRound);
    ASSERT_EQ(size_t{kPerRound}, replies.size());
    EXPECT_EQ(R"({"id":"r","jobId":"Zebra-1","ok":true})", replies.back());
    threads.push_back(threadsOf(host.pid()));
  }
  EXPECT_EQ(size_t{kRounds * kPerRound},
            testutil::folderEntries(tmp / "label-helper").size());  // all still within their 120 s
  // The main thread, the timer and the thread that waits for stop signals.
  for (size_t n : threads) EXPECT_LE(n, 3u) << testing::PrintToString(threads);
  EXPECT_EQ(threads.front(), threads.back()) << testing::PrintToString(threads);

  EXPECT_EQ(0, host.finish());
  EXPECT_TRUE(testutil::folderEntries(tmp / "label-helper").empty());
}

// Users of one machine print one after the other with TMPDIR unset, as it usually is on Linux.
// Runs as root, which switches to unprivileged users in a child process.
class JobFoldersOfUsers : public testing::Test {
 protected:
  static constexpr uid_t kFirst = 65534, kSecond = 65533;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to print as two other users";
    // These users' folders in /tmp are the machine's, not the test's: test processes that run
    // side by side (ctest -j) take turns, or one would remove the folders the other is checking.
    lock_ = ::open("/tmp/label-helper-two-user-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_, 0);
    ASSERT_EQ(0, ::flock(lock_, LOCK_EX));
    removeFolders();
    ASSERT_EQ(0, ::chmod(tools_.path().c_str(), 0755));
    // The job ID is the path of the job file, when lp (running as the user) can read it.
    testutil::writeScript(tools_ / "lp",
                          "for a; do f=$a; done; test -r \"$f\" && echo \"request id is $f\"");
    // The build folder may be closed to other users (a checkout in a 0700 folder): they run a
    // copy of the executable from the tools' folder.
    fs::copy_file(HELPER_EXE, tools_ / "helper", fs::copy_options::overwrite_existing);
    ASSERT_EQ(0, ::chmod((tools_ / "helper").c_str(), 0755));
  }
  void TearDown() override {
    if (lock_ < 0) return;
    removeFolders();
    ::close(lock_);
  }

  // Every job folder that these users' runs may have made in /tmp.
  static void removeFolders() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/tmp", ec)) {
      std::string name = e.path().filename();
      struct stat st {};
      bool theirs =
          ::lstat(e.path().c_str(), &st) == 0 && (st.st_uid == kFirst || st.st_uid == kSecond);
      for (uid_t uid : {kFirst, kSecond}) {
        std::string own = "label-helper-" + std::to_string(uid);
        // A shared "label-helper" is what an older build would have made.
        if (name == own || name.starts_with(own + "-") || (name == "label-helper" && theirs)) {
          fs::remove_all(e.path(), ec);
        }
      }
    }
  }

  // One raw print by the host running as uid (group uid too), with HOME unset and the runtime
  // folder and TMPDIR given; the reply's job ID is the job file's path.
  std::string printAs(uid_t uid, const std::optional<std::string>& runtime = std::nullopt,
                      const std::optional<std::string>& tmpdir = std::nullopt) {
    testutil::RunOptions o;
    o.program = tools_ / "helper";
    o.args = {livehost::kOrigin};
    o.env = {{"TMPDIR", tmpdir},
             {"HOME", std::nullopt},
             {"XDG_RUNTIME_DIR", runtime},
             {"XDG_STATE_HOME", std::nullopt},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"PATH", tools_.path() + ":/usr/bin:/bin"}};
    std::vector<std::string> args = testutil::commandLine(o);
    std::vector<std::string> envs = testutil::childEnvironment(o);
    std::vector<char*> argv = testutil::pointers(args), envp = testutil::pointers(envs);
    testutil::TempFile in(testutil::frame(
        R"({"id":"1","cmd":"print","mode":"raw","printer":"Zebra","data":"XlhBXlha"})"));
    testutil::TempFile out;
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      if (::dup2(in.fd(), 0) < 0 || ::dup2(out.fd(), 1) < 0 || ::dup2(null, 2) < 0 ||
          ::chdir("/") != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 ||
          ::setuid(uid) != 0) {
        ::_exit(126);
      }
      ::execve(o.program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> replies = testutil::unframe(out.content());
    if (replies.size() != 1) return "no reply";
    std::string reply = replies[0];
    const std::string prefix = R"({"id":"1","jobId":")";
    if (!reply.starts_with(prefix) || !reply.ends_with(R"(","ok":true})")) return reply;
    return reply.substr(prefix.size(), reply.size() - prefix.size() - 13);
  }

  // "uid mode" of a path, from lstat.
  static std::string ownerAndMode(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    return std::to_string(st.st_uid) + " " + mode;
  }

  static std::string folderOf(const std::string& path) { return fs::path(path).parent_path(); }

  testutil::TempDir tools_;
  int lock_ = -1;
};

TEST_F(JobFoldersOfUsers, EachUserPrintsIntoAFolderOfTheirOwn) {
  const std::string first = "/tmp/label-helper-" + std::to_string(kFirst);
  const std::string second = "/tmp/label-helper-" + std::to_string(kSecond);
  std::string job = printAs(kFirst);
  EXPECT_EQ(first, folderOf(job)) << job;
  EXPECT_EQ(std::to_string(kFirst) + " 700", ownerAndMode(first));
  job = printAs(kSecond);
  EXPECT_EQ(second, folderOf(job)) << job;
  EXPECT_EQ(std::to_string(kSecond) + " 700", ownerAndMode(second));
  // The host's end took the files with it.
  EXPECT_TRUE(testutil::folderEntries(first).empty());
  EXPECT_TRUE(testutil::folderEntries(second).empty());

  // With a runtime folder of the user's own, the files go there.
  testutil::TempDir runtime;
  ASSERT_EQ(0, ::chown(runtime.path().c_str(), kFirst, kFirst));
  ASSERT_EQ(0, ::chmod(runtime.path().c_str(), 0700));
  EXPECT_EQ(runtime / "label-helper", folderOf(printAs(kFirst, runtime.path())));
  EXPECT_EQ(std::to_string(kFirst) + " 700", ownerAndMode(runtime / "label-helper"));
}

// Another user made the first user's folder before them, open to all: the first user's prints
// neither fail nor land there, and later runs find the private folder they went to instead.
TEST_F(JobFoldersOfUsers, AFolderTakenByAnotherUserIsPassedOver) {
  const std::string taken = "/tmp/label-helper-" + std::to_string(kFirst);
  ASSERT_EQ(0, ::mkdir(taken.c_str(), 0777));
  ASSERT_EQ(0, ::chmod(taken.c_str(), 0777));
  ASSERT_EQ(0, ::chown(taken.c_str(), kSecond, kSecond));

  std::string job = printAs(kFirst);
  std::string folder = folderOf(job);
  EXPECT_TRUE(folder.starts_with(taken + "-")) << job;
  EXPECT_EQ(std::to_string(kFirst) + " 700", ownerAndMode(folder));
  // A job file that a killed run left there past its time is swept by the next run.
  const std::string old = folder + "/job-12345.bin";
  testutil::writeFile(old, "old");
  ASSERT_EQ(0, ::chown(old.c_str(), kFirst, kFirst));
  age(old, std::chrono::seconds(200));
  EXPECT_EQ(folder, folderOf(printAs(kFirst)));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(testutil::folderEntries(taken).empty());

  // So does a runtime folder that is not the user's own (one left over from another user).
  testutil::TempDir foreign;
  ASSERT_EQ(0, ::chmod(foreign.path().c_str(), 0777));
  EXPECT_EQ(folder, folderOf(printAs(kFirst, foreign.path())));
  EXPECT_TRUE(testutil::folderEntries(foreign.path()).empty());

  // The second user, whose own folder is free, is not affected.
  EXPECT_EQ("/tmp/label-helper-" + std::to_string(kSecond), folderOf(printAs(kSecond)));
  EXPECT_TRUE(testutil::folderEntries(taken).empty());
}

// TMPDIR=/tmp, as some sessions set it, or any other folder that all users may write to: each
// user still prints into a folder of their own there, as without TMPDIR, and a name taken by
// another user is passed over for a private folder beside it.
TEST_F(JobFoldersOfUsers, ASharedTmpdirGivesEachUserAFolderOfTheirOwn) {
  const std::string first = "label-helper-" + std::to_string(kFirst);
  const std::string second = "label-helper-" + std::to_string(kSecond);
  for (std::string tmpdir : {"/tmp", "/tmp/"}) {
    EXPECT_EQ("/tmp/" + first, folderOf(printAs(kFirst, std::nullopt, tmpdir))) << tmpdir;
    EXPECT_EQ("/tmp/" + second, folderOf(printAs(kSecond, std::nullopt, tmpdir))) << tmpdir;
    EXPECT_EQ(std::to_string(kFirst) + " 700", ownerAndMode("/tmp/" + first));
    EXPECT_EQ(std::to_string(kSecond) + " 700", ownerAndMode("/tmp/" + second));
  }
  struct stat st {};
  EXPECT_FALSE(::lstat("/tmp/label-helper", &st) == 0 &&
               (st.st_uid == kFirst || st.st_uid == kSecond));

  testutil::TempDir shared;
  ASSERT_EQ(0, ::chmod(shared.path().c_str(), 01777));
  ASSERT_EQ(0, ::mkdir((shared / first).c_str(), 0777));
  ASSERT_EQ(0, ::chown((shared / first).c_str(), kSecond, kSecond));
  std::string folder = folderOf(printAs(kFirst, std::nullopt, shared.path()));
  EXPECT_TRUE(folder.starts_with(shared / (first + "-"))) << folder;
  EXPECT_EQ(std::to_string(kFirst) + " 700", ownerAndMode(folder));
  EXPECT_EQ(folder, folderOf(printAs(kFirst, std::nullopt, shared.path() + "/")));
  EXPECT_EQ(shared / second, folderOf(printAs(kSecond, std::nullopt, shared.path())));
  EXPECT_TRUE(testutil::folderEntries(shared / first).empty());
}

}  // namespace
