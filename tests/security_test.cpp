// Hostile input through the real executable in host mode: names, titles and paths reach the
// CUPS tools as single arguments and are never interpreted; no name leads a file outside its
// folder; job files are private; tools get no descriptor beyond the standard three; the log holds
// nothing of a request. Fake tools on PATH record what they get; one test prints with the real
// lp to a real CUPS queue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cups_testutil.h"
#include "live_host.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using livehost::kPNG;
using livehost::LiveHost;
using testutil::frame;
using testutil::readFile;
using testutil::TempDir;

// A JSON string literal for any text without control characters.
std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class HostSecurity : public testing::Test {
 protected:
  TempDir home, tmp;
  cupstest::FakeTools tools;

  // A fake tool that records each run's arguments, one per line, then runs body.
  void tool(const std::string& name, const std::string& body) { tools.recording(name, body); }
  std::string args(const std::string& name) { return tools.args(name); }

  testutil::RunOptions options(
      std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    testutil::RunOptions o = livehost::hostOptions(home, tmp, tools.dir());
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.cwd = tmp.path();
    return o;
  }
};

}  // namespace

// Shell syntax in printer names and titles reaches the tools as plain text, one argument each.
TEST_F(HostSecurity, NamesAndTitlesReachTheToolsAsSingleArguments) {
  tool("lp", "echo 'request id is Q-1'");
  tool("lpstat", "");
  tool("lpoptions", "");
  tool("cancel", "");
  const std::string marker = tmp / "pwned";
  const std::vector<std::string> printers = {"$(touch${IFS}pwned)",
                                             ";touch${IFS}pwned",
                                             "`touch${IFS}pwned`",
                                             "|true",
                                             "&&",
                                             "*",
                                             "~",
                                             "$HOME",
                                             "'\"",
                                             "..",
                                             ">pwned"};
  const std::vector<std::string> titles = {"$(touch " + marker + ")",
                                           "; rm -rf ~",
                                           "`touch pwned`",
                                           "-d other",
                                           "\"' \\",
                                           "> pwned",
                                           "*"};

  LiveHost host(options(), tmp / "stderr");
  std::string input, want;
  size_t n = 0;
  for (const std::string& p : printers) {
    for (std::string cmd : {"printer_status", "media", "job_status", "cancel_all"}) {
      input += frame(R"({"cmd":")" + cmd + R"(","jobId":"j","printer":)" + jsonString(p) + "}");
      ++n;
    }
    input += frame(R"({"cmd":"print","mode":"raw","data":"QQ==","title":"t","printer":)" +
                   jsonString(p) + "}");
    ++n;
  }
  for (const std::string& t : titles) {
    input += frame(R"({"cmd":"print","mode":"raw","data":"QQ==","printer":"Q","title":)" +
                   jsonString(t) + "}");
    input += frame(R"({"cmd":"print","wMm":62,"hMm":29,"printer":"Q","data":")" +
                   std::string(kPNG) + R"(","title":)" + jsonString(t) + "}");
    n += 2;
  }
  ASSERT_EQ(n, host.exchange(input, n).size());
  EXPECT_EQ(0, host.finish());

  std::string lpstat, lpoptions, cancel, lp;
  for (const std::string& p : printers) {
    lpstat += "-l\n-p\n" + p + "\n";                 // printer_status
    lpoptions += "-p\n" + p + "\n-l\n";              // media, which finds no sizes:
    lpstat += "-v\n" + p + "\n";                     // is there such a queue?
    lpstat += "-W\nnot-completed\n-o\n" + p + "\n";  // job_status: not pending,
    lpstat += "-W\ncompleted\n-o\n" + p + "\n";      // not done
    lpstat += "-W\nnot-completed\n-o\n" + p + "\n";  // cancel_all
    cancel += "-a\n" + p + "\n";
  }
  for (size_t i = 0; i < titles.size(); ++i) lpstat += "-v\nQ\n";  // image prints
  EXPECT_EQ(lpstat, args("lpstat"));
  for (size_t i = 0; i < titles.size(); ++i) lpoptions += "-p\nQ\n-l\n";  // image prints
  EXPECT_EQ(lpoptions, args("lpoptions"));
  EXPECT_EQ(cancel, args("cancel"));

  // lp: the printer, the title and the job file each as one argument.
  std::string recorded = args("lp");
  std::string jobFile = RE2::QuoteMeta(tmp / "label-helper/job-") + "\\d+";
  std::string want_lp;
  for (const std::string& p : printers) {
    want_lp += "-d\n" + RE2::QuoteMeta(p) + "\n-o\nraw\n-t\nt\n" + jobFile + "\\.bin\n";
  }
  for (const std::string& t : titles) {
    want_lp += "-d\nQ\n-o\nraw\n-t\n" + RE2::QuoteMeta(t) + "\n" + jobFile + "\\.bin\n";
    want_lp += "-d\nQ\n-n\n1\n-t\n" + RE2::QuoteMeta(t) +
               "\n-o\nmedia=Custom\\.62x29mm\n-o\nPageSize=Custom\\.62x29mm\n" + jobFile +
               "\\.pdf\n";
  }
  EXPECT_TRUE(RE2::FullMatch(recorded, want_lp)) << recorded;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(tmp / "pwned"));
  EXPECT_EQ("", readFile(tmp / "stderr"));
}

