#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "files.h"
#include "platform.h"
#include "text.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// After the tool has ended (or has been killed), output still in the pipe is read for at most
// this long: a descendant that keeps the pipe open must not hold the caller.
constexpr std::chrono::milliseconds kDrainLimit{200};
// While the tool runs, the pipe is watched in slices of this length so that a tool which has
// ended while a descendant keeps the pipe open is noticed.
constexpr std::chrono::milliseconds kSlice{20};

// The program's environment with the C locale forced: LANG, LC_ALL and LC_MESSAGES (CUPS takes
// its message language from LC_MESSAGES before the others) each appear exactly once, as C,
// together with the platform's own additions.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> extra = {"LANG=C", "LC_ALL=C", "LC_MESSAGES=C"};
  for (std::string& e : cupsToolEnv()) extra.push_back(std::move(e));
  auto replaced = [&](std::string_view entry) {
    for (const std::string& e : extra) {
      std::string_view name = std::string_view(e).substr(0, e.find('=') + 1);
      if (entry.starts_with(name)) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** p = environ; p && *p; ++p) {
    if (!replaced(*p)) env.emplace_back(*p);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Makes a descriptor close-on-exec and moves it above the standard three, so that dup'ing it
// onto 1 and 2 in the child never meets itself. Takes fd over; no descriptor (fd closed) on
// failure.
Fd aboveStandard(int fd) {
  Fd owned(fd);
  if (!owned.valid()) return Fd();
  if (fd > STDERR_FILENO) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) return owned;
    return Fd();
  }
  return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

// A pipe whose two ends are close-on-exec and above the standard three; false (errno set) when
// it cannot be had. pipe() and then close-on-exec rather than pipe2(), which macOS lacks.
bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int ends[2];
  if (::pipe(ends) != 0) return false;
  readEnd = aboveStandard(ends[0]);
  writeEnd = aboveStandard(ends[1]);
  return readEnd.valid() && writeEnd.valid();
}

int remainingMs(Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// The read ends of a run's two pipes and what has come through them, standard output and
// standard error together bounded by kMaxToolOutput.
struct Capture {
  Fd out;  // closed at its end of file
  Fd err;
  RunOutput& into;
  bool full = false;  // more than kMaxToolOutput came; what was kept is exactly that much

  bool done() const { return !out.valid() && !err.valid(); }
};

// Reads what the pipes offer until both are at end of file, the output passes its bound, or the
// time `until`, which is checked between reads as well as on silence.
void readUntil(Capture& c, Clock::time_point until) {
  char buf[65536];
  while (!c.done() && !c.full) {
    // poll ignores a negative descriptor: a pipe at its end is left out.
    pollfd p[2] = {{c.out.get(), POLLIN, 0}, {c.err.get(), POLLIN, 0}};
    int n = ::poll(p, 2, remainingMs(until));
    if (n < 0) {
      if (errno == EINTR) continue;
      c.out.reset();
      c.err.reset();
      return;
    }
    if (n == 0) return;
    for (int i = 0; i < 2 && !c.full; ++i) {
      if (p[i].revents == 0) continue;
      Fd& fd = i == 0 ? c.out : c.err;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        fd.reset();
        continue;
      }
      size_t room = kMaxToolOutput - c.into.output.size() - c.into.errors.size();
      size_t take = std::min(room, static_cast<size_t>(got));
      (i == 0 ? c.into.output : c.into.errors).append(buf, take);
      c.full = take < static_cast<size_t>(got);
    }
    if (Clock::now() >= until) return;
  }
}

// True once the child has ended; it stays a zombie (WNOWAIT), so its process group ID cannot
// be handed to another process before the group has been killed.
bool ended(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r < 0 && errno == EINTR) continue;
    return r < 0 || info.si_pid == pid;
  }
}

