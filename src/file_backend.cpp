#include "file_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "files.h"
#include "platform.h"
#include "text.h"

namespace {

constexpr size_t kMaxFileTitle = 40;
// How many "-N" forms a taken file name may try before the save gives up.
constexpr int kMaxNameTries = 1000;

bool isTestPrinter(const std::string& printer) { return printer == testPrinterName; }

PrinterInfo testPrinterInfo(std::string detail) {
  return PrinterInfo{std::string(testPrinterName), false, "idle", std::move(detail)};
}

// "name-2.png" for "name.png" and n = 2.
std::string numbered(const std::string& name, int n) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) dot = name.size();
  return name.substr(0, dot) + "-" + std::to_string(n) + name.substr(dot);
}

}  // namespace

std::string localTimeOfDay() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H%M%S", &local);
  return buf;
}

FileBackend::FileBackend(std::string dir, std::unique_ptr<Backend> real, Clock clock)
    : BackendWrapper(std::move(real)), dir_(std::move(dir)), clock_(std::move(clock)) {}

Result<CancelledJobs> FileBackend::CancelAll(const std::string& printer) {
  if (isTestPrinter(printer)) return CancelledJobs{};
  return BackendWrapper::CancelAll(printer);
}

Result<bool> FileBackend::CancelJob(const std::string& printer, const std::string& jobId) {
  if (!isTestPrinter(printer)) return BackendWrapper::CancelJob(printer, jobId);
  std::string_view number = std::string_view(jobId).substr(std::min(jobId.size(), size_t{5}));
  if (!jobId.starts_with("test-") || number.empty() || number.size() > 18 ||
      number.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail(ErrorKind::kInvalidInput, "invalid job ID");
  }
  return false;
}

Result<JobState> FileBackend::JobStatus(const std::string& printer, const std::string& jobId) {
  if (isTestPrinter(printer)) return JobState{"done", ""};
  return BackendWrapper::JobStatus(printer, jobId);
}

Result<PrinterList> FileBackend::List() {
  std::vector<PrinterInfo> list{testPrinterInfo("Saves labels to " + dir_)};
  // The wrapped backend's failure is dropped: the test printer is listed all the same.
  if (auto real = BackendWrapper::List(); real && *real) {
    list.insert(list.end(), (*real)->begin(), (*real)->end());
  }
  return PrinterList{std::move(list)};
}

Result<MediaList> FileBackend::Media(const std::string& printer) {
  if (isTestPrinter(printer)) {
    return MediaList{{{"w288h432", 101.6, 152.4}, {"w144h72", 50.8, 25.4}}};
  }
  return BackendWrapper::Media(printer);
}

Result<std::string> FileBackend::PrintImage(const std::string& printer, std::string_view png,
                                            double wMm, double hMm, int64_t copies,
                                            const std::string& title) {
  if (isTestPrinter(printer)) {
    return save("-" + numberText(wMm) + "x" + numberText(hMm) + "mm.png", png, title);
  }
  return BackendWrapper::PrintImage(printer, png, wMm, hMm, copies, title);
}

Result<std::string> FileBackend::PrintRaw(const std::string& printer, std::string_view data,
                                          const std::string& title) {
  if (isTestPrinter(printer)) return save(".bin", data, title);
  return BackendWrapper::PrintRaw(printer, data, title);
}

Result<std::string> FileBackend::PrintPages(const std::string& printer, const LabelPages& pages,
                                            double wMm, double hMm, int64_t copies,
                                            const std::string& title) {
  if (!isTestPrinter(printer)) {
    return BackendWrapper::PrintPages(printer, pages, wMm, hMm, copies, title);
  }
  const int64_t n = ++n_;
  const std::string time = clock_();
  const std::string size = "-" + numberText(wMm) + "x" + numberText(hMm) + "mm.png";
  std::vector<std::string> saved;
  auto failed = [&saved](Error e) -> Result<std::string> {
    for (const std::string& path : saved) ::unlink(path.c_str());
    return std::unexpected(std::move(e));
  };
  for (size_t i = 0; i < pages.count; ++i) {
    const std::string page = "page " + std::to_string(i + 1) + ": ";
    Result<std::string> png = pages.png(i);
    if (!png) return failed(Error{page + png.error().message, png.error().kind});
    char number[32];
    std::snprintf(number, sizeof number, "-p%03zu", i + 1);
    Result<std::string> path = saveAs(n, time, number + size, *png, title);
    if (!path) return failed(Error{page + path.error().message, path.error().kind});
    saved.push_back(std::move(*path));
  }
  return "test-" + std::to_string(n);
}

