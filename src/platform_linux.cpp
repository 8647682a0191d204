// The platform layer's Linux part (CMake builds it on Linux, platform_macos.cpp on macOS).
#include <limits.h>
#include <sys/mman.h>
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

// An XDG base folder counts only when it is an absolute path.
std::string xdgDir(const char* name) {
  std::string v = env(name);
  return v.starts_with('/') ? v : "";
}

// userDir below ~/.config or $XDG_CONFIG_HOME.
constexpr BrowserPaths kBrowsers[] = {
    {{"chrome", "Chrome"}, "google-chrome", "/etc/opt/chrome/native-messaging-hosts"},
    {{"chromium", "Chromium"}, "chromium", "/etc/chromium/native-messaging-hosts"},
    {{"edge", "Edge"}, "microsoft-edge", "/etc/opt/edge/native-messaging-hosts"},
    {{"brave", "Brave"}, "BraveSoftware/Brave-Browser", ""},
    {{"vivaldi", "Vivaldi"}, "vivaldi", ""},
    // Firefox reads ~/.mozilla whatever XDG_CONFIG_HOME says, and of the system folders only
    // /usr/lib/mozilla (Debian's build reads neither /usr/lib64 nor /etc). A new profile of
    // Firefox 153 lies in $XDG_CONFIG_HOME/mozilla (~/.config/mozilla), and no ~/.mozilla is made;
    // its host manifests are still read from ~/.mozilla/native-messaging-hosts alone: traced on
    // firefox-esr 153.9.0esr, an add-on's sendNativeMessage opens
    // ~/.mozilla/native-messaging-hosts/NAME.json, then
    // /usr/lib/mozilla/native-messaging-hosts/NAME.json, and nothing below ~/.config (a manifest
    // there alone gives "No such native application"). Either folder shows that Firefox is used.
    {{"firefox", "Firefox", BrowserFamily::firefox},
     ".mozilla",
     "/usr/lib/mozilla/native-messaging-hosts",
     ".mozilla/native-messaging-hosts",
     true,
     "mozilla"},
};

}  // namespace

std::span<const BrowserPaths> browserPaths() { return kBrowsers; }

Result<std::string> browserDir(const BrowserPaths&, std::string_view rest, bool inHome) {
  if (std::string config = xdgDir("XDG_CONFIG_HOME"); !config.empty() && !inHome) {
    return config + "/" + std::string(rest);
  }
  std::string home = homeDir();
  if (home.empty()) return fail("$HOME is not defined");
  if (inHome) return home + "/" + std::string(rest);
  return home + "/.config/" + std::string(rest);
}

std::string logDir() {
  if (std::string state = xdgDir("XDG_STATE_HOME"); !state.empty()) return state + "/LabelHelper";
  std::string home = homeDir();
  if (!home.starts_with('/')) return "";
  return home + "/.local/state/LabelHelper";
}

std::string configDir() {
  if (std::string config = xdgDir("XDG_CONFIG_HOME"); !config.empty()) {
    return config + "/LabelHelper";
  }
  std::string home = homeDir();
  if (home.empty()) {
    std::string tmp = env("TMPDIR");
    return tmp.empty() ? "/tmp" : tmp;
  }
  return home + "/.config/LabelHelper";
}

std::string userRuntimeDir() { return xdgDir("XDG_RUNTIME_DIR"); }

std::string_view osName() { return "linux"; }

Result<std::string> executablePath() {
  std::string path;
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return fail("cannot find executable path");
  path.assign(buf, static_cast<size_t>(n));
  if (path.empty()) return fail("cannot find executable path");
  if (path.starts_with('/')) return path;
  // A relative path is taken against the working folder.
  if (path.starts_with("./")) path.erase(0, 2);
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return fail(std::string("getwd: ") + std::strerror(errno));
  return std::string(cwd) + "/" + path;
}

std::vector<std::string> cupsToolEnv() { return {}; }

const char* cupsLibraryName() { return "libcups.so.2"; }

int onlyStandardDescriptors(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attr) {
  // Runs after the earlier file actions, so 0 to 2 are already in place (glibc 2.34 and later).
  (void)attr;
  return posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
}

void adviseHugePages(void* start, size_t length) {
  // Refused where the kernel has no transparent huge pages: the memory is then ordinary.
  madvise(start, length, MADV_HUGEPAGE);
}
