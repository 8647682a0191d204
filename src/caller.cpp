#include "caller.h"

#include <algorithm>
#include <cstdlib>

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

}  // namespace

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
  return admittedID(caller->family, id);
}
