#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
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

#include "clock.h"
#include "job_files.h"
#include "platform.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

void age(const std::string& path, std::chrono::seconds by) {
  ASSERT_TRUE(testutil::age(path, by)) << path;
}

// Job files go to a fresh TMPDIR in every test.
class JobFileWrites : public testing::Test {
 protected:
  testutil::TempDir tmp_;
  testutil::ScopedEnv env_{{"TMPDIR", tmp_.path()}};
  std::string folder_ = tmp_ / "label-helper";
};

// A clock that the test moves by hand, read by the job files' writes and their timer thread.
class ManualClock {
 public:
  SteadyTime now() const { return start_ + std::chrono::seconds(elapsed_.load()); }
  // Sets the time to this long after the start.
  void at(std::chrono::seconds since) { elapsed_ = since.count(); }
  SteadyClock clock() const {
    return [this] { return now(); };
  }

 private:
  const SteadyTime start_ = std::chrono::steady_clock::now();
  std::atomic<std::chrono::seconds::rep> elapsed_{0};
};

TEST(JobFolder, FromTmpdirOrTheUsersOwn) {
  const std::string own = "/tmp/label-helper-" + std::to_string(::geteuid());
  testutil::TempDir runtime, shared;  // the user's runtime folder, and one open to all
  ASSERT_EQ(0, ::chmod(shared.path().c_str(), 0777));
  // Only Linux has a runtime folder.
  const std::string inRuntime = osName() == "linux" ? runtime / "label-helper" : own;
  struct Case {
    std::optional<std::string> tmpdir, runtime;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, own},
      {"", "", own},
      {std::nullopt, runtime.path(), inRuntime},
      {"", runtime.path() + "/", inRuntime},
      {std::nullopt, shared.path(), own},
      {std::nullopt, runtime / "missing", own},
      {std::nullopt, fs::path(runtime.path()).relative_path().string(), own},  // relative
      {runtime.path() + "/", std::nullopt, runtime / "label-helper"},
      {runtime.path() + "//./", std::nullopt, runtime / "label-helper"},
      {"/private/var/folders/xy/T", std::nullopt, "/private/var/folders/xy/T/label-helper"},
      // A TMPDIR that others may write to gets the same per-user name as /tmp.
      {"/tmp", std::nullopt, own},
      {"/tmp/", runtime.path(), own},
      {"/tmp/./", std::nullopt, own},
      {"/var/tmp", std::nullopt, "/var/tmp/label-helper-" + std::to_string(::geteuid())},
      {shared.path(), runtime.path(), shared / ("label-helper-" + std::to_string(::geteuid()))},
  };
  for (const Case& c : cases) {
    testutil::ScopedEnv env{{"TMPDIR", c.tmpdir}, {"XDG_RUNTIME_DIR", c.runtime}};
    EXPECT_EQ(c.want, jobFolder())
        << c.tmpdir.value_or("(unset)") << " " << c.runtime.value_or("(unset)");
  }
}

TEST_F(JobFileWrites, PrivateFolderAndFile) {
  testutil::ScopedEnv deeper{{"TMPDIR", tmp_ / "a/b/"}};
  JobFiles jobs;
  Result<std::string> path = jobs.write(".bin", std::string("raw\0data", 8));
  ASSERT_TRUE(path.has_value()) << path.error().message;
  const std::string folder = tmp_ / "a/b/label-helper";
  EXPECT_EQ(folder, fs::path(*path).parent_path());
  std::string name = fs::path(*path).filename();
  EXPECT_TRUE(name.starts_with("job-") && name.ends_with(".bin")) << name;
  EXPECT_EQ(std::string::npos, name.substr(4, name.size() - 8).find_first_not_of("0123456789"));
  EXPECT_EQ(std::string("raw\0data", 8), testutil::readFile(*path));
  EXPECT_EQ(0600, modeOf(*path));
  EXPECT_EQ(0700, modeOf(folder));
  EXPECT_EQ(0700, modeOf(tmp_ / "a"));

  // Each job gets a file of its own.
  Result<std::string> second = jobs.write(".pdf", "%PDF");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*path, *second);
  EXPECT_EQ(2u, testutil::folderEntries(folder).size());
}