// The tool's wait status, or the error of a reap that failed: a tool whose end cannot be read
// (the kernel reaped it itself, as it does when SIGCHLD is ignored) has not been seen to succeed.
Result<int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::strerror(errno));
  }
  return status;
}

// The lock under which a pipe is made and a tool started. Process-wide, because the descriptor
// table is: tools may be started from several threads and by several runners at once, and no
// tool may inherit another run's pipe before it is marked close-on-exec. Never destroyed, like
// everything a late thread may touch.
Mutex& spawnLock() {
  static Mutex* mu = new Mutex;
  return *mu;
}

struct Spawn {
  pid_t pid = -1;
  int error = 0;
  // The step of the setup that failed, or none when posix_spawnp itself did.
  const char* step = nullptr;
};

Spawn spawnTool(const std::string& tool, const std::vector<std::string>& args, int outEnd,
                int errEnd) {
  std::vector<std::string> argvStrings;
  argvStrings.reserve(args.size() + 1);
  argvStrings.push_back(tool);
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(argvStrings);
  std::vector<std::string> envStrings = childEnvironment();
  std::vector<char*> envp = pointers(envStrings);

  Spawn s;
  // Each step of the setup runs only while every one before it has succeeded; a tool whose
  // setup is not complete is never started.
  auto step = [&s](const char* name, auto call) {
    if (s.error != 0) return;
    if (int err = call(); err != 0) {
      s.error = err;
      s.step = name;
    }
  };
  posix_spawn_file_actions_t actions;
  step("posix_spawn_file_actions_init", [&] { return posix_spawn_file_actions_init(&actions); });
  if (s.error != 0) return s;
  posix_spawnattr_t attr;
  step("posix_spawnattr_init", [&] { return posix_spawnattr_init(&attr); });
  if (s.error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return s;
  }
  step("posix_spawn_file_actions_addopen", [&] {
    return posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  });
  step("posix_spawn_file_actions_adddup2",
       [&] { return posix_spawn_file_actions_adddup2(&actions, outEnd, STDOUT_FILENO); });
  step("posix_spawn_file_actions_adddup2",
       [&] { return posix_spawn_file_actions_adddup2(&actions, errEnd, STDERR_FILENO); });

  // Default dispositions for every signal (the host ignores SIGPIPE) and an empty mask.
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  step("posix_spawnattr_setsigdefault", [&] { return posix_spawnattr_setsigdefault(&attr, &all); });
  step("posix_spawnattr_setsigmask", [&] { return posix_spawnattr_setsigmask(&attr, &none); });
  step("posix_spawnattr_setpgroup", [&] { return posix_spawnattr_setpgroup(&attr, 0); });
  step("posix_spawnattr_setflags", [&] {
    return posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  });
  // Nothing beyond 0 to 2: not the host's protocol pipes, not what the host itself inherited.
  step("closing the descriptors above 2", [&] { return onlyStandardDescriptors(actions, attr); });

  if (s.error == 0) {
    s.error = ::posix_spawnp(&s.pid, tool.c_str(), &actions, &attr, argv.data(), envp.data());
    if (s.error != 0) s.pid = -1;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return s;
}

}  // namespace

std::string RunOutput::words() const {
  if (overflowed && !result) return result.error().message;
  std::string words(trimSpace(output));
  std::string_view complaints = trimSpace(errors);
  if (!words.empty() && !complaints.empty()) words += '\n';
  words += complaints;
  return words;
}

