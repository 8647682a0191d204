#include "install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <tuple>

#include "caller.h"
#include "files.h"
#include "json.h"
#include "platform.h"
#include "text.h"
#include "version.h"

namespace {

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string_view titleOf(std::string_view browser) {
  for (const Browser& b : knownBrowsers()) {
    if (b.name == browser) return b.title;
  }
  return browser;
}

// "Chrome", "Chrome and Edge", "Chrome, Chromium and Edge".
std::string titles(const std::vector<std::string>& browsers) {
  std::string out;
  for (size_t i = 0; i < browsers.size(); ++i) {
    if (i > 0) out += i + 1 == browsers.size() ? " and " : ", ";
    out += titleOf(browsers[i]);
  }
  return out;
}

std::string knownNames() {
  std::vector<std::string> names;
  for (const Browser& b : knownBrowsers()) names.emplace_back(b.name);
  return join(names, ", ");
}

}  // namespace

std::string manifestPath(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name) + ".json";
}

Result<std::string> manifestJSON(const std::string& exePath,
                                 const std::vector<std::string>& extensionIDs,
                                 BrowserFamily family) {
  json::Array allowed;
  for (const std::string& id : extensionIDs) {
    allowed.emplace_back(family == BrowserFamily::firefox ? id : "chrome-extension://" + id + "/");
  }
  // Firefox refuses a manifest that carries allowed_origins, hence a file of its own.
  json::Record manifest{
      {"name", std::string(hostName)},
      {"description", "Brivel print helper"},
      {"path", exePath},
      {"type", "stdio"},
      {family == BrowserFamily::firefox ? "allowed_extensions" : "allowed_origins",
       std::move(allowed)},
  };
  return json::encodeIndented(std::move(manifest));
}

Result<std::string> writeManifest(const std::string& base, const std::string& dir,
                                  std::string_view manifest) {
  // The folder is this user's own and reached through no link from the user's base folder, and
  // the file is replaced whole (a new file renamed into place): whatever stood at the manifest's
  // place, a link included, is never written through.
  Result<Fd> folder = openOwnFolderIn(base, dir, true);
  if (!folder) return std::unexpected(folder.error());
  std::string name = std::string(hostName) + ".json";
  std::string path = manifestPath(dir, hostName);
  // A manifest that is there keeps its permissions.
  struct stat st;
  std::optional<mode_t> keepMode;
  if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode)) {
    keepMode = st.st_mode & 07777;
  }
  Done written = replaceFileAt(folder->get(), name, path, manifest, keepMode);
  if (!written) return std::unexpected(written.error());
  return path;
}

void removeOldHosts(const std::string& base, const std::string& dir) {
  Result<Fd> folder = openOwnFolderIn(base, dir, false);
  if (!folder || !folder->valid()) return;
  for (std::string_view name : oldHostNames) {
    ::unlinkat(folder->get(), (std::string(name) + ".json").c_str(), 0);
  }
}

Result<InstallRequest> parseInstallArgs(const std::vector<std::string>& args) {
  InstallRequest req;
  req.extensionIDs = builtInIDs(BrowserFamily::chromium);
  req.addonIDs = builtInIDs(BrowserFamily::firefox);
  for (size_t i = 1; i < args.size(); i += 2) {
    if (args[i] == "--browser") {
      if (i + 1 == args.size()) return fail("--browser needs a name: " + knownNames() + " or all");
      req.browsers.push_back(args[i + 1]);
    } else if (args[i] == "--extension-id" && i + 1 < args.size()) {
      // Each ID goes to the manifests of the family whose shape it has, once.
      const std::string& id = args[i + 1];
      std::vector<std::string>* ids = isExtensionID(id) ? &req.extensionIDs
                                      : isAddonID(id)   ? &req.addonIDs
                                                        : nullptr;
      if (!ids) {
        return fail(ErrorKind::kInvalidInput,
                    "--extension-id " + quote(id) +
                        ": neither a Chromium extension ID (32 letters a to p) nor a Firefox "
                        "add-on ID (name@domain or {UUID})");
      }
      if (std::ranges::find(*ids, id) == ids->end()) ids->push_back(id);
    } else {
      break;
    }
  }
  return req;
}

