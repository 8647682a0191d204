// The fake printer backend of the tests: it records every call with its arguments and answers
// with the results that the test set, so a test asserts on what reached the backend.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend.h"

namespace testutil {

// One call that reached the backend, with its arguments.
struct BackendCall {
  std::string op;  // the method's name
  std::string printer;
  std::string data;  // the PNG of PrintImage, the data of PrintRaw
  double wMm = 0, hMm = 0;
  int64_t copies = 0;
  std::string title;
  std::string jobId;
  std::vector<std::string> pages;  // the labels of PrintPages
  std::vector<PageSize> sizes;     // the page sizes of PrintDocument
};

class FakeBackend : public Backend {
 public:
  // Records into its own `calls`, or into *log when given (for a fake that another backend owns).
  explicit FakeBackend(std::vector<BackendCall>* log = nullptr) : log_(log ? log : &calls) {}

  std::vector<BackendCall> calls;
  Result<CancelledJobs> cancelResult = CancelledJobs{};
  Result<bool> cancelJobResult = true;
  Result<JobState> jobResult = JobState{"pending", ""};
  Result<PrinterList> listResult = PrinterList{};
  Result<MediaList> mediaResult = MediaList{};
  Result<std::string> imageResult = std::string("42");
  Result<std::string> rawResult = std::string("42");
  Result<std::string> pagesResult = std::string("42");
  Result<std::string> documentResult = std::string("42");
  // Status answers with the printer asked for under this name.
  Result<PrinterInfo> statusResult = PrinterInfo{"", false, "idle", ""};

  Result<CancelledJobs> CancelAll(const std::string& printer) override {
    record("CancelAll", printer);
    return cancelResult;
  }
  Result<bool> CancelJob(const std::string& printer, const std::string& jobId) override {
    record("CancelJob", printer).jobId = jobId;
    return cancelJobResult;
  }
  Result<JobState> JobStatus(const std::string& printer, const std::string& jobId) override {
    record("JobStatus", printer).jobId = jobId;
    return jobResult;
  }
  Result<PrinterList> List() override {
    record("List", "");
    return listResult;
  }
  Result<MediaList> Media(const std::string& printer) override {
    record("Media", printer);
    return mediaResult;
  }
  Result<std::string> PrintImage(const std::string& printer, std::string_view png, double wMm,
                                 double hMm, int64_t copies, const std::string& title) override {
    BackendCall& c = record("PrintImage", printer);
    c.data = png;
    c.wMm = wMm;
    c.hMm = hMm;
    c.copies = copies;
    c.title = title;
    return imageResult;
  }
  Result<std::string> PrintRaw(const std::string& printer, std::string_view data,
                               const std::string& title) override {
    BackendCall& c = record("PrintRaw", printer);
    c.data = data;
    c.title = title;
    return rawResult;
  }
  // Takes every label of the batch, as a real backend would, and fails as the first that cannot
  // be had fails.
  Result<std::string> PrintPages(const std::string& printer, const LabelPages& pages, double wMm,
                                 double hMm, int64_t copies, const std::string& title) override {
    BackendCall& c = record("PrintPages", printer);
    c.wMm = wMm;
    c.hMm = hMm;
    c.copies = copies;
    c.title = title;
    for (size_t i = 0; i < pages.count; ++i) {
      Result<std::string> png = pages.png(i);
      if (!png)
        return fail(png.error().kind, "page " + std::to_string(i + 1) + ": " + png.error().message);
      c.pages.push_back(std::move(*png));
    }
    return pagesResult;
  }
  Result<std::string> PrintDocument(const std::string& printer, std::string_view pdf,
                                    const std::vector<PageSize>& sizes, int64_t copies,
                                    const std::string& title) override {
    BackendCall& c = record("PrintDocument", printer);
    c.data = pdf;
    c.sizes = sizes;
    c.copies = copies;
    c.title = title;
    return documentResult;
  }
  Result<PrinterInfo> Status(const std::string& printer) override {
    record("Status", printer);
    if (!statusResult) return statusResult;
    PrinterInfo info = *statusResult;
    info.Name = printer;
    return info;
  }
  void Finish() override { record("Finish", ""); }

 private:
  BackendCall& record(const char* op, const std::string& printer) {
    BackendCall& c = log_->emplace_back();
    c.op = op;
    c.printer = printer;
    return c;
  }

  std::vector<BackendCall>* log_;
};

}  // namespace testutil
