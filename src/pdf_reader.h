// A PDF label's pages as the printer must take them: each page's size, read without rendering
// anything (the document itself goes to the print system unchanged). The reading is qpdf's
// (pdf_reader.cpp); the static and libc++ builds, which cannot link it, have a stand-in that
// refuses every document (pdf_reader_none.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "error.h"

// A page as it shows, in millimetres: its visible box turned by its rotation.
struct PdfPage {
  double wMm = 0;
  double hMm = 0;
};

// The most pages a PDF label may have.
inline constexpr size_t kMaxPdfPages = 1000;

// The most bytes that a document's page contents may decode to, all pages together.
inline constexpr size_t kMaxPdfContentBytes = size_t{64} << 20;

// Each page's size in mm: its CropBox (MediaBox when absent; clipped to the MediaBox), turned by
// /Rotate (90/270 swap), scaled by /UserUnit; MediaBox, CropBox and Rotate inherited through
// the page tree. Each page's content streams are decoded (and dropped) to find damage that a
// printer's filters would meet, with at most kMaxPdfContentBytes decoded in all.
// Refuses (kInvalidInput unless said) with short texts: "not a pdf", "pdf needs a password",
// "pdf has more than 1000 pages" (kTooLarge), "pdf has no pages", "read pdf: ..." for a damaged
// document, a page without a usable size or contents that decode to too much (kTooLarge), and
// "read pdf: took too long" (kTimedOut) once `limit` has passed. The stand-in refuses every
// document with "pdf labels are not in this build" (kToolMissing).
[[nodiscard]] Result<std::vector<PdfPage>> readPdfPages(
    std::string_view pdf, std::chrono::milliseconds limit = std::chrono::seconds(10));

// False where the PDF library is not linked in (the static and libc++ builds).
bool pdfReadingBuilt();
