// The one way the program starts another process: a CUPS tool run with a deadline, in the C
// locale, its standard output and standard error captured together. The tool is found on PATH
// and gets its arguments one by one, never through a shell. It runs in a process group of its
// own, which is killed as a whole when the deadline passes.
#pragma once

#include <chrono>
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

[[nodiscard]] RunOutput run(std::chrono::milliseconds timeout, const std::string& tool,
                            const std::vector<std::string>& args);

// For a process that is about to end: kills the process group of every tool now running, whose
// run then fails like any killed tool, and makes every later run fail at once without starting
// its tool.
void endTools();
