#include "run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cups_testutil.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// True once no process of the group is left. A killed descendant that was handed to init may
// linger as a zombie for a moment, until init reaps it.
bool groupGone(pid_t group) {
  for (int i = 0; i < 500; ++i) {
    if (::killpg(group, 0) < 0 && errno == ESRCH) return true;
    ::usleep(10000);
  }
  return false;
}

bool noChildLeft() {
  int status;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// Small shell-script tools in a fresh folder put first on PATH; the environment variables a test
// changes are put back afterwards.
class RunTest : public testing::Test {
 protected:
  void setEnv(const std::string& name, const std::string& value) { env_.set(name, value); }
  void tool(const std::string& name, const std::string& body) { tools_.add(name, body); }

  cupstest::FakeTools tools_;
  testutil::ScopedEnv env_;
};

TEST_F(RunTest, SuccessCapturesOutputAndArgumentsVerbatim) {
  tool("echoargs", R"(for a in "$@"; do printf '[%s]\n' "$a"; done)");
  RunOutput r = run(5s, "echoargs", {"-t", "$(touch x); rm -rf ~", "a b", "*", ""});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ("[-t]\n[$(touch x); rm -rf ~]\n[a b]\n[*]\n[]\n", r.output);
}

// Standard error is kept apart from standard output, each in the order written: a complaint is
// never read as a listing (the names printed on standard error are no printers), while a
// message still gives the tool's words from both.
TEST_F(RunTest, StandardErrorIsKeptApart) {
  struct Case {
    std::string body;
    bool ok;
    std::string output, errors, words;
  } cases[] = {
      {"echo first; echo 'lp: Error - no such printer' >&2; echo last; exit 1", false,
       "first\nlast\n", "lp: Error - no such printer\n",
       "first\nlast\nlp: Error - no such printer"},
      // Queue names on standard error, as a broken or hostile tool might print them.
      {"echo Zebra; printf 'Ghost\\nprinter Ghost is idle.\\n' >&2", true, "Zebra\n",
       "Ghost\nprinter Ghost is idle.\n", "Zebra\nGhost\nprinter Ghost is idle."},
      {"printf '  lpstat: Scheduler is not running.\\n' >&2; exit 1", false, "",
       "  lpstat: Scheduler is not running.\n", "lpstat: Scheduler is not running."},
      {"printf 'no line break'; printf 'lp: on fire' >&2", true, "no line break", "lp: on fire",
       "no line break\nlp: on fire"},
  };
  for (const Case& c : cases) {
    tool("speaker", c.body);
    RunOutput r = run(5s, "speaker", {});
    EXPECT_EQ(c.ok, r.ok()) << c.body;
    EXPECT_EQ(c.output, r.output) << c.body;
    EXPECT_EQ(c.errors, r.errors) << c.body;
    EXPECT_EQ(c.words, r.words()) << c.body;
    if (!r.ok()) {
      EXPECT_EQ("speaker: exit status 1", r.result.error().message) << c.body;
      EXPECT_EQ(ErrorKind::kRefused, r.result.error().kind) << c.body;
    }
  }
}

TEST_F(RunTest, DeathBySignalIsAFailure) {
  tool("selfkill", "echo going; kill -9 $$");
  RunOutput r = run(5s, "selfkill", {});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ("going\n", r.output);
}

TEST_F(RunTest, TimeoutKillsTheWholeGroupAndKeepsEarlierOutput) {
  // The tool starts a helper of its own in the background, then hangs.
  tool("hang", "sleep 30 & echo $$; sleep 30");
  auto start = std::chrono::steady_clock::now();
  RunOutput r = run(500ms, "hang", {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("hang timed out", r.result.error().message);
  EXPECT_EQ(ErrorKind::kTimedOut, r.result.error().kind);
  EXPECT_LT(took, 5s);
  ASSERT_FALSE(r.output.empty());
  pid_t group = std::stoi(r.output);
  EXPECT_EQ("\n", r.output.substr(r.output.size() - 1));
  // Nothing of the group runs any more, the helper it started included.
  EXPECT_TRUE(groupGone(group));
  EXPECT_TRUE(noChildLeft());
}

TEST_F(RunTest, TimeoutWinsOverExitStatus) {
  tool("slowfail", "echo partial; sleep 30; exit 3");
  RunOutput r = run(300ms, "slowfail", {});
  EXPECT_EQ("partial\n", r.output);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("slowfail timed out", r.result.error().message);
  EXPECT_EQ(ErrorKind::kTimedOut, r.result.error().kind);
}

TEST_F(RunTest, DescendantHoldingThePipeDoesNotHoldTheCaller) {
  // The tool ends at once but leaves a child that keeps standard output open for 30 s.
  tool("leaver", "echo $$; sleep 30 & exit 0");
  auto start = std::chrono::steady_clock::now();
  RunOutput r = run(20s, "leaver", {});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.ok());
  EXPECT_LT(took, 5s);
  ASSERT_FALSE(r.output.empty());
  EXPECT_TRUE(groupGone(std::stoi(r.output)));
  EXPECT_TRUE(noChildLeft());
}

TEST_F(RunTest, ToolThatClosesItsOutputIsStillHeldToTheDeadline) {
  tool("quiet", "echo $$; exec >&- 2>&-; sleep 30");
  auto start = std::chrono::steady_clock::now();
  RunOutput r = run(500ms, "quiet", {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("quiet timed out", r.result.error().message);
  ASSERT_FALSE(r.output.empty());
  EXPECT_TRUE(groupGone(std::stoi(r.output)));
  EXPECT_TRUE(noChildLeft());
}

// A tool that ends shortly before its deadline, leaving a process of its own session that holds
// the pipe: draining the output carries the run past the deadline, yet the tool was seen to end
// in time and is judged by its exit status, not as timed out.
TEST_F(RunTest, ToolSeenToEndInTimeIsNotTimedOut) {
  testutil::TempDir dir;
  const std::string pidFile = dir / "holder.pid";
  // The holder keeps standard output open from another session, out of reach of the group kill,
  // so the run drains for its full limits (about 0.4 s) after the tool's end at about 1.7 s.
  tool("late", "setsid sh -c 'echo $$ > \"$1\"; exec sleep 20' sh '" + pidFile +
                   "' & echo done; sleep 1.7; exit 0");
  auto start = std::chrono::steady_clock::now();
  RunOutput r = run(2s, "late", {});
  auto took = std::chrono::steady_clock::now() - start;
  pid_t holder = std::atoi(testutil::readFile(pidFile).c_str());
  if (holder > 0) ::kill(holder, SIGKILL);
  // Only a run that went past its deadline shows the fault.
  ASSERT_GE(took, 2s) << "the tool ended too early to show the case";
  EXPECT_TRUE(r.ok()) << r.result.error().message;
  EXPECT_EQ("done\n", r.output);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(noChildLeft());
}

// With SIGCHLD ignored (as some launchers leave it) the kernel reaps a tool by itself and its
// exit status is lost: the run fails, for a tool that exited 1 as for one that exited 0, rather
// than reading the lost status as success.
TEST_F(RunTest, LostExitStatusIsAFailure) {
  tool("failing", "echo 'lp: printer on fire'; exit 1");
  tool("fine", "echo fine; exit 0");
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &old);
  RunOutput failing = run(5s, "failing", {});
  RunOutput fine = run(5s, "fine", {});
  ::sigaction(SIGCHLD, &old, nullptr);

  for (const RunOutput* r : {&failing, &fine}) {
    ASSERT_FALSE(r->ok()) << r->output;
    EXPECT_TRUE(r->result.error().message.find(": exit status lost: ") != std::string::npos)
        << r->result.error().message;
  }
  EXPECT_EQ("lp: printer on fire\n", failing.output);
  EXPECT_EQ("fine\n", fine.output);
  EXPECT_TRUE(noChildLeft());
}

TEST_F(RunTest, MissingToolFailsAtOnceWithoutOutput) {
  auto start = std::chrono::steady_clock::now();
  RunOutput r = run(10s, "no-such-tool-here", {"-e"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrorKind::kToolMissing, r.result.error().kind);
  EXPECT_EQ("", r.output);
  EXPECT_TRUE(noChildLeft());
}

TEST_F(RunTest, ChildSeesTheCLocaleOnce) {
  setEnv("LANG", "de_DE.UTF-8");
  setEnv("LC_MESSAGES", "de_DE.UTF-8");
  setEnv("LC_ALL", "de_DE.UTF-8");
  setEnv("LABEL_HELPER_PROBE", "kept");
  tool("showenv", "env");
  RunOutput r = run(5s, "showenv", {});
  ASSERT_TRUE(r.ok()) << r.output;
  std::map<std::string, std::vector<std::string>> seen;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) seen[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES"}) {
    EXPECT_EQ(std::vector<std::string>{"C"}, seen[name]) << name;
  }
  EXPECT_EQ(std::vector<std::string>{"kept"}, seen["LABEL_HELPER_PROBE"]);
}

// The descriptors and their targets in the output of `ls -l /proc/PID/fd`, whose lines end in
// "... 1 -> pipe:[123]".
std::map<int, std::string> descriptorTargets(const std::string& listing) {
  std::map<int, std::string> fds;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos || arrow == 0) continue;
    size_t space = line.rfind(' ', arrow - 1);
    fds[std::stoi(line.substr(space + 1, arrow - space - 1))] = line.substr(arrow + 4);
  }
  return fds;
}

TEST_F(RunTest, ChildGetsDefaultSignalsAndNoDescriptorOfOurs) {
  // A file and a pipe that this process holds without close-on-exec, as the host may have
  // inherited them: a tool must not get them all the same.
  int file = ::open(tools_.dir().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(file, 0);
  int leak[2];
  ASSERT_EQ(0, ::pipe(leak));

  // Run with SIGPIPE ignored and SIGUSR1 blocked in this process, as the host might be.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  // The shell's own signal state through built-ins; its descriptors listed by a child, with no
  // pipeline (whose own pipe the shell might still hold while ls looks).
  tool("probe", R"(while read -r k v; do case $k in SigBlk:|SigIgn:) echo "$k $v";; esac
done < /proc/$$/status
ls -l /proc/$$/fd)");
  RunOutput r = run(5s, "probe", {});

  for (int fd : {file, leak[0], leak[1]}) ::close(fd);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);

  ASSERT_TRUE(r.ok()) << r.output;
  // The standard signals (1 to 31, the low bits): none blocked, none ignored. Above: libc.
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key, value;
    words >> key >> value;
    if (key == "SigBlk:" || key == "SigIgn:") {
      EXPECT_EQ(0u, std::stoull(value, nullptr, 16) & 0x7fffffffu) << line;
    }
  }
  std::map<int, std::string> fds = descriptorTargets(r.output);
  EXPECT_EQ("/dev/null", fds[0]);
  EXPECT_TRUE(fds[1].starts_with("pipe:")) << fds[1];
  EXPECT_TRUE(fds[2].starts_with("pipe:")) << fds[2];
  EXPECT_NE(fds[1], fds[2]);
  const std::string script = tools_.dir() + "/probe";
  for (const auto& [fd, target] : fds) {
    if (fd <= 2) continue;
    // Beyond these, the shell holds its script and a copy of its input.
    EXPECT_TRUE(target == script || target == "/dev/null") << fd << " -> " << target;
  }
}

