// The process backend as the host uses it: one operation at a time, and once it has finished
// (the input ended, or a stop signal came) no operation starts any more. Finish may come from the
// signal thread while an operation is under way on the main thread.
#pragma once

#include <chrono>
#include <memory>

#include "backend.h"
#include "error.h"
#include "mutex.h"

class HostBackend : public BackendWrapper {
 public:
  // stopWait: how long Finish waits for the operation under way to return.
  explicit HostBackend(std::unique_ptr<Backend> inner,
                       std::chrono::milliseconds stopWait = std::chrono::seconds(10));

  // The first call refuses every operation from then on ("the helper is stopping"), finishes the
  // inner backend at once, so that an operation under way ends what it waits on and writes no
  // job file, and then waits up to stopWait for that operation to return. Later calls do nothing.
  void Finish() override;

 protected:
  // Every operation waits for the one under way, and is refused once the backend has finished.
  Done enter() override;
  void leave() override;

 private:
  std::chrono::milliseconds stopWait_;
  Mutex mu_;
  CondVar idle_{&mu_};                 // busy_ became false
  bool busy_ GUARDED_BY(mu_) = false;  // an operation is under way
  bool finished_ GUARDED_BY(mu_) = false;
};
