// The one way the program starts another process: a CUPS tool run with a deadline, in the C
// locale, its standard output and standard error captured apart and together bounded in size.
// The tool is found on PATH and gets its arguments one by one, never through a shell. It runs in
// a process group of its own, which is killed as a whole when the deadline passes or when it has
// printed more than the runner keeps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "error.h"
#include "mutex.h"

// The most a tool may print, standard output and standard error together: the CUPS tools print
// kilobytes, and a reply can carry no more than a mebibyte.
inline constexpr size_t kMaxToolOutput = 4 << 20;

struct RunOutput {
  // What the tool wrote to standard output: what the listings are read from.
  std::string output;
  // An error when the tool failed to start (a step of the setup before the start is named:
  // "lp: posix_spawnattr_setflags: Invalid argument"), ended with a non-zero status or by a
  // signal, ended without its status to be had (never read as success), printed more than
  // kMaxToolOutput ("lp: printed more than 4 MiB"; it is stopped then), or was not seen to end
  // within its time limit ("lpstat timed out", which wins over any other outcome; a tool seen to
  // end in time is judged by its status, however long its output then takes to drain).
  Done result;
  // What the tool wrote to standard error: its complaints, never read as a listing.
  std::string errors{};
  // The tool was stopped for printing more than kMaxToolOutput: output and errors hold the
  // first kMaxToolOutput bytes of it.
  bool overflowed = false;

  bool ok() const { return result.has_value(); }
  // The tool's words for a message, trimmed: its standard output, then its standard error on a
  // line of its own; for a tool stopped for printing too much, the runner's reason instead.
  std::string words() const;
};

// What runs the tools: the seam under the CUPS backend. The backend names each tool call (tool,
// arguments, time limit) and hands it to its runner; tests give it a fake that answers from a
// script and records the calls (tests/fake_runner.h).
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  [[nodiscard]] virtual RunOutput Run(std::chrono::milliseconds timeout, const std::string& tool,
                                      const std::vector<std::string>& args) = 0;
  // Kills every tool of this runner now running, whose run then fails like any killed tool, and
  // makes every later run fail at once without starting its tool. Safe from any thread.
  virtual void Stop() = 0;
};

// The runner that starts real processes, as described above. It keeps the tools it has running,
// each the leader of its own process group, so that Stop can end them.
class ProcessRunner : public CommandRunner {
 public:
  RunOutput Run(std::chrono::milliseconds timeout, const std::string& tool,
                const std::vector<std::string>& args) override;
  void Stop() override;

 private:
  Mutex mu_;
  // A tool leaves the set before it is reaped: until then its process group ID cannot be handed
  // to another process.
  std::set<pid_t> tools_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};
