// The one place where test code starts a process: a child with its standard input, output and
// error on pipes that this object holds (or on files), started by posix_spawn without a shell,
// written to and reaped with EINTR retried. Used by testutil::run, the live-host harness and
// the benchmarks' hosts.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

// The null-terminated pointer array that posix_spawn takes as argv or envp; valid while v is.
inline std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it holds no "/"
  std::vector<std::string> env;   // NAME=value each
  std::string cwd;                // empty: this process's working folder
  // Empty: a pipe that the Child holds. Otherwise a file put in the descriptor's place: read
  // for standard input, created or truncated for the outputs ("/dev/null" discards).
  std::string inFile, outFile, errFile;
  // Descriptors of ours handed to the child as 3, 4, 5, ... without close-on-exec.
  std::vector<int> passOn;
};

class Child {
 public:
  // Starts the child. Throws std::runtime_error when it cannot be started.
  explicit Child(ChildOptions o) {
    // A child that goes away must give our writes EPIPE, not end this process with SIGPIPE.
    // The child itself starts with the default disposition (below), so nothing it inherits
    // hides how it handles SIGPIPE on its own.
    static const bool ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)ignored;

    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    const std::string* files[3] = {&o.inFile, &o.outFile, &o.errFile};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd < 3; ++fd) {
      if (!files[fd]->empty()) {
        int flags = fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
        posix_spawn_file_actions_addopen(&fa, fd, files[fd]->c_str(), flags, 0644);
        continue;
      }
      // Both ends close on exec (macOS has no pipe2): only the copy dup'ed onto the child's
      // descriptor reaches it.
      if (::pipe(pipes[fd]) != 0) {
        int e = errno;
        posix_spawn_file_actions_destroy(&fa);
        closeAll(pipes);
        throw std::runtime_error("pipe: " + std::string(std::strerror(e)));
      }
      ::fcntl(pipes[fd][0], F_SETFD, FD_CLOEXEC);
      ::fcntl(pipes[fd][1], F_SETFD, FD_CLOEXEC);
      posix_spawn_file_actions_adddup2(&fa, pipes[fd][fd == 0 ? 0 : 1], fd);
    }
    // Each descriptor to pass on is first copied above every number it may take, so that placing
    // one never overwrites another still to be placed.
    const int firstPassed = STDERR_FILENO + 1;
    const int above = firstPassed + static_cast<int>(o.passOn.size());
    std::vector<int> passed;
    for (size_t i = 0; i < o.passOn.size(); ++i) {
      int copy = ::fcntl(o.passOn[i], F_DUPFD_CLOEXEC, above);
      if (copy < 0) {
        int e = errno;
        posix_spawn_file_actions_destroy(&fa);
        closeAll(pipes);
        for (int fd : passed) ::close(fd);
        throw std::runtime_error("pass on: " + std::string(std::strerror(e)));
      }
      passed.push_back(copy);
      posix_spawn_file_actions_adddup2(&fa, copy, firstPassed + static_cast<int>(i));
    }
    if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    int rc = posix_spawnp(&pid_, o.argv.at(0).c_str(), &fa, &attr, pointers(o.argv).data(),
                          pointers(o.env).data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    for (int fd : passed) ::close(fd);
    // The child's ends are its own now; ours are the other ends.
    for (int fd = 0; fd < 3; ++fd) {
      int childEnd = fd == 0 ? 0 : 1;
      if (pipes[fd][childEnd] >= 0) ::close(pipes[fd][childEnd]);
      pipes[fd][childEnd] = -1;
    }
    if (rc != 0) {
      // No destructor runs after a constructor throws: our ends must be closed here.
      closeAll(pipes);
      pid_ = -1;
      throw std::runtime_error("spawn " + o.argv[0] + ": " + std::strerror(rc));
    }
    in_ = pipes[0][1];
    out_ = pipes[1][0];
    err_ = pipes[2][0];
  }
  // Closes our ends; a child still running is killed and reaped.
  ~Child() {
    closeInput();
    closeOutput();
    closeError();
    if (pid_ > 0) {
      kill();
      wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Our ends of the child's standard input, output and error; -1 when closed or not a pipe.
  int in() const { return in_; }
  int out() const { return out_; }
  int err() const { return err_; }

  // One write to the child's input, retried on EINTR: the bytes written, or -1 with errno set
  // (EAGAIN when the input is non-blocking and full, EPIPE when the child closed it).
  ssize_t writeSome(std::string_view data) {
    for (;;) {
      ssize_t n = ::write(in_, data.data(), data.size());
      if (n >= 0 || errno != EINTR) return n;
    }
  }
  // Writes all of data to a blocking input; false when the child stopped reading.
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = writeSome(data);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // One read of the child's output, retried on EINTR: as read(2).
  ssize_t readSome(char* buf, size_t size) {
    for (;;) {
      ssize_t n = ::read(out_, buf, size);
      if (n >= 0 || errno != EINTR) return n;
    }
  }
  // Reads exactly size bytes of output; false when it ended first.
  bool readAll(char* buf, size_t size) {
    while (size > 0) {
      ssize_t n = readSome(buf, size);
      if (n <= 0) return false;
      buf += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  void closeInput() { closeFd(in_); }
  void closeOutput() { closeFd(out_); }
  void closeError() { closeFd(err_); }
  void kill(int sig = SIGKILL) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Waits for the end (once; later calls return the same). Returns the exit status, or -1 when
  // a signal ended the child (signal() tells which). Adds the child's own processor time, user
  // and system, to *cpuSeconds when given.
  int wait(double* cpuSeconds = nullptr) {
    if (pid_ <= 0) return status_;
    int ws = 0;
    struct rusage ru = {};
    while (::wait4(pid_, &ws, 0, &ru) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    signal_ = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
    if (cpuSeconds != nullptr) {
      *cpuSeconds += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    }
    return status_;
  }
  int signal() const { return signal_; }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  static void closeAll(int (&pipes)[3][2]) {
    for (auto& p : pipes) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int status_ = -1, signal_ = 0;
};

}  // namespace testutil
