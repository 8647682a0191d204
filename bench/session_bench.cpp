// Whole host processes over real pipes: the start-up of a session (Chrome starts a host for every
// sendNativeMessage), the message rate of one long session, and how a request's cost grows with
// its size. Each case runs the helper and the minimal C host (the floor) side by side, so that
// script/run-bench can report their ratio from one run.
#include <benchmark/benchmark.h>

#include <thread>

#include "host_process.h"

namespace {

using bench::Host;

// Start, one ping frame, reply, end of input, exit.
void BM_StartupSession(benchmark::State& state, Host host) {
  if (host == Host::helperStatic && bench::envOr("BENCH_HELPER_STATIC", "").empty()) {
    state.SkipWithError("no static build given (BENCH_HELPER_STATIC)");
    return;
  }
  const std::string request = bench::frame(bench::pingBody());
  std::string reply;
  double hostCpu = 0;
  if (!bench::sessionPerIteration(state, host, request, bench::isPingReply, reply, &hostCpu)) {
    state.SkipWithError("the host did not answer the ping");
  }
  // The host's own processor time: what it costs whatever else the machine is doing.
  state.counters["host_cpu_ms"] =
      benchmark::Counter(hostCpu * 1e3, benchmark::Counter::kAvgIterations);
}

constexpr int kStartupSessions = 41;

BENCHMARK_CAPTURE(BM_StartupSession, floor, Host::floor)
    ->Iterations(1)
    ->Repetitions(kStartupSessions)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StartupSession, helper, Host::helper)
    ->Iterations(1)
    ->Repetitions(kStartupSessions)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StartupSession, helper_static, Host::helperStatic)
    ->Iterations(1)
    ->Repetitions(kStartupSessions)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StartupSession, python, Host::python)
    ->Iterations(1)
    ->Repetitions(kStartupSessions)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StartupSession, node, Host::node)
    ->Iterations(1)
    ->Repetitions(kStartupSessions)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Counts whole frames in a stream read in chunks.
struct FrameCounter {
  size_t frames = 0;
  unsigned char head[4];
  size_t headHave = 0;
  size_t bodyLeft = 0;

  void feed(const char* p, size_t n) {
    while (n > 0) {
      if (bodyLeft > 0) {
        size_t take = std::min(n, bodyLeft);
        p += take;
        n -= take;
        if ((bodyLeft -= take) == 0) ++frames;
        continue;
      }
      head[headHave++] = static_cast<unsigned char>(*p++);
      --n;
      if (headHave == 4) {
        headHave = 0;
        bodyLeft = head[0] | head[1] << 8 | head[2] << 16 | static_cast<size_t>(head[3]) << 24;
        if (bodyLeft == 0) ++frames;
      }
    }
  }
};

constexpr int kPings = 100'000;

// The rate of kPings pings a session, and the host's own processor time per message, which the
// load of the machine moves far less.
void pingRateCounters(benchmark::State& state, double hostCpu) {
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(kPings),
                                                    benchmark::Counter::kIsIterationInvariantRate);
  state.counters["host_cpu_us_per_msg"] =
      benchmark::Counter(hostCpu * 1e6 / kPings, benchmark::Counter::kAvgIterations);
}

// 100,000 pings through one host. A writer thread sends every frame while this thread reads
// the replies, so that neither side waits on the other more than the pipes make it.
void BM_Throughput(benchmark::State& state, Host host) {
  std::string all;
  const std::string one = bench::frame(bench::pingBody());
  all.reserve(one.size() * kPings);
  for (int i = 0; i < kPings; ++i) all += one;
  std::vector<char> buf(1 << 16);
  double hostCpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::HostProcess h = bench::startHost(host, true);
    state.ResumeTiming();
    if (!h) {
      state.SkipWithError("the host did not start");
      break;
    }
    std::thread writer([&] {
      h->writeAll(all);
      h->closeInput();
    });
    FrameCounter counter;
    while (counter.frames < static_cast<size_t>(kPings)) {
      ssize_t got = h->readSome(buf.data(), buf.size());
      if (got <= 0) break;
      counter.feed(buf.data(), static_cast<size_t>(got));
    }
    writer.join();
    state.PauseTiming();
    int status = bench::finishHost(h, &hostCpu);
    state.ResumeTiming();
    if (counter.frames != static_cast<size_t>(kPings) || status != 0) {
      state.SkipWithError("the host did not answer every ping");
      break;
    }
  }
  pingRateCounters(state, hostCpu);
}

BENCHMARK_CAPTURE(BM_Throughput, floor, Host::floor)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Throughput, floor2w, Host::floor2w)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Throughput, helper, Host::helper)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same 100,000 pings strictly one at a time: each request is written only when the reply
// to the previous one has been read, as an add-on that awaits every answer would send them.
void BM_ThroughputOneByOne(benchmark::State& state, Host host) {
  const std::string one = bench::frame(bench::pingBody());
  std::string reply;
  double hostCpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::HostProcess h = bench::startHost(host, true);
    state.ResumeTiming();
    int answered = 0;
    while (h && answered < kPings && bench::roundTrip(*h, one, reply)) ++answered;
    state.PauseTiming();
    int status = bench::finishHost(h, &hostCpu);
    state.ResumeTiming();
    if (answered != kPings || status != 0) {
      state.SkipWithError("the host did not answer every ping");
      break;
    }
  }
  pingRateCounters(state, hostCpu);
}

BENCHMARK_CAPTURE(BM_ThroughputOneByOne, floor, Host::floor)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ThroughputOneByOne, floor2w, Host::floor2w)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ThroughputOneByOne, helper, Host::helper)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One request of state.range(0) bytes (a ping with a large member that no field reads) and its
// reply, in a long session: the cost of reading, decoding and skipping the body.
void BM_RequestSize(benchmark::State& state, Host host) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::string body = R"({"cmd":"ping","id":"1","pad":")";
  const std::string tail = "\"}";
  body.append(size - body.size() - tail.size(), 'x');
  body += tail;
  const std::string request = bench::frame(body);
  std::string reply;
  if (!bench::requestPerIteration(state, host, request, bench::isPingReply, reply)) {
    state.SkipWithError("the host did not answer the ping");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request.size()));
}

}  // namespace

// Iterations cannot differ per argument in one registration, so each size is registered alone.
#define REQUEST_SIZE(host, bytes, iterations)         \
  BENCHMARK_CAPTURE(BM_RequestSize, host, Host::host) \
      ->Arg(bytes)                                    \
      ->ArgName("bytes")                              \
      ->Iterations(iterations)                        \
      ->Repetitions(5)                                \
      ->UseRealTime()                                 \
      ->Unit(benchmark::kMicrosecond)
REQUEST_SIZE(floor, 1 << 10, 2000);
REQUEST_SIZE(helper, 1 << 10, 2000);
REQUEST_SIZE(floor, 16 << 10, 1000);
REQUEST_SIZE(helper, 16 << 10, 1000);
REQUEST_SIZE(floor, 256 << 10, 200);
REQUEST_SIZE(helper, 256 << 10, 200);
REQUEST_SIZE(floor, 4 << 20, 20);
REQUEST_SIZE(helper, 4 << 20, 20);
REQUEST_SIZE(floor, 64 << 20, 2);
REQUEST_SIZE(helper, 64 << 20, 2);
