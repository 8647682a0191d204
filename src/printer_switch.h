// `helper test-printer on|off`: switches the test printer (file_backend.h) for every later host
// with the marker file in the configuration folder.
#pragma once

#include <string>
#include <vector>

#include "error.h"

// On: writes the marker naming ~/Desktop/Test labels and returns that folder. Off: removes the
// marker (a missing one is success) and returns the empty path.
[[nodiscard]] Result<std::string> setTestPrinter(bool on);

// args are the arguments after the program's name, the subcommand's own name first. Anything but
// exactly "on" switches off.
[[nodiscard]] Done testPrinterCommand(const std::vector<std::string>& args);
