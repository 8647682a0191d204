// Prints the host manifest that `helper install` would write for an executable at the given path,
// byte for byte (the same writer, the built-in extension IDs, no final line break). The install
// step uses it to put system-wide manifests beside an executable that is not yet where the
// manifests name it, so it cannot run `helper install` itself.
//
//   host_manifest /usr/libexec/label-helper/helper > com.brivel.helper.json
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "install.h"
#include "version.h"

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] != '/') {
    std::fputs("usage: host_manifest ABSOLUTE-PATH-OF-HELPER\n", stderr);
    return 2;
  }
  std::vector<std::string> ids(std::begin(allowedExtensionIDs), std::end(allowedExtensionIDs));
  Result<std::string> manifest = manifestJSON(argv[1], ids);
  if (!manifest) {
    std::fprintf(stderr, "host_manifest: %s\n", manifest.error().message.c_str());
    return 1;
  }
  if (std::fwrite(manifest->data(), 1, manifest->size(), stdout) != manifest->size() ||
      std::fflush(stdout) != 0) {
    std::perror("host_manifest");
    return 1;
  }
  return 0;
}
