#include "host.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "backend.h"
#include "file_backend.h"
#include "log.h"
#include "platform.h"
#include "server.h"
#include "text.h"
#include "version.h"

namespace {

constexpr std::string_view kOriginPrefix = "chrome-extension://";
constexpr std::string_view kParentWindowPrefix = "--parent-window=";

}  // namespace

bool isHostStart(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.starts_with(kOriginPrefix) || a.starts_with(kParentWindowPrefix)) return true;
  }
  return false;
}

bool callerAllowed(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (!a.starts_with(kOriginPrefix)) continue;
    // Only the first origin counts.
    std::string_view id = std::string_view(a).substr(kOriginPrefix.size());
    if (id.ends_with('/')) id.remove_suffix(1);
    for (std::string_view allowed : allowedExtensionIDs) {
      if (id == allowed) return true;
    }
    return false;
  }
  return false;
}

void runHost(const std::vector<std::string>& args) {
  // A reader that goes away must give a write error that ends the loop, not a fatal signal.
  signal(SIGPIPE, SIG_IGN);

  Logger log = Logger::toFile(logDir() + "/helper.log");

  if (!callerAllowed(args)) {
    const char* dev = std::getenv("LABEL_HELPER_DEV");
    if (!dev || !*dev) {
      log.log("refusing caller " + formatList(args));
      _exit(1);
    }
  }
  log.log("helper " + std::string(kVersion) + " started");

  std::unique_ptr<Backend> backend = processBackend();
  if (Done served = serve(STDIN_FILENO, STDOUT_FILENO, *backend, log); !served) {
    log.log("serve: " + served.error().message);
  }
  backend->Finish();
  log.log("helper stopped");
  log.close();
}