// The real lp takes a title full of shell syntax as the job's text: the job is accepted and
// nothing runs.
TEST_F(HostSecurity, HostileTitlesPrintAsTextWithRealLp) {
  SKIP_WITHOUT_CUPS();
  cupstest::Queue queue;
  queue.pause();  // the jobs stay in the queue and are cancelled with it
  const std::string marker = tmp / "pwned";
  testutil::writeFile(home / "canary", "alive");
  testutil::RunOptions o = options();
  o.env.push_back({"PATH", std::getenv("PATH")});  // the real tools
  LiveHost host(o, tmp / "stderr");
  std::string input;
  const std::vector<std::string> titles = {"$(touch " + marker + ")", "; rm -rf ~",
                                           "`touch " + marker + "`", "| touch " + marker};
  for (const std::string& t : titles) {
    input += frame(R"({"cmd":"print","mode":"raw","data":"QQ==","printer":")" + queue.name() +
                   R"(","title":)" + jsonString(t) + "}");
  }
  std::vector<std::string> replies = host.exchange(input, titles.size());
  ASSERT_EQ(titles.size(), replies.size());
  for (const std::string& r : replies) {
    EXPECT_TRUE(RE2::FullMatch(r, R"(\{"id":"","jobId":")" + queue.name() + R"(-\d+","ok":true\})"))
        << r;
  }
  EXPECT_EQ(0, host.finish());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ("alive", readFile(home / "canary"));
}

