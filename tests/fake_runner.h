// A CommandRunner for the CUPS backend's unit tests: each tool answers as the test says (its
// output and complaints, its exit status, or "timed out"), no process starts, and every call is
// recorded with its arguments and time limit. A tool the test did not set up is missing, as on a
// PATH without it. The runner keeps a clock of its own that its tools advance (a tool that times
// out takes its whole limit), for a backend whose total time a test checks without waiting.
// Tests against the real tools use the private scheduler (cups_testutil.h).
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "run.h"

class FakeRunner : public CommandRunner {
 public:
  // What a tool does when run.
  struct Answer {
    std::string output;  // standard output
    int status = 0;
    bool timedOut = false;
    std::string errors{};  // standard error
    std::chrono::milliseconds took{0};
  };
  struct Call {
    std::string tool;
    std::vector<std::string> args;
    std::chrono::milliseconds limit;
  };
  using Tool = std::function<Answer(const std::vector<std::string>& args)>;

  // Sets what the tool does, whatever its arguments.
  void answer(const std::string& tool, Answer a) {
    set(tool, [a](const std::vector<std::string>&) { return a; });
  }
  void set(const std::string& tool, Tool t) {
    std::lock_guard lock(mu_);
    tools_[tool] = std::move(t);
  }

  RunOutput Run(std::chrono::milliseconds timeout, const std::string& tool,
                const std::vector<std::string>& args) override {
    Tool t;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({tool, args, timeout});
      if (stopped_) return {"", fail(ErrorKind::kStopping, tool + ": the helper is stopping")};
      auto it = tools_.find(tool);
      if (it == tools_.end())
        return {"", fail(ErrorKind::kToolMissing, tool + ": No such file or directory")};
      t = it->second;
    }
    Answer a = t(args);
    spend(a.timedOut ? timeout : std::min(a.took, timeout));
    RunOutput out{a.output, {}, a.errors};
    if (a.timedOut) {
      out.result = fail(ErrorKind::kTimedOut, tool + " timed out");
    } else if (a.status != 0) {
      out.result = fail(ErrorKind::kRefused, tool + ": exit status " + std::to_string(a.status));
    }
    return out;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }

  // The runner's clock: it starts at an arbitrary point and moves only by what tools take.
  std::chrono::steady_clock::time_point now() {
    std::lock_guard lock(mu_);
    return std::chrono::steady_clock::time_point() + std::chrono::hours(1) + spent_;
  }
  void spend(std::chrono::milliseconds time) {
    std::lock_guard lock(mu_);
    spent_ += time;
  }

  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The arguments of every run of the tool, one per line, run after run.
  std::string args(const std::string& tool) {
    std::string all;
    for (const Call& c : calls()) {
      if (c.tool != tool) continue;
      for (const std::string& a : c.args) all += a + "\n";
    }
    return all;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Tool> tools_;
  std::vector<Call> calls_;
  std::chrono::milliseconds spent_{0};
  bool stopped_ = false;
};

// A fake shared with a backend under test, which the test keeps inspecting.
inline std::shared_ptr<FakeRunner> fakeRunner() { return std::make_shared<FakeRunner>(); }