TEST_F(JobFileWrites, RefusesAFolderOthersCouldReach) {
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
         if (::geteuid() == 0) {
           ASSERT_EQ(0, ::chown(folder_.c_str(), 65534, 65534));
         }
       }},
  };
  for (const Case& c : cases) {
    if (c.name == "another user's" && ::geteuid() != 0) continue;  // needs root to chown
    fs::remove_all(folder_);
    c.prepare();
    Result<std::string> path = JobFiles().write(".pdf", "%PDF");
    ASSERT_FALSE(path.has_value()) << c.name;
    EXPECT_NE(std::string::npos, path.error().message.find(folder_)) << path.error().message;
    EXPECT_TRUE(testutil::folderEntries(elsewhere.path()).empty()) << c.name;
    if (fs::is_directory(folder_)) {
      EXPECT_TRUE(testutil::folderEntries(folder_).empty()) << c.name;
    }
  }
}

TEST_F(JobFileWrites, SweepsJobFilesOlderThanTwoMinutes) {
  fs::create_directory(folder_);
  ::chmod(folder_.c_str(), 0700);
  for (const char* name : {"job-1.pdf", "job-2.bin", "job-3.pdf", "job-x.pdf", "notes.txt"}) {
    testutil::writeFile(folder_ + "/" + name, "old");
  }
  age(folder_ + "/job-1.pdf", std::chrono::seconds(200));
  age(folder_ + "/job-2.bin", std::chrono::seconds(121 + 5));
  age(folder_ + "/job-3.pdf", std::chrono::seconds(60));   // younger: its removal is still due
  age(folder_ + "/job-x.pdf", std::chrono::seconds(200));  // not a job file's name
  age(folder_ + "/notes.txt", std::chrono::seconds(200));

  Result<std::string> path = JobFiles().write(".pdf", "%PDF");
  ASSERT_TRUE(path.has_value());
  std::vector<std::string> want = {"job-3.pdf", std::string(fs::path(*path).filename()),
                                   "job-x.pdf", "notes.txt"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, testutil::folderEntries(folder_));
}

// Each job file goes once its 120 s are over by the clock, not a second before, and the others
// stay. The clock is the test's own: nothing waits for the time to pass.
TEST_F(JobFileWrites, EachFileGoesWhenItsTimeHasCome) {
  ManualClock clock;
  JobFiles jobs(clock.clock());
  Result<std::string> first = jobs.write(".pdf", "%PDF");
  clock.at(60s);
  Result<std::string> second = jobs.write(".bin", "raw");
  ASSERT_TRUE(first && second);
  struct Case {
    std::chrono::seconds at;  // after the first file was written
    bool first, second;       // still there
  } cases[] = {
      {60s, true, true},   {119s, true, true},   {120s, false, true},
      {179s, false, true}, {180s, false, false}, {500s, false, false},
  };
  for (const Case& c : cases) {
    clock.at(c.at);
    jobs.removeDue();
    EXPECT_EQ(c.first, fs::exists(*first)) << c.at.count() << " s";
    EXPECT_EQ(c.second, fs::exists(*second)) << c.at.count() << " s";
  }
  EXPECT_TRUE(testutil::folderEntries(folder_).empty());
}

// Files that earlier runs left past their 120 s are looked for at the first job, and then not
// again until 120 s later by the clock: a job within that time leaves such a file alone.
TEST_F(JobFileWrites, AFolderIsSweptOncePerJobFileLife) {
  ASSERT_TRUE(fs::create_directory(folder_));
  ASSERT_EQ(0, ::chmod(folder_.c_str(), 0700));
  ManualClock clock;
  JobFiles jobs(clock.clock());
  const std::string old = folder_ + "/job-1.bin";
  struct Case {
    std::chrono::seconds at;  // after the first job
    bool swept;
  } cases[] = {{0s, true}, {119s, false}, {120s, true}, {121s, false}, {239s, false}, {240s, true}};
  for (const Case& c : cases) {
    clock.at(c.at);
    testutil::writeFile(old, "left by a run that was killed");
    age(old, std::chrono::seconds(200));
    Result<std::string> path = jobs.write(".pdf", "%PDF");
    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_EQ(!c.swept, fs::exists(old)) << c.at.count() << " s";
    fs::remove(old);
  }
}

