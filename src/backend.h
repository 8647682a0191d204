// The one interface through which the host protocol and the command line reach a printer
// system. cupsBackend drives the CUPS command-line tools, fileBackend (the test printer) wraps
// another backend and answers for its own printer; tests fake it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json.h"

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

// A list result can be absent (std::nullopt) or empty; both mean there is nothing to show, but
// `helper list` writes the first as null and the second as [].
using PrinterList = std::optional<std::vector<PrinterInfo>>;
using MediaList = std::optional<std::vector<MediaSize>>;

struct JobState {
  std::string State;  // "pending", "done" or "unknown"
  std::string Detail;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // The number of the printer's jobs that were not completed when the call began.
  virtual Result<int64_t> CancelAll(const std::string& printer) = 0;
  virtual Result<JobState> JobStatus(const std::string& printer, const std::string& jobId) = 0;
  virtual Result<PrinterList> List() = 0;
  virtual Result<MediaList> Media(const std::string& printer) = 0;
  // Returns the print system's job ID; an empty ID is still a success.
  virtual Result<std::string> PrintImage(const std::string& printer, std::string_view png,
                                         double wMm, double hMm, int64_t copies,
                                         const std::string& title) = 0;
  virtual Result<std::string> PrintRaw(const std::string& printer, std::string_view data,
                                       const std::string& title) = 0;
  virtual Result<PrinterInfo> Status(const std::string& printer) = 0;
};

// The backend of host mode and `helper list`: the CUPS backend, wrapped in the test printer
// when that is switched on. Built afresh by each caller.
std::unique_ptr<Backend> processBackend();

// The records as JSON, members in their definition order, an empty detail left out.
json::Value toJSON(const PrinterInfo& p);
json::Value toJSON(const MediaSize& m);
json::Value toJSON(const PrinterList& list);
json::Value toJSON(const MediaList& list);
