#include "files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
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
  ASSERT_GE(made->fd, 0);
  EXPECT_EQ("d", made->name);
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), asked);
  ASSERT_TRUE(writeAll(made->fd, made->name, "new"));
  ::close(made->fd);
  EXPECT_EQ("new", readFile(dir / "d"));
  EXPECT_EQ("kept", readFile(dir / "a"));
  EXPECT_EQ("kept too", readFile(dir / "elsewhere"));
  EXPECT_FALSE(fs::exists(dir / "missing"));

  // Every name taken: EEXIST and the last name tried.
  asked.clear();
  made = createNew(folder, 0600, 3, nameFor);
  ::close(folder);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(-1, made->fd);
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
  EXPECT_EQ(-1, made->fd);
  EXPECT_EQ(ENOENT, made->err);
  EXPECT_EQ(dir / "no folder/x", made->name);
  EXPECT_EQ(std::vector<int>{1}, asked);

  // A name that cannot be had ends it with that error.
  made = createNew(AT_FDCWD, 0644, 5, [](int) -> Result<std::string> { return fail("no name"); });
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ("no name", made.error().message);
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
