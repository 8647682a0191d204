// The entry and host start-up, tried through the real executable over real pipes.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "caller.h"
#include "cups_testutil.h"
#include "live_host.h"
#include "platform.h"
#include "testutil.h"

namespace {

using testutil::frame;
using testutil::pingReply;
using testutil::RunResult;
using testutil::unframe;

const std::string kUsage =
    "Label printer helper " + testutil::kVersionText +
    "\n\nUsage:\n  helper install [--extension-id ID]\n  helper "
    "uninstall\n  helper list\n  helper version\n  helper test-printer on|off\n"
    // Lines added since, below the first ones.
    "  helper install [--extension-id ID] --browser chrome|chromium|edge|brave|vivaldi|firefox|all "
    "...\n"
    "  helper doctor\n";
const std::string kOrigin1 = "chrome-extension://" + std::string(allowedExtensionIDs[0]) + "/";
const std::string kOrigin2 = "chrome-extension://" + std::string(allowedExtensionIDs[1]) + "/";
const std::string kFirefoxManifest =
    "/usr/lib/mozilla/native-messaging-hosts/com.brivel.helper.json";
const std::string kAddon(allowedAddonIDs[0]);
const std::string kForeign = "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/";
const std::string kPing = R"({"id":"7","cmd":"ping"})";

// Each test gets a home folder of its own, and the log lies where the executable puts it.
class Host : public testing::Test {
 protected:
  testutil::TempDir home;

  RunResult runInHome(std::vector<std::string> args, std::string input = "",
                      std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    testutil::RunOptions o;
    o.args = std::move(args);
    o.input = std::move(input);
    o.env = {
        {"HOME", home.path()}, {"XDG_STATE_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.cwd = home.path();
    return testutil::run(o);
  }

  std::string logPath() {
    testutil::ScopedEnv env{{"HOME", home.path()}, {"XDG_STATE_HOME", std::nullopt}};
    return logDir() + "/helper.log";
  }

  // The log's messages without their date and time, which must be well-formed.
  std::vector<std::string> logMessages() {
    return testutil::logMessages(testutil::readFile(logPath()));
  }
};

}  // namespace

TEST_F(Host, WrongUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"List"}, {"VERSION"}, {"help"}, {""}, {"chrome-extension:/"}, {"--parent-window"},
  };
  for (const auto& args : cases) {
    RunResult r = runInHome(args);
    std::string where = testing::PrintToString(args);
    EXPECT_EQ(2, r.status) << where;
    EXPECT_EQ(kUsage, r.err) << where;
    EXPECT_EQ("", r.out) << where;
  }
  // Installed as label-helper (here a link of that name), the usage names that command.
  std::string installed = home / "label-helper";
  ASSERT_EQ(0, ::symlink(HELPER_EXE, installed.c_str()));
  testutil::RunOptions o;
  o.program = installed;
  o.args = {"help"};
  o.env = {{"HOME", home.path()}};
  RunResult r = testutil::run(o);
  EXPECT_EQ(2, r.status);
  std::string want = kUsage;
  for (size_t at = 0; (at = want.find("  helper ", at)) != std::string::npos; at += 15) {
    want.replace(at, 9, "  label-helper ");
  }
  EXPECT_EQ(want, r.err);
}

TEST_F(Host, Version) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"version"}, {"version", "x", "y"}}) {
    RunResult r = runInHome(args);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(testutil::kVersionText + "\n", r.out);
    EXPECT_EQ("", r.err);
  }
}

