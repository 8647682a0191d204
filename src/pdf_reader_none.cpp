// PDF labels in the builds that cannot link qpdf: the static executable (Debian ships no archives
// of everything that qpdf's archive needs) and the libc++ build (qpdf's C++ interface is built
// with libstdc++). Every document is refused, with the kind of a missing tool.
#include "pdf_reader.h"

bool pdfReadingBuilt() { return false; }

Result<std::vector<PdfPage>> readPdfPages(std::string_view, std::chrono::milliseconds) {
  return fail(ErrorKind::kToolMissing, "pdf labels are not in this build");
}
