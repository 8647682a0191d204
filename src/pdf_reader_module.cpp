// The entry point of the PDF reading module (pdf_reader_module.h): readPdfPages of pdf_reader.cpp,
// its result copied into the caller's plain record.
#include "pdf_reader_module.h"

#include <algorithm>
#include <chrono>
#include <cstring>

extern "C" __attribute__((visibility("default"))) void label_helper_read_pdf_pages(
    const char* data, size_t size, long long limitMs, LabelHelperPdfPages* out) {
  Result<std::vector<PdfPage>> pages =
      readPdfPages(std::string_view(data, size), std::chrono::milliseconds(limitMs));
  if (!pages) {
    out->ok = 0;
    out->kind = static_cast<int>(pages.error().kind);
    const std::string& message = pages.error().message;
    const size_t n = std::min(message.size(), sizeof out->message - 1);
    std::memcpy(out->message, message.data(), n);
    out->message[n] = '\0';
    return;
  }
  // readPdfPages never gives more than kMaxPdfPages.
  out->ok = 1;
  out->count = std::min(pages->size(), kMaxPdfPages);
  std::copy_n(pages->begin(), out->count, out->pages);
}