// --help or -h, after the program's name or a subcommand's, prints the usage on standard output
// and does nothing else; an option that the subcommand does not take is wrong usage, and nothing
// is done either (`install --help` once wrote a registration); --version is `version`.
TEST_F(Host, HelpAndOptionsNoSubcommandTakes) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--help"}, 0},
      {{"-h"}, 0},
      {{"install", "--help"}, 0},
      {{"install", "--browser", "firefox", "-h"}, 0},
      {{"install", "--extension-id", "--help"}, 0},
      {{"test-printer", "on", "--help"}, 0},
      {{"version", "--help"}, 0},
      {{"install", "--bogus"}, 2},
      {{"install", "--browser", "all", "--dry-run"}, 2},
      {{"uninstall", "-f"}, 2},
      {{"list", "--json"}, 2},
      {{"test-printer", "--on"}, 2},
      {{"doctor", "-v"}, 2},
      {{"version", "-"}, 2},
  };
  for (const Case& c : cases) {
    std::string where = testing::PrintToString(c.args);
    RunResult r = runInHome(c.args);
    EXPECT_EQ(c.status, r.status) << where;
    EXPECT_EQ(c.status == 0 ? kUsage : "", r.out) << where;
    EXPECT_EQ(c.status == 0 ? "" : kUsage, r.err) << where;
    // Nothing registered, switched or logged.
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << where;
  }
  RunResult version = runInHome({"--version"});
  EXPECT_EQ(0, version.status);
  EXPECT_EQ(testutil::kVersionText + "\n", version.out);
}

// Every subcommand whose standard output cannot be written (a full disk) fails with status 1 and
// says so on standard error, after the subcommand's own error if it had one; the same runs with
// a writable output succeed or fail as before.
TEST_F(Host, OutputThatCannotBeWritten) {
  cupstest::FakeTools tools;
  cupstest::fakeLpstat(tools, "Zebra\\n", "no system default destination\\n",
                       "printer Zebra is idle.  enabled since today\\n");
  const std::string kFull = "Error: cannot write standard output";
  struct Case {
    std::vector<std::string> args;
    int status;  // with a writable output; -1: either
  } cases[] = {
      {{"version"}, 0},
      {{"list"}, 0},
      {{"test-printer", "on"}, 0},
      {{"test-printer", "off"}, 0},
      {{"install"}, 0},
      {{"uninstall"}, 0},
      {{"doctor"}, -1},  // its problems depend on the machine
  };
  for (const Case& c : cases) {
    std::string where = testing::PrintToString(c.args);
    testutil::RunOptions o;
    o.args = c.args;
    o.env = {{"HOME", home.path()},
             {"XDG_STATE_HOME", std::nullopt},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"PATH", tools.dir() + ":" + std::getenv("PATH")}};
    o.cwd = home.path();
    RunResult fine = testutil::run(o);
    if (c.status >= 0) {
      EXPECT_EQ(c.status, fine.status) << where << ": " << fine.err;
    }
    EXPECT_NE("", fine.out) << where;
    EXPECT_EQ(std::string::npos, fine.err.find(kFull)) << where;

    o.outFile = "/dev/full";
    RunResult full = testutil::run(o);
    EXPECT_EQ(1, full.status) << where;
    // The subcommand's own messages first; the failed output on the last line.
    size_t last = full.err.rfind('\n', full.err.size() - 2);
    last = last == std::string::npos ? 0 : last + 1;
    EXPECT_EQ(fine.err, full.err.substr(0, last)) << where;
    EXPECT_TRUE(full.err.substr(last).starts_with(kFull)) << where << ": " << full.err;
  }
}

TEST_F(Host, AllowedCallersAreServed) {
  const std::vector<std::vector<std::string>> cases = {
      {kOrigin1},
      {kOrigin2},
      {kOrigin1.substr(0, kOrigin1.size() - 1)},
      {kOrigin2.substr(0, kOrigin2.size() - 1)},
      {"--parent-window=0", kOrigin1, kForeign},
      {"list", kOrigin2, "--parent-window=12"},
  };
  for (const auto& args : cases) {
    std::string where = testing::PrintToString(args);
    RunResult r = runInHome(args, frame(kPing) + frame(R"({"cmd":"nope","id":"x"})"));
    EXPECT_EQ(0, r.status) << where;
    EXPECT_EQ("", r.err) << where;
    std::vector<std::string> want = {
        pingReply("7"),
        R"({"code":"unknown_command","error":"unknown command \"nope\"","id":"x","ok":false})"};
    EXPECT_EQ(want, unframe(r.out)) << where;
  }
  std::vector<std::string> messages = logMessages();
  ASSERT_EQ(2 * cases.size(), messages.size());
  for (size_t i = 0; i < messages.size(); i += 2) {
    EXPECT_EQ(testutil::kStartedLine, messages[i]);
    EXPECT_EQ("helper stopped", messages[i + 1]);
  }
}

