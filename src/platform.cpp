// The part of the platform layer that is the same on every system; the system's own paths and
// calls are in platform_linux.cpp and platform_macos.cpp, of which CMake builds one.
#include "platform.h"

#include <cstdlib>

#include "files.h"
#include "platform_browsers.h"

namespace {

// Joins the home folder and a relative path; without a home folder the path stays relative.
std::string underHome(std::string_view rest) {
  std::string home = homeDir();
  if (home.empty()) return std::string(rest);
  return home + "/" + std::string(rest);
}

// Compares names exactly, so "Chrome" does not find "chrome". The pointer refers to an entry of
// the system's static table and stays good for the whole run; null means an unknown name, which
// every caller has to handle.
const BrowserPaths* findBrowser(std::string_view name) {
  for (const BrowserPaths& b : browserPaths()) {
    if (b.browser.name == name) return &b;
  }
  return nullptr;
}

}  // namespace

std::string homeDir() {
  const char* v = std::getenv("HOME");
  return v ? v : "";
}

std::string logFile() {
  std::string dir = logDir();
  // Without this check an empty folder would give "/helper.log", a file in the root folder.
  return dir.empty() ? "" : dir + "/helper.log";
}

std::vector<Browser> knownBrowsers() {
  std::vector<Browser> list;
  for (const BrowserPaths& b : browserPaths()) list.push_back(b.browser);
  return list;
}

BrowserFamily browserFamily(std::string_view browser) {
  const BrowserPaths* b = findBrowser(browser);
  return b ? b->browser.family : BrowserFamily::chromium;
}

Result<std::string> browserConfigDir(std::string_view browser) {
  const BrowserPaths* b = findBrowser(browser);
  if (!b) return fail("unknown browser " + std::string(browser));
  return browserDir(*b, b->userDir);
}

Result<std::vector<std::string>> browserConfigDirs(std::string_view browser) {
  const BrowserPaths* b = findBrowser(browser);
  if (!b) return fail("unknown browser " + std::string(browser));
  std::vector<std::string> dirs;
  // An empty otherUserDir would make browserDir name the whole configuration folder, which says
  // nothing about this browser.
  if (!b->otherUserDir.empty()) {
    // The false overrides the entry's inHome, which is set for Firefox on Linux: with HOME=/h and
    // no XDG_CONFIG_HOME the result is /h/.config/mozilla, not /h/mozilla.
    Result<std::string> other = browserDir(*b, b->otherUserDir, false);
    if (!other) return std::unexpected(other.error());
    dirs.push_back(std::move(*other));
  }
  Result<std::string> dir = browserDir(*b, b->userDir);
  if (!dir) return std::unexpected(dir.error());
  dirs.push_back(std::move(*dir));
  return dirs;
}

Result<std::string> browserHostDir(std::string_view browser) {
  const BrowserPaths* b = findBrowser(browser);
  if (!b) return fail("unknown browser " + std::string(browser));
  // A hostDir already ends in the manifest folder, so nothing is appended to it.
  if (!b->hostDir.empty()) return browserDir(*b, b->hostDir);
  Result<std::string> dir = browserDir(*b, b->userDir);
  if (!dir) return dir;
  return *dir + "/NativeMessagingHosts";
}

Result<std::string> browserHostBase(std::string_view browser) {
  const BrowserPaths* b = findBrowser(browser);
  if (!b) return fail("unknown browser " + std::string(browser));
  // The base of the browser's per-user folders, with the "/" before an empty rest.
  Result<std::string> top = browserDir(*b, "");
  if (!top) return top;
  // On Linux with HOME=/h, Chrome's top is /h/.config/, which gives /h; with XDG_CONFIG_HOME=/c it
  // is /c/, which loses its slash below and gives /c.
  if (std::string home = homeDir(); inFolder(*top, home)) return home;
  top->pop_back();
  return top;
}

std::vector<std::string> browserSystemHostDirs(std::string_view browser) {
  const BrowserPaths* b = findBrowser(browser);
  // An empty systemDir must give an empty list, not a list holding one empty path.
  if (!b || b->systemDir.empty()) return {};
  return {std::string(b->systemDir)};
}

Result<std::string> chromeHostDir() { return browserHostDir("chrome"); }

std::string defaultTestDir() { return underHome("Desktop/Test labels"); }

// Chosen by the preprocessor, so it names the build's target; any other architecture stops the
// build.
std::string_view archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
#error "unsupported processor architecture"
#endif
}
