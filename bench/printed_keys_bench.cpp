// The duplicate-print memory as it fills up: a lookup (held and not held) with 0 to 2000
// remembered keys, and remembering a new key in a full table, where each one forgets the oldest.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "printed_keys.h"

namespace {

std::string keyName(int64_t i) { return "label-7f3a9c2e-" + std::to_string(i); }

void fill(PrintedKeys& keys, int64_t n) {
  for (int64_t i = 0; i < n; ++i) keys.rememberPrinted(keyName(i), std::to_string(1000 + i));
}

void BM_PrintedKeysLookupHeld(benchmark::State& state) {
  const int64_t n = state.range(0);
  PrintedKeys keys;
  fill(keys, n);
  // A held key when there is one, else the lookup finds nothing as a fresh process does.
  const std::string key = keyName(n / 2);
  for (auto _ : state) benchmark::DoNotOptimize(keys.alreadyPrinted(key));
}

void BM_PrintedKeysLookupMissing(benchmark::State& state) {
  PrintedKeys keys;
  fill(keys, state.range(0));
  const std::string key = keyName(-1);
  for (auto _ : state) benchmark::DoNotOptimize(keys.alreadyPrinted(key));
}

void BM_PrintedKeysRememberFull(benchmark::State& state) {
  PrintedKeys keys;
  fill(keys, static_cast<int64_t>(PrintedKeys::kCapacity));
  std::vector<std::string> fresh;
  for (int64_t i = 0; i < 4096; ++i) fresh.push_back(keyName(100000 + i));
  size_t next = 0;
  for (auto _ : state) {
    keys.rememberPrinted(fresh[next], "1234");
    next = (next + 1) % fresh.size();
  }
}

void keyCounts(benchmark::internal::Benchmark* b) {
  b->ArgName("keys")->Repetitions(5);
  for (int64_t n : {0, 10, 100, 500, 1000, 2000}) b->Arg(n);
}

}  // namespace

BENCHMARK(BM_PrintedKeysLookupHeld)->Apply(keyCounts)->MinTime(0.05);
BENCHMARK(BM_PrintedKeysLookupMissing)->Apply(keyCounts)->MinTime(0.05);
BENCHMARK(BM_PrintedKeysRememberFull)->Repetitions(5)->MinTime(0.05);
