// Printing through a real CUPS scheduler: a 4x6 in label (812 x 1218 pixels) from "print" to
// the job in the queue, piece by piece through the library (media lookup, PDF conversion, job
// file, lp) and whole through the real executable; list_printers; the three lpstat calls behind
// it, one after another against two of them side by side; and how the label's pixel count moves
// the cost. script/run-bench makes the queue (BENCH_QUEUE) and skips these cases when no
// scheduler answers.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "bench_queue.h"
#include "cups_backend.h"
#include "host_process.h"
#include "job_files.h"
#include "label_png.h"
#include "media.h"
#include "pdf.h"
#include "run.h"

namespace {

using namespace std::chrono_literals;

const double kWMm = 101.6, kHMm = 152.4;  // 4 x 6 in

using bench::queue;
using bench::queueReady;
constexpr auto run = bench::runTool;

const std::string& label() {
  static const std::string png = bench::labelPng(812, 1218);
  return png;
}

MediaChoice labelMedia() {
  CupsBackend cups;
  Result<MediaList> sizes = cups.Media(queue());
  MediaChoice m = sizes ? bestMedia(*sizes, kWMm, kHMm) : MediaChoice{};
  if (m.name.empty()) m = {customMedia(kWMm, kHMm), false};
  return m;
}

std::vector<std::string> lpArgs(const std::string& media, const std::string& path) {
  return {
      "-d", queue(), "-n", "1", "-t", "Label", "-o", "media=" + media, "-o", "PageSize=" + media,
      path};
}

void BM_PrintPiece(benchmark::State& state, int piece) {
  if (!queueReady(state)) return;
  CupsBackend cups;
  const MediaChoice media = labelMedia();
  Result<std::string> pdf = imageToPDF(label(), "Label", media.rotated, kWMm, kHMm);
  if (!pdf) {
    state.SkipWithError(pdf.error().message.c_str());
    return;
  }
  JobFiles jobs;
  Result<std::string> job = jobs.write(".pdf", *pdf);
  if (!job) {
    state.SkipWithError(job.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    switch (piece) {
      case 0: {  // media lookup: the served PPD (or lpoptions), then the best fit
        Result<MediaList> sizes = cups.Media(queue());
        benchmark::DoNotOptimize(sizes ? bestMedia(*sizes, kWMm, kHMm) : MediaChoice{});
        break;
      }
      case 1:  // PDF conversion
        benchmark::DoNotOptimize(imageToPDF(label(), "Label", media.rotated, kWMm, kHMm));
        break;
      case 2: {  // job file: the private folder, an exclusive new file, the write
        Result<std::string> path = jobs.write(".pdf", *pdf);
        state.PauseTiming();
        if (path) unlink(path->c_str());
        state.ResumeTiming();
        break;
      }
      case 3:  // lp: the job reaches the scheduler
        if (RunOutput r = run(60s, "lp", lpArgs(media.name, *job)); !r.ok()) {
          state.SkipWithError(("lp: " + r.output).c_str());
        }
        break;
    }
  }
  unlink(job->c_str());
}

void pieceOptions(benchmark::internal::Benchmark* b) {
  b->Iterations(5)->Repetitions(9)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_PrintPiece, media, 0)->Apply(pieceOptions);
BENCHMARK_CAPTURE(BM_PrintPiece, pdf, 1)->Apply(pieceOptions);
BENCHMARK_CAPTURE(BM_PrintPiece, jobfile, 2)->Apply(pieceOptions);
BENCHMARK_CAPTURE(BM_PrintPiece, lp, 3)->Apply(pieceOptions);

std::string printRequest(const std::string& png, double wMm, double hMm) {
  return bench::frame(R"({"cmd":"print","id":"1","printer":")" + queue() + R"(","data":")" +
                      bench::base64(png) + R"(","wMm":)" + std::to_string(wMm) + R"(,"hMm":)" +
                      std::to_string(hMm) + R"(,"title":"Label"})");
}

bool okReply(std::string_view reply) { return reply.find("\"ok\":true") != std::string::npos; }

// One request in a fresh host: what Chrome does for every sendNativeMessage.
void wholeSession(benchmark::State& state, const std::string& request) {
  std::string reply;
  if (!bench::sessionPerIteration(state, bench::Host::helper, request, okReply, reply)) {
    state.SkipWithError(("no good reply: " + reply.substr(0, 200)).c_str());
  }
}

void BM_PrintSession(benchmark::State& state) {
  if (queueReady(state)) wholeSession(state, printRequest(label(), kWMm, kHMm));
}
BENCHMARK(BM_PrintSession)
    ->Name("BM_PrintSession/cups")
    ->Iterations(3)
    ->Repetitions(9)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same print by its tools alone, as a script would do it: lpoptions for the sizes, then lp
