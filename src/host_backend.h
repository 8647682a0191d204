// The process backend as the host uses it: one operation at a time, and once it has finished
// (the input ended, or a stop signal came) no operation starts any more. Finish may come from the
// signal thread while an operation is under way on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backend.h"
#include "error.h"
#include "mutex.h"

class HostBackend : public Backend {
 public:
  // stopWait: how long Finish waits for the operation under way to return.
  explicit HostBackend(std::unique_ptr<Backend> inner,
                       std::chrono::milliseconds stopWait = std::chrono::seconds(10));

  Result<int64_t> CancelAll(const std::string& printer) override;
  Result<JobState> JobStatus(const std::string& printer, const std::string& jobId) override;
  Result<PrinterList> List() override;
  Result<MediaList> Media(const std::string& printer) override;
  Result<std::string> PrintImage(const std::string& printer, std::string_view png, double wMm,
                                 double hMm, int64_t copies, const std::string& title) override;
  Result<std::string> PrintRaw(const std::string& printer, std::string_view data,
                               const std::string& title) override;
  Result<PrinterInfo> Status(const std::string& printer) override;

  // The first call refuses every operation from then on ("the helper is stopping"), finishes the
  // inner backend at once, so that an operation under way ends what it waits on and writes no
  // job file, and then waits up to stopWait for that operation to return. Later calls do nothing.
  void Finish() override;

 private:
  template <typename F>
  auto call(F f) -> decltype(f());

  std::unique_ptr<Backend> inner_;
  std::chrono::milliseconds stopWait_;
  Mutex mu_;
  CondVar idle_{&mu_};                 // busy_ became false
  bool busy_ GUARDED_BY(mu_) = false;  // an operation is under way
  bool finished_ GUARDED_BY(mu_) = false;
};
