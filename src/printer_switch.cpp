#include "printer_switch.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "file_backend.h"
#include "files.h"
#include "platform.h"

Result<std::string> setTestPrinter(bool on) {
  std::string marker = testMarker();
  if (!on) {
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
      return fail(osError("remove", marker, errno));
    }
    return std::string();
  }
  std::string dir = defaultTestDir();
  if (auto made = makeFolder(configDir()); !made) return std::unexpected(made.error());
  // Replaced in one step, so that a host starting meanwhile reads the old marker or the new one,
  // never an empty one. In the shared temporary folder (no home folder) a link planted at the
  // marker's place is not written through, and /tmp's sticky bit keeps another user's file there
  // from being replaced.
  if (auto written = replaceFile(marker, dir); !written) {
    return std::unexpected(written.error());
  }
  return dir;
}

Done testPrinterCommand(const std::vector<std::string>& args) {
  bool on = args.size() > 1 && args[1] == "on";
  auto dir = setTestPrinter(on);
  if (!dir) return std::unexpected(dir.error());
  if (on) {
    std::printf("Test printer ON: pick \"%.*s\" in the add-on; labels are saved to %s\n",
                static_cast<int>(testPrinterName.size()), testPrinterName.data(), dir->c_str());
  } else {
    std::printf("Test printer OFF.\n");
  }
  return {};
}
