// The benchmark queue of a real CUPS scheduler, for the *_bench.cpp files that print: its name
// (BENCH_QUEUE, which script/run-bench sets), whether it answers, and one tool run as a user's own
// script would run it. Header-only.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "host_process.h"
#include "run.h"

namespace bench {

// One tool run by a runner of its own.
inline RunOutput runTool(std::chrono::milliseconds timeout, const std::string& tool,
                         const std::vector<std::string>& args) {
  ProcessRunner runner;
  return runner.Run(timeout, tool, args);
}

inline const std::string& queue() {
  static const std::string q = envOr("BENCH_QUEUE", "bench_label");
  return q;
}

// The queue must exist in a scheduler that answers; otherwise the case is skipped.
inline bool queueReady(benchmark::State& state) {
  static const bool ready = runTool(std::chrono::seconds(10), "lpstat", {"-p", queue()}).ok();
  if (!ready) state.SkipWithError("no CUPS scheduler with the benchmark queue");
  return ready;
}

}  // namespace bench
