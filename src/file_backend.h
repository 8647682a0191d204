// The test printer: a pseudo printer, "Test_Label_Printer", that saves every label it is sent as
// a file in a folder instead of printing it, so the add-on can be tried without a label printer.
// FileBackend wraps the real backend, answers for its own printer and passes every other printer
// (and every operation it does not override) through unchanged. `helper test-printer on|off`
// switches it with a marker file in the configuration folder (printer_switch.h);
// LABEL_HELPER_TEST_DIR switches it on for one process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend.h"
#include "error.h"

inline constexpr std::string_view testPrinterName = "Test_Label_Printer";

// The time of day now in local time, as six digits HHMMSS.
std::string localTimeOfDay();

class FileBackend : public BackendWrapper {
 public:
  // Gives the time of day as six digits HHMMSS; tests pass a fixed one.
  using Clock = std::function<std::string()>;

  FileBackend(std::string dir, std::unique_ptr<Backend> real, Clock clock = localTimeOfDay);

  // The test printer's jobs are done as soon as they are saved: nothing to cancel.
  Result<CancelledJobs> CancelAll(const std::string& printer) override;
  // False for a job ID of the test printer's form ("test-N"); other IDs are invalid input.
  Result<bool> CancelJob(const std::string& printer, const std::string& jobId) override;
  Result<JobState> JobStatus(const std::string& printer, const std::string& jobId) override;
  // The test printer first, then the wrapped backend's list; never fails.
  Result<PrinterList> List() override;
  Result<MediaList> Media(const std::string& printer) override;
  Result<std::string> PrintImage(const std::string& printer, std::string_view png, double wMm,
                                 double hMm, int64_t copies, const std::string& title) override;
  Result<std::string> PrintRaw(const std::string& printer, std::string_view data,
                               const std::string& title) override;
  // A batch becomes one file per label, "-p001-", "-p002-", ... before the size, under one job
  // number; a batch that fails leaves none of its files.
  Result<std::string> PrintPages(const std::string& printer, const LabelPages& pages, double wMm,
                                 double hMm, int64_t copies, const std::string& title) override;
  // The document as it came, named by its first page's size.
  Result<std::string> PrintDocument(const std::string& printer, std::string_view pdf,
                                    const std::vector<PageSize>& pages, int64_t copies,
                                    const std::string& title) override;
  Result<PrinterInfo> Status(const std::string& printer) override;

  // Writes data into a new file "HHMMSS-NNN-title<suffix>" in the test folder and returns the
  // job ID "test-N". Every call takes the next number, also when the write fails. A name that is
  // taken gets "-2", "-3", ... before its extension: an existing file is never replaced.
  [[nodiscard]] Result<std::string> save(std::string_view suffix, std::string_view data,
                                         std::string_view title);

  const std::string& dir() const { return dir_; }

 private:
  // save with the job number n and the time of day given; returns the file's path.
  [[nodiscard]] Result<std::string> saveAs(int64_t n, const std::string& time,
                                           std::string_view suffix, std::string_view data,
                                           std::string_view title);

  std::string dir_;
  std::atomic<int64_t> n_{0};
  Clock clock_;
};

// The title as it appears in a saved file's name: ASCII letters, digits, "-" and "_" kept, space,
// "#" and "@" turned into "_", everything else dropped; at most 40 characters.
std::string fileTitle(std::string_view title);

// The marker file whose content names the test folder: test-printer.txt in configDir().
std::string testMarker();

// Whether the test printer is on for a process started now, without changing anything: the
// folder it saves to (empty when off) and what switched it on (the environment variable's name or
// the marker file's path).
struct TestPrinterSetting {
  std::string dir;
  std::string source;
};
TestPrinterSetting testPrinterSetting();

// Wraps real in a FileBackend when the test printer is on (LABEL_HELPER_TEST_DIR set and not
// empty, or a readable marker file with a non-blank content), creating the test folder;
// otherwise returns real itself.
std::unique_ptr<Backend> withTestPrinter(std::unique_ptr<Backend> real);
