// The platform layer's macOS part (CMake builds it on macOS, platform_linux.cpp on Linux).
#include <limits.h>
#include <mach-o/dyld.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "platform_browsers.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// userDir below ~/Library/Application Support.
constexpr BrowserPaths kBrowsers[] = {
    {{"chrome", "Chrome"}, "Google/Chrome", "/Library/Google/Chrome/NativeMessagingHosts"},
    {{"chromium", "Chromium"},
     "Chromium",
     "/Library/Application Support/Chromium/NativeMessagingHosts"},
    {{"edge", "Edge"}, "Microsoft Edge", "/Library/Microsoft/Edge/NativeMessagingHosts"},
    {{"brave", "Brave"}, "BraveSoftware/Brave-Browser", ""},
    {{"vivaldi", "Vivaldi"}, "Vivaldi", ""},
    // Firefox keeps its profiles in Firefox, and reads host manifests from Mozilla.
    {{"firefox", "Firefox", BrowserFamily::firefox},
     "Firefox",
     "/Library/Application Support/Mozilla/NativeMessagingHosts",
     "Mozilla/NativeMessagingHosts"},
};

}  // namespace

std::span<const BrowserPaths> browserPaths() { return kBrowsers; }

Result<std::string> browserDir(const BrowserPaths&, std::string_view rest, bool inHome) {
  std::string home = homeDir();
  if (home.empty()) return fail("$HOME is not defined");
  if (inHome) return home + "/" + std::string(rest);
  return home + "/Library/Application Support/" + std::string(rest);
}

std::string logDir() {
  std::string home = homeDir();
  if (!home.starts_with('/')) return "";
  return home + "/Library/Logs/LabelHelper";
}

std::string configDir() {
  std::string home = homeDir();
  if (home.empty()) {
    std::string tmp = env("TMPDIR");
    return tmp.empty() ? "/tmp" : tmp;
  }
  return home + "/Library/Application Support/LabelHelper";
}

std::string userRuntimeDir() { return ""; }

std::string_view osName() { return "darwin"; }

Result<std::string> executablePath() {
  std::string path;
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  path.resize(size);
  if (size == 0 || _NSGetExecutablePath(path.data(), &size) != 0) {
    return fail("cannot find executable path");
  }
  path.resize(std::strlen(path.c_str()));
  if (path.empty()) return fail("cannot find executable path");
  if (path.starts_with('/')) return path;
  // A relative path is taken against the working folder.
  if (path.starts_with("./")) path.erase(0, 2);
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return fail(std::string("getwd: ") + std::strerror(errno));
  return std::string(cwd) + "/" + path;
}

std::vector<std::string> cupsToolEnv() {
  // The macOS CUPS library honours LANG only when SOFTWARE is set; without it the tools answer in
  // the user's preferred language instead of the C locale's wording.
  return {"SOFTWARE="};
}

const char* cupsLibraryName() { return "libcups.2.dylib"; }

int onlyStandardDescriptors(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attr) {
  // Every descriptor not named in a file action is closed in the child.
  (void)actions;
  short flags = 0;
  if (int err = posix_spawnattr_getflags(&attr, &flags)) return err;
  return posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT));
}

// macOS offers no advice for huge pages: the memory stays ordinary.
void adviseHugePages(void*, size_t) {}
