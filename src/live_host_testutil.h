// Test support for long conversations with the real executable in host mode: a helper process
// that stays up while the test sends frames, reads replies one at a time, looks at the process
// from outside (/proc, so Linux only: resident memory, open descriptors, child processes) and
// closes either pipe when it chooses. Used only by *_test.cpp.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "testutil.h"

namespace livehost {

// An allowed caller's origin.
inline const std::string kOrigin = "chrome-extension://oklnpbdgaifmhcejkpobnlgafcdmhiej/";

// A 2 × 2 grey PNG, in Base64.
inline constexpr std::string_view kPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAAAAABX3VL4AAAADElEQVR4nGNg+A+EAAYAAf+T0eSJAAAAAElFTkSuQmCC";

// A host run as the browser starts it for kOrigin, with its own home folder (state and
// configuration below it), temporary folder (TMPDIR) and a folder of tools first on PATH.
inline testutil::RunOptions hostOptions(const testutil::TempDir& home, const testutil::TempDir& tmp,
                                        const testutil::TempDir& tools) {
  testutil::RunOptions o;
  o.args = {kOrigin};
  const char* path = std::getenv("PATH");
  o.env = {{"HOME", home.path()},
           {"XDG_STATE_HOME", home / "state"},
           {"XDG_CONFIG_HOME", home / "config"},
           {"TMPDIR", tmp.path()},
           {"PATH", tools.path() + ":" + (path ? path : "/usr/bin:/bin")}};
  return o;
}

class LiveHost {
 public:
  // Starts HELPER_EXE as the browser does, with the environment changes of o (o.input, o.cwd
  // and o.closeStdout are not used). Standard error goes to the file errPath().
  explicit LiveHost(testutil::RunOptions o, const std::string& errFile) : errPath_(errFile) {
    int in[2], out[2];
    for (int* p : {in, out}) testutil::cloexecPipe(p);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> args = testutil::commandLine(o);
    std::vector<std::string> envs = testutil::childEnvironment(o);
    int rc = posix_spawn(&pid_, o.program.c_str(), &fa, nullptr, testutil::pointers(args).data(),
                         testutil::pointers(envs).data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      // No destructor runs after a constructor throws: our ends must be closed here.
      close(in[1]);
      close(out[0]);
      throw std::runtime_error("spawn: " + std::string(std::strerror(rc)));
    }
    in_ = in[1];
    out_ = out[0];
    fcntl(in_, F_SETFL, O_NONBLOCK);
  }
  ~LiveHost() {
    closeInput();
    closeOutput();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait();
    }
  }
  LiveHost(const LiveHost&) = delete;
  LiveHost& operator=(const LiveHost&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& errPath() const { return errPath_; }

  // Writes the frames and reads `replies` reply frames, both at once so that neither pipe
  // fills up. Returns the bodies; fewer when the output ended or `seconds` passed.
  std::vector<std::string> exchange(std::string_view input, size_t replies, int seconds = 120) {
    std::vector<std::string> bodies;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (bodies.size() < replies || !input.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fds[2] = {{input.empty() ? -1 : in_, POLLOUT, 0}, {out_, POLLIN, 0}};
      int n = poll(fds, 2, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (fds[0].revents) {
        // A host that has gone away gives EPIPE here rather than a signal that ends the test.
        sighandler_t old = ::signal(SIGPIPE, SIG_IGN);
        ssize_t w = write(in_, input.data(), std::min<size_t>(input.size(), 65536));
        ::signal(SIGPIPE, old);
        if (w < 0 && errno != EINTR && errno != EAGAIN) break;
        if (w > 0) input.remove_prefix(static_cast<size_t>(w));
      }
      if (fds[1].revents) {
        char buf[65536];
        ssize_t got = read(out_, buf, sizeof buf);
        if (got <= 0 && !(got < 0 && errno == EINTR)) break;
        if (got > 0) pending_.append(buf, static_cast<size_t>(got));
        takeFrames(bodies);
      }
    }
    return bodies;
  }

  // Reads exactly n bytes of output (fewer when it ends).
  std::string readBytes(size_t n) {
    std::string got;
    while (got.size() < n) {
      char buf[4096];
      ssize_t r = read(out_, buf, std::min(sizeof buf, n - got.size()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

  void closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  void closeOutput() {
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  // Closes the input, reads any remaining output and waits for the end. Returns the exit
  // status, or -1 when a signal ended the process (signal() tells which).
  int finish(int seconds = 60) {
    closeInput();
    if (out_ >= 0) {
      exchange("", SIZE_MAX, seconds);
      closeOutput();
    }
    return wait();
  }
  int signal() const { return signal_; }

  // From /proc: resident memory in KiB, the number of open descriptors and the process IDs
  // whose parent is this host.
  long residentKiB() const { return statusKiB("VmRSS:"); }
  // The address space in KiB, what RLIMIT_AS bounds.
  long addressSpaceKiB() const { return statusKiB("VmSize:"); }
  size_t openDescriptors() const { return entries("/proc/" + std::to_string(pid_) + "/fd"); }
  std::vector<pid_t> children() const {
    std::vector<pid_t> kids;
    Dir d(opendir("/proc"));
    if (!d) return kids;
    while (dirent* e = readdir(d.get())) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      // Processes come and go while the folder is read: one that has gone reads as empty (a
      // file stream read straight into a string would throw on that read error instead).
      std::string stat = testutil::readFile(std::string("/proc/") + e->d_name + "/stat");
      // pid (comm) state ppid ...: comm may hold spaces and parentheses, so look after the last ")".
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      long ppid = 0;
      rest >> state >> ppid;
      if (ppid == pid_) kids.push_back(std::atoi(e->d_name));
    }
    return kids;
  }

 private:
  static size_t entries(const std::string& dir) {
    size_t n = 0;
    Dir d(opendir(dir.c_str()));
    if (!d) return 0;
    while (dirent* e = readdir(d.get())) {
      if (e->d_name[0] != '.') ++n;
    }
    return n;
  }
  long statusKiB(std::string_view field) const {
    std::istringstream f(testutil::readFile("/proc/" + std::to_string(pid_) + "/status"));
    std::string line;
    while (std::getline(f, line)) {
      if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    }
    return -1;
  }
  struct CloseDir {
    void operator()(DIR* d) const { closedir(d); }
  };
  using Dir = std::unique_ptr<DIR, CloseDir>;
  // Moves every whole frame of pending_ into bodies; a partial one stays for the next read.
  void takeFrames(std::vector<std::string>& bodies) {
    std::string_view rest = pending_;
    while (rest.size() >= 4) {
      uint32_t n = testutil::frameLength(rest);
      if (rest.size() - 4 < n) break;
      bodies.emplace_back(rest.substr(4, n));
      rest.remove_prefix(4 + n);
    }
    pending_.erase(0, pending_.size() - rest.size());
  }
  int wait() {
    if (pid_ <= 0) return status_;
    int ws = 0;
    while (waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    signal_ = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
    return status_;
  }

  std::string errPath_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int status_ = -1, signal_ = 0;
  std::string pending_;
};

}  // namespace livehost