TEST_F(Host, OtherCallersAreRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {kForeign},
      {kOrigin1 + "x"},
      {kOrigin1 + "/"},
      {"chrome-extension://OKLNPBDGAIFMHCEJKPOBNLGAFCDMHIEJ/"},
      {"chrome-extension://oklnpbdgaifmhcejkpobnlgafcdmhie/"},
      {"chrome-extension://"},
      {kForeign, kOrigin1},
      {"--parent-window=1"},
      {"list", "--parent-window=1"},
      {"--parent-window=1", "chrome-extension:/oklnpbdgaifmhcejkpobnlgafcdmhiej/"},
      {"--parent-window=1", "Chrome-extension://oklnpbdgaifmhcejkpobnlgafcdmhiej/"},
  };
  for (const auto& args : cases) {
    std::string where = testing::PrintToString(args);
    RunResult r = runInHome(args, frame(kPing));
    EXPECT_EQ(1, r.status) << where;
    EXPECT_EQ("", r.out) << where;
    EXPECT_EQ("", r.err) << where;
  }
  std::vector<std::string> messages = logMessages();
  ASSERT_EQ(cases.size(), messages.size());
  EXPECT_EQ("refusing caller [" + kForeign + "]", messages[0]);
  EXPECT_EQ("refusing caller [list --parent-window=1]", messages[8]);
}

// A refused caller's arguments reach the log escaped: a line break, a carriage return, an escape
// sequence or a bidi override in them cannot forge a line ("helper ... started") or hide one.
TEST_F(Host, RefusedCallersCannotForgeLogLines) {
  const std::string forged = "2026/01/01 00:00:00 " + testutil::kStartedLine;
  struct Case {
    std::vector<std::string> args;
    std::string logged;
  };
  const Case cases[] = {
      {{"chrome-extension://x/\n" + forged},
       "refusing caller [chrome-extension://x/\\x0a" + forged + "]"},
      {{"chrome-extension://x/\r\x1b[2K" + forged + "\n"},
       "refusing caller [chrome-extension://x/\\x0d\\x1b[2K" + forged + "\\x0a]"},
      {{kFirefoxManifest, "x@y.example\n" + forged},
       "refusing caller [" + kFirefoxManifest + " x@y.example\\x0a" + forged + "]"},
      {{"chrome-extension://\u202e/txt.exe"},
       "refusing caller [chrome-extension://\\u202e/txt.exe]"},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    RunResult r = runInHome(c.args, frame(kPing));
    EXPECT_EQ(1, r.status) << c.logged;
    EXPECT_EQ("", r.out) << c.logged;
    want.push_back(c.logged);
  }
  EXPECT_EQ(want, logMessages());
}

TEST_F(Host, DeveloperSettingLetsAnyCallerIn) {
  for (std::string dev : {"0", "1"}) {
    RunResult r = runInHome({kForeign}, frame(kPing), {{"LABEL_HELPER_DEV", dev}});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(std::vector<std::string>{pingReply("7")}, unframe(r.out));
  }
  RunResult r = runInHome({"list", "--parent-window=1"}, "", {{"LABEL_HELPER_DEV", "yes"}});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  // An empty value is not set.
  RunResult refused = runInHome({kForeign}, frame(kPing), {{"LABEL_HELPER_DEV", ""}});
  EXPECT_EQ(1, refused.status);

  const std::vector<std::string> want = {testutil::kStartedLine,
                                         "helper stopped",
                                         testutil::kStartedLine,
                                         "helper stopped",
                                         testutil::kStartedLine,
                                         "helper stopped",
                                         "refusing caller [" + kForeign + "]"};
  EXPECT_EQ(want, logMessages());
}

