// Whole host processes for the benchmarks: each is started with its standard input and output
// on pipes that the benchmark holds, as Chrome holds them, and talks in length-prefixed frames.
// The hosts compared: the helper, the minimal C programs (the floor) and minimal Python and
// Node.js hosts. Header-only: helper_bench is built from the *_bench.cpp files alone.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "caller.h"
#include "child_process.h"
#include "testutil.h"
#include "version.h"

extern char** environ;

namespace bench {

// The first allowed extension's origin, as Chrome passes it.
inline const std::string kOrigin =
    "chrome-extension://" + std::string(allowedExtensionIDs[0]) + "/";

// floor2w: the echo loop that writes each reply in two writes, as the helper must.
// helperStatic: the static build's executable, named by BENCH_HELPER_STATIC (`make bench`).
enum class Host { floor, helper, python, node, floor2w, helperStatic };

inline const char* hostName(Host h) {
  switch (h) {
    case Host::floor:
      return "floor";
    case Host::helper:
      return "helper";
    case Host::python:
      return "python";
    case Host::node:
      return "node";
    case Host::floor2w:
      return "floor2w";
    case Host::helperStatic:
      return "helper_static";
  }
  return "?";
}

inline std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// A scratch folder for the hosts' HOME, XDG_STATE_HOME and TMPDIR, so that the helper logs there.
inline const std::string& scratchDir() {
  static const std::string dir = [] {
    std::string d = envOr("BENCH_SCRATCH", "");
    if (d.empty()) {
      char tmpl[] = "/tmp/helper-bench-XXXXXX";
      d = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    }
    mkdir(d.c_str(), 0755);
    return d;
  }();
  return dir;
}

// The command line of a host; `loop` picks the floor that answers until its input ends.
inline std::vector<std::string> hostArgv(Host h, bool loop) {
  std::string src = HELPER_SOURCE_DIR;
  switch (h) {
    case Host::floor:
      return {loop ? FLOOR_ECHO : FLOOR_HOST, kOrigin};
    case Host::helper:
      return {envOr("BENCH_HELPER", HELPER_EXE), kOrigin};
    case Host::python:
      return {envOr("BENCH_PYTHON", "python3"), src + "/bench/host.py", kOrigin};
    case Host::node:
      return {envOr("BENCH_NODE", "node"), src + "/bench/host.js", kOrigin};
    case Host::floor2w:
      return {FLOOR_ECHO_2W, kOrigin};
    case Host::helperStatic:
      return {envOr("BENCH_HELPER_STATIC", ""), kOrigin};
  }
  return {};
}

// The hosts' environment: ours, with HOME, XDG_STATE_HOME and TMPDIR in the scratch folder.
inline std::vector<std::string> hostEnv(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view s = *e;
    if (s.starts_with("HOME=") || s.starts_with("XDG_STATE_HOME=") || s.starts_with("TMPDIR="))
      continue;
    env.emplace_back(s);
  }
  env.push_back("HOME=" + scratchDir());
  env.push_back("XDG_STATE_HOME=" + scratchDir() + "/state");
  env.push_back("TMPDIR=" + scratchDir() + "/tmp");
  for (const std::string& e : extra) env.push_back(e);
  return env;
}

// A running host, or none when it could not be started.
using HostProcess = std::unique_ptr<testutil::Child>;

// Starts a host with its standard error thrown away; null when it could not be started.
inline HostProcess startHost(std::vector<std::string> argv, std::vector<std::string> env) {
  testutil::ChildOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.errFile = "/dev/null";
  try {
    return std::make_unique<testutil::Child>(std::move(o));
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

inline HostProcess startHost(Host host, bool loop) {
  return startHost(hostArgv(host, loop), hostEnv());
}

using testutil::frame;

inline bool readFrame(testutil::Child& h, std::string& body) {
  unsigned char len[4];
  if (!h.readAll(reinterpret_cast<char*>(len), 4)) return false;
  uint32_t n = len[0] | len[1] << 8 | len[2] << 16 | static_cast<uint32_t>(len[3]) << 24;
  body.resize(n);
  return h.readAll(body.data(), n);
}

// Closes what is still open and reaps the host; returns its exit status, or -1. When cpuSeconds
// is given, adds the host's own processor time (user and system) to it.
inline int finishHost(HostProcess& h, double* cpuSeconds = nullptr) {
  if (!h) return -1;
  h->closeInput();
  h->closeOutput();
  int status = h->wait(cpuSeconds);
  h.reset();
  return status;
}

// One request, one reply, in a running host.
inline bool roundTrip(testutil::Child& h, std::string_view framedRequest, std::string& reply) {
  return h.writeAll(framedRequest) && readFrame(h, reply);
}

inline const std::string& pingBody() {
  static const std::string body = R"({"cmd":"ping","id":"1"})";
  return body;
}

inline bool isPingReply(std::string_view reply) {
  static const std::string version = "\"version\":\"" + std::string(kVersion) + "\"";
  return reply.find("\"ok\":true") != std::string_view::npos &&
         reply.find(version) != std::string_view::npos;
}

// Tells whether a reply is the one a benchmark expects.
using ReplyCheck = bool (*)(std::string_view reply);

// One session per iteration, as Chrome starts a host for every sendNativeMessage: start, the
// request, end of input, one reply that `good` accepts, exit status 0. Returns false at the first
// session that fails, with what it read in `reply`; the caller then skips the case. Adds the
// hosts' own processor time to *cpuSeconds when given.
inline bool sessionPerIteration(benchmark::State& state, Host host, std::string_view request,
                                ReplyCheck good, std::string& reply, double* cpuSeconds = nullptr) {
  for (auto _ : state) {
    HostProcess h = startHost(host, false);
    bool ok = h && h->writeAll(request);
    if (h) h->closeInput();
    ok = ok && readFrame(*h, reply) && good(reply);
    int status = finishHost(h, cpuSeconds);
    if (!ok || status != 0) return false;
  }
  return true;
}

// One request per iteration in a single running host: the request's own cost, without the
// start-up. Returns false at the first reply that does not come or that `good` rejects, with
// what was read in `reply`; the caller then skips the case.
inline bool requestPerIteration(benchmark::State& state, Host host, std::string_view request,
                                ReplyCheck good, std::string& reply) {
  HostProcess h = startHost(host, true);
  bool ok = true;
  for (auto _ : state) {
    if (!h || !roundTrip(*h, request, reply) || !good(reply)) {
      ok = false;
      break;
    }
  }
  finishHost(h);
  return ok;
}

}  // namespace bench