// Tools started from several threads at once: each holds its own two pipes as standard output
// and standard error, and never a pipe of another run (which would keep that run waiting for the
// end of its output until this tool ended).
TEST_F(RunTest, ToolsStartedSideBySideHoldOnlyTheirOwnPipe) {
  tool("probe", "ls -l /proc/$$/fd");
  constexpr int kThreads = 4, kRuns = 25;
  std::vector<RunOutput> results(kThreads * kRuns);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&results, t] {
        for (int i = 0; i < kRuns; ++i) results[t * kRuns + i] = run(10s, "probe", {});
      });
    }
    for (std::thread& t : threads) t.join();
  }
  for (const RunOutput& r : results) {
    ASSERT_TRUE(r.ok()) << r.output;
    std::map<int, std::string> pipes;
    for (const auto& [fd, target] : descriptorTargets(r.output)) {
      if (target.starts_with("pipe:")) pipes[fd] = target;
    }
    ASSERT_EQ(2u, pipes.size()) << r.output;
    EXPECT_TRUE(pipes.contains(1) && pipes.contains(2)) << r.output;
    EXPECT_NE(pipes[1], pipes[2]) << r.output;
  }
}

TEST_F(RunTest, StandardInputIsTheNullDevice) {
  tool("whatin", R"(ls -l /proc/$$/fd/0 | sed 's/.*-> //')");
  RunOutput r = run(5s, "whatin", {});
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ("/dev/null\n", r.output);
}