// An extension that the user registered with `install --extension-id` (the sample add-on loaded
// unpacked, with an ID of its own) is served without LABEL_HELPER_DEV; one that is not, and a
// registered one after uninstall, are refused.
TEST_F(Host, RegisteredCallersAreServed) {
  const std::string own = "abcdefghijklmnopabcdefghijklmnop";
  const std::string ownAddon = "sample@example.org";
  const std::string firefoxManifest =
      home.path() + "/.mozilla/native-messaging-hosts/com.brivel.helper.json";
  RunResult installed = runInHome({"install", "--browser", "chromium", "--browser", "firefox",
                                   "--extension-id", own, "--extension-id", ownAddon});
  ASSERT_EQ(0, installed.status) << installed.err;
  struct Case {
    std::vector<std::string> args;
    bool served;
  };
  const std::vector<Case> cases = {
      {{"chrome-extension://" + own + "/"}, true},
      {{"chrome-extension://" + own, "--parent-window=3"}, true},
      {{firefoxManifest, ownAddon}, true},
      // Not registered: another extension, the same ID in the other family's start.
      {{"chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"}, false},
      {{firefoxManifest, "other@example.org"}, false},
      {{firefoxManifest, own}, false},
      {{"chrome-extension://" + ownAddon + "/"}, false},
  };
  for (const Case& c : cases) {
    std::string where = testing::PrintToString(c.args);
    RunResult r = runInHome(c.args, frame(kPing));
    EXPECT_EQ(c.served ? 0 : 1, r.status) << where;
    EXPECT_EQ(c.served ? std::vector<std::string>{pingReply("7")} : std::vector<std::string>{},
              unframe(r.out))
        << where;
    EXPECT_EQ("", r.err) << where;
  }
  // uninstall ends the registration.
  ASSERT_EQ(0, runInHome({"uninstall"}).status);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"chrome-extension://" + own + "/"}, {firefoxManifest, ownAddon}}) {
    RunResult r = runInHome(args, frame(kPing));
    EXPECT_EQ(1, r.status) << testing::PrintToString(args);
    EXPECT_EQ("", r.out) << testing::PrintToString(args);
  }
  const std::vector<std::string> want = {
      testutil::kStartedLine,
      "helper stopped",
      testutil::kStartedLine,
      "helper stopped",
      testutil::kStartedLine,
      "helper stopped",
      "refusing caller [chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/]",
      "refusing caller [" + firefoxManifest + " other@example.org]",
      "refusing caller [" + firefoxManifest + " " + own + "]",
      "refusing caller [chrome-extension://" + ownAddon + "/]",
      "refusing caller [chrome-extension://" + own + "/]",
      "refusing caller [" + firefoxManifest + " " + ownAddon + "]",
  };
  EXPECT_EQ(want, logMessages());
}

