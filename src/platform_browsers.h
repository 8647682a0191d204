// The table of browsers that platform.cpp reads and the system's own file (platform_linux.cpp or
// platform_macos.cpp, the one CMake picks) provides, with the folder below which a browser keeps
// its per-user files on that system. Internal to the platform files.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "platform.h"

// Where one browser keeps its files: userDir below the user's configuration folder, and the
// folder of system-wide manifests (empty where its makers document none). The per-user manifests
// lie in userDir/NativeMessagingHosts unless hostDir names another folder below the same base;
// inHome puts both below the home folder itself instead. otherUserDir names a second
// configuration folder that the browser may use instead of userDir, always below the user's
// configuration folder (inHome notwithstanding); none when empty.
struct BrowserPaths {
  Browser browser;
  std::string_view userDir;
  std::string_view systemDir;
  std::string_view hostDir = {};
  bool inHome = false;
  std::string_view otherUserDir = {};
};

// The browsers of this system, in the order knownBrowsers lists them.
std::span<const BrowserPaths> browserPaths();

// The browser's folder `rest` below the base of its per-user folders: the home folder itself when
// inHome, else the user's configuration folder.
Result<std::string> browserDir(const BrowserPaths& b, std::string_view rest, bool inHome);

// The same, with the browser's own inHome.
inline Result<std::string> browserDir(const BrowserPaths& b, std::string_view rest) {
  return browserDir(b, rest, b.inHome);
}