// with a ready PDF, each a process of its own. BM_PrintSession/cups against this row is what the
// helper adds to a print (start-up, libcups loaded for the PPD in place of lpoptions, and the PDF,
// made while the PPD is asked for);
// the target is at most 1.15 times. The benchmark queue lives on the scheduler the tools reach,
// with its PPD there, as a queue of a print server does; a queue with its PPD in /etc/cups/ppd
// needs the machine's own scheduler, which the benchmarks never touch.
void BM_PrintToolsAlone(benchmark::State& state) {
  if (!queueReady(state)) return;
  const MediaChoice media = labelMedia();
  Result<std::string> pdf = imageToPDF(label(), "Label", media.rotated, kWMm, kHMm);
  JobFiles jobs;
  Result<std::string> job = pdf ? jobs.write(".pdf", *pdf) : Result<std::string>(pdf);
  if (!job) {
    state.SkipWithError(job.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(run(10s, "lpoptions", {"-p", queue(), "-l"}));
    if (RunOutput r = run(60s, "lp", lpArgs(media.name, *job)); !r.ok()) {
      state.SkipWithError(("lp: " + r.output).c_str());
    }
  }
  unlink(job->c_str());
}
BENCHMARK(BM_PrintToolsAlone)
    ->Name("BM_PrintToolsAlone/cups")
    ->Iterations(3)
    ->Repetitions(9)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ListPrintersSession(benchmark::State& state) {
  if (queueReady(state)) wholeSession(state, bench::frame(R"({"cmd":"list_printers","id":"1"})"));
}
BENCHMARK(BM_ListPrintersSession)
    ->Name("BM_ListPrintersSession/cups")
    ->Iterations(2)
    ->Repetitions(9)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A print in a host that is already running: the request's own cost, without the start-up.
void printInSession(benchmark::State& state, const std::string& request) {
  std::string reply;
  if (!bench::requestPerIteration(state, bench::Host::helper, request, okReply, reply)) {
    state.SkipWithError(("no good reply: " + reply.substr(0, 200)).c_str());
  }
}

void BM_PrintRequest(benchmark::State& state) {
  if (queueReady(state)) printInSession(state, printRequest(label(), kWMm, kHMm));
}
BENCHMARK(BM_PrintRequest)
    ->Name("BM_PrintRequest/cups")
    ->Iterations(3)
    ->Repetitions(9)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// What List of CupsBackend asks: lpstat -e, then lpstat -d and lpstat -l -p, either one after
// another or the last two side by side. Checks that both ways read the same texts.
struct LpstatOutputs {
  std::string e, d, lp;
  bool operator==(const LpstatOutputs&) const = default;
};

LpstatOutputs lpstatInRow() {
  LpstatOutputs o;
  o.e = run(10s, "lpstat", {"-e"}).output;
  o.d = run(5s, "lpstat", {"-d"}).output;
  o.lp = run(10s, "lpstat", {"-l", "-p"}).output;
  return o;
}

LpstatOutputs lpstatSideBySide() {
  LpstatOutputs o;
  o.e = run(10s, "lpstat", {"-e"}).output;
  std::thread d([&o] { o.d = run(5s, "lpstat", {"-d"}).output; });
  o.lp = run(10s, "lpstat", {"-l", "-p"}).output;
  d.join();
  return o;
}

void BM_Lpstat(benchmark::State& state, bool sideBySide) {
  if (!queueReady(state)) return;
  const LpstatOutputs reference = lpstatInRow();
  bool same = true;
  for (auto _ : state) {
    LpstatOutputs o = sideBySide ? lpstatSideBySide() : lpstatInRow();
    same = same && o == reference;
  }
  state.counters["same_output"] = same ? 1 : 0;
}
BENCHMARK_CAPTURE(BM_Lpstat, sequential, false)
    ->Iterations(2)
    ->Repetitions(9)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lpstat, side_by_side, true)
    ->Iterations(2)
    ->Repetitions(9)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Label pixels: square labels of 0.1 to 36 megapixels (the converter takes up to 6000 pixels a
// side), converted alone and printed whole in a running host.
const std::string& squareLabel(int64_t pixels) {
  static std::map<int64_t, std::string> made;
  auto it = made.find(pixels);
  if (it == made.end()) {
    uint32_t side = static_cast<uint32_t>(std::lround(std::sqrt(static_cast<double>(pixels))));
    it = made.emplace(pixels, bench::labelPng(side, side)).first;
  }
  return it->second;
}

void BM_ImageToPDF(benchmark::State& state) {
  const std::string& png = squareLabel(state.range(0));
  for (auto _ : state) {
    Result<std::string> pdf = imageToPDF(png, "Label", false, kWMm, kWMm);
    if (!pdf) {
      state.SkipWithError(pdf.error().message.c_str());
      break;
    }
  }
  state.counters["png_bytes"] = static_cast<double>(png.size());
}

void BM_PrintPixels(benchmark::State& state) {
  if (!queueReady(state)) return;
  const std::string& png = squareLabel(state.range(0));
  if (png.size() > 2 * 1024 * 1024) {
    state.SkipWithError("label data above the 2 MiB limit");
    return;
  }
  printInSession(state, printRequest(png, kWMm, kWMm));
}

void pixelCounts(benchmark::internal::Benchmark* b) {
  b->ArgName("pixels")->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
  for (int64_t p : {100'000, 500'000, 1'000'000, 4'000'000, 9'000'000, 16'000'000, 36'000'000})
    b->Arg(p);
}

}  // namespace

BENCHMARK(BM_ImageToPDF)->Apply(pixelCounts);
BENCHMARK(BM_PrintPixels)->Apply(pixelCounts);