Result<BrowserChoice> chosenBrowsers(const std::vector<std::string>& names) {
  if (names.empty()) return BrowserChoice{{"chrome"}, {}};
  bool all = false;
  std::vector<std::string_view> named;
  for (const std::string& name : names) {
    if (name == "all") {
      all = true;
      continue;
    }
    auto known = knownBrowsers();
    if (std::none_of(known.begin(), known.end(),
                     [&](const Browser& b) { return b.name == name; })) {
      return fail("unknown browser " + quote(name) + ": use " + knownNames() + " or all");
    }
    named.push_back(name);
  }
  BrowserChoice choice;
  for (const Browser& b : knownBrowsers()) {
    bool wanted = std::find(named.begin(), named.end(), b.name) != named.end();
    if (!wanted && all) {
      Result<std::vector<std::string>> configs = browserConfigDirs(b.name);
      if (!configs) return std::unexpected(configs.error());
      wanted = std::ranges::any_of(*configs, isFolder);
      if (!wanted) {
        choice.skipped.push_back("Skipped " + std::string(b.title) +
                                 ": no configuration folder at " + join(*configs, " or "));
      }
    }
    if (wanted) choice.browsers.emplace_back(b.name);
  }
  if (choice.browsers.empty()) {
    return fail("--browser all: no browser's configuration folder exists (" + knownNames() +
                "); name one with --browser");
  }
  return choice;
}

bool inBuildTree(const std::string& exePath) {
  size_t slash = exePath.rfind('/');
  if (slash == std::string::npos) return false;
  std::string dir = exePath.substr(0, slash);
  if (isRegularFile(dir + "/CMakeCache.txt")) return true;
  slash = dir.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  return isRegularFile(dir.substr(0, slash) + "/CMakeCache.txt");
}

Done install(const InstallRequest& ids, const std::vector<std::string>& browsers) {
  // Every folder is known before anything is written: a failure here changes nothing.
  std::vector<std::string> dirs, bases;
  for (const std::string& browser : browsers) {
    Result<std::string> dir = browserHostDir(browser);
    if (!dir) return std::unexpected(dir.error());
    Result<std::string> base = browserHostBase(browser);
    if (!base) return std::unexpected(base.error());
    dirs.push_back(std::move(*dir));
    bases.push_back(std::move(*base));
  }

  Result<std::string> exe = executablePath();
  if (!exe) return std::unexpected(exe.error());
  char* resolved = ::realpath(exe->c_str(), nullptr);
  if (resolved == nullptr) return fail(osError("realpath", *exe, errno));
  std::string path(resolved);
  std::free(resolved);

  // One manifest per family: every manifest is made before anything is written.
  Result<std::string> chromium = manifestJSON(path, ids.extensionIDs);
  if (!chromium) return std::unexpected(chromium.error());
  Result<std::string> firefox = manifestJSON(path, ids.addonIDs, BrowserFamily::firefox);
  if (!firefox) return std::unexpected(firefox.error());
  bool anyChromium = false, anyFirefox = false;
  std::vector<std::string> files;
  for (size_t i = 0; i < dirs.size(); ++i) {
    const std::string& dir = dirs[i];
    bool isFirefox = browserFamily(browsers[i]) == BrowserFamily::firefox;
    (isFirefox ? anyFirefox : anyChromium) = true;
    Result<std::string> file = writeManifest(bases[i], dir, isFirefox ? *firefox : *chromium);
    if (!file) return std::unexpected(file.error());
    // Only after a successful write: a failed one leaves the old registration working.
    removeOldHosts(bases[i], dir);
    files.push_back(std::move(*file));
  }

  std::printf("Installed. %s will start %s\n", titles(browsers).c_str(), path.c_str());
  for (const std::string& file : files) std::printf("Manifest: %s\n", file.c_str());
  if (anyChromium) std::printf("Allowed extensions: %s\n", join(ids.extensionIDs, ", ").c_str());
  if (anyFirefox) std::printf("Allowed add-ons: %s\n", join(ids.addonIDs, ", ").c_str());
  std::fflush(stdout);
  // An ID given for a family that gets no manifest here is registered nowhere.
  for (auto [family, written, name, option] :
       {std::tuple{BrowserFamily::chromium, anyChromium, "Chromium extension", "chrome"},
        std::tuple{BrowserFamily::firefox, anyFirefox, "Firefox add-on", "firefox"}}) {
    std::vector<std::string> extra;
    std::vector<std::string> builtIn = builtInIDs(family);
    for (const std::string& id :
         family == BrowserFamily::firefox ? ids.addonIDs : ids.extensionIDs) {
      if (std::ranges::find(builtIn, id) == builtIn.end()) extra.push_back(id);
    }
    if (!written && !extra.empty()) {
      std::fprintf(stderr,
                   "Note: %s %s, a %s ID, is registered with no browser: no manifest of its "
                   "kind was written (add --browser %s).\n",
                   extra.size() == 1 ? "the ID" : "the IDs", join(extra, ", ").c_str(), name,
                   option);
    }
  }
  if (inBuildTree(path)) {
    // On standard error, so that what install prints stays the same wherever the helper lies.
    std::fprintf(stderr,
                 "Note: %s lies in a build folder; the registration breaks when that folder is "
                 "removed or cleaned: install the helper (make install) and register the "
                 "installed one.\n",
                 path.c_str());
  }
  return {};
}

