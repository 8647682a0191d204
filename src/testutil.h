// Test support for tests that run the real executable: start HELPER_EXE with chosen arguments,
// environment and working folder, feed its standard input, collect its output and exit status;
// build and split frames; scoped temporary folders. Used by *_test.cpp and the benchmarks.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testutil_base64.h"

extern char** environ;

namespace testutil {

// One run of a program.
struct RunOptions {
  std::vector<std::string> args;  // after the program's name
  // Changes to the environment: a value sets the variable, std::nullopt removes it. Applied on
  // top of this process's environment with every LABEL_HELPER_* variable removed, so that a
  // developer's settings never leak into a test. Set HOME to a temporary folder for host runs.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string cwd;           // empty: this process's working folder
  std::string input;         // written to standard input, which is then closed
  bool closeStdout = false;  // close our end of the child's standard output before it writes
  std::string program = HELPER_EXE;
  int timeoutSeconds = 60;  // the child is killed after this; timedOut is then set
  // Descriptors of this process that the child also gets, as 3, 4, ... in this order and
  // without close-on-exec, as a program may be started by a careless parent.
  std::vector<int> passOn;
};

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Opens a pipe with both ends closed on exec, so that only the copies dup'ed onto a child's
// standard descriptors reach it (macOS has no pipe2). Throws std::runtime_error on failure.
inline void cloexecPipe(int p[2]) {
  if (pipe(p) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  fcntl(p[0], F_SETFD, FD_CLOEXEC);
  fcntl(p[1], F_SETFD, FD_CLOEXEC);
}

// The null-terminated pointer array that posix_spawn takes as argv or envp; valid while v is.
inline std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// The program's name followed by its arguments.
inline std::vector<std::string> commandLine(const RunOptions& o) {
  std::vector<std::string> args{o.program};
  args.insert(args.end(), o.args.begin(), o.args.end());
  return args;
}

inline std::vector<std::string> childEnvironment(const RunOptions& o) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    if (kv.starts_with("LABEL_HELPER_")) continue;
    env.emplace_back(kv);
  }
  for (const auto& [name, value] : o.env) {
    std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(name + "="); });
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// Runs the program to its end. Throws std::runtime_error when it cannot be started.
inline RunResult run(const RunOptions& o) {
  int in[2], out[2], err[2];
  for (int* p : {in, out, err}) cloexecPipe(p);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  // Each descriptor to pass on is first copied above every number it may take, so that placing
  // one never overwrites another still to be placed.
  const int firstPassed = STDERR_FILENO + 1;
  std::vector<int> passed;
  for (size_t i = 0; i < o.passOn.size(); ++i) {
    int copy = fcntl(o.passOn[i], F_DUPFD_CLOEXEC, firstPassed + static_cast<int>(o.passOn.size()));
    if (copy < 0) throw std::runtime_error("pass on: " + std::string(std::strerror(errno)));
    passed.push_back(copy);
    posix_spawn_file_actions_adddup2(&fa, copy, firstPassed + static_cast<int>(i));
  }

  std::vector<std::string> args = commandLine(o);
  std::vector<std::string> envs = childEnvironment(o);
  pid_t pid;
  int rc = posix_spawn(&pid, o.program.c_str(), &fa, nullptr, pointers(args).data(),
                       pointers(envs).data());
  posix_spawn_file_actions_destroy(&fa);
  for (int fd : passed) close(fd);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("spawn " + o.program + ": " + std::strerror(rc));
  }
  if (o.closeStdout) {
    close(out[0]);
    out[0] = -1;
  }

  // Feed the input and drain both outputs together, so that no pipe fills up.
  RunResult r;
  size_t written = 0;
  int inFd = in[1];
  if (o.input.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeoutSeconds);
  int outFd = out[0], errFd = err[0];
  while (inFd >= 0 || outFd >= 0 || errFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3] = {{inFd, POLLOUT, 0}, {outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int n = poll(fds, 3, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (inFd >= 0 && fds[0].revents) {
      // A child that exits without reading its input (a refused caller) must give EPIPE here,
      // not end the test process with SIGPIPE.
      sighandler_t old = ::signal(SIGPIPE, SIG_IGN);
      ssize_t w = write(inFd, o.input.data() + written, o.input.size() - written);
      ::signal(SIGPIPE, old);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == o.input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
    auto drain = [](int& fd, short revents, std::string& to) {
      if (fd < 0 || !revents) return;
      char buf[65536];
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) {
        to.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fd);
        fd = -1;
      }
    };
    drain(outFd, fds[1].revents, r.out);
    drain(errFd, fds[2].revents, r.err);
  }
  for (int fd : {inFd, outFd, errFd}) {
    if (fd >= 0) close(fd);
  }
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
  return r;
}

// Runs the executable with these arguments and an environment change list.
inline RunResult runHelper(std::vector<std::string> args,
                           std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                           std::string input = "") {
  RunOptions o;
  o.args = std::move(args);
  o.env = std::move(env);
  o.input = std::move(input);
  return run(o);
}

// One frame: the body's length as 4 little-endian bytes, then the body.
inline std::string frame(std::string_view body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string f{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  f.append(body);
  return f;
}

// The body length that a frame's first 4 bytes give (bytes holds at least 4).
inline uint32_t frameLength(std::string_view bytes) {
  uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[i]);
  return n;
}

// Splits a byte stream into frame bodies. Throws std::runtime_error on an incomplete frame.
inline std::vector<std::string> unframe(std::string_view bytes) {
  std::vector<std::string> bodies;
  while (!bytes.empty()) {
    if (bytes.size() < 4) throw std::runtime_error("incomplete length prefix");
    uint32_t n = frameLength(bytes);
    if (bytes.size() - 4 < n) throw std::runtime_error("incomplete frame body");
    bodies.emplace_back(bytes.substr(4, n));
    bytes.remove_prefix(4 + n);
  }
  return bodies;
}

// An unnamed temporary file holding the given bytes, positioned at its start; content() reads
// back everything it holds, including what was written to it since.
class TempFile {
 public:
  explicit TempFile(std::string_view content = {}) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "helper-test-XXXXXX").string();
    fd_ = mkstemp(tmpl.data());
    if (fd_ < 0) throw std::runtime_error("mkstemp: " + std::string(std::strerror(errno)));
    unlink(tmpl.c_str());
    if (write(fd_, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
      throw std::runtime_error("write: " + std::string(std::strerror(errno)));
    lseek(fd_, 0, SEEK_SET);
  }
  ~TempFile() { close(fd_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  std::string content() const {
    std::string s;
    char buf[65536];
    ssize_t n;
    lseek(fd_, 0, SEEK_SET);
    while ((n = read(fd_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }

 private:
  int fd_;
};

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "helper-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
      throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rest) const { return path_ + "/" + std::string(rest); }

 private:
  std::string path_;
};

// Sets or removes environment variables of this process for one scope and restores them after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> changes) {
    for (const auto& [name, value] : changes) set(name, value);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The whole content of a file; empty when it cannot be opened, and what was read so far when a
// read fails (such as /proc/<pid>/stat of a process that ended meanwhile): it never throws.
inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// An executable /bin/sh script (mode 0755) with this body.
inline void writeScript(const std::string& path, std::string_view body) {
  writeFile(path, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(path.c_str(), 0755);
}

}  // namespace testutil
