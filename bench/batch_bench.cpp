// What a warehouse prints, through the real executable: a batch of 100 4x6 in labels at 203 dpi
// in one request, against the same 100 labels each in a request of its own, in one running host,
// on the test printer and on the benchmark queue (stopped, so jobs wait and no filter runs); the
// host's peak memory for the batch against one label's; and a carrier's one-page 4x6 in PDF label
// (text and a barcode) from a fresh host's request to lp, against the helper's start-up and lp of
// the same file alone. script/run-bench runs these with the private scheduler and its queue.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_queue.h"
#include "host_process.h"
#include "label_png.h"
#include "pdf_writer.h"
#include "run.h"

namespace {

using namespace std::chrono_literals;

constexpr int kLabels = 100;
const std::string kTestPrinter = "Test_Label_Printer";

using bench::queue;
using bench::queueReady;
constexpr auto run = bench::runTool;

const std::string& labelText() {
  static const std::string text = bench::base64(bench::labelPng(812, 1218));
  return text;
}

std::string testFolder() { return bench::scratchDir() + "/test-labels"; }

// The printer's jobs and files go between iterations, outside the time: the queue's waiting jobs
// (so that the scheduler's job limit is never reached) and the test printer's files.
void clearPrinter(const std::string& printer) {
  if (printer == kTestPrinter) {
    std::filesystem::remove_all(testFolder());
    std::filesystem::create_directories(testFolder());
  } else {
    (void)run(10s, "cancel", {"-a", printer});
  }
}

bench::HostProcess startHelper() {
  return bench::startHost(bench::hostArgv(bench::Host::helper, true),
                          bench::hostEnv({"LABEL_HELPER_TEST_DIR=" + testFolder()}));
}

std::string batchRequest(const std::string& printer) {
  std::string pages;
  for (int i = 0; i < kLabels; ++i) pages += (i ? ",\"" : "\"") + labelText() + "\"";
  return bench::frame(R"({"cmd":"print","id":"b","printer":")" + printer +
                      R"(","wMm":101.6,"hMm":152.4,"title":"Batch","pages":[)" + pages + "]}");
}

std::string singleRequest(const std::string& printer) {
  return bench::frame(R"({"cmd":"print","id":"s","printer":")" + printer + R"(","data":")" +
                      labelText() + R"(","wMm":101.6,"hMm":152.4,"title":"Label"})");
}

bool okReply(std::string_view reply) { return reply.find("\"ok\":true") != std::string::npos; }

