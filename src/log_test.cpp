/*
 * Checks the text of log lines and print records, and what reaches a log file. The format tests
 * call logLine and printRecord with fixed input, while the file tests log into a temporary folder
 * and read the result back. The record log is shared by the whole process, so the test that sets
 * it also clears it.
 */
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
  // Built from the same local time as logLine uses, so the test holds in any time zone.
  std::strftime(want, sizeof want, "%Y/%m/%d %H:%M:%S", &tm);
  EXPECT_EQ(std::string(want) + " helper stopped\n", logLine(t, "helper stopped"));
  EXPECT_EQ(std::string(want) + " a line\n", logLine(t, "a line\n"));
  EXPECT_EQ(std::string(want) + " \n", logLine(t, ""));
  // Texts from outside cannot begin a line of their own, drive a terminal or hide themselves:
  // every control and format character is written escaped, one line break of the message's own
  // at its end excepted.
  struct Case {
    std::string message, shown;
  };
  // The NUL case gives its length, 11, because a plain literal would end at the \0; its last byte,
  // \xff, is not valid UTF-8 and comes out as U+FFFD.
  const Case cases[] = {
      {"refusing caller [x\n2026/01/01 00:00:00 helper 0.3.0 started]",
       "refusing caller [x\\x0a2026/01/01 00:00:00 helper 0.3.0 started]"},
      {"a\r\nb\n", "a\\x0d\\x0ab"},
      {"a\n\n", "a\\x0a"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"tab\there\x7f", "tab\\x09here\\x7f"},
      {"bidi \u202egnp.exe, csi \u009b, bom \ufeff",
       "bidi \\u202egnp.exe, csi \\u009b, bom \\ufeff"},
      {std::string("nul \0 and \xff", 11), "nul \\x00 and \xef\xbf\xbd"},
      {"plain \xc3\xa9t\xc3\xa9 / \\x0a", "plain \xc3\xa9t\xc3\xa9 / \\x0a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(want) + " " + c.shown + "\n", logLine(t, c.message)) << c.message;
  }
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
    // close sets the descriptor to -1, so this line is dropped; the full match below would fail if
    // it reached the file.
    log.log("after close");
  }
  std::string content = testutil::readFile(path);
  EXPECT_TRUE(RE2::FullMatch(content, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d first\n)"
                                      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d second\n)"))
      << content;
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // open takes the umask off 0644, so this holds under 022 but not under 077.
  EXPECT_EQ(0644u, st.st_mode & 0777);
  ASSERT_EQ(0, stat((dir / "a").c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 0777);
}

TEST(Logger, UnopenableFileDiscards) {
  testutil::TempDir dir;
  testutil::writeFile(dir / "file", "x");
  // A regular file stands where a folder is needed, so the open fails with ENOTDIR rather than
  // ENOENT and toFile does not try to make folders.
  Logger log = Logger::toFile(dir / "file/sub/helper.log");
  log.log("nowhere");  // must neither crash nor write anywhere
  EXPECT_EQ("x", testutil::readFile(dir / "file"));
}

TEST(Logger, PrintRecords) {
  struct Case {
    std::string printer, job, size, key, want;
  };
  const Case cases[] = {
      {"Zebra", "Zebra-12", "62.0x29.0 mm", "order-1",
       "printed on \"Zebra\": job Zebra-12, 62.0x29.0 mm, key \"order-1\""},
      {"Zebra", "Zebra-13", "27 bytes", "", "printed on \"Zebra\": job Zebra-13, 27 bytes, no key"},
      {"A \"B\"", "7", "1 bytes", "k\"ey",
       "printed on \"A \\\"B\\\"\": job 7, 1 bytes, key \"k\\\"ey\""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, printRecord(c.printer, c.job, c.size, c.key));
}

// Records go to the log that is set, and nowhere when none is.
TEST(Logger, RecordLog) {
  testutil::TempDir dir;
  const std::string path = dir / "helper.log";
  recordToLog("before");
  {
    Logger log = Logger::toFile(path);
    setRecordLog(&log);
    recordToLog("one");
    recordToLog("two");
    // The record log keeps only a pointer, so it must be cleared before log goes out of scope.
    setRecordLog(nullptr);
    recordToLog("after");
  }
  EXPECT_EQ((std::vector<std::string>{"one", "two"}),
            testutil::logMessages(testutil::readFile(path)));
}