TEST_F(RunTest, NoDescriptorsOrChildrenLeftBehind) {
  tool("ok", "echo fine");
  tool("bad", "echo bad >&2; exit 2");
  tool("slow", "sleep 30");
  int before = openDescriptors();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(run(5s, "ok", {}).ok());
    EXPECT_FALSE(run(5s, "bad", {}).ok());
    EXPECT_FALSE(run(100ms, "slow", {}).ok());
    EXPECT_FALSE(run(5s, "no-such-tool-here", {}).ok());
  }
  EXPECT_EQ(before, openDescriptors());
  EXPECT_TRUE(noChildLeft());
}

// Output up to the bound, far more than a pipe holds, arrives whole (reading goes on while the
// tool writes); one byte more, on either stream, and the tool is stopped at once and the run
// fails with the reason, keeping exactly the bound. A tool that prints without end is stopped
// the same way, long before its limit, instead of growing the caller without bound.
TEST_F(RunTest, OutputIsBoundedToFourMebibytes) {
  ASSERT_EQ(4u << 20, kMaxToolOutput);
  struct Case {
    std::string body;
    size_t output, errors;  // the bytes kept of each; none when that depends on the reading
    std::string error;      // empty: the run succeeds
  } cases[] = {
      {"head -c 4194304 /dev/zero", 4u << 20, 0, ""},
      {"head -c 2097152 /dev/zero; head -c 2097152 /dev/zero >&2", 2u << 20, 2u << 20, ""},
      {"head -c 4194305 /dev/zero", 4u << 20, 0, "big: printed more than 4 MiB"},
      // Past the bound across both streams, and the bound wins over the exit status.
      {"head -c 4194304 /dev/zero; echo x >&2; exit 3", 0, 0, "big: printed more than 4 MiB"},
      {"exec yes", 4u << 20, 0, "big: printed more than 4 MiB"},
      {"exec yes >&2", 0, 4u << 20, "big: printed more than 4 MiB"},
      {"yes & yes >&2", 0, 0, "big: printed more than 4 MiB"},
  };
  for (const Case& c : cases) {
    tool("big", "echo $$ > '" + tools_.dir() + "/big.pid'; " + c.body);
    auto start = std::chrono::steady_clock::now();
    RunOutput r = run(60s, "big", {});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.body;
    EXPECT_EQ(c.error.empty(), r.ok()) << c.body;
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(c.error, r.result.error().message) << c.body;
      EXPECT_EQ(c.error, r.words()) << c.body;
      EXPECT_EQ(kMaxToolOutput, r.output.size() + r.errors.size()) << c.body;
    }
    if (c.output + c.errors > 0) {
      EXPECT_EQ(c.output, r.output.size()) << c.body;
      EXPECT_EQ(c.errors, r.errors.size()) << c.body;
    }
    EXPECT_TRUE(groupGone(std::stoi(testutil::readFile(tools_.dir() + "/big.pid")))) << c.body;
    EXPECT_TRUE(noChildLeft()) << c.body;
  }
}

TEST_F(RunTest, StopEndsTheRunnersToolsAndRefusesLaterOnes) {
  ProcessRunner runner;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    runner.Stop();
  });
  RunOutput r = runner.Run(30s, "sleep", {"20"});
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("sleep: killed by signal 9", r.result.error().message);
  EXPECT_EQ(ErrorKind::kStopping, r.result.error().kind);
  RunOutput later = runner.Run(30s, "true", {});
  ASSERT_FALSE(later.ok());
  EXPECT_EQ("true: the helper is stopping", later.result.error().message);
  EXPECT_EQ(ErrorKind::kStopping, later.result.error().kind);
  // Another runner is not stopped with it.
  EXPECT_TRUE(run(30s, "true", {}).ok());
}

}  // namespace
