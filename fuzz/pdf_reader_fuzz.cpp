// readPdfPages over any bytes: it answers within its bound of pages, with sizes that are finite
// and positive, or refuses with one of its own texts, a short line of printable ASCII whose kind
// matches it; and qpdf's exceptions never leave it (libFuzzer would stop at one).
#include <cmath>
#include <string>

#include "fuzz_util.h"
#include "pdf_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<std::vector<PdfPage>> pages = readPdfPages(fuzz::view(data, size));
  if (pages) {
    FUZZ_CHECK(!pages->empty() && pages->size() <= kMaxPdfPages, "page count");
    for (const PdfPage& p : *pages) {
      FUZZ_CHECK(std::isfinite(p.wMm) && std::isfinite(p.hMm), "a size that is not finite");
      FUZZ_CHECK(p.wMm > 0 && p.hMm > 0, "an empty page");
    }
    return 0;
  }
  const Error& e = pages.error();
  const std::string& m = e.message;
  for (char c : m) FUZZ_CHECK(c >= ' ' && c <= '~', m.c_str());
  FUZZ_CHECK(m.size() < 200, m.c_str());
  if (m == "pdf has more than 1000 pages" || m.starts_with("read pdf: page contents decode") ||
      m == "read pdf: page tree too large") {
    FUZZ_CHECK(e.kind == ErrorKind::kTooLarge, m.c_str());
  } else if (m == "read pdf: took too long") {
    FUZZ_CHECK(e.kind == ErrorKind::kTimedOut, m.c_str());
  } else {
    FUZZ_CHECK(m == "not a pdf" || m == "pdf needs a password" || m == "pdf has no pages" ||
                   (m.starts_with("read pdf: ") && m.size() > 10),
               m.c_str());
    FUZZ_CHECK(e.kind == ErrorKind::kInvalidInput, m.c_str());
  }
  return 0;
}
