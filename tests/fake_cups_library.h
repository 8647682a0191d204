// A CupsLibrary for the unit and fake-tool tests: answers what the test set, and records what it
// was asked and within what time limit. Tests against the real library use the private scheduler
// (cups_testutil.h).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cups_library.h"

class FakeCupsLibrary : public CupsLibrary {
 public:
  std::map<std::string, std::string> ppds;                   // queue -> PPD text
  std::map<int64_t, CupsJob> jobs;                           // job number -> state
  std::map<std::string, std::vector<std::string>> printers;  // URI -> media-supported
  std::vector<std::string> calls;                            // "ppd Q", "job N", "media URI"
  std::vector<std::chrono::milliseconds> limits;             // the time limit of each call
  // When set, called with each request's limit, as the time the request takes (a test's clock).
  std::function<void(std::chrono::milliseconds)> takes;
  bool stopped = false;

  bool Built() const override { return true; }
  Result<std::string> QueuePPD(const std::string& queue, std::chrono::milliseconds limit) override {
    record("ppd " + queue, limit);
    if (auto it = ppds.find(queue); it != ppds.end()) return it->second;
    return fail("get ppd: Not Found");
  }
  Result<CupsJob> Job(int64_t id, std::chrono::milliseconds limit) override {
    record("job " + std::to_string(id), limit);
    if (auto it = jobs.find(id); it != jobs.end()) return it->second;
    return fail("get job: The job does not exist");
  }
  Result<std::vector<std::string>> PrinterMedia(const std::string& uri,
                                                std::chrono::milliseconds limit) override {
    record("media " + uri, limit);
    if (auto it = printers.find(uri); it != printers.end()) return it->second;
    return fail("get media: not found");
  }
  void Stop() override { stopped = true; }

 private:
  void record(std::string call, std::chrono::milliseconds limit) {
    calls.push_back(std::move(call));
    limits.push_back(limit);
    if (takes) takes(limit);
  }
};

// A fake shared with a backend under test, which the test keeps inspecting.
inline std::shared_ptr<FakeCupsLibrary> fakeCups() { return std::make_shared<FakeCupsLibrary>(); }
