#include "platform.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Joins the home folder and a relative path; without a home folder the path stays relative.
std::string underHome(std::string_view rest) {
  std::string home = homeDir();
  if (home.empty()) return std::string(rest);
  return home + "/" + std::string(rest);
}

#ifndef __APPLE__
// An XDG base folder counts only when it is an absolute path.
std::string xdgDir(const char* name) {
  std::string v = env(name);
  return v.starts_with('/') ? v : "";
}
#endif

// Where one browser keeps its files: userDir below the user's configuration folder, and the
// folder of system-wide manifests (empty where its makers document none). The per-user manifests
// lie in userDir/NativeMessagingHosts unless hostDir names another folder below the same base;
// inHome puts both below the home folder itself instead.
struct BrowserPaths {
  Browser browser;
  std::string_view userDir;
  std::string_view systemDir;
  std::string_view hostDir = {};
  bool inHome = false;
};

#ifdef __APPLE__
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
#else
// userDir below ~/.config or $XDG_CONFIG_HOME.
constexpr BrowserPaths kBrowsers[] = {
    {{"chrome", "Chrome"}, "google-chrome", "/etc/opt/chrome/native-messaging-hosts"},
    {{"chromium", "Chromium"}, "chromium", "/etc/chromium/native-messaging-hosts"},
    {{"edge", "Edge"}, "microsoft-edge", "/etc/opt/edge/native-messaging-hosts"},
    {{"brave", "Brave"}, "BraveSoftware/Brave-Browser", ""},
    {{"vivaldi", "Vivaldi"}, "vivaldi", ""},
    // Firefox reads ~/.mozilla whatever XDG_CONFIG_HOME says, and of the system folders only
    // /usr/lib/mozilla (Debian's build reads neither /usr/lib64 nor /etc).
    {{"firefox", "Firefox", BrowserFamily::firefox},
     ".mozilla",
     "/usr/lib/mozilla/native-messaging-hosts",
     ".mozilla/native-messaging-hosts",
     true},
};
#endif

const BrowserPaths* findBrowser(std::string_view name) {
  for (const BrowserPaths& b : kBrowsers) {
    if (b.browser.name == name) return &b;
  }
  return nullptr;
}

}  // namespace

std::string homeDir() { return env("HOME"); }

std::string logDir() {
#ifndef __APPLE__
  if (std::string state = xdgDir("XDG_STATE_HOME"); !state.empty()) return state + "/LabelHelper";
#endif
  std::string home = homeDir();
  if (!home.starts_with('/')) return "";
#ifdef __APPLE__
  return home + "/Library/Logs/LabelHelper";
#else
  return home + "/.local/state/LabelHelper";
#endif
}

std::string logFile() {
  std::string dir = logDir();
  return dir.empty() ? "" : dir + "/helper.log";
}

std::string configDir() {
#ifndef __APPLE__
  if (std::string config = xdgDir("XDG_CONFIG_HOME"); !config.empty()) {
    return config + "/LabelHelper";
  }
#endif
  std::string home = homeDir();
  if (home.empty()) {
    std::string tmp = env("TMPDIR");
    return tmp.empty() ? "/tmp" : tmp;
  }
#ifdef __APPLE__
  return home + "/Library/Application Support/LabelHelper";
#else
  return home + "/.config/LabelHelper";
#endif
}

std::string userRuntimeDir() {
#ifdef __APPLE__
  return "";
#else
  return xdgDir("XDG_RUNTIME_DIR");
#endif
}

std::vector<Browser> knownBrowsers() {
  std::vector<Browser> list;
  for (const BrowserPaths& b : kBrowsers) list.push_back(b.browser);
  return list;
}

BrowserFamily browserFamily(std::string_view browser) {
  const BrowserPaths* b = findBrowser(browser);
  return b ? b->browser.family : BrowserFamily::chromium;
}

namespace {

// The browser's folder `rest` below the base of its per-user folders.
Result<std::string> browserDir(const BrowserPaths& b, std::string_view rest) {
#ifndef __APPLE__
  if (std::string config = xdgDir("XDG_CONFIG_HOME"); !config.empty() && !b.inHome) {
    return config + "/" + std::string(rest);
  }
#endif
  std::string home = homeDir();
  if (home.empty()) return fail("$HOME is not defined");
  if (b.inHome) return home + "/" + std::string(rest);
#ifdef __APPLE__
  return home + "/Library/Application Support/" + std::string(rest);
#else
  return home + "/.config/" + std::string(rest);
#endif
}

}  // namespace

Result<std::string> browserConfigDir(std::string_view browser) {
  const BrowserPaths* b = findBrowser(browser);
  if (!b) return fail("unknown browser " + std::string(browser));
  return browserDir(*b, b->userDir);
}

Result<std::string> browserHostDir(std::string_view browser) {
  const BrowserPaths* b = findBrowser(browser);
  if (!b) return fail("unknown browser " + std::string(browser));
  if (!b->hostDir.empty()) return browserDir(*b, b->hostDir);
  Result<std::string> dir = browserDir(*b, b->userDir);
  if (!dir) return dir;
  return *dir + "/NativeMessagingHosts";
}

std::vector<std::string> browserSystemHostDirs(std::string_view browser) {
  const BrowserPaths* b = findBrowser(browser);
  if (!b || b->systemDir.empty()) return {};
  return {std::string(b->systemDir)};
}

Result<std::string> chromeHostDir() { return browserHostDir("chrome"); }

std::string defaultTestDir() { return underHome("Desktop/Test labels"); }

std::string_view osName() {
#ifdef __APPLE__
  return "darwin";
#else
  return "linux";
#endif
}

std::string_view archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
#error "unsupported processor architecture"
#endif
}

Result<std::string> executablePath() {
  std::string path;
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  path.resize(size);
  if (size == 0 || _NSGetExecutablePath(path.data(), &size) != 0) {
    return fail("cannot find executable path");
  }
  path.resize(std::strlen(path.c_str()));
#else
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return fail("cannot find executable path");
  path.assign(buf, static_cast<size_t>(n));
#endif
  if (path.empty()) return fail("cannot find executable path");
  if (path.starts_with('/')) return path;
  // A relative path is taken against the working folder.
  if (path.starts_with("./")) path.erase(0, 2);
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return fail(std::string("getwd: ") + std::strerror(errno));
  return std::string(cwd) + "/" + path;
}

std::vector<std::string> cupsToolEnv() {
#ifdef __APPLE__
  // The macOS CUPS library honours LANG only when SOFTWARE is set; without it the tools answer in
  // the user's preferred language instead of the C locale's wording.
  return {"SOFTWARE="};
#else
  return {};
#endif
}

const char* cupsLibraryName() {
#ifdef __APPLE__
  return "libcups.2.dylib";
#else
  return "libcups.so.2";
#endif
}

int onlyStandardDescriptors(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attr) {
#ifdef __APPLE__
  // Every descriptor not named in a file action is closed in the child.
  (void)actions;
  short flags = 0;
  if (int err = posix_spawnattr_getflags(&attr, &flags)) return err;
  return posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT));
#else
  // Runs after the earlier file actions, so 0 to 2 are already in place (glibc 2.34 and later).
  (void)attr;
  return posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
}
