// parseLpstatP over any text: printers with one of the five status words, and a list that
// always encodes as a reply.
#include <string>

#include "backend.h"
#include "fuzz_util.h"
#include "json.h"
#include "lpstat.h"
#include "replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<PrinterInfo> printers = parseLpstatP(fuzz::view(data, size));
  for (const PrinterInfo& p : printers) {
    FUZZ_CHECK(p.Status == "idle" || p.Status == "printing" || p.Status == "offline" ||
                   p.Status == "error" || p.Status == "unknown",
               p.Status.c_str());
  }
  FUZZ_CHECK(json::encode(toJSON(PrinterList(printers))).has_value(), "encode");
  return 0;
}
