// Registration of the host with the Chromium browsers and Firefox. A browser starts a native
// messaging host only when a manifest for it lies in one of its folders for host manifests;
// `helper install` writes that manifest (this executable's resolved path and the extensions
// allowed to start it: Chromium's origins, or Firefox's add-on IDs, in a file of its own)
// into the per-user folder of each browser asked for (Chrome when none is named) and removes the
// manifests of earlier host names there; `helper uninstall` removes every manifest of the host,
// under its current and its earlier names, from the per-user folders of every known browser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform.h"
#include "version.h"  // hostName

// Earlier names of the host; `install` and `uninstall` remove their manifests.
inline constexpr std::string_view oldHostNames[] = {"com.morva.helper"};

// The manifest as indented JSON, without a final line break: for a Chromium browser the IDs as
// origins in allowed_origins, for Firefox the add-on IDs in allowed_extensions.
[[nodiscard]] Result<std::string> manifestJSON(const std::string& exePath,
                                               const std::vector<std::string>& extensionIDs,
                                               BrowserFamily family = BrowserFamily::chromium);

// dir/NAME.json
std::string manifestPath(const std::string& dir, std::string_view name);

// Creates the host folder dir in base (browserHostBase; the missing folders on the way 0755) and
// writes the manifest into it: a new file (0644, or the permissions of the manifest it replaces)
// renamed into place, so that nothing standing at the manifest's place is written through.
// Refuses the way from base down to dir when a folder on it is a symbolic link or another user's,
// base included (as openOwnFolderIn). Returns the manifest file's path.
[[nodiscard]] Result<std::string> writeManifest(const std::string& base, const std::string& dir,
                                                std::string_view manifest);

// Removes the manifests of oldHostNames from dir in base, reached as by writeManifest; every
// failure is ignored.
void removeOldHosts(const std::string& base, const std::string& dir);

// What `helper install` was asked for: the extension IDs to allow (Chromium's, and Firefox's
// add-on IDs) and the browsers (by their names in knownBrowsers(), or "all") to register with.
struct InstallRequest {
  std::vector<std::string> extensionIDs;
  std::vector<std::string> addonIDs;
  std::vector<std::string> browsers;
};

// Reads `install [--extension-id ID]... [--browser NAME]...`: each family's built-in IDs, then
// each ID after an "--extension-id" in the family whose shape it has (isExtensionID: Chromium's;
// isAddonID: Firefox's), once; browsers in the order given, none when none is named. Reading
// stops at the first other argument, which is ignored with everything after it. Fails on
// "--browser" without a name, and with ErrorKind::kInvalidInput on an ID of neither shape.
[[nodiscard]] Result<InstallRequest> parseInstallArgs(const std::vector<std::string>& args);

// The browsers to register with, in the order of knownBrowsers() and each once (Chrome when none
// is named; "all" stands for every browser one of whose configuration folders exists), and for
// "all" one line for each browser left out, that says why ("Skipped Edge: no configuration
// folder at ..."). Fails on an unknown name, and on "all" alone when no browser's configuration
// folder exists.
struct BrowserChoice {
  std::vector<std::string> browsers;
  std::vector<std::string> skipped;
};
[[nodiscard]] Result<BrowserChoice> chosenBrowsers(const std::vector<std::string>& names);

// True when the executable at exePath lies in a CMake build tree (its folder or that folder's
// parent holds CMakeCache.txt): removing or cleaning the build folder then breaks the
// registration.
bool inBuildTree(const std::string& exePath);

// Writes the manifest for this executable and the IDs of the browser's family into each browser's
// per-user folder, removes the old hosts' manifests beside each, and prints what was installed;
// on standard error a note for IDs of a family that no browser here has.
// The request's own browser names are not read.
[[nodiscard]] Done install(const InstallRequest& ids, const std::vector<std::string>& browsers);

// Removes the manifests of hostName and oldHostNames from every known browser's per-user folder
// and returns the paths of those it removed; missing ones are no error. A folder that is a
// symbolic link or another user's, on the way from the home folder down or the per-user folder
// itself, is refused (nothing in it is removed). A failed removal does not stop the others; the
// first failure is returned.
[[nodiscard]] Result<std::vector<std::string>> uninstall();

// The failure of parseInstallArgs that is wrong usage (an ID of neither shape); none otherwise.
[[nodiscard]] Done checkInstallUsage(const std::vector<std::string>& args);

// The subcommands; args are the arguments after the program's name, the subcommand's own name
// first. The caller reports a returned error through check.
[[nodiscard]] Done installCommand(const std::vector<std::string>& args);
[[nodiscard]] Done uninstallCommand(const std::vector<std::string>& args);
