// The entry and host start-up, tried through the real executable over real pipes.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
    "  helper install [--extension-id ID] --browser chrome|chromium|edge|brave|vivaldi|all ...\n"
    "  helper doctor\n";
const std::string kOrigin1 = "chrome-extension://oklnpbdgaifmhcejkpobnlgafcdmhiej/";
const std::string kOrigin2 = "chrome-extension://cegikmoabdfhjlnpacegikmobdfhjlnp/";
const std::string kForeign = "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/";
const std::string kPing = R"({"id":"7","cmd":"ping"})";

// Each test gets a home folder of its own, and the log lies where the executable puts it.
class Host : public testing::Test {
 protected:
  testutil::TempDir home;

  RunResult run(std::vector<std::string> args, std::string input = "",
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
    RunResult r = run(args);
    std::string where = testing::PrintToString(args);
    EXPECT_EQ(2, r.status) << where;
    EXPECT_EQ(kUsage, r.err) << where;
    EXPECT_EQ("", r.out) << where;
  }
}

TEST_F(Host, Version) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"version"}, {"version", "x", "y"}}) {
    RunResult r = run(args);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(testutil::kVersionText + "\n", r.out);
    EXPECT_EQ("", r.err);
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
    RunResult r = run(args, frame(kPing) + frame(R"({"cmd":"nope","id":"x"})"));
    EXPECT_EQ(0, r.status) << where;
    EXPECT_EQ("", r.err) << where;
    std::vector<std::string> want = {pingReply("7"),
                                     R"({"error":"unknown command \"nope\"","id":"x","ok":false})"};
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
    RunResult r = run(args, frame(kPing));
    EXPECT_EQ(1, r.status) << where;
    EXPECT_EQ("", r.out) << where;
    EXPECT_EQ("", r.err) << where;
  }
  std::vector<std::string> messages = logMessages();
  ASSERT_EQ(cases.size(), messages.size());
  EXPECT_EQ("refusing caller [" + kForeign + "]", messages[0]);
  EXPECT_EQ("refusing caller [list --parent-window=1]", messages[8]);
}

TEST_F(Host, DeveloperSettingLetsAnyCallerIn) {
  for (std::string dev : {"0", "1"}) {
    RunResult r = run({kForeign}, frame(kPing), {{"LABEL_HELPER_DEV", dev}});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(std::vector<std::string>{pingReply("7")}, unframe(r.out));
  }
  RunResult r = run({"list", "--parent-window=1"}, "", {{"LABEL_HELPER_DEV", "yes"}});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  // An empty value is not set.
  RunResult refused = run({kForeign}, frame(kPing), {{"LABEL_HELPER_DEV", ""}});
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

TEST_F(Host, InputEndingAtOnce) {
  RunResult r = run({kOrigin1});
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
  RunResult large = run({kOrigin1}, frame(kPing) + std::string("\x01\x00\x00\x04", 4) + "{}");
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
  RunResult ok = run({kOrigin1}, frame(kPing), env);
  EXPECT_EQ(0, ok.status);
  EXPECT_EQ(std::vector<std::string>{pingReply("7")}, unframe(ok.out));
  EXPECT_EQ("", ok.err);

  RunResult refused = run({kForeign}, frame(kPing), env);
  EXPECT_EQ(1, refused.status);
  EXPECT_EQ("", refused.out);
  EXPECT_EQ("", refused.err);
  EXPECT_EQ("", testutil::readFile(home / "state"));
}

TEST_F(Host, LogFolderWithoutHomeIsRelative) {
  RunResult r = run({kOrigin1}, "", {{"HOME", std::nullopt}});
  EXPECT_EQ(0, r.status);
  testutil::ScopedEnv env{{"HOME", std::nullopt}, {"XDG_STATE_HOME", std::nullopt}};
  std::string content = testutil::readFile(home / (logDir() + "/helper.log"));
  EXPECT_TRUE(content.ends_with(" helper stopped\n")) << content;
}

namespace {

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
