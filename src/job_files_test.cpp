#include "job_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> folderEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

int modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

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
  testutil::TempDir tmp_;
  testutil::ScopedEnv env_{{"TMPDIR", tmp_.path()}};
  std::string folder_ = tmp_ / "label-helper";
};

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
  testutil::ScopedEnv deeper{{"TMPDIR", tmp_ / "a/b/"}};
  Result<std::string> path = tempFile(".bin", std::string("raw\0data", 8));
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
  Result<std::string> second = tempFile(".pdf", "%PDF");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*path, *second);
  EXPECT_EQ(2u, folderEntries(folder).size());
}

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
         if (::geteuid() == 0) {
           ASSERT_EQ(0, ::chown(folder_.c_str(), 65534, 65534));
         }
       }},
  };
  for (const Case& c : cases) {
    if (c.name == "another user's" && ::geteuid() != 0) continue;  // needs root to chown
    fs::remove_all(folder_);
    c.prepare();
    Result<std::string> path = tempFile(".pdf", "%PDF");
    ASSERT_FALSE(path.has_value()) << c.name;
    EXPECT_NE(std::string::npos, path.error().message.find(folder_)) << path.error().message;
    EXPECT_TRUE(folderEntries(elsewhere.path()).empty()) << c.name;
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
  age(folder_ + "/job-2.bin", std::chrono::seconds(121 + 5));
  age(folder_ + "/job-3.pdf", std::chrono::seconds(60));   // younger: its removal is still due
  age(folder_ + "/job-x.pdf", std::chrono::seconds(200));  // not a job file's name
  age(folder_ + "/notes.txt", std::chrono::seconds(200));

  Result<std::string> path = tempFile(".pdf", "%PDF");
  ASSERT_TRUE(path.has_value());
  std::vector<std::string> want = {"job-3.pdf", std::string(fs::path(*path).filename()),
                                   "job-x.pdf", "notes.txt"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, folderEntries(folder_));
}

TEST_F(JobFiles, PendingFilesGoWhenTheHostEnds) {
  Result<std::string> a = tempFile(".pdf", "%PDF");
  Result<std::string> b = tempFile(".bin", "raw");
  ASSERT_TRUE(a && b);
  cleanupLater(*a);
  cleanupLater(*b);
  EXPECT_TRUE(fs::exists(*a));
  EXPECT_TRUE(fs::exists(*b));
  removePendingJobFiles();
  EXPECT_TRUE(folderEntries(folder_).empty());
}

}  // namespace
