// Test support shared by the unit tests, the process tests and the benchmarks: scoped temporary
// folders, files and environment changes; frames built and split; the host's ping reply and log
// lines. For the process tests and the benchmarks (which know HELPER_EXE) also `run`: start a
// program with chosen arguments, environment and working folder, feed its standard input,
// collect its output and exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#include "platform.h"
#include "testutil_base64.h"
#include "version.h"
#ifdef HELPER_EXE
#include "child_process.h"
#endif

extern char** environ;

namespace testutil {

#ifdef HELPER_EXE
// Only the process tests and the benchmarks know the executable: unit tests start no process.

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
  std::string outFile;       // non-empty: the child's standard output goes to this file instead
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

// The child that o describes, started with every standard descriptor on a pipe (standard error
// into errFile when given). Throws std::runtime_error when it cannot be started.
inline ChildOptions childOptions(const RunOptions& o, std::string errFile = "") {
  ChildOptions c;
  c.argv = commandLine(o);
  c.env = childEnvironment(o);
  c.cwd = o.cwd;
  c.outFile = o.outFile;
  c.errFile = std::move(errFile);
  c.passOn = o.passOn;
  return c;
}

// Runs the program to its end. Throws std::runtime_error when it cannot be started.
inline RunResult run(const RunOptions& o) {
  Child child(childOptions(o));
  if (o.closeStdout) child.closeOutput();

  // Feed the input and drain both outputs together, so that no pipe fills up.
  RunResult r;
  std::string_view input = o.input;
  if (input.empty()) {
    child.closeInput();
  } else {
    fcntl(child.in(), F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeoutSeconds);
  int outFd = child.out(), errFd = child.err();
  while (child.in() >= 0 || outFd >= 0 || errFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      child.kill();
      break;
    }
    pollfd fds[3] = {{child.in(), POLLOUT, 0}, {outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int n = poll(fds, 3, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (child.in() >= 0 && fds[0].revents) {
      // A child that exits without reading its input (a refused caller) gives EPIPE here.
      ssize_t w = child.writeSome(input);
      if (w > 0) input.remove_prefix(static_cast<size_t>(w));
      if ((w < 0 && errno != EAGAIN) || input.empty()) child.closeInput();
    }
    auto drain = [](int& fd, short revents, std::string& to) {
      if (fd < 0 || !revents) return;
      char buf[65536];
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) {
        to.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fd = -1;
      }
    };
    drain(outFd, fds[1].revents, r.out);
    drain(errFd, fds[2].revents, r.err);
  }
  child.closeInput();
  child.closeOutput();
  child.closeError();
  r.status = child.wait();
  r.signal = child.signal();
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

#endif  // HELPER_EXE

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

// The version the helper reports, and the line with which every host run begins its log.
inline const std::string kVersionText(kVersion);
inline const std::string kStartedLine = "helper " + kVersionText + " started";

// The host's reply to a ping with this id, on the system the tests were built for.
inline std::string pingReply(std::string_view id) {
  return R"({"arch":")" + std::string(archName()) + R"(","id":")" + std::string(id) +
         R"(","ok":true,"os":")" + std::string(osName()) + R"(","protocol":1,"version":")" +
         kVersionText + R"("})";
}

// The messages of the host's log lines, without the local date and time that begin each line
// ("2024/05/01 14:03:59 "). A line without that form, or a last line without its line break,
// comes back whole after "malformed: ", so that a comparison with the expected messages shows it.
inline std::vector<std::string> logMessages(std::string_view log) {
  auto isDateTime = [](std::string_view s) {
    static constexpr std::string_view kForm = "dddd/dd/dd dd:dd:dd ";
    if (s.size() < kForm.size()) return false;
    for (size_t i = 0; i < kForm.size(); ++i) {
      bool ok = kForm[i] == 'd' ? s[i] >= '0' && s[i] <= '9' : s[i] == kForm[i];
      if (!ok) return false;
    }
    return true;
  };
  std::vector<std::string> messages;
  while (!log.empty()) {
    size_t nl = log.find('\n');
    std::string_view line = log.substr(0, nl);
    if (nl != std::string_view::npos && isDateTime(line)) {
      messages.emplace_back(line.substr(20));
    } else {
      messages.push_back("malformed: " + std::string(line));
    }
    log.remove_prefix(nl == std::string_view::npos ? log.size() : nl + 1);
  }
  return messages;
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

// The names in a folder, sorted; none when it cannot be read.
inline std::vector<std::string> folderEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sets a file's access and change times `by` into the past; false when that fails.
inline bool age(const std::string& path, std::chrono::seconds by) {
  struct timeval times[2];
  ::gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= by.count();
  times[1] = times[0];
  return ::utimes(path.c_str(), times) == 0;
}

// An 8 × 4 grey PNG.
inline const std::string kSmallPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x08\x00\x00\x00"
    "\x04\x08\x00\x00\x00\x00\x96\xa6\x21\x2c\x00\x00\x00\x13\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf"
    "\x00\x81\x0c\x0c\xff\xd1\x20\x5c\x04\x00\x1f\x13\x0f\xf1\x2a\x87\x76\x8b\x00\x00\x00\x00\x49"
    "\x45\x4e\x44\xae\x42\x60\x82",
    76);

// An executable /bin/sh script (mode 0755) with this body.
inline void writeScript(const std::string& path, std::string_view body) {
  writeFile(path, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(path.c_str(), 0755);
}

}  // namespace testutil
