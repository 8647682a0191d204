#include "backend.h"
#include "cups_backend.h"
#include "test_printer.h"

std::unique_ptr<Backend> processBackend() {
  return withTestPrinter(std::make_unique<cupsBackend>());
}