// No printer name or title leads a file outside its folder: names with "/" are refused before
// any tool runs, and test-printer files land in the test folder whatever the title says.
TEST_F(HostSecurity, NoNameLeavesItsFolder) {
  tool("lp", "");
  tool("lpstat", "");
  tool("lpoptions", "");
  tool("cancel", "");
  fs::create_directories(tmp / "labels");
  LiveHost host(options({{"LABEL_HELPER_TEST_DIR", tmp / "labels"}}), tmp / "stderr");
  const std::vector<std::string> names = {"../../etc/passwd", "a/b", "/etc/cups/ppd/x",
                                          "..\\/x",           "-d",  "x\ny"};
  std::string input;
  size_t n = 0;
  for (const std::string& p : names) {
    for (std::string cmd : {"printer_status", "media", "job_status", "cancel_all"}) {
      input += frame(R"({"cmd":")" + cmd + R"(","jobId":"j","printer":)" +
                     (p == "x\ny" ? std::string(R"("x\ny")") : jsonString(p)) + "}");
      ++n;
    }
  }
  for (std::string title : {"../../../../x", "..", "/etc/passwd", "a/../../b", ".hidden"}) {
    input += frame(R"({"cmd":"print","mode":"raw","data":"QQ==","printer":"Test_Label_Printer",)"
                   R"("title":)" +
                   jsonString(title) + "}");
    ++n;
  }
  std::vector<std::string> replies = host.exchange(input, n);
  ASSERT_EQ(n, replies.size());
  for (size_t i = 0; i < names.size() * 4; ++i) {
    EXPECT_EQ(R"({"code":"bad_request","error":"invalid printer name","id":"","ok":false})",
              replies[i]);
  }
  for (size_t i = names.size() * 4; i < n; ++i) {
    EXPECT_NE(std::string::npos, replies[i].find(R"("jobId":"test-)")) << replies[i];
  }
  EXPECT_EQ(0, host.finish());
  for (std::string t : {"lp", "lpstat", "lpoptions", "cancel"}) EXPECT_EQ("", args(t)) << t;

  // Only the five labels, each a plain file right in the test folder.
  std::vector<std::string> inTmp, inLabels;
  for (const auto& e : fs::directory_iterator(tmp.path())) inTmp.push_back(e.path().filename());
  std::sort(inTmp.begin(), inTmp.end());
  EXPECT_EQ((std::vector<std::string>{"labels", "stderr"}), inTmp);
  for (const auto& e : fs::recursive_directory_iterator(tmp / "labels")) {
    EXPECT_TRUE(e.is_regular_file()) << e.path();
    EXPECT_EQ(tmp / "labels", e.path().parent_path().string());
    EXPECT_TRUE(RE2::FullMatch(e.path().filename().string(), R"(\d{6}-\d{3}-[A-Za-z0-9_-]*\.bin)"))
        << e.path();
    inLabels.push_back(e.path());
  }
  EXPECT_EQ(5u, inLabels.size());
}

// Job files are 0600 in a 0700 folder, both this user's, even with a umask that would let
// everyone in; they hold exactly what lp prints.
TEST_F(HostSecurity, JobFilesArePrivate) {
  tool("lp",
       "for f; do :; done\n"
       "stat -c '%a %u %F' \"$f\" \"$(dirname \"$f\")\" >> '" +
           tmp / "modes" +
           "'\n"
           "head -c 8 \"$f\" >> '" +
           tmp / "heads" + "'; echo >> '" + tmp / "heads" +
           "'\n"
           "echo 'request id is Q-1'");
  tool("lpoptions", "exit 1");
  mode_t old = ::umask(0);
  LiveHost host(options(), tmp / "stderr");
  ::umask(old);
  std::string raw = R"({"cmd":"print","mode":"raw","data":"UkFXIERBVEE=","printer":"Q"})";
  std::string image =
      R"({"cmd":"print","wMm":62,"hMm":29,"printer":"Q","data":")" + std::string(kPNG) + R"("})";
  ASSERT_EQ(2u, host.exchange(frame(raw) + frame(image), 2).size());
  EXPECT_EQ(0, host.finish());
  std::string uid = std::to_string(::geteuid());
  EXPECT_EQ("600 " + uid + " regular file\n700 " + uid + " directory\n600 " + uid +
                " regular file\n700 " + uid + " directory\n",
            readFile(tmp / "modes"));
  EXPECT_EQ("RAW DATA\n%PDF-1.4\n", readFile(tmp / "heads"));
}

// The log holds the lines of start, stop and loop errors, and nothing of any request: not the
// caller's texts, not the tools' output, not the failures that the replies report.
// A host started with a file and a pipe open without close-on-exec (as a careless browser or
// launcher may leave them) hands none of them on: lp gets descriptors 0 to 2 and no other.
TEST_F(HostSecurity, ToolsGetOnlyTheStandardDescriptors) {
  // In place of the script, ls lists lp's descriptors; it opens one more itself, to read them.
  tool("lp", "echo 'request id is Q-1'\nexec ls -l /proc/self/fd > '" + tmp / "lp-fds" + "'");
  int file = ::open((tmp / "inherited").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  int p[2];
  ASSERT_EQ(0, ::pipe(p));
  testutil::RunOptions o = options();
  o.passOn = {file, p[0], p[1]};
  o.input = frame(R"({"cmd":"print","mode":"raw","data":"QQ==","printer":"Q"})");
  testutil::RunResult r = testutil::run(o);
  for (int fd : {file, p[0], p[1]}) ::close(fd);

  EXPECT_EQ(0, r.status);
  EXPECT_EQ(frame(R"({"id":"","jobId":"Q-1","ok":true})"), r.out);
  // Lines of `ls -l` end in "... 3 -> /path".
  std::string listing = readFile(tmp / "lp-fds");
  std::set<int> fds;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos || arrow == 0) continue;
    if (line.compare(arrow + 4, 6, "/proc/") == 0) continue;  // ls's own
    size_t space = line.rfind(' ', arrow - 1);
    fds.insert(std::stoi(line.substr(space + 1, arrow - space - 1)));
  }
  EXPECT_EQ((std::set<int>{0, 1, 2}), fds) << listing;
}

