#include "log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "testutil.h"

TEST(Logger, LineFormat) {
  // 2009-02-13 23:31:30 UTC, written in local time.
  const long long t = 1234567890;
  time_t tt = t;
  struct tm tm;
  localtime_r(&tt, &tm);
  char want[32];
  std::strftime(want, sizeof want, "%Y/%m/%d %H:%M:%S", &tm);
  EXPECT_EQ(std::string(want) + " helper stopped\n", logLine(t, "helper stopped"));
  EXPECT_EQ(std::string(want) + " a line\n", logLine(t, "a line\n"));
  EXPECT_EQ(std::string(want) + " \n", logLine(t, ""));
}

TEST(Logger, AppendsToFileAndCreatesFolders) {
  testutil::TempDir dir;
  const std::string path = dir / "a/b/helper.log";
  testutil::writeFile(dir / "keep.log", "");
  {
    Logger log = Logger::toFile(path);
    log.log("first");
  }
  {
    Logger log = Logger::toFile(path);
    log.log("second\n");
    log.close();
    log.log("after close");
  }
  std::string content = testutil::readFile(path);
  EXPECT_TRUE(RE2::FullMatch(content, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d first\n)"
                                      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d second\n)"))
      << content;
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
  ASSERT_EQ(0, stat((dir / "a").c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 0777);
}

TEST(Logger, UnopenableFileDiscards) {
  testutil::TempDir dir;
  testutil::writeFile(dir / "file", "x");
  Logger log = Logger::toFile(dir / "file/sub/helper.log");
  log.log("nowhere");  // must neither crash nor write anywhere
  EXPECT_EQ("x", testutil::readFile(dir / "file"));
}
