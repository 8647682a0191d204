// Every path and name that differs between macOS and Linux: where the log, the configuration,
// the browsers' host manifests and the user's runtime files live, the default test-printer
// folder, the names that ping reports, the running executable's own path, the extra environment
// the CUPS tools need, and the CUPS library's file name.
// Declared here; platform.cpp holds what every system shares, platform_linux.cpp and
// platform_macos.cpp (CMake builds the one of the target system) the rest.
#pragma once

#include <spawn.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// The value of HOME; empty when it is unset.
std::string homeDir();

// The log folder. macOS: ~/Library/Logs/LabelHelper. Linux: $XDG_STATE_HOME/LabelHelper when that
// is an absolute path, else ~/.local/state/LabelHelper. Empty when HOME is unset, empty or not an
// absolute path: a log below the working folder would go wherever the host was started, into a
// file that anyone able to write there may have planted.
std::string logDir();

// The log file, helper.log in the log folder; empty when there is no log folder.
std::string logFile();

// The folder of the test-printer marker file. macOS: ~/Library/Application Support/LabelHelper.
// Linux: $XDG_CONFIG_HOME/LabelHelper when that is absolute, else ~/.config/LabelHelper. Without a
// home folder: TMPDIR itself, or /tmp.
std::string configDir();

// The two kinds of browser that start native messaging hosts. They differ in how they start the
// host (a Chromium browser passes the caller's origin, Firefox the manifest's path and the add-on's
// ID) and in the manifest they read (allowed_origins or allowed_extensions).
enum class BrowserFamily { chromium, firefox };

// A browser that the host registers with: its name as `helper install --browser` takes it
// ("chrome"), as messages show it ("Chrome"), and its family.
struct Browser {
  std::string_view name;
  std::string_view title;
  BrowserFamily family = BrowserFamily::chromium;
};

// Chrome, Chromium, Edge, Brave, Vivaldi and Firefox, in that order.
std::vector<Browser> knownBrowsers();

// The browser's family; Chromium for an unknown name.
BrowserFamily browserFamily(std::string_view browser);

// The browser's per-user configuration folder: its user data folder, or for Firefox the folder
// that holds its profiles. Linux: below $XDG_CONFIG_HOME when that is absolute, else below
// ~/.config; Firefox ~/.mozilla, whatever XDG_CONFIG_HOME says. macOS: below
// ~/Library/Application Support. Fails with "$HOME is not defined", or "unknown browser NAME".
[[nodiscard]] Result<std::string> browserConfigDir(std::string_view browser);

// Every per-user configuration folder of the browser, any of which shows that the browser is
// used here: on Linux for Firefox mozilla below $XDG_CONFIG_HOME (when absolute) or ~/.config,
// where Firefox 153 makes a new profile, then browserConfigDir; for the others browserConfigDir
// alone. Fails as browserConfigDir.
[[nodiscard]] Result<std::vector<std::string>> browserConfigDirs(std::string_view browser);

// The browser's per-user folder of native messaging host manifests: NativeMessagingHosts in its
// configuration folder; for Firefox ~/.mozilla/native-messaging-hosts (Linux) or
// ~/Library/Application Support/Mozilla/NativeMessagingHosts (macOS).
[[nodiscard]] Result<std::string> browserHostDir(std::string_view browser);

// The folder from which install walks down to the browser's per-user folder of manifests, checking
// each folder on the way: the home folder when that folder lies in it (XDG_CONFIG_HOME there
// included), else the configuration folder that XDG_CONFIG_HOME names. Fails as browserHostDir.
[[nodiscard]] Result<std::string> browserHostBase(std::string_view browser);

// The folders of system-wide host manifests that the browser's makers document for this system
// (read by every user, written by a package); empty when they document none.
std::vector<std::string> browserSystemHostDirs(std::string_view browser);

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

// The file name under which the system's CUPS library is loaded at run time ("libcups.so.2",
// "libcups.2.dylib").
const char* cupsLibraryName();

// Makes a process started with these file actions and attributes receive descriptors 0 to 2 and
// no other, whatever the program itself holds or inherited without close-on-exec. Call it after
// the actions that set up 0 to 2 and after the attribute flags have been set. Returns 0 or an
// error number.
int onlyStandardDescriptors(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attr);

// Asks the system to back the mapped memory at start with huge pages where it can (Linux's
// transparent huge pages); does nothing where the system has no such advice.
void adviseHugePages(void* start, size_t length);
