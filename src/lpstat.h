// Printers and their states from lpstat: the parser of `lpstat -l -p`, the List and Status
// operations of cupsBackend that use it, and the `list` subcommand.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backend.h"
#include "error.h"

// The printers of an `lpstat -l -p` listing, in the order of their printer lines, with status
// words and details for label printers. Skips what it does not recognise; stops silently at a
// line longer than 65,535 bytes.
std::vector<PrinterInfo> parseLpstatP(std::string_view text);

// `helper list`: the process backend's printers as indented JSON, an absent list as null.
[[nodiscard]] Done listCommand(const std::vector<std::string>& args);