// Each print leaves one line in the log: the printer, the job, the label's size in mm or the raw
// data's bytes, and the key; never the label. Refused and repeated prints leave none. doctor
// shows the last ones.
TEST_F(Host, PrintsAreRecordedInTheLog) {
  const std::string tp = R"("printer":"Test_Label_Printer")";
  const std::string raw = "^XA^FO20,20^FDsecret label text^FS^XZ";
  const std::string input =
      frame(R"({"id":"i","cmd":"print",)" + tp + R"(,"data":")" +
            testutil::base64(testutil::kSmallPng) + R"(","wMm":62,"hMm":29,"key":"order-1"})") +
      frame(R"({"id":"r","cmd":"print",)" + tp + R"(,"mode":"raw","data":")" +
            testutil::base64(raw) + R"("})") +
      frame(R"({"id":"d","cmd":"print",)" + tp + R"(,"key":"order-1"})") +
      frame(R"({"id":"x","cmd":"print",)" + tp + R"(,"data":"aGVsbG8=","wMm":301,"hMm":29})");
  RunResult r = runInHome({kOrigin1}, input, {{"LABEL_HELPER_TEST_DIR", home / "labels"}});
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<std::string> replies = unframe(r.out);
  ASSERT_EQ(4u, replies.size());
  std::vector<std::string> jobs;
  for (size_t i = 0; i < 2; ++i) {
    std::string job;
    ASSERT_TRUE(RE2::PartialMatch(replies[i], R"re("jobId":"([^"]+)")re", &job)) << replies[i];
    jobs.push_back(job);
  }
  EXPECT_NE(std::string::npos, replies[2].find(R"("duplicate":true)")) << replies[2];
  EXPECT_NE(std::string::npos, replies[3].find(R"("ok":false)")) << replies[3];
  const std::vector<std::string> want = {
      testutil::kStartedLine,
      "printed on \"Test_Label_Printer\": job " + jobs[0] + ", 62.0x29.0 mm, key \"order-1\"",
      "printed on \"Test_Label_Printer\": job " + jobs[1] + ", " + std::to_string(raw.size()) +
          " bytes, no key",
      "helper stopped"};
  EXPECT_EQ(want, logMessages());
  EXPECT_EQ(std::string::npos, testutil::readFile(logPath()).find("secret"));

  RunResult doctor = runInHome({"doctor"});
  EXPECT_NE(std::string::npos, doctor.out.find("\nLast prints:\n  ")) << doctor.out;
  EXPECT_NE(std::string::npos,
            doctor.out.find(" printed on \"Test_Label_Printer\": job " + jobs[1] + ", " +
                            std::to_string(raw.size()) + " bytes, no key\n"))
      << doctor.out;
}

// Firefox starts the host with the manifest's path and the add-on's ID, from the executable's
// folder: its add-on is served, another is refused as a Chromium caller is, and every other list
// of two arguments keeps its old result.
TEST_F(Host, FirefoxStart) {
  const std::string perUser =
      home.path() + "/.mozilla/native-messaging-hosts/com.brivel.helper.json";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    int status;
  };
  const Case cases[] = {
      {{kFirefoxManifest, kAddon}, {}, 0},
      {{perUser, kAddon}, {}, 0},
      {{kFirefoxManifest, "other@example.com"}, {}, 1},
      {{perUser, "Label-Helper@brivel.com"}, {}, 1},
      {{kFirefoxManifest, "other@example.com"}, {{"LABEL_HELPER_DEV", "1"}}, 0},
      // Not a start: wrong usage, as before.
      {{kFirefoxManifest}, {}, 2},
      {{kFirefoxManifest, kAddon, "x"}, {}, 2},
      {{"com.brivel.helper.json", kAddon}, {}, 2},
      {{"/x/org.other.host.json", kAddon}, {}, 2},
  };
  for (const Case& c : cases) {
    std::string where = testing::PrintToString(c.args);
    RunResult r = runInHome(c.args, frame(kPing), c.env);
    EXPECT_EQ(c.status, r.status) << where;
    EXPECT_EQ(c.status == 0 ? std::vector<std::string>{pingReply("7")} : std::vector<std::string>{},
              unframe(r.out))
        << where;
    EXPECT_EQ(c.status == 2 ? kUsage : "", r.err) << where;
  }
  const std::vector<std::string> want = {
      testutil::kStartedLine,
      "helper stopped",
      testutil::kStartedLine,
      "helper stopped",
      "refusing caller [" + kFirefoxManifest + " other@example.com]",
      "refusing caller [" + perUser + " Label-Helper@brivel.com]",
      testutil::kStartedLine,
      "helper stopped"};
  EXPECT_EQ(want, logMessages());
}

TEST_F(Host, InputEndingAtOnce) {
  RunResult r = runInHome({kOrigin1});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ((std::vector<std::string>{testutil::kStartedLine, "helper stopped"}), logMessages());
  struct stat st;
  ASSERT_EQ(0, stat(logPath().c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
}

TEST_F(Host, LoopErrorsAreLoggedAndEndWithStatusZero) {
  // A closed output: the reply cannot be written.
  testutil::RunOptions o;
  o.args = {kOrigin1};
  o.input = frame(kPing) + frame(kPing);
  o.env = {{"HOME", home.path()}, {"XDG_STATE_HOME", std::nullopt}};
  o.closeStdout = true;
  RunResult closed = testutil::run(o);
  EXPECT_EQ(0, closed.status);
  EXPECT_EQ(0, closed.signal);
  EXPECT_EQ("", closed.err);

  // An oversized frame.
  RunResult large = runInHome({kOrigin1}, frame(kPing) + std::string("\x01\x00\x00\x04", 4) + "{}");
  EXPECT_EQ(0, large.status);
  EXPECT_EQ(std::vector<std::string>{pingReply("7")}, unframe(large.out));
  EXPECT_EQ("", large.err);

  const std::vector<std::string> want = {testutil::kStartedLine,     "serve: write: Broken pipe",
                                         "helper stopped",           testutil::kStartedLine,
                                         "serve: message too large", "helper stopped"};
  EXPECT_EQ(want, logMessages());
}

TEST_F(Host, UnwritableLogFolder) {
  // A file stands where the log folder's parent should be.
  testutil::writeFile(home / "state", "");
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"XDG_STATE_HOME", home / "state"}, {"HOME", home / "state"}};
  RunResult ok = runInHome({kOrigin1}, frame(kPing), env);
  EXPECT_EQ(0, ok.status);
  EXPECT_EQ(std::vector<std::string>{pingReply("7")}, unframe(ok.out));
  EXPECT_EQ("", ok.err);

  RunResult refused = runInHome({kForeign}, frame(kPing), env);
  EXPECT_EQ(1, refused.status);
  EXPECT_EQ("", refused.out);
  EXPECT_EQ("", refused.err);
  EXPECT_EQ("", testutil::readFile(home / "state"));
}

// Without a home folder (HOME unset, empty or relative) the host keeps no log: a log below the
// working folder would lie wherever the host was started. A FIFO planted where it would lie (in
// the working folder) does not hold the host up, and nothing is written there.
TEST_F(Host, NoLogWithoutAHomeFolder) {
  const std::string planted = home / ".local/state/LabelHelper/helper.log";
  std::filesystem::create_directories(home / ".local/state/LabelHelper");
  ASSERT_EQ(0, ::mkfifo(planted.c_str(), 0666));
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(".")}) {
    testutil::RunOptions o;
    o.args = {kOrigin1};
    o.input = frame(kPing);
    o.env = {{"HOME", value}, {"XDG_STATE_HOME", std::nullopt}};
    o.cwd = home.path();
    o.timeoutSeconds = 10;
    RunResult r = testutil::run(o);
    std::string where = "HOME=" + value.value_or("(unset)");
    EXPECT_FALSE(r.timedOut) << where;
    EXPECT_EQ(0, r.status) << where;
    EXPECT_EQ(std::vector<std::string>{pingReply("7")}, unframe(r.out)) << where;
  }
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.path())) {
    entries.push_back(std::filesystem::relative(e.path(), home.path()));
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ((std::vector<std::string>{".local", ".local/state", ".local/state/LabelHelper",
                                      ".local/state/LabelHelper/helper.log"}),
            entries);
}