Result<std::string> FileBackend::PrintDocument(const std::string& printer, std::string_view pdf,
                                               const std::vector<PageSize>& pages, int64_t copies,
                                               const std::string& title) {
  if (!isTestPrinter(printer) || pages.empty()) {
    return BackendWrapper::PrintDocument(printer, pdf, pages, copies, title);
  }
  return save("-" + numberText(pages.front().WMm) + "x" + numberText(pages.front().HMm) + "mm.pdf",
              pdf, title);
}

Result<PrinterInfo> FileBackend::Status(const std::string& printer) {
  if (isTestPrinter(printer)) return testPrinterInfo("");
  return BackendWrapper::Status(printer);
}

Result<std::string> FileBackend::save(std::string_view suffix, std::string_view data,
                                      std::string_view title) {
  const int64_t n = ++n_;
  Result<std::string> path = saveAs(n, clock_(), suffix, data, title);
  if (!path) return std::unexpected(path.error());
  return "test-" + std::to_string(n);
}

Result<std::string> FileBackend::saveAs(int64_t n, const std::string& time, std::string_view suffix,
                                        std::string_view data, std::string_view title) {
  char number[32];
  std::snprintf(number, sizeof number, "%03lld", static_cast<long long>(n));
  std::string name = time + "-" + number + "-" + fileTitle(title) + std::string(suffix);

  // The name comes only from the time, the number, the cleaned title (no "/" or ".") and the
  // suffix, so the file always lands inside the test folder. createNew never replaces a file that
  // is there already (a label of an earlier run, or anything else) and never writes through a
  // link.
  Result<NewFile> made = createNew(AT_FDCWD, 0644, kMaxNameTries, [&](int attempt) {
    return Result<std::string>(dir_ + "/" + (attempt == 1 ? name : numbered(name, attempt)));
  });
  if (!made) return std::unexpected(made.error());
  if (!made->fd.valid() && made->err == EEXIST) {
    return fail(osError("open", dir_ + "/" + name, EEXIST));
  }
  if (!made->fd.valid()) return fail(osError("open", made->name, made->err));
  Done written = writeAll(made->fd.get(), made->name, data);
  if (!made->fd.close() && written) written = fail(osError("close", made->name, errno));
  if (!written) {
    // A half-written label is of no use, and the print is reported as failed.
    ::unlink(made->name.c_str());
    return std::unexpected(written.error());
  }
  return std::move(made->name);
}

std::string fileTitle(std::string_view title) {
  std::string out;
  while (!title.empty() && out.size() < kMaxFileTitle) {
    Rune r = decodeRune(title);
    title.remove_prefix(r.size);
    if (!r.valid) continue;
    char32_t c = r.value;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' || c == '#' || c == '@') {
      out.push_back('_');
    }
  }
  return out;
}

std::string testMarker() { return configDir() + "/test-printer.txt"; }

TestPrinterSetting testPrinterSetting() {
  if (const char* env = std::getenv("LABEL_HELPER_TEST_DIR"); env && *env) {
    return {env, "LABEL_HELPER_TEST_DIR"};
  }
  // Without a home folder the marker lies in the shared temporary folder, where anyone may plant
  // a file of that name: only a regular file of this user counts, never a link, a FIFO (which
  // would hold every start) or a file of someone else.
  std::string marker = testMarker();
  std::string dir(trimSpace(readOwnFile(marker)));
  if (dir.empty()) return {};
  return {std::move(dir), std::move(marker)};
}

std::unique_ptr<Backend> withTestPrinter(std::unique_ptr<Backend> real) {
  std::string dir = testPrinterSetting().dir;
  if (dir.empty()) return real;
  // A folder that cannot be made shows up later, as the error of each save.
  (void)makeFolder(dir);
  return std::make_unique<FileBackend>(std::move(dir), std::move(real));
}
