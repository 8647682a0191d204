// The entry and host start-up, tried through the real executable over real pipes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform.h"
#include "testutil.h"

namespace {

using testutil::frame;
using testutil::pingReply;
using testutil::RunResult;
using testutil::unframe;

const std::string kUsage =
    "Label printer helper 0.3.0\n\nUsage:\n  helper install [--extension-id ID]\n  helper "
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
    EXPECT_EQ("0.3.0\n", r.out);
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
    EXPECT_EQ("helper 0.3.0 started", messages[i]);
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

  const std::vector<std::string> want = {"helper 0.3.0 started",
                                         "helper stopped",
                                         "helper 0.3.0 started",
                                         "helper stopped",
                                         "helper 0.3.0 started",
                                         "helper stopped",
                                         "refusing caller [" + kForeign + "]"};
  EXPECT_EQ(want, logMessages());
}

TEST_F(Host, InputEndingAtOnce) {
  RunResult r = run({kOrigin1});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ((std::vector<std::string>{"helper 0.3.0 started", "helper stopped"}), logMessages());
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

  const std::vector<std::string> want = {"helper 0.3.0 started",     "serve: write: Broken pipe",
                                         "helper stopped",           "helper 0.3.0 started",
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