// Only a regular file of this user's is used as the log. Whatever else stands in its place is
// never opened for writing, and the host serves without a log: a FIFO (which would hold the
// host up), a link (to a file of anyone's, or to one not yet made), another user's file.
TEST_F(Host, LogPlaceHoldingSomethingElse) {
  const std::string log = logPath();
  const std::string target = home / "target";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string targetAfter;  // "missing" when it must not exist
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(0, ::mkfifo(log.c_str(), 0666)); }, "missing"},
      {"link to a file",
       [&] {
         testutil::writeFile(target, "someone's file\n");
         ASSERT_EQ(0, ::symlink(target.c_str(), log.c_str()));
       },
       "someone's file\n"},
      {"link to nothing", [&] { ASSERT_EQ(0, ::symlink(target.c_str(), log.c_str())); }, "missing"},
      {"another user's file",
       [&] {
         testutil::writeFile(log, "theirs\n");
         ASSERT_EQ(0, ::chown(log.c_str(), 65534, 65534));
         testutil::writeFile(target, "theirs\n");
       },
       "theirs\n"},
  };
  for (const Case& c : cases) {
    if (c.name == "another user's file" && ::geteuid() != 0) continue;  // needs root to chown
    std::filesystem::remove(log);
    std::filesystem::remove(target);
    std::filesystem::create_directories(std::filesystem::path(log).parent_path());
    c.plant();
    testutil::RunOptions o;
    o.args = {kOrigin1};
    o.input = frame(kPing);
    o.env = {{"HOME", home.path()}, {"XDG_STATE_HOME", std::nullopt}};
    o.timeoutSeconds = 10;
    RunResult r = testutil::run(o);
    EXPECT_FALSE(r.timedOut) << c.name;
    EXPECT_EQ(0, r.status) << c.name;
    EXPECT_EQ(std::vector<std::string>{pingReply("7")}, unframe(r.out)) << c.name;
    EXPECT_EQ(c.targetAfter,
              std::filesystem::exists(target) ? testutil::readFile(target) : std::string("missing"))
        << c.name;
    if (c.name == "another user's file") {
      EXPECT_EQ("theirs\n", testutil::readFile(log));
    }
  }
}

