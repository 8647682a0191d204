#include "platform.h"

#include <limits.h>
#include <unistd.h>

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

}  // namespace

std::string homeDir() { return env("HOME"); }

std::string logDir() {
#ifdef __APPLE__
  return underHome("Library/Logs/LabelHelper");
#else
  if (std::string state = xdgDir("XDG_STATE_HOME"); !state.empty()) return state + "/LabelHelper";
  return underHome(".local/state/LabelHelper");
#endif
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

Result<std::string> chromeHostDir() {
#ifndef __APPLE__
  if (std::string config = xdgDir("XDG_CONFIG_HOME"); !config.empty()) {
    return config + "/google-chrome/NativeMessagingHosts";
  }
#endif
  std::string home = homeDir();
  if (home.empty()) return fail("$HOME is not defined");
#ifdef __APPLE__
  return home + "/Library/Application Support/Google/Chrome/NativeMessagingHosts";
#else
  return home + "/.config/google-chrome/NativeMessagingHosts";
#endif
}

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
