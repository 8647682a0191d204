// The one way the program starts another process: a CUPS tool run with a deadline, in the C
// locale, its standard output and standard error captured together. The tool is found on PATH
// and gets its arguments one by one, never through a shell. It runs in a process group of its
// own, which is killed as a whole when the deadline passes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "error.h"

struct RunOutput {
  // Everything the tool wrote to standard output and standard error, in the order written.
  std::string output;
  // An error when the tool failed to start, ended with a non-zero status or by a signal, ended
  // without its status to be had (never read as success), or was not seen to end within its
  // time limit ("lpstat timed out", which wins over any other outcome; a tool seen to end in
  // time is judged by its status, however long its output then takes to drain).
  Done result;

  bool ok() const { return result.has_value(); }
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
  std::mutex mu_;
  // A tool leaves the set before it is reaped: until then its process group ID cannot be handed
  // to another process.
  std::set<pid_t> tools_;
  bool stopped_ = false;
};

// One tool run by a runner of its own, for callers that never stop their tools early.
[[nodiscard]] RunOutput run(std::chrono::milliseconds timeout, const std::string& tool,
                            const std::vector<std::string>& args);