TEST_F(JobFileWrites, StopRemovesTheFilesAndMakesNoMore) {
  testutil::TempDir other;  // a second job folder, for the stop's sweep
  const std::string old = folder_ + "/job-1.bin";
  JobFiles jobs;
  Result<std::string> a = jobs.write(".pdf", "%PDF");
  Result<std::string> b = jobs.write(".bin", "raw");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(fs::exists(*a));
  EXPECT_TRUE(fs::exists(*b));
  testutil::writeFile(old, "left by a run that was killed");
  age(old, std::chrono::seconds(200));
  jobs.stop();
  EXPECT_TRUE(testutil::folderEntries(folder_).empty());

  // Nothing is made after the stop: no file, and no folder either.
  Result<std::string> late = jobs.write(".bin", "raw");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ("the helper is stopping", late.error().message);
  EXPECT_TRUE(testutil::folderEntries(folder_).empty());
  testutil::ScopedEnv elsewhere{{"TMPDIR", other.path()}};
  EXPECT_FALSE(jobs.write(".pdf", "%PDF").has_value());
  EXPECT_TRUE(testutil::folderEntries(other.path()).empty());
}

// The host's stop may come from the signal thread while an operation writes its job file: every
// file written by then goes, and none appears later, also not from a write that was under way.
TEST_F(JobFileWrites, NoFileOutlivesAStopThatComesDuringWrites) {
  const std::string data(256 * 1024, 'x');  // long enough for stops to land inside writes
  for (int round = 0; round < 20; ++round) {
    JobFiles jobs;
    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
      writers.emplace_back([&] {
        while (jobs.write(".bin", data)) ++written;
      });
    }
    while (written < 3 * (round % 4 + 1)) std::this_thread::yield();
    jobs.stop();
    for (std::thread& w : writers) w.join();
    ASSERT_TRUE(testutil::folderEntries(folder_).empty()) << "round " << round;
  }
}

// Job files are written from more than one thread (the host's operation, and any other caller of
// the backend): every name is drawn whole and each file keeps its own data.
TEST_F(JobFileWrites, WritersOnManyThreadsGetFilesOfTheirOwn) {
  constexpr int kThreads = 8, kPerThread = 100;
  JobFiles jobs;
  std::vector<std::vector<std::string>> paths(kThreads);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Result<std::string> path = jobs.write(".bin", std::to_string(t) + "/" + std::to_string(i));
        paths[t].push_back(path ? *path : "error: " + path.error().message);
      }
    });
  }
  for (std::thread& w : writers) w.join();
  std::vector<std::string> all;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      ASSERT_FALSE(paths[t][i].starts_with("error: ")) << paths[t][i];
      EXPECT_EQ(std::to_string(t) + "/" + std::to_string(i), testutil::readFile(paths[t][i]));
      all.push_back(paths[t][i]);
    }
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end()));
  EXPECT_EQ(size_t{kThreads * kPerThread}, testutil::folderEntries(folder_).size());
  jobs.stop();
  EXPECT_TRUE(testutil::folderEntries(folder_).empty());
}

