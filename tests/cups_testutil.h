// Test support for the CUPS backend's tests: queues of a real CUPS scheduler made from the
// project's label PPD, fake tools on PATH for what a real CUPS cannot show on demand, and
// `helper list` run against them. The scheduler is a private one that script/cupsd started for the
// test run (script/run-tests does), never the machine's own: without its environment
// (TEST_CUPSD_DIR, CUPS_SERVER) the tests that need CUPS skip. Used only by *_test.cpp.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "run.h"
#include "testutil.h"

// One tool run by a runner of its own, for tests that never stop their tools early.
[[nodiscard]] inline RunOutput run(std::chrono::milliseconds timeout, const std::string& tool,
                                   const std::vector<std::string>& args) {
  ProcessRunner runner;
  return runner.Run(timeout, tool, args);
}

namespace cupstest {

using namespace std::chrono_literals;

// The folder of the private scheduler (script/cupsd); empty when the tests run without one.
inline std::string schedulerDir() {
  const char* dir = std::getenv("TEST_CUPSD_DIR");
  return dir && std::getenv("CUPS_SERVER") ? dir : "";
}

// The private scheduler's spool folder, where it keeps each job's documents.
inline std::string spoolDir() { return schedulerDir() + "/spool"; }

// The scheduler's spool copy of a job's first document (what CUPS received from lp), by the job
// ID the helper answered ("Queue-42"); empty when unreadable.
inline std::string spooledDocument(const std::string& jobId) {
  const std::string number = jobId.substr(jobId.rfind('-') + 1);
  char name[32];
  std::snprintf(name, sizeof name, "/d%05d-001", std::stoi(number));
  return testutil::readFile(spoolDir() + name);
}

// An ipp:// URI of the private scheduler on its loopback port, for tools that take a URI rather
// than CUPS_SERVER (ipptool).
inline std::string ippUri(const std::string& resource) {
  std::string port = testutil::readFile(schedulerDir() + "/port");
  while (!port.empty() && (port.back() == '\n' || port.back() == ' ')) port.pop_back();
  return "ipp://127.0.0.1:" + port + resource;
}

// The reason to skip a test that needs CUPS; empty when the private scheduler answers.
inline std::string withoutScheduler() {
  if (schedulerDir().empty()) {
    return "no private CUPS scheduler: TEST_CUPSD_DIR and CUPS_SERVER are unset (script/run-tests "
           "starts one; `script/cupsd start DIR` prints the environment to use)";
  }
  RunOutput r = run(5s, "lpstat", {"-r"});
  if (!r.ok() || r.output.find("scheduler is running") == std::string::npos) {
    return "the private CUPS scheduler does not answer (see " + schedulerDir() + "/log)";
  }
  return "";
}

#define SKIP_WITHOUT_CUPS()                                                                \
  do {                                                                                     \
    if (std::string why = cupstest::withoutScheduler(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// Runs an administration tool (lpadmin, cupsenable, ...) against the private scheduler the way it
// can tell an administrator (script/cupsd names it); the other tools use CUPS_SERVER as it is.
inline RunOutput runAdmin(const std::string& tool, const std::vector<std::string>& args) {
  const char* server = std::getenv("TEST_CUPSD_ADMIN_SERVER");
  std::vector<std::string> command = {std::string("CUPS_SERVER=") + (server ? server : ""), tool};
  command.insert(command.end(), args.begin(), args.end());
  return server ? run(30s, "env", command) : run(30s, tool, args);
}

// Runs an administration tool and fails the test when it fails.
inline void admin(const std::string& tool, const std::vector<std::string>& args) {
  RunOutput r = runAdmin(tool, args);
  ASSERT_TRUE(r.ok()) << tool << ": " << r.output;
}

// A queue of the real scheduler that takes raw data and PDF as they are (into /dev/null),
// removed again at the end of the scope. Names are unique per process and queue.
class Queue {
 public:
  // A queue with the label PPD of the tests, or with the PPD at `ppd`.
  explicit Queue(std::string ppd = std::string(HELPER_SOURCE_DIR) + "/testdata/label.ppd") {
    static std::atomic<int> counter{0};
    name_ = "lh_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    admin("lpadmin", {"-p", name_, "-E", "-v", "file:///dev/null", "-P", ppd});
  }
  ~Queue() {
    (void)runAdmin("cancel", {"-a", name_});
    (void)runAdmin("lpadmin", {"-x", name_});
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& name() const { return name_; }
  void pause() { admin("cupsdisable", {name_}); }
  void resume() { admin("cupsenable", {name_}); }

 private:
  std::string name_;
};

// An IPP Everywhere label printer simulated by CUPS's ippeveprinter on a loopback port
// (script/ippeveprinter), stopped at the end of the scope. `media` is what it announces: "sizes"
// (three sizes and a roll's range), "range" (the range alone) or "fixed" (the sizes alone).
// `missing()` says why it could not start; tests then skip with that reason.
class IppPrinter {
 public:
  explicit IppPrinter(const std::string& media = "sizes") {
    RunOutput r = run(30s, script(), {"start", dir_.path(), media});
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (r.ok() && out.starts_with("ipp://")) {
      uri_ = out;
    } else {
      why_ = "ippeveprinter cannot start: " + out;
    }
  }
  ~IppPrinter() { (void)run(30s, script(), {"stop", dir_.path()}); }
  IppPrinter(const IppPrinter&) = delete;
  IppPrinter& operator=(const IppPrinter&) = delete;

  const std::string& missing() const { return why_; }
  const std::string& uri() const { return uri_; }
  // The documents it printed.
  std::string spool() const { return dir_ / "spool"; }
  // Switches it off and on again, on the same port.
  void pause() { (void)run(30s, script(), {"pause", dir_.path()}); }
  bool resume() { return run(30s, script(), {"resume", dir_.path()}).ok(); }

 private:
  static std::string script() { return std::string(HELPER_SOURCE_DIR) + "/script/ippeveprinter"; }
  testutil::TempDir dir_;
  std::string uri_, why_;
};

// A queue of the private scheduler for a device URI, with the options given (none: a queue
// without a PPD; "-m everywhere": a PPD made from the printer's attributes).
class DeviceQueue {
 public:
  DeviceQueue(const std::string& uri, const std::vector<std::string>& options = {}) {
    static std::atomic<int> counter{0};
    name_ = "lh_dev_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    std::vector<std::string> args = {"-p", name_, "-E", "-v", uri};
    args.insert(args.end(), options.begin(), options.end());
    admin("lpadmin", args);
  }
  ~DeviceQueue() {
    (void)runAdmin("cancel", {"-a", name_});
    (void)runAdmin("lpadmin", {"-x", name_});
  }
  DeviceQueue(const DeviceQueue&) = delete;
  DeviceQueue& operator=(const DeviceQueue&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Shell-script tools in a fresh folder put first on PATH for the scope.
class FakeTools {
 public:
  FakeTools() : env_{{"PATH", dir_.path() + ":" + std::getenv("PATH")}} {}

  // A tool whose body is a /bin/sh script.
  void add(const std::string& name, const std::string& body) {
    testutil::writeScript(dir_ / name, body);
  }
  // A tool that records its arguments, one per line, in `name`.args, then runs the body.
  void recording(const std::string& name, const std::string& body) {
    add(name,
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + (dir_ / name) + ".args'\n" + body);
  }
  // The recorded arguments of every run of a recording tool, one per line.
  std::string args(const std::string& name) const {
    return testutil::readFile(dir_ / (name + ".args"));
  }
  const std::string& dir() const { return dir_.path(); }

 private:
  testutil::TempDir dir_;
  testutil::ScopedEnv env_;
};

// An `lpstat` that answers -e, -d and -l -p with the texts given (printf formats), -e with the
// exit status given.
inline void fakeLpstat(FakeTools& tools, const std::string& e, const std::string& d,
                       const std::string& lp, const std::string& eStatus = "0") {
  tools.add("lpstat",
            "case \"$1\" in\n"
            "  -e) printf '" +
                e + "'; exit " + eStatus +
                ";;\n"
                "  -d) printf '" +
                d +
                "';;\n"
                "  -l) printf '" +
                lp +
                "';;\n"
                "esac");
}

// `helper list` run as a user would, with the test printer off (a fresh HOME).
inline testutil::RunResult helperList(const FakeTools& tools) {
  testutil::TempDir home;
  return testutil::runHelper({"list"}, {{"HOME", home.path()},
                                        {"PATH", tools.dir() + ":" + std::getenv("PATH")},
                                        {"XDG_CONFIG_HOME", std::nullopt}});
}

}  // namespace cupstest
