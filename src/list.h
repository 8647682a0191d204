// `helper list`: the printers of the process backend, as the user sees them on the command line.
#pragma once

#include <string>
#include <vector>

#include "error.h"

// Writes the process backend's printers to standard output as indented JSON, an absent list as
// null; args are the arguments after the program's name, the subcommand's own name first.
[[nodiscard]] Done listCommand(const std::vector<std::string>& args);
