#include "host_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fake_backend.h"
#include "job_files.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A backend whose PrintRaw waits, as one waiting for a PPD fetch or a label's image does, and
// then writes its job file. It waits either until it is finished (like a fetch that the stop
// cancels) or until the test opens its gate (like work that nothing can cut short).
class WaitingBackend : public testutil::FakeBackend {
 public:
  explicit WaitingBackend(bool untilFinished) : untilFinished_(untilFinished) {}

  Result<std::string> PrintRaw(const std::string& printer, std::string_view data,
                               const std::string& title) override {
    (void)FakeBackend::PrintRaw(printer, data, title);
    {
      std::unique_lock lock(mu_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, 30s, [&] { return untilFinished_ ? finishes_ > 0 : open_; });
    }
    Result<std::string> path = jobs_.write(".bin", data);
    returned_ = true;
    return path;
  }

  // As CupsBackend's: the job files stop first, then what the operation waits on is ended.
  void Finish() override {
    jobs_.stop();
    std::lock_guard lock(mu_);
    ++finishes_;
    changed_.notify_all();
  }

  void waitUntilEntered() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int finishes() {
    std::lock_guard lock(mu_);
    return finishes_;
  }
  bool returned() const { return returned_; }

 private:
  const bool untilFinished_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool entered_ = false, open_ = false;
  int finishes_ = 0;
  std::atomic<bool> returned_{false};
  JobFiles jobs_;
};

class HostBackendStop : public testing::Test {
 protected:
  std::vector<std::string> jobFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp_ / "label-helper", ec)) {
      names.push_back(e.path().filename());
    }
    return names;
  }

  testutil::TempDir tmp_;
  testutil::ScopedEnv env_{{"TMPDIR", tmp_.path()}};
};

// A stop signal during a print that waits on something the stop ends: the stop ends it, waits
// for the print to return, and no job file is left; every later operation is refused.
TEST_F(HostBackendStop, EndsTheOperationUnderWayAndWaitsForIt) {
  auto owned = std::make_unique<WaitingBackend>(true);
  WaitingBackend& inner = *owned;
  HostBackend host(std::move(owned));
  std::optional<Result<std::string>> printed;
  std::thread op([&] { printed = host.PrintRaw("Zebra", "^XA^XZ", "t"); });
  inner.waitUntilEntered();

  host.Finish();
  EXPECT_TRUE(inner.returned());  // Finish came back only after the print had
  op.join();
  ASSERT_TRUE(printed.has_value());
  ASSERT_FALSE(printed->has_value());
  EXPECT_EQ("the helper is stopping", printed->error().message);
  EXPECT_TRUE(jobFiles().empty());

  Result<PrinterList> later = host.List();
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ("the helper is stopping", later.error().message);
  host.Finish();
  EXPECT_EQ(1, inner.finishes());
  EXPECT_EQ(1u, inner.calls.size());  // the print; the refused List never reached it
}

// An operation that nothing ends is waited for only as long as the stop allows; when it goes on
// after the stop, it still writes no job file.
TEST_F(HostBackendStop, DoesNotWaitLongForAnOperationThatGoesOn) {
  auto owned = std::make_unique<WaitingBackend>(false);
  WaitingBackend& inner = *owned;
  HostBackend host(std::move(owned), 50ms);
  std::optional<Result<std::string>> printed;
  std::thread op([&] { printed = host.PrintRaw("Zebra", "^XA^XZ", "t"); });
  inner.waitUntilEntered();

  host.Finish();
  EXPECT_FALSE(inner.returned());
  EXPECT_EQ(1, inner.finishes());
  inner.open();
  op.join();
  ASSERT_TRUE(printed.has_value());
  ASSERT_FALSE(printed->has_value());
  EXPECT_EQ("the helper is stopping", printed->error().message);
  EXPECT_TRUE(jobFiles().empty());
}

// Until the stop, operations pass through unchanged.
TEST_F(HostBackendStop, OperationsPassThroughUntilTheStop) {
  auto owned = std::make_unique<testutil::FakeBackend>();
  testutil::FakeBackend& inner = *owned;
  HostBackend host(std::move(owned));
  EXPECT_EQ("42", host.PrintImage("Zebra", "png", 62, 29, 1, "t").value_or("failed"));
  EXPECT_EQ("idle", host.Status("Zebra")->Status);
  host.Finish();
  EXPECT_FALSE(host.Media("Zebra").has_value());
  ASSERT_EQ(3u, inner.calls.size());
  EXPECT_EQ("Finish", inner.calls[2].op);
}

}  // namespace