// A log that has reached 1 MiB when a host starts is moved to helper.log.1, replacing the one
// moved there before, and a new log begins; a smaller one is appended to.
TEST_F(Host, LogIsMovedAsideWhenItReachesOneMebibyte) {
  const std::string log = logPath();
  std::filesystem::create_directories(std::filesystem::path(log).parent_path());
  testutil::writeFile(log + ".1", "older\n");
  std::string full;
  for (int i = 0; full.size() < (1 << 20); ++i)
    full += "2026/01/01 00:00:00 line " + std::to_string(i) + "\n";
  const std::string under = full.substr(0, full.rfind('\n', (1 << 20) - 2) + 1);
  ASSERT_LT(under.size(), 1u << 20);

  testutil::writeFile(log, under);
  EXPECT_EQ(0, runInHome({kOrigin1}).status);
  std::string grown = testutil::readFile(log);
  EXPECT_TRUE(grown.starts_with(under));
  EXPECT_EQ((std::vector<std::string>{testutil::kStartedLine, "helper stopped"}),
            testutil::logMessages(grown.substr(under.size())));
  EXPECT_EQ("older\n", testutil::readFile(log + ".1"));

  testutil::writeFile(log, full);
  EXPECT_EQ(0, runInHome({kOrigin1}).status);
  EXPECT_EQ(full, testutil::readFile(log + ".1"));
  EXPECT_EQ((std::vector<std::string>{testutil::kStartedLine, "helper stopped"}), logMessages());
  struct stat st;
  ASSERT_EQ(0, ::stat(log.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
}

// Where the log cannot be moved aside (a folder stands at helper.log.1, with files in it or
// none, which rename cannot replace), a full log is emptied all the same, and its first line says
// why: it never grows past its limit. The folder is left as it was.
TEST_F(Host, FullLogStartsAgainWhenItCannotBeMovedAside) {
  const std::string log = logPath();
  std::string full;
  for (int i = 0; full.size() < (1 << 20); ++i)
    full += "2026/01/01 00:00:00 line " + std::to_string(i) + "\n";
  const std::vector<std::string> want = {
      "log: cannot move to helper.log.1: Is a directory; the full log was emptied",
      testutil::kStartedLine, "helper stopped"};
  for (bool empty : {false, true}) {
    std::filesystem::remove_all(log + ".1");
    std::filesystem::create_directories(log + ".1");
    if (!empty) testutil::writeFile(log + ".1/kept", "kept\n");
    for (int start = 0; start < 2; ++start) {
      testutil::writeFile(log, full);
      EXPECT_EQ(0, runInHome({kOrigin1}).status);
      EXPECT_EQ(want, logMessages()) << empty << start;
      EXPECT_LT(std::filesystem::file_size(log), 1024u);
    }
    EXPECT_TRUE(std::filesystem::is_directory(log + ".1"));
    if (!empty) {
      EXPECT_EQ("kept\n", testutil::readFile(log + ".1/kept"));
    }
    // Under the limit, the log is appended to as before.
    EXPECT_EQ(0, runInHome({kOrigin1}).status);
    EXPECT_EQ(5u, logMessages().size()) << empty;
  }
}

namespace {

// The job files in a folder.namespace {

// The job files in a folder.
std::vector<std::string> jobFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename();
    if (name.starts_with("job-")) names.push_back(name);
  }
  return names;
}

// The processes of a process group that have not ended, from /proc (an ended one may stay a
// zombie for a while under a parent that does not reap it).
std::vector<pid_t> liveMembers(pid_t group) {
  std::vector<pid_t> members;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testutil::readFile("/proc/" + name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != "Z") members.push_back(std::stoi(name));
  }
  return members;
}

// A host with a fake lp: printer "Zebra" answers at once, printer "Slow" writes its process ID
// (its group's ID too: the runner starts each tool in a group of its own) and waits, with a
// child of its own, far longer than a test.
class HostSignals : public testing::Test {
 protected:
  testutil::TempDir home, tmp, tools;

