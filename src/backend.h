// The one interface through which the host protocol and the command line reach a printer
// system, and the records it hands back. CupsBackend drives the CUPS command-line tools; the
// backends that wrap another (FileBackend, the test printer, which answers for its own printer;
// HostBackend, the host's one operation at a time) build on BackendWrapper; tests fake it.
// Nothing here knows about JSON or CUPS: replies.h holds the JSON form of the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

struct PrinterInfo {
  std::string Name;
  bool IsDefault = false;
  std::string Status;  // "idle", "printing", "offline", "error" or "unknown"
  std::string Detail;  // left out of the JSON when empty
};

struct MediaSize {
  std::string Name;
  double WMm = 0;
  double HMm = 0;
};

// The range of sizes that a printer takes beside the sizes it names (a roll's width and the
// lengths it cuts), in millimetres.
struct MediaRange {
  double MinWMm = 0;
  double MaxWMm = 0;
  double MinHMm = 0;
  double MaxHMm = 0;
};

// A list result can be absent (std::nullopt) or empty; both mean there is nothing to show, but
// `helper list` writes the first as null and the second as [].
using PrinterList = std::optional<std::vector<PrinterInfo>>;

// A printer's sizes, a list as above, with what the printer takes beside them: the range of sizes
// that it announces (absent when it announces none), and whether it takes a size of the label's
// own (a PPD's custom page size, or a range).
struct MediaList : std::optional<std::vector<MediaSize>> {
  using optional::optional;
  std::optional<MediaRange> Range;
  bool Custom = false;
  // The queue has no PPD and its device is an IPP printer whose sizes could not be read (switched
  // off, no libcups, no time left); the list is then empty.
  bool IppUnread = false;
};

struct JobState {
  std::string State;  // "pending", "done", "cancelled", "aborted" or "unknown"
  std::string Detail;
};

// The labels of a batch, all of one size: how many, and each one's PNG on demand (the index from
// 0), so that a batch is decoded a label at a time.
struct LabelPages {
  size_t count = 0;
  std::function<Result<std::string>(size_t index)> png;
};

// A page of a document as it shows (turned as the document turns it), in millimetres.
struct PageSize {
  double WMm = 0;
  double HMm = 0;
};

// What cancelling every job of a printer did.
struct CancelledJobs {
  int64_t Cancelled = 0;  // the jobs cancelled
  // Set when the print system let this user cancel only their own jobs: the jobs of other users
  // left in the queue.
  std::optional<int64_t> OthersLeft;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Cancels every job of the printer: Cancelled is the number of its jobs that were not completed
  // when the call began. Where the print system lets the user cancel only their own jobs, it
  // cancels those, one by one, and says how many of other users it left.
  virtual Result<CancelledJobs> CancelAll(const std::string& printer) = 0;
  // Cancels one job of the printer: true when the job was waiting and is cancelled now, false
  // when it was no longer waiting (done, cancelled before, or never known). A job ID that is not
  // of this printer's form fails as invalid input.
  virtual Result<bool> CancelJob(const std::string& printer, const std::string& jobId) = 0;
  virtual Result<JobState> JobStatus(const std::string& printer, const std::string& jobId) = 0;
  virtual Result<PrinterList> List() = 0;
  virtual Result<MediaList> Media(const std::string& printer) = 0;
  // Returns the print system's job ID; an empty ID is still a success.
  virtual Result<std::string> PrintImage(const std::string& printer, std::string_view png,
                                         double wMm, double hMm, int64_t copies,
                                         const std::string& title) = 0;
  virtual Result<std::string> PrintRaw(const std::string& printer, std::string_view data,
                                       const std::string& title) = 0;
  // Prints a batch of labels of wMm × hMm as one job of that many pages. A label that cannot be
  // had or decoded fails the batch, its number (from 1) before the error: "page 17: ...".
  virtual Result<std::string> PrintPages(const std::string& printer, const LabelPages& pages,
                                         double wMm, double hMm, int64_t copies,
                                         const std::string& title) = 0;
  // Prints a PDF document as it is; pages holds its pages' sizes (at least one), which choose
  // the printer's size as a label's does: every page must fit the size chosen for the first.
  virtual Result<std::string> PrintDocument(const std::string& printer, std::string_view pdf,
                                            const std::vector<PageSize>& pages, int64_t copies,
                                            const std::string& title) = 0;
  virtual Result<PrinterInfo> Status(const std::string& printer) = 0;

  // Called once when the process ends normally: the backend lets go at once of what it was
  // keeping for later. After the last operation, or, for a stop signal, from another thread while
  // an operation is under way: the backend then ends what that operation waits on, and the
  // operation makes no job file from then on.
  virtual void Finish() {}
};

// A backend that passes every operation to another, its target: the base of the backends that
// wrap another, each of which overrides only what it changes. Every operation passes through
// enter and leave, which a wrapper that guards all of them overrides once; a new operation of
// Backend gets its forwarding line here and nowhere else.
class BackendWrapper : public Backend {
 public:
  explicit BackendWrapper(std::unique_ptr<Backend> target) : target_(std::move(target)) {}

  Result<CancelledJobs> CancelAll(const std::string& printer) override {
    return forward([&] { return target_->CancelAll(printer); });
  }
  Result<bool> CancelJob(const std::string& printer, const std::string& jobId) override {
    return forward([&] { return target_->CancelJob(printer, jobId); });
  }
  Result<JobState> JobStatus(const std::string& printer, const std::string& jobId) override {
    return forward([&] { return target_->JobStatus(printer, jobId); });
  }
  Result<PrinterList> List() override {
    return forward([&] { return target_->List(); });
  }
  Result<MediaList> Media(const std::string& printer) override {
    return forward([&] { return target_->Media(printer); });
  }
  Result<std::string> PrintImage(const std::string& printer, std::string_view png, double wMm,
                                 double hMm, int64_t copies, const std::string& title) override {
    return forward([&] { return target_->PrintImage(printer, png, wMm, hMm, copies, title); });
  }
  Result<std::string> PrintRaw(const std::string& printer, std::string_view data,
                               const std::string& title) override {
    return forward([&] { return target_->PrintRaw(printer, data, title); });
  }
  Result<std::string> PrintPages(const std::string& printer, const LabelPages& pages, double wMm,
                                 double hMm, int64_t copies, const std::string& title) override {
    return forward([&] { return target_->PrintPages(printer, pages, wMm, hMm, copies, title); });
  }
  Result<std::string> PrintDocument(const std::string& printer, std::string_view pdf,
                                    const std::vector<PageSize>& pages, int64_t copies,
                                    const std::string& title) override {
    return forward([&] { return target_->PrintDocument(printer, pdf, pages, copies, title); });
  }
  Result<PrinterInfo> Status(const std::string& printer) override {
    return forward([&] { return target_->Status(printer); });
  }
  // Finishes the target.
  void Finish() override { target_->Finish(); }

 protected:
  Backend& target() { return *target_; }

  // Called before each operation, which goes ahead only on success (and then ends with leave);
  // on an error the operation fails with it and leave is not called.
  virtual Done enter() { return {}; }
  virtual void leave() {}

 private:
  template <typename F>
  auto forward(F f) -> decltype(f()) {
    if (Done ok = enter(); !ok) return std::unexpected(std::move(ok.error()));
    struct Leave {
      BackendWrapper& w;
      ~Leave() { w.leave(); }
    } leaving{*this};
    return f();
  }

  std::unique_ptr<Backend> target_;
};