// The host's peak resident memory so far, in MiB; 0 when unreadable.
double peakMiB(const testutil::Child& h) {
  std::ifstream status("/proc/" + std::to_string(h.pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// The peak memory of a fresh host that printed one label.
double oneLabelPeakMiB(const std::string& printer) {
  bench::HostProcess h = startHelper();
  std::string reply;
  double peak = h && bench::roundTrip(*h, singleRequest(printer), reply) ? peakMiB(*h) : 0;
  bench::finishHost(h);
  clearPrinter(printer);
  return peak;
}

// Each iteration sends the request `times` times to the running host, each answered well; the
// printer is cleared between iterations, outside the time. The case is skipped at a bad reply.
void sendEachIteration(benchmark::State& state, bench::HostProcess& h, const std::string& request,
                       int times, const std::string& printer) {
  std::string reply;
  for (auto _ : state) {
    for (int i = 0; i < times; ++i) {
      if (!h || !bench::roundTrip(*h, request, reply) || !okReply(reply)) {
        state.SkipWithError(("no good reply: " + reply.substr(0, 200)).c_str());
        return;
      }
    }
    state.PauseTiming();
    clearPrinter(printer);
    state.ResumeTiming();
  }
}

void BM_BatchPrint(benchmark::State& state, const std::string& which) {
  const std::string printer = which == "cups" ? queue() : kTestPrinter;
  if (which == "cups" && !queueReady(state)) return;
  clearPrinter(printer);
  const std::string request = batchRequest(printer);
  bench::HostProcess h = startHelper();
  sendEachIteration(state, h, request, 1, printer);
  // The batch's peak against the bound: twice one label's, plus the request's frame.
  const double batch = h ? peakMiB(*h) : 0;
  bench::finishHost(h);
  const double bound = 2 * oneLabelPeakMiB(printer) + request.size() / 1048576.0;
  state.counters["peak_MiB"] = batch;
  state.counters["bound_MiB"] = bound;
  if (bound > 0) state.counters["vs_bound"] = batch / bound;
}

void BM_SinglePrints(benchmark::State& state, const std::string& which) {
  const std::string printer = which == "cups" ? queue() : kTestPrinter;
  if (which == "cups" && !queueReady(state)) return;
  clearPrinter(printer);
  const std::string request = singleRequest(printer);
  bench::HostProcess h = startHelper();
  sendEachIteration(state, h, request, kLabels, printer);
  state.counters["peak_MiB"] = h ? peakMiB(*h) : 0;
  bench::finishHost(h);
}

void batchOptions(benchmark::internal::Benchmark* b) {
  b->Iterations(2)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK_CAPTURE(BM_BatchPrint, test_printer, std::string("test_printer"))->Apply(batchOptions);
BENCHMARK_CAPTURE(BM_SinglePrints, test_printer, std::string("test_printer"))->Apply(batchOptions);
BENCHMARK_CAPTURE(BM_BatchPrint, cups, std::string("cups"))->Apply(batchOptions);
BENCHMARK_CAPTURE(BM_SinglePrints, cups, std::string("cups"))->Apply(batchOptions);

// A carrier's label: one 4x6 in page of text in a standard font and a barcode of 60 bars, its
// contents compressed, as carriers' services make them.
const std::string& carrierPdf() {
  static const std::string pdf = [] {
    std::string content =
        "BT /F1 14 Tf 18 400 Td (SHIP TO: A. Example, 1 Main St) Tj ET\n"
        "BT /F1 10 Tf 18 380 Td (TRACKING 1Z 999 AA1 01 2345 6784) Tj ET\n";
    for (int i = 0; i < 60; ++i) {
      content +=
          std::to_string(30 + i * 3.8) + " 150 " + std::to_string(1 + (i * 7) % 3) + " 120 re f\n";
    }
    return pdftest::document({
        "<</Type /Catalog /Pages 2 0 R>>",
        "<</Type /Pages /Kids [3 0 R] /Count 1>>",
        "<</Type /Page /Parent 2 0 R /MediaBox [0 0 288 432] /Contents 4 0 R "
        "/Resources <</Font <</F1 5 0 R>>>>>>",
        pdftest::stream("/Filter /FlateDecode", pdftest::flate(content)),
        "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>",
    });
  }();
  return pdf;
}

void BM_CarrierPdfSession(benchmark::State& state) {
  if (!queueReady(state)) return;
  const std::string request =
      bench::frame(R"({"cmd":"print","id":"1","mode":"pdf","printer":")" + queue() +
                   R"(","title":"Parcel","data":")" + bench::base64(carrierPdf()) + R"("})");
  std::string reply;
  if (!bench::sessionPerIteration(state, bench::Host::helper, request, okReply, reply)) {
    state.SkipWithError(("no good reply: " + reply.substr(0, 200)).c_str());
  }
  clearPrinter(queue());
}
BENCHMARK(BM_CarrierPdfSession)
    ->Name("BM_CarrierPdfSession/cups")
    ->Iterations(3)
    ->Repetitions(9)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The reference: the helper's start-up (a ping session) and lp of the same file, as a script
// would send it, each iteration.
void BM_CarrierPdfStartupAndLp(benchmark::State& state) {
  if (!queueReady(state)) return;
  const std::string path = bench::scratchDir() + "/carrier.pdf";
  std::ofstream(path, std::ios::binary) << carrierPdf();
  const std::string ping = bench::frame(bench::pingBody());
  std::string reply;
  for (auto _ : state) {
    bench::HostProcess h = bench::startHost(bench::Host::helper, false);
    bool ok = h && h->writeAll(ping);
    if (h) h->closeInput();
    ok = ok && bench::readFrame(*h, reply) && bench::isPingReply(reply);
    if (bench::finishHost(h) != 0 || !ok) {
      state.SkipWithError("ping session failed");
      break;
    }
    if (RunOutput r = run(60s, "lp",
                          {"-d", queue(), "-o", "media=w288h432", "-o", "PageSize=w288h432", "-t",
                           "Parcel", path});
        !r.ok()) {
      state.SkipWithError(("lp: " + r.output).c_str());
      break;
    }
  }
  clearPrinter(queue());
}
BENCHMARK(BM_CarrierPdfStartupAndLp)
    ->Name("BM_CarrierPdfStartupAndLp/cups")
    ->Iterations(3)
    ->Repetitions(9)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
