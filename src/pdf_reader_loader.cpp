// readPdfPages for the executable: the PDF reading module (pdf_reader_module.h) loaded from the
// executable's own folder the first time it is needed, and kept for the process's life.
#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <string>

#include "pdf_reader.h"
#include "pdf_reader_module.h"
#include "platform.h"

namespace {

struct Module {
  LabelHelperReadPdfPages read = nullptr;
  std::string error;  // why it could not be loaded
};

const Module& module() {
  static Module m;
  static std::once_flag once;
  std::call_once(once, [] {
    Result<std::string> exe = executablePath();
    if (!exe) {
      m.error = exe.error().message;
      return;
    }
    // Only the executable's own folder: a module found anywhere else would run another's code.
    const std::string path = exe->substr(0, exe->rfind('/') + 1) + kPdfModuleFile;
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      m.error = why ? why : path;
      return;
    }
    m.read = reinterpret_cast<LabelHelperReadPdfPages>(::dlsym(lib, kPdfModuleEntry));
    if (!m.read) m.error = path + ": no " + kPdfModuleEntry;
  });
  return m;
}

}  // namespace

bool pdfReadingBuilt() { return module().read != nullptr; }

Result<std::vector<PdfPage>> readPdfPages(std::string_view pdf, std::chrono::milliseconds limit) {
  const Module& m = module();
  if (!m.read) return fail(ErrorKind::kToolMissing, "pdf labels: " + m.error);
  auto out = std::make_unique<LabelHelperPdfPages>();
  m.read(pdf.data(), pdf.size(), limit.count(), out.get());
  if (!out->ok) return fail(static_cast<ErrorKind>(out->kind), out->message);
  return std::vector<PdfPage>(out->pages, out->pages + out->count);
}