// A job file written piece by piece: small pieces are gathered before they reach the file, a
// large one goes as it is, and the file is the pieces in order, with write's mode and life.
TEST_F(JobFileWrites, WriteWithGathersThePiecesOfOneFile) {
  ManualClock clock;
  JobFiles jobs(clock.clock());
  std::string want;
  std::vector<uintmax_t> sizesSeen;  // the file's size on disk as the pieces went in
  Result<std::string> path = jobs.writeWith(".pdf", [&](const JobFiles::Sink& sink) -> Done {
    auto put = [&](const std::string& piece) -> Done {
      want += piece;
      Done d = sink(piece);
      std::vector<std::string> files = testutil::folderEntries(folder_);
      sizesSeen.push_back(files.size() == 1 ? fs::file_size(folder_ + "/" + files[0]) : 12345);
      return d;
    };
    for (int i = 0; i < 100; ++i) {
      if (Done d = put("piece " + std::to_string(i) + "\n"); !d) return d;
    }
    if (Done d = put(std::string(200 * 1024, 'x')); !d) return d;  // larger than the buffer
    for (int i = 0; i < 3000; ++i) {
      if (Done d = put(std::string(50, static_cast<char>('a' + i % 26))); !d) return d;
    }
    return {};
  });
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(want, testutil::readFile(*path));
  EXPECT_EQ(0600, modeOf(*path));
  EXPECT_EQ(0u, sizesSeen[99]) << "the small pieces went to the file one by one";
  EXPECT_EQ(want.size() - 3000 * 50, sizesSeen[100]) << "the large piece waited";
  // Writes of 64 KiB: the file grows by whole buffers while the small pieces come.
  for (size_t i = 101; i < sizesSeen.size(); ++i) {
    EXPECT_EQ(0u, (sizesSeen[i] - sizesSeen[100]) % (64 * 1024)) << i;
  }
  clock.at(120s);
  jobs.removeDue();
  EXPECT_FALSE(fs::exists(*path));
}

// A fill that fails, a sink that fails after a stop and a writeWith after a stop leave no file,
// and each says why: the fill's own error, or "the helper is stopping".
TEST_F(JobFileWrites, WriteWithLeavesNoFileWhenItFails) {
  const std::string big(100 * 1024, 'x');
  struct Case {
    std::string name;
    std::function<Done(JobFiles&, const JobFiles::Sink&)> fill;
    std::string message;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"the fill fails after writing",
       [&](JobFiles&, const JobFiles::Sink& sink) -> Done {
         if (Done d = sink(big); !d) return d;
         return fail(ErrorKind::kInvalidInput, "page 3: decode png: bad");
       },
       "page 3: decode png: bad", ErrorKind::kInvalidInput},
      {"a stop comes while the fill writes",
       [&](JobFiles& jobs, const JobFiles::Sink& sink) -> Done {
         if (Done d = sink(big); !d) return d;
         jobs.stop();
         return sink(big);
       },
       "the helper is stopping", ErrorKind::kStopping},
      {"a stop comes before the last small piece",
       [&](JobFiles& jobs, const JobFiles::Sink& sink) -> Done {
         jobs.stop();
         return sink("%%EOF\n");
       },
       "the helper is stopping", ErrorKind::kStopping},
  };
  for (const Case& c : cases) {
    JobFiles jobs;
    Result<std::string> path =
        jobs.writeWith(".pdf", [&](const JobFiles::Sink& sink) { return c.fill(jobs, sink); });
    ASSERT_FALSE(path.has_value()) << c.name;
    EXPECT_EQ(c.message, path.error().message) << c.name;
    EXPECT_EQ(c.kind, path.error().kind) << c.name;
    EXPECT_TRUE(testutil::folderEntries(folder_).empty()) << c.name;
    jobs.removeDue();

    // After a stop, nothing is made and the fill is not called.
    jobs.stop();
    bool called = false;
    Result<std::string> late = jobs.writeWith(".pdf", [&](const JobFiles::Sink&) -> Done {
      called = true;
      return {};
    });
    ASSERT_FALSE(late.has_value()) << c.name;
    EXPECT_EQ("the helper is stopping", late.error().message) << c.name;
    EXPECT_FALSE(called) << c.name;
    EXPECT_TRUE(testutil::folderEntries(folder_).empty()) << c.name;
  }
}

}  // namespace