Result<std::vector<std::string>> uninstall() {
  std::vector<std::string> dirs, bases;
  for (const Browser& b : knownBrowsers()) {
    Result<std::string> dir = browserHostDir(b.name);
    if (!dir) return std::unexpected(dir.error());
    Result<std::string> base = browserHostBase(b.name);
    if (!base) return std::unexpected(base.error());
    dirs.push_back(std::move(*dir));
    bases.push_back(std::move(*base));
  }
  std::vector<std::string_view> names{hostName};
  names.insert(names.end(), std::begin(oldHostNames), std::end(oldHostNames));

  std::vector<std::string> removed;
  Done firstFailure;
  for (size_t i = 0; i < dirs.size(); ++i) {
    const std::string& dir = dirs[i];
    // Removed through the folder itself, reached as install reaches it: this user's own all the
    // way down and no link, which would lead the removal into another folder.
    Result<Fd> folder = openOwnFolderIn(bases[i], dir, false);
    if (!folder) {
      if (firstFailure) firstFailure = std::unexpected(folder.error());
      continue;
    }
    // No folder there (nothing at all, or a file) holds no manifest.
    if (!folder->valid()) continue;
    for (std::string_view name : names) {
      std::string file = std::string(name) + ".json";
      if (::unlinkat(folder->get(), file.c_str(), 0) == 0) {
        removed.push_back(manifestPath(dir, name));
      } else if (errno != ENOENT && firstFailure) {
        firstFailure = fail(osError("remove", manifestPath(dir, name), errno));
      }
    }
  }
  if (!firstFailure) return std::unexpected(firstFailure.error());
  return removed;
}

Done checkInstallUsage(const std::vector<std::string>& args) {
  Result<InstallRequest> req = parseInstallArgs(args);
  if (!req && req.error().kind == ErrorKind::kInvalidInput) return std::unexpected(req.error());
  return {};
}

Done installCommand(const std::vector<std::string>& args) {
  Result<InstallRequest> req = parseInstallArgs(args);
  if (!req) return std::unexpected(req.error());
  Result<BrowserChoice> choice = chosenBrowsers(req->browsers);
  if (!choice) return std::unexpected(choice.error());
  Done installed = install(*req, choice->browsers);
  if (!installed) return installed;
  // On standard error, as install's notes: what install prints on standard output stays the same
  // whichever browsers this user has.
  for (const std::string& line : choice->skipped) std::fprintf(stderr, "%s\n", line.c_str());
  return {};
}

Done uninstallCommand(const std::vector<std::string>&) {
  Result<std::vector<std::string>> removed = uninstall();
  if (!removed) return std::unexpected(removed.error());
  // "Removed." says that the registration is gone, as it always has; Chrome's manifest is the
  // one every install writes, and each other file removed is named.
  std::fputs("Removed.\n", stdout);
  Result<std::string> chrome = chromeHostDir();
  std::string chromeManifest = chrome ? manifestPath(*chrome, hostName) : "";
  for (const std::string& path : *removed) {
    if (path != chromeManifest) std::printf("Also removed: %s\n", path.c_str());
  }
  std::fflush(stdout);
  return {};
}
