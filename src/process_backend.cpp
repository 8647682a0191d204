#include "backend.h"

namespace {
// Stands in until the CUPS backend exists: every operation fails.
class NoBackend : public Backend {
 public:
  Result<int64_t> CancelAll(const std::string&) override { return fail("no printer system"); }
  Result<JobState> JobStatus(const std::string&, const std::string&) override {
    return fail("no printer system");
  }
  Result<PrinterList> List() override { return PrinterList{}; }
  Result<MediaList> Media(const std::string&) override { return fail("no printer system"); }
  Result<std::string> PrintImage(const std::string&, std::string_view, double, double, int64_t,
                                 const std::string&) override {
    return fail("no printer system");
  }
  Result<std::string> PrintRaw(const std::string&, std::string_view,
                               const std::string&) override {
    return fail("no printer system");
  }
  Result<PrinterInfo> Status(const std::string&) override { return fail("no printer system"); }
};
}  // namespace

std::unique_ptr<Backend> processBackend() { return std::make_unique<NoBackend>(); }
