// A CupsLibrary for the unit and fake-tool tests: answers what the test set, and records what it
// was asked. Tests against the real library use the private scheduler (cups_testutil.h).
#pragma once

#include <chrono>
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
  bool stopped = false;

  bool Built() const override { return true; }
  Result<std::string> QueuePPD(const std::string& queue, std::chrono::milliseconds) override {
    calls.push_back("ppd " + queue);
    if (auto it = ppds.find(queue); it != ppds.end()) return it->second;
    return fail("get ppd: Not Found");
  }
  Result<CupsJob> Job(int64_t id, std::chrono::milliseconds) override {
    calls.push_back("job " + std::to_string(id));
    if (auto it = jobs.find(id); it != jobs.end()) return it->second;
    return fail("get job: The job does not exist");
  }
  Result<std::vector<std::string>> PrinterMedia(const std::string& uri,
                                                std::chrono::milliseconds) override {
    calls.push_back("media " + uri);
    if (auto it = printers.find(uri); it != printers.end()) return it->second;
    return fail("get media: not found");
  }
  void Stop() override { stopped = true; }
};

// A fake shared with a backend under test, which the test keeps inspecting.
inline std::shared_ptr<FakeCupsLibrary> fakeCups() { return std::make_shared<FakeCupsLibrary>(); }
