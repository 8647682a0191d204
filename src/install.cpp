#include "install.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "files.h"
#include "json.h"
#include "platform.h"
#include "text.h"
#include "version.h"

namespace {

std::string manifestPath(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name) + ".json";
}

}  // namespace

Result<std::string> manifestJSON(const std::string& exePath,
                                 const std::vector<std::string>& extensionIDs) {
  json::Array origins;
  for (const std::string& id : extensionIDs) origins.emplace_back("chrome-extension://" + id + "/");
  json::Record manifest{
      {"name", std::string(hostName)},
      {"description", "Brivel print helper"},
      {"path", exePath},
      {"type", "stdio"},
      {"allowed_origins", std::move(origins)},
  };
  return json::encodeIndented(std::move(manifest));
}

Result<std::string> writeManifest(std::string_view manifest) {
  Result<std::string> dir = chromeHostDir();
  if (!dir) return std::unexpected(dir.error());
  if (Done made = makeFolder(*dir); !made) return std::unexpected(made.error());
  std::string path = manifestPath(*dir, hostName);
  if (Done written = writeFile(path, manifest, O_TRUNC); !written) return std::unexpected(written.error());
  return path;
}

void removeOldHosts() {
  Result<std::string> dir = chromeHostDir();
  if (!dir) return;
  for (std::string_view name : oldHostNames) ::unlink(manifestPath(*dir, name).c_str());
}

Done install(const std::vector<std::string>& extensionIDs) {
  Result<std::string> exe = executablePath();
  if (!exe) return std::unexpected(exe.error());
  char* resolved = ::realpath(exe->c_str(), nullptr);
  if (resolved == nullptr) return fail(osError("realpath", *exe, errno));
  std::string path(resolved);
  std::free(resolved);

  Result<std::string> manifest = manifestJSON(path, extensionIDs);
  if (!manifest) return std::unexpected(manifest.error());
  Result<std::string> file = writeManifest(*manifest);
  if (!file) return std::unexpected(file.error());
  removeOldHosts();

  std::printf("Installed. Chrome will start %s\nManifest: %s\nAllowed extensions: %s\n",
              path.c_str(), file->c_str(), join(extensionIDs, ", ").c_str());
  std::fflush(stdout);
  return {};
}

Done uninstall() {
  Result<std::string> dir = chromeHostDir();
  if (!dir) return std::unexpected(dir.error());
  std::string path = manifestPath(*dir, hostName);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(osError("remove", path, errno));
  return {};
}

Done installCommand(const std::vector<std::string>& args) {
  std::vector<std::string> ids(std::begin(allowedExtensionIDs), std::end(allowedExtensionIDs));
  if (args.size() >= 3 && args[1] == "--extension-id") ids.push_back(args[2]);
  return install(ids);
}

Done uninstallCommand(const std::vector<std::string>&) {
  if (Done removed = uninstall(); !removed) return removed;
  std::fputs("Removed.\n", stdout);
  std::fflush(stdout);
  return {};
}
