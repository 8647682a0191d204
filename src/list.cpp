/*
 * Gets the printers from the process backend and encodes them fully before writing anything, so a
 * failed query or encoding returns its error with standard output still untouched.
 */
#include "list.h"

#include <cstdio>
#include <memory>

#include "backend.h"
#include "json.h"
#include "process_backend.h"
#include "replies.h"

Done listCommand(const std::vector<std::string>&) {
  std::unique_ptr<Backend> backend = processBackend();
  Result<PrinterList> list = backend->List();
  if (!list) return std::unexpected(list.error());
  Result<std::string> text = json::encodeIndented(toJSON(*list));
  if (!text) return std::unexpected(text.error());
  *text += '\n';
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fflush(stdout);
  return {};
}
