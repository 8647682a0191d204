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
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "platform.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// After the tool has ended (or has been killed), output still in the pipe is read for at most
// this long: a descendant that keeps the pipe open must not hold the caller.
constexpr std::chrono::milliseconds kDrainLimit{200};
// While the tool runs, the pipe is watched in slices of this length so that a tool which has
// ended while a descendant keeps the pipe open is noticed.
constexpr std::chrono::milliseconds kSlice{20};

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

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
// onto 1 and 2 in the child never meets itself. Returns -1 (the descriptor closed) on failure.
int aboveStandard(int fd) {
  if (fd < 0) return -1;
  if (fd > STDERR_FILENO) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) return fd;
    ::close(fd);
    return -1;
  }
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

int remainingMs(Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Reads what the pipe offers until end of file or the time `until`. Returns true at end of file.
bool readUntil(int fd, std::string& out, Clock::time_point until) {
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, remainingMs(until));
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (n == 0) return false;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return true;
    }
    if (got == 0) return true;
    out.append(buf, static_cast<size_t>(got));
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
std::mutex& spawnLock() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

struct Spawn {
  pid_t pid = -1;
  int error = 0;
};

Spawn spawnTool(const std::string& tool, const std::vector<std::string>& args, int writeEnd) {
  std::vector<std::string> argvStrings;
  argvStrings.reserve(args.size() + 1);
  argvStrings.push_back(tool);
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(argvStrings);
  std::vector<std::string> envStrings = childEnvironment();
  std::vector<char*> envp = pointers(envStrings);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeEnd, STDERR_FILENO);

  // Default dispositions for every signal (the host ignores SIGPIPE) and an empty mask.
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // Nothing beyond 0 to 2: not the host's protocol pipes, not what the host itself inherited.
  Spawn s;
  s.error = onlyStandardDescriptors(actions, attr);
  if (s.error == 0) {
    s.error = ::posix_spawnp(&s.pid, tool.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return s;
}

}  // namespace

RunOutput run(std::chrono::milliseconds timeout, const std::string& tool,
              const std::vector<std::string>& args) {
  ProcessRunner runner;
  return runner.Run(timeout, tool, args);
}

RunOutput ProcessRunner::Run(std::chrono::milliseconds timeout, const std::string& tool,
                             const std::vector<std::string>& args) {
  const Clock::time_point deadline = Clock::now() + timeout;
  RunOutput out;

  // pipe() and then close-on-exec rather than pipe2(), which macOS lacks. Tools may be started
  // from several threads at once, so the pipe's creation and the tool's start happen under one
  // lock: no tool can inherit another run's pipe before it is marked close-on-exec. The runner's
  // own lock is taken inside it, so that Stop sees every tool that has started.
  std::unique_lock spawning(spawnLock());
  std::unique_lock lock(mu_);
  if (stopped_) {
    out.result = fail(tool + ": the helper is stopping");
    return out;
  }
  int ends[2];
  if (::pipe(ends) != 0) {
    out.result = fail(tool + ": " + std::strerror(errno));
    return out;
  }
  Fd readEnd(aboveStandard(ends[0]));
  Fd writeEnd(aboveStandard(ends[1]));
  if (readEnd.get() < 0 || writeEnd.get() < 0) {
    out.result = fail(tool + ": " + std::strerror(errno));
    return out;
  }

  Spawn s = spawnTool(tool, args, writeEnd.get());
  if (s.error == 0) tools_.insert(s.pid);
  lock.unlock();
  spawning.unlock();
  writeEnd.reset();
  if (s.error != 0) {
    out.result = fail(tool + ": " + std::strerror(s.error));
    return out;
  }

  // Read until end of file and the tool's end, or the deadline, whichever comes first.
  bool eof = false;
  bool exited = false;
  auto pause = std::chrono::microseconds(50);
  while (!exited && Clock::now() < deadline) {
    if (!eof) {
      eof = readUntil(readEnd.get(), out.output, std::min(deadline, Clock::now() + kSlice));
      exited = ended(s.pid);
      if (exited && !eof) {
        // The tool has ended but something it started still holds the pipe: take what comes
        // within a short while; the rest of its group then goes like a tool past its deadline.
        eof = readUntil(readEnd.get(), out.output, std::min(deadline, Clock::now() + kDrainLimit));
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
  // The verdict is what the loop saw: a tool it did not see end by the deadline is killed and
  // timed out; one it saw end in time keeps its own status, however long the draining took.
  const bool timedOut = !exited;
  if (!exited || !eof) {
    // Nothing of the tool's process group may outlive the run. The tool is not reaped yet, so
    // its process group ID still belongs to it.
    ::killpg(s.pid, SIGKILL);
    if (!eof) readUntil(readEnd.get(), out.output, Clock::now() + kDrainLimit);
  }
  lock.lock();
  tools_.erase(s.pid);
  lock.unlock();
  Result<int> status = reap(s.pid);

  if (timedOut) {
    out.result = fail(tool + " timed out");
  } else if (!status) {
    out.result = fail(tool + ": exit status lost: " + status.error().message);
  } else if (WIFEXITED(*status) && WEXITSTATUS(*status) != 0) {
    out.result = fail(tool + ": exit status " + std::to_string(WEXITSTATUS(*status)));
  } else if (WIFSIGNALED(*status)) {
    out.result = fail(tool + ": killed by signal " + std::to_string(WTERMSIG(*status)));
  }
  return out;
}

void ProcessRunner::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  for (pid_t tool : tools_) ::killpg(tool, SIGKILL);
}
