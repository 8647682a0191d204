#include "files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testutil.h"

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::TempDir;

namespace {

// createNew passes over every name under which something stands (a file, a link, a link to
// nowhere), stops at another failure, and reports the name it ended at.
TEST(CreateNew, TakesTheFirstFreeNameAndNothingThatStands) {
  TempDir dir;
  testutil::writeFile(dir / "a", "kept");
  testutil::writeFile(dir / "elsewhere", "kept too");
  fs::create_symlink(dir / "elsewhere", dir / "b");
  fs::create_symlink(dir / "missing", dir / "c");
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  std::vector<int> asked;
  auto nameFor = [&](int attempt) {
    asked.push_back(attempt);
    return Result<std::string>(names[attempt - 1]);
  };

  int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  Result<NewFile> made = createNew(folder, 0600, 5, nameFor);
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(made->fd.valid());
  EXPECT_EQ("d", made->name);
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), asked);
  ASSERT_TRUE(writeAll(made->fd.get(), made->name, "new"));
  made->fd.reset();
  EXPECT_EQ("new", readFile(dir / "d"));
  EXPECT_EQ("kept", readFile(dir / "a"));
  EXPECT_EQ("kept too", readFile(dir / "elsewhere"));
  EXPECT_FALSE(fs::exists(dir / "missing"));

  // Every name taken: EEXIST and the last name tried.
  asked.clear();
  made = createNew(folder, 0600, 3, nameFor);
  ::close(folder);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(-1, made->fd.get());
  EXPECT_EQ(EEXIST, made->err);
  EXPECT_EQ("c", made->name);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), asked);

  // Paths as they are with AT_FDCWD; a failure other than a taken name ends the search at once.
  asked.clear();
  made = createNew(AT_FDCWD, 0644, 5, [&](int attempt) {
    asked.push_back(attempt);
    return Result<std::string>(dir / "no folder/x");
  });
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(-1, made->fd.get());
  EXPECT_EQ(ENOENT, made->err);
  EXPECT_EQ(dir / "no folder/x", made->name);
  EXPECT_EQ(std::vector<int>{1}, asked);

  // A name that cannot be had ends it with that error.
  made = createNew(AT_FDCWD, 0644, 5, [](int) -> Result<std::string> { return fail("no name"); });
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ("no name", made.error().message);
}

// The descriptors open in this process.
int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string outcome(const Result<Fd>& fd) {
  if (!fd) return fd.error().message;
  return fd->valid() ? "open" : "none";
}

std::string outcome(const Done& done) { return done ? "done" : done.error().message; }

// Each descriptor that these steps open has one owner, which closes it on every path: none is
// left open after a step, whether it failed or succeeded, or handed a folder to its caller.
TEST(Descriptors, NoneIsLeftOpenOnAnyPath) {
  TempDir dir;
  const std::string d = dir.path();
  testutil::writeFile(dir / "file", "text");
  fs::create_directory(dir / "folder");
  fs::create_directory_symlink(dir / "folder", dir / "link");
  ASSERT_EQ(0, ::mkfifo((dir / "fifo").c_str(), 0600));
  struct Case {
    std::string want;
    std::function<std::string()> step;
  } cases[] = {
      {"open", [&] { return outcome(openOwnFolder(d + "/folder")); }},
      {"refusing " + d + "/link: it is a symbolic link",
       [&] { return outcome(openOwnFolder(d + "/link")); }},
      {"open " + d + "/missing: No such file or directory",
       [&] { return outcome(openOwnFolder(d + "/missing")); }},
      {"open", [&] { return outcome(openOwnFolderIn(d, d + "/folder/a/b", true)); }},
      {"refusing " + d + "/link: it is a symbolic link",
       [&] { return outcome(openOwnFolderIn(d, d + "/link/a", true)); }},
      {"mkdir " + d + "/file/a: Not a directory",
       [&] { return outcome(openOwnFolderIn(d, d + "/file/a", true)); }},
      {"none", [&] { return outcome(openOwnFolderIn(d, d + "/missing/a", false)); }},
      {"text", [&] { return readOwnFile(d + "/file"); }},
      {"", [&] { return readOwnFile(d + "/fifo"); }},
      {"text", [&] { return readText(d + "/file"); }},
      {"done", [&] { return outcome(writeFile(d + "/written", "x", O_TRUNC)); }},
      {"open " + d + "/missing/x: No such file or directory",
       [&] { return outcome(writeFile(d + "/missing/x", "x", O_TRUNC)); }},
      {"done", [&] { return outcome(replaceFile(d + "/replaced", "x")); }},
      {"open " + d + "/missing/x: No such file or directory",
       [&] { return outcome(replaceFile(d + "/missing/x", "x")); }},
      {"none",
       [&] {
         Result<NewFile> made =
             createNew(AT_FDCWD, 0600, 2, [&](int) { return Result<std::string>(d + "/file"); });
         return made ? outcome(std::move(made->fd)) : made.error().message;
       }},
  };
  for (const Case& c : cases) {
    const int before = openDescriptors();
    EXPECT_EQ(c.want, c.step());
    EXPECT_EQ(before, openDescriptors()) << c.want;
  }
}

// The one write loop names the file in its errors, or nothing for a pipe.
TEST(WriteAll, NamesThePathOrNothing) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  ::close(fds[0]);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  Done unnamed = writeAll(fds[1], "", "data");
  Done named = writeAll(fds[1], "/the/pipe", "data");
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(fds[1]);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ("write: Broken pipe", unnamed.error().message);
  ASSERT_FALSE(named);
  EXPECT_EQ("write /the/pipe: Broken pipe", named.error().message);
}

}  // namespace
