// The PDF reader as a module of its own (label-helper-pdf.so beside the executable), loaded the
// first time a PDF label arrives: qpdf and the libraries it brings (GnuTLS, its crypto and
// internationalisation libraries, a shared C++ runtime) cost every start of the helper several
// milliseconds when linked in, and most sessions never see a PDF. The one entry point speaks C,
// so that no C++ type and no exception crosses between the executable and the module, which each
// carry their own C++ runtime.
#pragma once

#include <cstddef>

#include "pdf_reader.h"

extern "C" {

// What a reading gave: ok and count pages, or the error's kind (ErrorKind's value) and message.
struct LabelHelperPdfPages {
  int ok = 0;
  int kind = 0;
  size_t count = 0;
  PdfPage pages[kMaxPdfPages];
  char message[512] = "";
};

// readPdfPages(data, limit) into *out.
using LabelHelperReadPdfPages = void (*)(const char* data, size_t size, long long limitMs,
                                         LabelHelperPdfPages* out);
}

// The module's file name, in the executable's folder, and its entry point's name.
inline constexpr const char* kPdfModuleFile = "label-helper-pdf.so";
inline constexpr const char* kPdfModuleEntry = "label_helper_read_pdf_pages";
