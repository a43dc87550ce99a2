// Inflating through base::Inflater against zlib's own uncompress() on the same bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>

#include "base/text.h"
#include "base/zlib.h"

namespace {

// Built on the first call and kept, so both benchmarks work on the same text of just over 16 MiB.
const std::string& Sample() {
  static const std::string text = [] {
    std::mt19937 rng(1);
    std::string s;
    s.reserve(16 << 20);
    while (s.size() < (16u << 20)) s += "{\"do_objectID\":\"" + std::to_string(rng() % 1000) + "\",\"frame\":{}},";
    return s;
  }();
  return text;
}

const std::string& Packed() {
  static const std::string packed = *base::Deflate(base::AsBytes(Sample()));
  return packed;
}

void BM_BaseInflate(benchmark::State& state) {
  for (auto _ : state) {
    // The exact inflated size is passed along, which zlib's side also knows from its buffer.
    auto out = base::Inflate(base::AsBytes(Packed()), base::ZFormat::kZlib, Sample().size());
    benchmark::DoNotOptimize(out);
  }
  // Counts inflated bytes, not packed ones, so both rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Sample().size()));
}

void BM_ZlibUncompress(benchmark::State& state) {
  // Allocated once outside the loop and overwritten by each iteration.
  std::string out(Sample().size(), '\0');
  for (auto _ : state) {
    // uncompress takes the capacity in len and replaces it with the length written, so it is set
    // anew each time.
    uLongf len = out.size();
    uncompress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(Packed().data()),
               Packed().size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Sample().size()));
}

BENCHMARK(BM_BaseInflate);
BENCHMARK(BM_ZlibUncompress);

}  // namespace

BENCHMARK_MAIN();
