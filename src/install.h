// Registration of the host with Chrome. Chrome starts a native messaging host only when a
// manifest for it lies in its NativeMessagingHosts folder; `helper install` writes that manifest
// (this executable's resolved path and the extensions allowed to start it) and removes the
// manifests of earlier host names, `helper uninstall` removes it again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

inline constexpr std::string_view hostName = "com.brivel.helper";
// Earlier names of the host; `install` removes their manifests.
inline constexpr std::string_view oldHostNames[] = {"com.morva.helper"};

// The manifest as indented JSON, without a final line break.
[[nodiscard]] Result<std::string> manifestJSON(const std::string& exePath,
                                               const std::vector<std::string>& extensionIDs);

// Creates Chrome's host folder (with its parents, 0755) and writes the manifest into it
// (created 0644, or emptied and rewritten). Returns the manifest file's path.
[[nodiscard]] Result<std::string> writeManifest(std::string_view manifest);

// Removes the manifests of oldHostNames; every failure is ignored.
void removeOldHosts();

// Writes the manifest for this executable and the given extension IDs, removes the old hosts'
// manifests and prints what was installed.
[[nodiscard]] Done install(const std::vector<std::string>& extensionIDs);

// Removes the manifest; a missing one is success. Leaves old hosts' manifests alone.
[[nodiscard]] Done uninstall();

// The subcommands; args are the arguments after the program's name, the subcommand's own name
// first. The caller reports a returned error through check.
[[nodiscard]] Done installCommand(const std::vector<std::string>& args);
[[nodiscard]] Done uninstallCommand(const std::vector<std::string>& args);
