/*
 * Hands a new CupsBackend to withTestPrinter, which decides what the caller gets.
 */
#include "process_backend.h"

#include "cups_backend.h"
#include "file_backend.h"

std::unique_ptr<Backend> processBackend() {
  return withTestPrinter(std::make_unique<CupsBackend>());
}
