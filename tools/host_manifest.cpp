// What the install step asks the program, so that no path or list is written twice:
//
//   host_manifest ABSOLUTE-PATH-OF-HELPER [chromium|firefox]
//     prints the host manifest that `helper install` would write for an executable at that path
//     for a browser of that family (Chromium by default), byte for byte: the same writer, the
//     built-in extension IDs, no final line break. The install step puts system-wide manifests
//     beside an executable that is not yet where they name it, so it cannot run `helper install`.
//   host_manifest --system-folders
//     prints, one a line, each browser's system-wide folder of host manifests on this system
//     with the family whose manifest goes there: "chromium /etc/chromium/native-messaging-hosts".
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "caller.h"
#include "install.h"
#include "platform.h"

namespace {

std::string_view familyName(BrowserFamily family) {
  return family == BrowserFamily::firefox ? "firefox" : "chromium";
}

int usage() {
  std::fputs(
      "usage: host_manifest ABSOLUTE-PATH-OF-HELPER [chromium|firefox]\n"
      "       host_manifest --system-folders\n",
      stderr);
  return 2;
}

bool put(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    std::perror("host_manifest");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--system-folders") {
    std::string out;
    for (const Browser& b : knownBrowsers()) {
      for (const std::string& dir : browserSystemHostDirs(b.name)) {
        out += std::string(familyName(b.family)) + " " + dir + "\n";
      }
    }
    return put(out) ? 0 : 1;
  }
  if (args.empty() || args.size() > 2 || !args[0].starts_with('/')) return usage();
  BrowserFamily family = BrowserFamily::chromium;
  if (args.size() == 2) {
    if (args[1] == "firefox") {
      family = BrowserFamily::firefox;
    } else if (args[1] != "chromium") {
      return usage();
    }
  }
  Result<std::string> manifest = manifestJSON(std::string(args[0]), builtInIDs(family), family);
  if (!manifest) {
    std::fprintf(stderr, "host_manifest: %s\n", manifest.error().message.c_str());
    return 1;
  }
  return put(*manifest) ? 0 : 1;
}
