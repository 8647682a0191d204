#include "host.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "backend.h"
#include "cups_library.h"
#include "file_backend.h"
#include "log.h"
#include "platform.h"
#include "run.h"
#include "server.h"
#include "text.h"
#include "version.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOriginPrefix = "chrome-extension://";
constexpr std::string_view kParentWindowPrefix = "--parent-window=";

// How long a stop signal waits for the operation under way, whose tools are killed, to return.
constexpr auto kStopWait = 10s;

// The process backend as the host uses it: one operation at a time, and once it has finished
// (the input ended, or a stop signal came) no operation starts any more. Finish, called from the
// signal thread, waits for the operation under way, so that no job file is written after the
// pending ones were removed.
class HostBackend : public Backend {
 public:
  explicit HostBackend(std::unique_ptr<Backend> inner) : inner_(std::move(inner)) {}

  Result<int64_t> CancelAll(const std::string& printer) override {
    return call([&] { return inner_->CancelAll(printer); });
  }
  Result<JobState> JobStatus(const std::string& printer, const std::string& jobId) override {
    return call([&] { return inner_->JobStatus(printer, jobId); });
  }
  Result<PrinterList> List() override {
    return call([&] { return inner_->List(); });
  }
  Result<MediaList> Media(const std::string& printer) override {
    return call([&] { return inner_->Media(printer); });
  }
  Result<std::string> PrintImage(const std::string& printer, std::string_view png, double wMm,
                                 double hMm, int64_t copies, const std::string& title) override {
    return call([&] { return inner_->PrintImage(printer, png, wMm, hMm, copies, title); });
  }
  Result<std::string> PrintRaw(const std::string& printer, std::string_view data,
                               const std::string& title) override {
    return call([&] { return inner_->PrintRaw(printer, data, title); });
  }
  Result<PrinterInfo> Status(const std::string& printer) override {
    return call([&] { return inner_->Status(printer); });
  }

  void Finish() override {
    // An operation that does not return in time (its tools are gone, so it is busy with a
    // label's image) is not waited for any longer: the stop goes ahead.
    bool locked = mu_.try_lock_for(kStopWait);
    if (!finished_) {
      finished_ = true;
      inner_->Finish();
    }
    if (locked) mu_.unlock();
  }

 private:
  template <typename F>
  auto call(F f) -> decltype(f()) {
    std::lock_guard lock(mu_);
    if (finished_) return fail("the helper is stopping");
    return f();
  }

  std::unique_ptr<Backend> inner_;
  std::timed_mutex mu_;
  bool finished_ = false;
};

// What the host's stop needs, from the main thread at the input's end or from the signal thread.
// Never destroyed: the signal thread may still wait while the process ends.
struct Host {
  Logger log;
  std::unique_ptr<HostBackend> backend;
  std::mutex stopping;
  bool stopped = false;
};

Host& host() {
  static Host* h = new Host;
  return *h;
}

// The host's end, once, whoever comes first: the backend lets go of what it kept (pending job
// files) and "helper stopped" is logged. The main thread then closes the log; after a signal the
// process's end closes it, so that no descriptor is freed for reuse while the main thread may
// still write to the log.
void stopHost() {
  Host& h = host();
  std::lock_guard lock(h.stopping);
  if (h.stopped) return;
  h.stopped = true;
  if (h.backend) h.backend->Finish();
  h.log.log("helper stopped");
}

// The signals that end the host as the end of its input does: a browser or session manager
// ending it (SIGTERM), an interrupt (SIGINT), a closed terminal (SIGHUP). A signal that the
// host's parent set to be ignored (as nohup does with SIGHUP) stays ignored.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  return set;
}

// Takes the stop signals on a thread of their own (they are blocked everywhere else, so no
// handler runs in the middle of anything): ends the running tool's process group, refuses new
// tools and requests to CUPS, stops the host and ends the process with status 0. Without a thread
// the signals keep their default action.
void watchStopSignals(const sigset_t& signals) {
  try {
    std::thread([signals] {
      int sig = 0;
      while (::sigwait(&signals, &sig) != 0) {
      }
      endTools();
      endCupsRequests();  // a PPD fetch or job query under way ends now, not at its deadline
      stopHost();
      ::_exit(0);
    }).detach();
  } catch (const std::system_error&) {
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }
}

}  // namespace

bool isHostStart(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.starts_with(kOriginPrefix) || a.starts_with(kParentWindowPrefix)) return true;
  }
  return false;
}

bool callerAllowed(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (!a.starts_with(kOriginPrefix)) continue;
    // Only the first origin counts.
    std::string_view id = std::string_view(a).substr(kOriginPrefix.size());
    if (id.ends_with('/')) id.remove_suffix(1);
    for (std::string_view allowed : allowedExtensionIDs) {
      if (id == allowed) return true;
    }
    return false;
  }
  return false;
}

void runHost(const std::vector<std::string>& args) {
  // A reader that goes away must give a write error that ends the loop, not a fatal signal.
  signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so that every thread (and no tool: the runner clears the
  // mask) inherits the block and only the signal thread takes them.
  const sigset_t signals = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Host& h = host();
  h.log = Logger::toFile(logDir() + "/helper.log");

  if (!callerAllowed(args)) {
    const char* dev = std::getenv("LABEL_HELPER_DEV");
    if (!dev || !*dev) {
      h.log.log("refusing caller " + formatList(args));
      _exit(1);
    }
  }
  h.log.log("helper " + std::string(kVersion) + " started");

  {
    std::lock_guard lock(h.stopping);
    h.backend = std::make_unique<HostBackend>(processBackend());
  }
  watchStopSignals(signals);
  if (Done served = serve(STDIN_FILENO, STDOUT_FILENO, *h.backend, h.log); !served) {
    h.log.log("serve: " + served.error().message);
  }
  stopHost();
  std::lock_guard lock(h.stopping);
  h.log.close();
}
