#include "host_backend.h"

#include <utility>

HostBackend::HostBackend(std::unique_ptr<Backend> inner, std::chrono::milliseconds stopWait)
    : BackendWrapper(std::move(inner)), stopWait_(stopWait) {}

Done HostBackend::enter() {
  MutexLock lock(&mu_);
  while (busy_) idle_.wait();
  if (finished_) return fail(ErrorKind::kStopping, "the helper is stopping");
  busy_ = true;
  return {};
}

void HostBackend::leave() {
  {
    MutexLock lock(&mu_);
    busy_ = false;
  }
  idle_.signalAll();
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
  BackendWrapper::Finish();
  // An operation that does not return in time (its tools are gone, so it is busy with a label's
  // image) is not waited for any longer: the stop goes ahead.
  MutexLock lock(&mu_);
  const auto until = std::chrono::steady_clock::now() + stopWait_;
  while (busy_ && idle_.waitUntil(until)) {
  }
}
