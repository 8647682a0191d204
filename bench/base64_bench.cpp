// Base64 decoding of a print request's label data: 2.8 MB of text (a 2 MiB label, the largest the
// print command admits), in one line and wrapped at 76 columns with CR LF as some encoders write
// it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "base64.h"

namespace {

std::string encodedLabel(size_t bytes, bool wrapped) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t x = 12345;
  size_t column = 0;
  for (size_t i = 0; i < bytes; i += 3) {
    x = x * 1103515245 + 12345;
    uint32_t n = x >> 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
    column += 4;
    if (wrapped && column == 76) {
      out += "\r\n";
      column = 0;
    }
  }
  return out;
}

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = encodedLabel(2 * 1024 * 1024, state.range(0) != 0);
  for (auto _ : state) {
    auto decoded = decodeBase64(text);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode)->ArgName("wrapped")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
