// Test support for long conversations with the real executable in host mode: a helper process
// that stays up while the test sends frames, reads replies one at a time, looks at the process
// from outside (/proc, so Linux only: resident memory, open descriptors, child processes) and
// closes either pipe when it chooses. Used by the process tests.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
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

#include "caller.h"
#include "child_process.h"
#include "testutil.h"

namespace livehost {

// An allowed caller's origin.
inline const std::string kOrigin =
    "chrome-extension://" + std::string(allowedExtensionIDs[0]) + "/";

// A 2 × 2 grey PNG, in Base64.
inline constexpr std::string_view kPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAAAAABX3VL4AAAADElEQVR4nGNg+A+EAAYAAf+T0eSJAAAAAElFTkSuQmCC";

// A host run as the browser starts it for kOrigin, with its own home folder (state and
// configuration below it), temporary folder (TMPDIR) and a folder of tools first on PATH.
inline testutil::RunOptions hostOptions(const testutil::TempDir& home, const testutil::TempDir& tmp,
                                        const std::string& toolsDir) {
  testutil::RunOptions o;
  o.args = {kOrigin};
  const char* path = std::getenv("PATH");
  o.env = {{"HOME", home.path()},
           {"XDG_STATE_HOME", home / "state"},
           {"XDG_CONFIG_HOME", home / "config"},
           {"TMPDIR", tmp.path()},
           {"PATH", toolsDir + ":" + (path ? path : "/usr/bin:/bin")}};
  return o;
}

class LiveHost {
 public:
  // Starts HELPER_EXE as the browser does, with the environment changes of o (o.input, o.cwd
  // and o.closeStdout are not used). Standard error goes to the file errPath().
  explicit LiveHost(testutil::RunOptions o, const std::string& errFile)
      : errPath_(errFile), child_(testutil::childOptions(o, errFile)) {
    fcntl(child_.in(), F_SETFL, O_NONBLOCK);
  }
  LiveHost(const LiveHost&) = delete;
  LiveHost& operator=(const LiveHost&) = delete;

  pid_t pid() const { return child_.pid(); }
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
      pollfd fds[2] = {{input.empty() ? -1 : child_.in(), POLLOUT, 0}, {child_.out(), POLLIN, 0}};
      int n = poll(fds, 2, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (fds[0].revents) {
        // A host that has gone away gives EPIPE here.
        ssize_t w = child_.writeSome(input.substr(0, 65536));
        if (w < 0 && errno != EAGAIN) break;
        if (w > 0) input.remove_prefix(static_cast<size_t>(w));
      }
      if (fds[1].revents) {
        char buf[65536];
        ssize_t got = child_.readSome(buf, sizeof buf);
        if (got <= 0) break;
        pending_.append(buf, static_cast<size_t>(got));
        takeFrames(bodies);
      }
    }
    return bodies;
  }

  // Reads exactly n bytes of output (fewer when it ends).
  std::string readBytes(size_t n) {
    std::string got(n, '\0');
    size_t have = 0;
    while (have < n) {
      ssize_t r = child_.readSome(got.data() + have, n - have);
      if (r <= 0) break;
      have += static_cast<size_t>(r);
    }
    got.resize(have);
    return got;
  }

  void closeInput() { child_.closeInput(); }
  void closeOutput() { child_.closeOutput(); }

  // Closes the input, reads any remaining output and waits for the end. Returns the exit
  // status, or -1 when a signal ended the process (signal() tells which).
  int finish(int seconds = 60) {
    closeInput();
    if (child_.out() >= 0) {
      exchange("", SIZE_MAX, seconds);
      closeOutput();
    }
    return child_.wait();
  }
  int signal() const { return child_.signal(); }

  // From /proc: resident memory in KiB, the number of open descriptors and the process IDs
  // whose parent is this host.
  long residentKiB() const { return statusKiB("VmRSS:"); }
  // The most resident memory the host has had so far, in KiB.
  long peakKiB() const { return statusKiB("VmHWM:"); }
  // The address space in KiB, what RLIMIT_AS bounds.
  long addressSpaceKiB() const { return statusKiB("VmSize:"); }
  size_t openDescriptors() const {
    return entries("/proc/" + std::to_string(child_.pid()) + "/fd");
  }
  std::vector<pid_t> children() const {
    std::vector<pid_t> kids;
    Dir d(opendir("/proc"));
    if (!d) return kids;
    pid_t pid = child_.pid();
    while (dirent* e = readdir(d.get())) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      // Processes come and go while the folder is read: one that has gone reads as empty (a
      // file stream read straight into a string would throw on that read error instead).
      std::string stat = testutil::readFile(std::string("/proc/") + e->d_name + "/stat");
      // pid (comm) state ppid ...: comm may hold spaces and parentheses, so look after the last
      // ")".
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      long ppid = 0;
      rest >> state >> ppid;
      if (ppid == pid) kids.push_back(std::atoi(e->d_name));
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
    std::istringstream f(testutil::readFile("/proc/" + std::to_string(child_.pid()) + "/status"));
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
  std::string errPath_;
  testutil::Child child_;
  std::string pending_;  // output read but not yet a whole frame
};

}  // namespace livehost
