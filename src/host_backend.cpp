#include "host_backend.h"

#include <utility>

HostBackend::HostBackend(std::unique_ptr<Backend> inner, std::chrono::milliseconds stopWait)
    : inner_(std::move(inner)), stopWait_(stopWait) {}

template <typename F>
auto HostBackend::call(F f) -> decltype(f()) {
  {
    MutexLock lock(&mu_);
    while (busy_) idle_.wait();
    if (finished_) return fail("the helper is stopping");
    busy_ = true;
  }
  // Marks the backend idle again however f is left.
  struct MarkIdle {
    HostBackend& b;
    ~MarkIdle() {
      {
        MutexLock relock(&b.mu_);
        b.busy_ = false;
      }
      b.idle_.signalAll();
    }
  } markIdle{*this};
  return f();
}

Result<int64_t> HostBackend::CancelAll(const std::string& printer) {
  return call([&] { return inner_->CancelAll(printer); });
}

Result<JobState> HostBackend::JobStatus(const std::string& printer, const std::string& jobId) {
  return call([&] { return inner_->JobStatus(printer, jobId); });
}

Result<PrinterList> HostBackend::List() {
  return call([&] { return inner_->List(); });
}

Result<MediaList> HostBackend::Media(const std::string& printer) {
  return call([&] { return inner_->Media(printer); });
}

Result<std::string> HostBackend::PrintImage(const std::string& printer, std::string_view png,
                                            double wMm, double hMm, int64_t copies,
                                            const std::string& title) {
  return call([&] { return inner_->PrintImage(printer, png, wMm, hMm, copies, title); });
}

Result<std::string> HostBackend::PrintRaw(const std::string& printer, std::string_view data,
                                          const std::string& title) {
  return call([&] { return inner_->PrintRaw(printer, data, title); });
}

Result<PrinterInfo> HostBackend::Status(const std::string& printer) {
  return call([&] { return inner_->Status(printer); });
}

void HostBackend::Finish() {
  {
    MutexLock lock(&mu_);
    if (finished_) return;
    finished_ = true;
  }
  // The inner backend finishes first, not after the operation under way: that operation may be
  // waiting on something only the finish ends, and whatever it does after the finish, it makes
  // no job file that would outlive the process.
  inner_->Finish();
  // An operation that does not return in time (its tools are gone, so it is busy with a label's
  // image) is not waited for any longer: the stop goes ahead.
  MutexLock lock(&mu_);
  const auto until = std::chrono::steady_clock::now() + stopWait_;
  while (busy_ && idle_.waitUntil(until)) {
  }
}