RunOutput ProcessRunner::Run(std::chrono::milliseconds timeout, const std::string& tool,
                             const std::vector<std::string>& args) {
  const Clock::time_point deadline = Clock::now() + timeout;
  RunOutput out;

  // Tools may be started from several threads at once, so the pipes' creation and the tool's
  // start happen under one lock: no tool can inherit another run's pipe before it is marked
  // close-on-exec. The runner's own lock is taken inside it, so that Stop sees every tool that
  // has started.
  Capture capture{Fd(), Fd(), out};
  Fd outWrite, errWrite;
  Spawn s;
  {
    MutexLock spawning(&spawnLock());
    MutexLock lock(&mu_);
    if (stopped_) {
      out.result = fail(ErrorKind::kStopping, tool + ": the helper is stopping");
      return out;
    }
    if (!makePipe(capture.out, outWrite) || !makePipe(capture.err, errWrite)) {
      out.result = fail(tool + ": " + std::strerror(errno));
      return out;
    }
    s = spawnTool(tool, args, outWrite.get(), errWrite.get());
    if (s.error == 0) tools_.insert(s.pid);
  }
  outWrite.reset();
  errWrite.reset();
  if (s.error != 0) {
    std::string step = s.step ? std::string(s.step) + ": " : "";
    // posix_spawnp itself reports a tool that PATH does not hold with ENOENT.
    ErrorKind kind = !s.step && s.error == ENOENT ? ErrorKind::kToolMissing : ErrorKind::kFailed;
    out.result = fail(kind, tool + ": " + step + std::strerror(s.error));
    return out;
  }

  // Read until end of file and the tool's end, the deadline, or output past its bound, whichever
  // comes first.
  bool exited = false;
  auto pause = std::chrono::microseconds(50);
  while (!exited && !capture.full && Clock::now() < deadline) {
    if (!capture.done()) {
      readUntil(capture, std::min(deadline, Clock::now() + kSlice));
      exited = ended(s.pid);
      if (exited && !capture.done()) {
        // The tool has ended but something it started still holds a pipe: take what comes
        // within a short while; the rest of its group then goes like a tool past its deadline.
        readUntil(capture, std::min(deadline, Clock::now() + kDrainLimit));
      }
    } else {
      // The output is complete; the tool is usually a moment away from its end, but one that
      // closed its output and runs on is held to the deadline all the same.
      exited = ended(s.pid);
      if (!exited) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        std::this_thread::sleep_for(std::min(pause, left));
        pause = std::min<std::chrono::microseconds>(pause * 2, kSlice);
      }
    }
  }
  // The verdict is what the loop saw: a tool that printed too much is stopped for it; one it did
  // not see end by the deadline is killed and timed out; one it saw end in time keeps its own
  // status, however long the draining took.
  const bool timedOut = !exited && !capture.full;
  if (!exited || !capture.done()) {
    // Nothing of the tool's process group may outlive the run. The tool is not reaped yet, so
    // its process group ID still belongs to it.
    ::killpg(s.pid, SIGKILL);
    if (!capture.done()) readUntil(capture, Clock::now() + kDrainLimit);
  }
  bool stopped;
  {
    MutexLock lock(&mu_);
    tools_.erase(s.pid);
    stopped = stopped_;
  }
  Result<int> status = reap(s.pid);

  if (timedOut) {
    out.result = fail(ErrorKind::kTimedOut, tool + " timed out");
  } else if (capture.full) {
    out.overflowed = true;
    out.result =
        fail(tool + ": printed more than " + std::to_string(kMaxToolOutput >> 20) + " MiB");
  } else if (!status) {
    out.result = fail(tool + ": exit status lost: " + status.error().message);
  } else if (WIFEXITED(*status) && WEXITSTATUS(*status) != 0) {
    out.result =
        fail(ErrorKind::kRefused, tool + ": exit status " + std::to_string(WEXITSTATUS(*status)));
  } else if (WIFSIGNALED(*status)) {
    // A tool killed while the runner stops was most likely killed by the stop.
    out.result = fail(stopped ? ErrorKind::kStopping : ErrorKind::kRefused,
                      tool + ": killed by signal " + std::to_string(WTERMSIG(*status)));
  }
  return out;
}

void ProcessRunner::Stop() {
  MutexLock lock(&mu_);
  stopped_ = true;
  for (pid_t tool : tools_) ::killpg(tool, SIGKILL);
}
