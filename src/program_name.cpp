/*
 * Keeps one process-wide name in a function-local static, built on first use, whichever call comes
 * first.
 */
#include "program_name.h"

namespace {

std::string& stored() {
  static std::string name = "helper";
  return name;
}

}  // namespace

void setProgramName(std::string_view argv0) {
  size_t slash = argv0.rfind('/');
  std::string_view base = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  // A trailing slash, as in "/usr/bin/", leaves an empty base.
  stored() = base.empty() ? "helper" : std::string(base);
}

const std::string& programName() { return stored(); }

std::string programCommand(std::string_view rest) {
  return programName() + " " + std::string(rest);
}
