#include "host.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "backend.h"
#include "caller.h"
#include "host_backend.h"
#include "log.h"
#include "mutex.h"
#include "platform.h"
#include "process_backend.h"
#include "server.h"
#include "text.h"
#include "version.h"

namespace {

// What a stop signal must reach: the backend to finish and the log to write "helper stopped" to,
// which runHost owns, and whether the host has stopped already. This is the host's one
// process-wide object, because the thread that takes the stop signals is never joined (it ends
// the process itself) and so may look here after runHost has returned; it is never destroyed,
// and the pointers are used only under its lock, and only until the host has stopped.
struct StopTarget {
  Mutex mu;
  bool stopped GUARDED_BY(mu) = false;
  Backend* backend GUARDED_BY(mu) = nullptr;
  const Logger* log GUARDED_BY(mu) = nullptr;
};

StopTarget& stopTarget() {
  static StopTarget* t = new StopTarget;
  return *t;
}

// The host's end, once, whoever comes first: the backend ends its tools and its request to CUPS
// under way and lets go of what it kept (pending job files), and "helper stopped" is logged. The
// main thread then closes the log; after a signal the process's end closes it, so that no
// descriptor is freed for reuse while the main thread may still write to the log.
void stopHost() {
  StopTarget& t = stopTarget();
  MutexLock lock(&t.mu);
  if (t.stopped) return;
  t.stopped = true;
  if (t.backend) t.backend->Finish();
  if (t.log) t.log->log("helper stopped");
  t.backend = nullptr;
  t.log = nullptr;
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
// handler runs in the middle of anything): stops the host, whose backend then ends the running
// tool's process group and the request to CUPS under way and refuses new ones, and ends the
// process with status 0. Without a thread
// the signals keep their default action.
void watchStopSignals(const sigset_t& signals) {
  try {
    std::thread([signals] {
      int sig = 0;
      while (::sigwait(&signals, &sig) != 0) {
      }
      stopHost();
      ::_exit(0);
    }).detach();
  } catch (const std::system_error&) {
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }
}

}  // namespace

void runHost(const std::vector<std::string>& args) {
  // A reader that goes away must give a write error that ends the loop, not a fatal signal.
  signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so that every thread (and no tool: the runner clears the
  // mask) inherits the block and only the signal thread takes them.
  const sigset_t signals = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Logger log = Logger::toFile(logFile());

  if (!callerAllowed(args) && !anyCallerAdmitted()) {
    log.log("refusing caller " + bracketedList(args));
    _exit(1);
  }
  log.log("helper " + std::string(kVersion) + " started");

  HostBackend backend(processBackend());
  {
    StopTarget& t = stopTarget();
    MutexLock lock(&t.mu);
    t.backend = &backend;
    t.log = &log;
  }
  watchStopSignals(signals);
  setRecordLog(&log);
  if (Done served = serve(STDIN_FILENO, STDOUT_FILENO, backend, log); !served) {
    log.log("serve: " + served.error().message);
  }
  setRecordLog(nullptr);
  // After this the signal thread touches neither the backend nor the log.
  stopHost();
  log.close();
}
