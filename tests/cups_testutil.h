// Test support for the CUPS backend's tests: queues of a real CUPS scheduler made from the
// project's label PPD (tests skip when no scheduler answers), fake tools on PATH for what a
// real CUPS cannot show on demand, and `helper list` run against them. Used only by *_test.cpp.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "run.h"
#include "testutil.h"

namespace cupstest {

using namespace std::chrono_literals;

inline bool schedulerAnswers() {
  RunOutput r = run(5s, "lpstat", {"-r"});
  return r.ok() && r.output.find("scheduler is running") != std::string::npos;
}

#define SKIP_WITHOUT_CUPS()                                                        \
  do {                                                                             \
    if (!cupstest::schedulerAnswers())                                             \
      GTEST_SKIP() << "no CUPS scheduler answers (script/cupsd start starts one)"; \
  } while (0)

// Runs an administration tool and fails the test when it fails.
inline void admin(const std::string& tool, const std::vector<std::string>& args) {
  RunOutput r = run(30s, tool, args);
  ASSERT_TRUE(r.ok()) << tool << ": " << r.output;
}

// A queue of the real scheduler that takes raw data and PDF as they are (into /dev/null),
// removed again at the end of the scope. Names are unique per process and queue.
class Queue {
 public:
  Queue() {
    static std::atomic<int> counter{0};
    name_ = "lh_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    admin("lpadmin", {"-p", name_, "-E", "-v", "file:///dev/null", "-P",
                      std::string(HELPER_SOURCE_DIR) + "/testdata/label.ppd"});
  }
  ~Queue() {
    (void)run(30s, "cancel", {"-a", name_});
    (void)run(30s, "lpadmin", {"-x", name_});
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& name() const { return name_; }
  void pause() { admin("cupsdisable", {name_}); }
  void resume() { admin("cupsenable", {name_}); }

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
