#include "caller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "files.h"
#include "json.h"
#include "json_read.h"
#include "version.h"  // hostName

namespace {

constexpr std::string_view kOriginPrefix = "chrome-extension://";
constexpr std::string_view kParentWindowPrefix = "--parent-window=";

bool isChromiumStart(const std::vector<std::string>& args) {
  return std::ranges::any_of(args, [](const std::string& a) {
    return a.starts_with(kOriginPrefix) || a.starts_with(kParentWindowPrefix);
  });
}

bool isFirefoxStart(const std::vector<std::string>& args) {
  // The manifest's file name is the host's name, as Firefox requires.
  return args.size() == 2 && args[0].starts_with('/') &&
         args[0].ends_with("/" + std::string(hostName) + ".json");
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAddonIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The manifest text of the host in the browser's per-user folder, checked as registeredIDs says;
// none when it is missing or fails a check.
std::optional<std::string> readOwnManifest(std::string_view browser) {
  Result<std::string> dir = browserHostDir(browser);
  Result<std::string> base = browserHostBase(browser);
  if (!dir || !base) return std::nullopt;
  Result<Fd> folder = openOwnFolderIn(*base, *dir, false);
  if (!folder || !folder->valid()) return std::nullopt;
  std::string name = std::string(hostName) + ".json";
  Fd fd(::openat(folder->get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      st.st_size > static_cast<off_t>(kRegisteredManifestLimit)) {
    return std::nullopt;
  }
  // One byte past the limit, to see a file that grew after fstat.
  std::string text(kRegisteredManifestLimit + 1, '\0');
  ssize_t n = ::pread(fd.get(), text.data(), text.size(), 0);
  if (n < 0 || static_cast<size_t>(n) > kRegisteredManifestLimit) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace

bool isExtensionID(std::string_view id) {
  return id.size() == 32 && std::ranges::all_of(id, [](char c) { return c >= 'a' && c <= 'p'; });
}

bool isAddonID(std::string_view id) {
  if (id.size() > 255) return false;
  if (id.size() == 38 && id.front() == '{' && id.back() == '}') {
    for (size_t i = 1; i < 37; ++i) {
      bool dash = i == 9 || i == 14 || i == 19 || i == 24;
      if (dash ? id[i] != '-' : !isHexDigit(id[i])) return false;
    }
    return true;
  }
  size_t at = id.find('@');
  if (at == std::string_view::npos || at + 1 == id.size()) return false;
  std::string_view name = id.substr(0, at), domain = id.substr(at + 1);
  return std::ranges::all_of(name, isAddonIDChar) && std::ranges::all_of(domain, isAddonIDChar);
}

// The registration is read back from the manifests that install wrote, not from a file of the
// helper's own: the manifest is what the browser obeys, so the host admits the IDs the browser
// starts it for, uninstall ends both at once, and no second file can fall out of step with the
// manifest (one edited by hand, or written by an older helper). Only the user's own per-user
// manifest counts, never a system-wide one nor a file that someone else could have written.
std::vector<std::string> registeredIDs(std::string_view browser) {
  std::optional<std::string> text = readOwnManifest(browser);
  if (!text) return {};
  Result<json::Value> doc = json::decode(*text);
  const auto* record = doc ? std::get_if<json::Record>(&doc->v) : nullptr;
  if (!record) return {};
  const json::Value* name = json::member(*record, "name");
  const auto* nameText = name ? std::get_if<std::string>(&name->v) : nullptr;
  if (!nameText || *nameText != hostName) return {};
  const bool firefox = browserFamily(browser) == BrowserFamily::firefox;
  const json::Value* allowed =
      json::member(*record, firefox ? "allowed_extensions" : "allowed_origins");
  const auto* list = allowed ? std::get_if<json::Array>(&allowed->v) : nullptr;
  if (!list) return {};
  std::vector<std::string> ids;
  for (const json::Value& v : *list) {
    const auto* entry = std::get_if<std::string>(&v.v);
    if (!entry) continue;
    std::string_view id = *entry;
    if (firefox) {
      if (isAddonID(id)) ids.emplace_back(id);
    } else if (id.starts_with(kOriginPrefix) && id.ends_with('/')) {
      id = id.substr(kOriginPrefix.size(), id.size() - kOriginPrefix.size() - 1);
      if (isExtensionID(id)) ids.emplace_back(id);
    }
  }
  return ids;
}

bool registeredID(BrowserFamily family, std::string_view id) {
  for (const Browser& b : knownBrowsers()) {
    if (b.family != family) continue;
    std::vector<std::string> ids = registeredIDs(b.name);
    if (std::ranges::find(ids, id) != ids.end()) return true;
  }
  return false;
}

std::vector<std::string> builtInIDs(BrowserFamily family) {
  if (family == BrowserFamily::firefox) return {allowedAddonIDs.begin(), allowedAddonIDs.end()};
  return {allowedExtensionIDs.begin(), allowedExtensionIDs.end()};
}

bool isHostStart(const std::vector<std::string>& args) {
  return isChromiumStart(args) || isFirefoxStart(args);
}

std::optional<Caller> callerOf(const std::vector<std::string>& args) {
  if (!isChromiumStart(args)) {
    if (isFirefoxStart(args)) return Caller{BrowserFamily::firefox, args[1]};
    return std::nullopt;
  }
  // Only the first origin counts.
  for (const std::string& a : args) {
    if (a.starts_with(kOriginPrefix)) {
      return Caller{BrowserFamily::chromium, a.substr(kOriginPrefix.size())};
    }
  }
  return std::nullopt;
}

bool admittedID(BrowserFamily family, std::string_view id) {
  if (family == BrowserFamily::firefox) {
    return std::ranges::find(allowedAddonIDs, id) != allowedAddonIDs.end();
  }
  return std::ranges::find(allowedExtensionIDs, id) != allowedExtensionIDs.end();
}

bool anyCallerAdmitted() {
  const char* dev = std::getenv("LABEL_HELPER_DEV");
  return dev && *dev;
}

bool callerAllowed(const std::vector<std::string>& args) {
  std::optional<Caller> caller = callerOf(args);
  if (!caller) return false;
  std::string_view id = caller->id;
  // The origin's closing "/" may be missing.
  if (caller->family == BrowserFamily::chromium && id.ends_with('/')) id.remove_suffix(1);
  // The user's manifests are read only for a caller that is not built in, and only an ID of the
  // family's shape is looked for there.
  if (admittedID(caller->family, id)) return true;
  bool shaped = caller->family == BrowserFamily::firefox ? isAddonID(id) : isExtensionID(id);
  return shaped && registeredID(caller->family, id);
}