  void SetUp() override {
    testutil::writeScript(tools / "lp",
                          "case \"$2\" in\n"
                          "  Slow) echo $$ > '" +
                              tmp / "slow.pid" +
                              "'; sleep 300 & sleep 300;;\n"
                              "  *) echo 'request id is Zebra-1';;\n"
                              "esac");
  }

  std::unique_ptr<livehost::LiveHost> start() {
    return std::make_unique<livehost::LiveHost>(livehost::hostOptions(home, tmp, tools.path()),
                                                tmp / "stderr");
  }

  static std::string print(const std::string& printer) {
    return frame(R"({"id":"p","cmd":"print","mode":"raw","printer":")" + printer +
                 R"(","data":"XlhBXlha"})");
  }

  std::string log() { return testutil::readFile(home / "state/LabelHelper/helper.log"); }

  // The process ID that the slow lp wrote, once it runs.
  pid_t slowTool() {
    for (int i = 0; i < 500; ++i) {
      std::string pid = testutil::readFile(tmp / "slow.pid");
      if (pid.ends_with('\n')) return std::stoi(pid);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
};

}  // namespace

// A stop signal ends the host as the end of its input does: status 0, "helper stopped" in the
// log, the pending job files gone, and a tool that was running ended with its whole group.
TEST_F(HostSignals, StopLikeTheEndOfInput) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    for (bool busy : {false, true}) {
      std::string where = std::string(strsignal(sig)) + (busy ? ", tool running" : ", idle");
      std::filesystem::remove(tmp / "slow.pid");
      std::filesystem::remove(home / "state/LabelHelper/helper.log");
      std::unique_ptr<livehost::LiveHost> host = start();
      std::vector<std::string> r = host->exchange(print("Zebra"), 1);
      ASSERT_EQ(1u, r.size()) << where;
      EXPECT_EQ(R"({"id":"p","jobId":"Zebra-1","ok":true})", r[0]) << where;
      EXPECT_EQ(1u, jobFiles(tmp / "label-helper").size()) << where;
      pid_t tool = -1;
      if (busy) {
        host->exchange(print("Slow"), 0);
        tool = slowTool();
        ASSERT_GT(tool, 0) << where;
      }

      ASSERT_EQ(0, ::kill(host->pid(), sig)) << where;
      EXPECT_EQ(0, host->finish()) << where;
      EXPECT_EQ(0, host->signal()) << where;
      EXPECT_TRUE(log().ends_with(" helper stopped\n")) << where << "\n" << log();
      EXPECT_TRUE(jobFiles(tmp / "label-helper").empty()) << where;
      if (busy) {
        // SIGKILL went to the group before the host ended; its members may take a moment to go.
        std::vector<pid_t> left = liveMembers(tool);
        for (int i = 0; i < 250 && !left.empty(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          left = liveMembers(tool);
        }
        EXPECT_TRUE(left.empty()) << where << ": " << testing::PrintToString(left);
        if (!left.empty()) ::killpg(tool, SIGKILL);
      }
    }
  }
}

// Job files of a host that was killed outright (SIGKILL leaves no chance to clean up) go when
// the next host ends normally, though it prints nothing, once their 120 s have passed.
TEST_F(HostSignals, FilesOfAKilledHostGoAtTheNextEnd) {
  std::unique_ptr<livehost::LiveHost> killed = start();
  ASSERT_EQ(1u, killed->exchange(print("Zebra"), 1).size());
  ::kill(killed->pid(), SIGKILL);
  killed->finish();
  std::vector<std::string> left = jobFiles(tmp / "label-helper");
  ASSERT_EQ(1u, left.size());
  const std::string file = tmp / ("label-helper/" + left[0]);

  // Still within its 120 s: it may belong to a host that runs on.
  std::unique_ptr<livehost::LiveHost> next = start();
  EXPECT_EQ(0, next->finish());
  EXPECT_TRUE(std::filesystem::exists(file));

  struct timeval old[2];
  ::gettimeofday(&old[0], nullptr);
  old[0].tv_sec -= 121;
  old[1] = old[0];
  ASSERT_EQ(0, ::utimes(file.c_str(), old));
  next = start();
  EXPECT_EQ(0, next->finish());
  EXPECT_FALSE(std::filesystem::exists(file));
}
