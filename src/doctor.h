// `helper doctor`: one screen that answers "why does my add-on not reach the printer?". It looks
// at this executable, every known browser's host manifests (per user and system-wide), the
// extensions they allow against those the host admits, the log, the test printer and the print
// system, changes nothing, and ends with each problem found on a line that says what to do.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "run.h"

struct DoctorReport {
  std::vector<std::string> lines;     // what was found, one screen line each
  std::vector<std::string> problems;  // each says what to do; none when printing can work
};

// Looks at everything; changes nothing. The print system is asked through runner.
DoctorReport inspectSetup(CommandRunner& runner);

// Prints the report and the problems, or that everything needed is in place; fails ("1 problem
// found", ...) when there are problems. args are the arguments after the program's name, the
// subcommand's own name first.
[[nodiscard]] Done doctorCommand(const std::vector<std::string>& args);
