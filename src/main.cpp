// Process entry. An argument that marks a start by the browser selects host mode; otherwise the
// first argument names a subcommand from the table below ("--help", "-h" and "--version" too).
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "caller.h"
#include "doctor.h"
#include "error.h"
#include "host.h"
#include "install.h"
#include "list.h"
#include "printer_switch.h"
#include "program_name.h"
#include "version.h"

namespace {

using SubcommandFn = Done (*)(const std::vector<std::string>& args);

struct Subcommand {
  std::string_view name;
  SubcommandFn run;  // gets all arguments after the program's name, its own name first
  // The options it takes, each with a value after it. Any other argument that starts with "-"
  // is wrong usage, refused before the subcommand runs.
  std::span<const std::string_view> options = {};
  // The check of the option values that it makes itself; a failure is wrong usage, shown with
  // its message.
  SubcommandFn checkUsage = nullptr;
};

Done versionCommand(const std::vector<std::string>&) {
  std::printf("%.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
  return {};
}

constexpr std::string_view kInstallOptions[] = {"--extension-id", "--browser"};

// One subcommand a line.
// clang-format off
constexpr Subcommand kSubcommands[] = {
    {"install", installCommand, kInstallOptions, checkInstallUsage},
    {"uninstall", uninstallCommand},
    {"list", listCommand},
    {"test-printer", testPrinterCommand},
    {"version", versionCommand},
    {"doctor", doctorCommand},
};
// clang-format on

// Each command line names the program as the user ran it; run as `helper`, the text is the one
// it has always been.
void printUsage(std::FILE* to) {
  const char* name = programName().c_str();
  std::fprintf(to,
               "Label printer helper %.*s\n\nUsage:\n  %s install [--extension-id ID]\n  "
               "%s uninstall\n  %s list\n  %s version\n  %s test-printer on|off\n"
               "  %s install [--extension-id ID] --browser "
               "chrome|chromium|edge|brave|vivaldi|firefox|all ...\n  %s doctor\n",
               static_cast<int>(kVersion.size()), kVersion.data(), name, name, name, name, name,
               name, name);
}

// Wrong usage: the usage on standard error, status 2, nothing done.
[[noreturn]] void usage() {
  printUsage(stderr);
  std::exit(2);
}

bool isHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// What the arguments after the subcommand's name ask for: its usage (--help or -h anywhere), or
// its run; an argument that starts with "-" and is not one of its options is wrong usage. An
// option's value is the argument after it, unless that one starts with "-" itself.
enum class Ask { kRun, kHelp, kWrongUsage };
Ask whatArgumentsAsk(const Subcommand& sub, const std::vector<std::string>& args) {
  Ask ask = Ask::kRun;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (isHelp(arg)) return Ask::kHelp;
    if (std::ranges::find(sub.options, arg) != sub.options.end()) {
      if (i + 1 < args.size() && !args[i + 1].starts_with('-')) ++i;
    } else if (arg.starts_with('-')) {
      ask = Ask::kWrongUsage;
    }
  }
  return ask;
}

// Standard output once the subcommand has written all of it: a write that failed or fell short
// (a full disk, a closed pipe) is an error, not a success. stdio keeps the first failure in the
// stream's error flag, and the last buffered bytes are written at the flush and the close. The
// reason is given when these last steps name it; an earlier failure's errno is gone by now.
Done closeStandardOutput() {
  bool failed = std::ferror(stdout) != 0;
  int error = 0;
  if (std::fflush(stdout) != 0) error = errno;
  if (std::fclose(stdout) != 0 && error == 0) error = errno;
  if (error != 0) return fail("cannot write standard output: " + std::string(std::strerror(error)));
  if (failed) return fail("cannot write standard output");
  return {};
}

// The subcommand's exit status once its output is closed: 1, with each error after "Error: " on
// standard error, when it failed or its output could not be written in full.
int exitStatus(const Done& done) {
  const Done written = closeStandardOutput();
  for (const Done* d : {&done, &written}) {
    if (!*d) std::fprintf(stderr, "Error: %s\n", d->error().message.c_str());
  }
  return done && written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A launcher may start the helper with SIGCHLD ignored; the kernel would then reap every tool
  // by itself and take its exit status with it.
  ::signal(SIGCHLD, SIG_DFL);
  if (argc > 0) setProgramName(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (isHostStart(args)) {
    runHost(args);
    return 0;
  }
  if (args.empty()) usage();
  if (isHelp(args[0])) {
    printUsage(stdout);
    return exitStatus({});
  }
  if (args[0] == "--version") args[0] = "version";
  for (const Subcommand& sub : kSubcommands) {
    if (args[0] != sub.name) continue;
    switch (whatArgumentsAsk(sub, args)) {
      case Ask::kHelp:
        printUsage(stdout);
        return exitStatus({});
      case Ask::kWrongUsage:
        usage();
      case Ask::kRun:
        break;
    }
    if (sub.checkUsage) {
      if (Done ok = sub.checkUsage(args); !ok) {
        std::fprintf(stderr, "Error: %s\n", ok.error().message.c_str());
        usage();
      }
    }
    return exitStatus(sub.run(args));
  }
  usage();
}
