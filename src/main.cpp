// Process entry. An argument that marks a start by the browser selects host mode; otherwise the
// first argument names a subcommand from the table below.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "doctor.h"
#include "error.h"
#include "host.h"
#include "install.h"
#include "list.h"
#include "test_printer_command.h"
#include "version.h"

namespace {

using SubcommandFn = Done (*)(const std::vector<std::string>& args);

struct Subcommand {
  std::string_view name;
  SubcommandFn run;  // gets all arguments after the program's name, its own name first
};

Done versionCommand(const std::vector<std::string>&) {
  std::printf("%.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
  return {};
}

// One subcommand a line.
// clang-format off
constexpr Subcommand kSubcommands[] = {
    {"install", installCommand},
    {"uninstall", uninstallCommand},
    {"list", listCommand},
    {"test-printer", testPrinterCommand},
    {"version", versionCommand},
    {"doctor", doctorCommand},
};
// clang-format on

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "Label printer helper %.*s\n\nUsage:\n  helper install [--extension-id ID]\n  "
               "helper uninstall\n  helper list\n  helper version\n  helper test-printer on|off\n"
               "  helper install [--extension-id ID] --browser "
               "chrome|chromium|edge|brave|vivaldi|all ...\n  helper doctor\n",
               static_cast<int>(kVersion.size()), kVersion.data());
  std::exit(2);
}

// Ends the process with status 1 when the subcommand failed.
void check(const Done& done) {
  if (done) return;
  std::fprintf(stderr, "Error: %s\n", done.error().message.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (isHostStart(args)) {
    runHost(args);
    return 0;
  }
  if (args.empty()) usage();
  for (const Subcommand& sub : kSubcommands) {
    if (args[0] == sub.name) {
      check(sub.run(args));
      return 0;
    }
  }
  usage();
}
