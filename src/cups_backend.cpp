#include "cups_backend.h"

Done cupsName(std::string_view printer) {
  if (printer.find_first_of(" \t/#") != std::string_view::npos) {
    return fail("invalid printer name");
  }
  return {};
}
