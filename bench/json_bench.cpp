// The wire codec on the hot path of every request: decoding a print request whose Base64 "data"
// is 2.8 MB (a large label), a body of the largest size the framing admits, a small ping, and
// encoding a typical reply.
#include <benchmark/benchmark.h>

#include <string>

#include "json.h"
#include "json_read.h"

namespace {

std::string printBody(size_t dataBytes) {
  std::string data(dataBytes, 'A');
  for (size_t i = 0; i < data.size(); i += 7) data[i] = "iVBORw0KGgo+/="[i % 14];
  return R"({"id":"42","cmd":"print","printer":"Zebra_ZD420","wMm":62,"hMm":29,"title":"Label",)"
         R"("key":"label-7f3a9c2e","data":")" +
         data + "\"}";
}

void BM_DecodePrint(benchmark::State& state) {
  const std::string body = printBody(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = json::decodeRequest(body);
    if (!r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// Nested arrays in an ignored member: the skipping path at its depth limit.
void BM_DecodeIgnoredNesting(benchmark::State& state) {
  const std::string body = "{\"x\":" + std::string(9999, '[') + std::string(9999, ']') + "}";
  for (auto _ : state) benchmark::DoNotOptimize(json::decodeRequest(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_DecodePing(benchmark::State& state) {
  const std::string body = R"({"id":"7","cmd":"ping"})";
  for (auto _ : state) benchmark::DoNotOptimize(json::decodeRequest(body));
}

void BM_EncodeReply(benchmark::State& state) {
  json::Array sizes;
  for (int i = 0; i < 40; ++i) {
    sizes.push_back(json::Record{
        {"name", "w167h288 <" + std::to_string(i) + ">"}, {"wMm", 58.9 + i}, {"hMm", 101.6}});
  }
  const json::Reply reply{{"id", "42"}, {"ok", true}, {"sizes", sizes}};
  for (auto _ : state) benchmark::DoNotOptimize(json::encode(reply));
}

}  // namespace

BENCHMARK(BM_DecodePrint)
    ->ArgName("dataBytes")
    ->Arg(2800000)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeIgnoredNesting)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodePing);
BENCHMARK(BM_EncodeReply)->Unit(benchmark::kMicrosecond);
