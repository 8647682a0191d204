// Every path and name that differs between macOS and Linux: where the log, the configuration,
// Chrome's host manifests and the user's runtime files live, the default test-printer folder, the
// names that ping reports, the running executable's own path and the extra environment the CUPS
// tools need. The only file of the program that looks at the build target.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// The value of HOME; empty when it is unset.
std::string homeDir();

// The log folder. macOS: ~/Library/Logs/LabelHelper. Linux: $XDG_STATE_HOME/LabelHelper when that
// is an absolute path, else ~/.local/state/LabelHelper. Relative to the working folder when HOME is
// unset or empty.
std::string logDir();

// The folder of the test-printer marker file. macOS: ~/Library/Application Support/LabelHelper.
// Linux: $XDG_CONFIG_HOME/LabelHelper when that is absolute, else ~/.config/LabelHelper. Without a
// home folder: TMPDIR itself, or /tmp.
std::string configDir();

// The user's own runtime folder, made by the system for this user alone: on Linux
// $XDG_RUNTIME_DIR when that is an absolute path. Empty when there is none, and always on macOS,
// where TMPDIR already names a folder of the user's own.
std::string userRuntimeDir();

// Chrome's folder of native messaging host manifests; fails with "$HOME is not defined".
[[nodiscard]] Result<std::string> chromeHostDir();

// The test printer's default output folder, ~/Desktop/Test labels.
std::string defaultTestDir();

// The operating system and processor architecture the executable was built for, as ping reports
// them: "darwin" or "linux"; "amd64" or "arm64".
std::string_view osName();
std::string_view archName();

// The absolute path of the running executable as the system reports it (links not resolved);
// fails with "cannot find executable path" when there is none.
[[nodiscard]] Result<std::string> executablePath();

// The "NAME=value" entries the CUPS tools need in their environment on this system, beyond the
// locale variables that the runner sets itself.
std::vector<std::string> cupsToolEnv();