// What a caller sends costs the host about its frame, whatever the texts in it: a text member is
// refused at its bound before it is copied (a key of 16 MiB is neither copied nor remembered),
// and invalid UTF-8 (each byte of which becomes three bytes of U+FFFD in a text) grows neither a
// title nor `data` nor a member name. Each case gets a host of its own, one frame each, whose
// peak is measured against a host given a frame of the same size that it skips unread.
TEST_F(HostSecurity, OversizedTextsCostNoMoreThanTheirFrame) {
  const std::string big(16 << 20, '\xff');
  const std::string print = R"({"id":"1","cmd":"print","printer":"Test_Label_Printer",)"
                            R"("mode":"raw","data":)";
  struct Case {
    std::string what, body, reply;
  };
  const Case cases[] = {
      {"a skipped member", R"({"id":"1","cmd":"ping","x":")" + std::string(16 << 20, 'A') + "\"}",
       testutil::pingReply("1")},
      {"title", print + R"("QQ==","title":")" + big + "\"}",
       R"({"code":"bad_request","error":"title: longer than 4096 bytes","ok":false})"},
      {"data", print + "\"" + big + "\"}",
       R"({"code":"bad_request","error":"missing or invalid data","id":"1","ok":false})"},
      {"member name", R"({"id":"1","cmd":"ping",")" + big + R"(":1})", testutil::pingReply("1")},
      {"key", print + R"("QQ==","key":")" + std::string(16 << 20, 'k') + "\"}",
       R"({"code":"bad_request","error":"key: longer than 256 bytes","ok":false})"},
  };
  long plainKiB = 0;
  for (const Case& c : cases) {
    LiveHost host(options({{"LABEL_HELPER_TEST_DIR", tmp / "labels"}}), tmp / "stderr");
    std::vector<std::string> replies = host.exchange(frame(c.body), 1);
    long peak = host.peakKiB();
    EXPECT_EQ(0, host.finish()) << c.what;
    EXPECT_EQ(std::vector<std::string>{c.reply}, replies) << c.what;
    testing::Test::RecordProperty(c.what + " peak KiB", std::to_string(peak));
    if (plainKiB == 0) {
      plainKiB = peak;
      ASSERT_GT(plainKiB, 16 << 10);
    } else {
      // Less than half a copy of the frame (before: a key 16 MiB more, the others 65 to 125).
      EXPECT_LT(peak, plainKiB + 8 * 1024) << c.what;
    }
  }
  // Nothing was printed.
  EXPECT_TRUE(!fs::exists(tmp / "labels") || fs::is_empty(tmp / "labels"));
}

TEST_F(HostSecurity, LogHoldsNothingOfARequest) {
  tool("lp", "echo 'lp: s3cr3t-tool-output' >&2; exit 1");
  tool("lpstat", "echo 's3cr3t-tool-output'; exit 3");
  tool("lpoptions", "kill -SEGV $$");
  tool("cancel", "echo s3cr3t-tool-output");
  testutil::writeFile(tmp / "file", "");
  LiveHost host(options({{"LABEL_HELPER_TEST_DIR", tmp / "file/s3cr3t"}}), tmp / "stderr");
  const std::string s = "s3cr3t";
  std::string input;
  for (std::string cmd : {"ping", "list_printers", "printer_status", "media", "print", "job_status",
                          "cancel_all", "s3cr3t-command"}) {
    for (std::string printer : {s, std::string("Test_Label_Printer"), s + "/x"}) {
      input +=
          frame(R"({"id":")" + s + R"(","cmd":")" + cmd + R"(","printer":")" + printer +
                R"(","title":")" + s + R"(","key":")" + s + R"(","jobId":")" + s + R"(","mode":")" +
                (cmd == "print" ? "raw" : s) + R"(","wMm":62,"hMm":29,"data":"czNjcjN0"})");
    }
  }
  input += frame(R"({"id":")" + s + R"(","cmd":7})");
  input += frame(s);
  input += frame(R"({"cmd":"print","printer":"Q","data":"czNjcjN0","wMm":1e308,"hMm":62})");
  // An oversized frame ends the session.
  input += std::string("\xff\xff\xff\xff", 4) + s;
  host.exchange(input, 8 * 3 + 3);
  EXPECT_EQ(0, host.finish());

  std::string log = readFile(home / "state/LabelHelper/helper.log");
  EXPECT_EQ(std::string::npos, log.find(s)) << log;
  EXPECT_EQ((std::vector<std::string>{testutil::kStartedLine, "serve: message too large",
                                      "helper stopped"}),
            testutil::logMessages(log));
  EXPECT_EQ("", readFile(tmp / "stderr"));
}
