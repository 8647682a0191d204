// imageToPDF over any bytes: a refusal is "decode png: …" or "label image too large (…)"; a
// PDF starts with its header, ends with its end marker and points startxref at its xref table.
#include <string>

#include "fuzz_util.h"
#include "pdf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view png = fuzz::view(data, size);
  // The last byte picks the orientation, so that both layouts meet every image.
  bool rotated = size > 0 && (data[size - 1] & 1);
  Result<std::string> pdf = imageToPDF(png, "Label (fuzz)", rotated, 62, 29);
  if (!pdf) {
    const std::string& m = pdf.error().message;
    FUZZ_CHECK(m.starts_with("decode png: ") || m.starts_with("label image too large ("),
               m.c_str());
    return 0;
  }
  FUZZ_CHECK(pdf->starts_with("%PDF-1.4\n"), "header");
  FUZZ_CHECK(pdf->ends_with("%%EOF\n"), "end marker");
  size_t startxref = pdf->rfind("startxref\n");
  FUZZ_CHECK(startxref != std::string::npos, "startxref");
  size_t xref = std::stoul(pdf->substr(startxref + 10));
  FUZZ_CHECK(pdf->compare(xref, 5, "xref\n") == 0, "startxref does not point at xref");
  return 0;
}
