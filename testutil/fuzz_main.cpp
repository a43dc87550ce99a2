// Runs a fuzz target (LLVMFuzzerTestOneInput) over its seed corpus, then over
// mutations of the seeds for a bounded time (VARNEL_FUZZ_SECONDS, 5 by
// default). Memory is capped so that an unbounded allocation fails the run.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#ifdef __SANITIZE_ADDRESS__
// AddressSanitizer reserves terabytes of address space for its shadow, so an
// address-space cap would stop the target before it starts; its own limits
// cap one allocation and the whole resident memory at the same 4 GiB.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=4096:hard_rss_limit_mb=4096"; }
#endif

int main(int argc, char** argv) {
  std::vector<std::string> seeds;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path dir = argv[i];
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      seeds.push_back(s.str());
    }
  }
  if (seeds.empty()) seeds.emplace_back();

#ifndef __SANITIZE_ADDRESS__
  rlimit limit{size_t{4} << 30, size_t{4} << 30};
  setrlimit(RLIMIT_AS, &limit);
#endif

  double seconds = 5;
  if (const char* s = std::getenv("VARNEL_FUZZ_SECONDS")) seconds = std::atof(s);

  for (const auto& s : seeds) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());

  std::mt19937_64 rng(0x5eed);
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  std::string input;
  while (std::chrono::steady_clock::now() < end) {
    input = seeds[rng() % seeds.size()];
    int mutations = 1 + static_cast<int>(rng() % 8);
    for (int m = 0; m < mutations; ++m) {
      switch (rng() % 6) {
        case 0:  // flip a bit
          if (!input.empty()) input[rng() % input.size()] ^= static_cast<char>(1u << (rng() % 8));
          break;
        case 1:  // set a byte to an interesting value
          if (!input.empty()) {
            static const char kValues[] = {0, 1, 0x7f, static_cast<char>(0x80), static_cast<char>(0xff)};
            input[rng() % input.size()] = kValues[rng() % sizeof kValues];
          }
          break;
        case 2:  // truncate
          if (!input.empty()) input.resize(rng() % input.size());
          break;
        case 3:  // insert random bytes
          for (int k = 0, n = static_cast<int>(rng() % 16); k < n; ++k) {
            input.insert(input.begin() + static_cast<long>(input.empty() ? 0 : rng() % input.size()),
                         static_cast<char>(rng()));
          }
          break;
        case 4:  // duplicate a slice
          if (input.size() > 1) {
            size_t a = rng() % input.size(), len = rng() % (input.size() - a);
            input.insert(rng() % input.size(), input.substr(a, len));
          }
          break;
        case 5:  // splice another seed
          if (seeds.size() > 1 && !input.empty()) {
            const auto& other = seeds[rng() % seeds.size()];
            input = input.substr(0, rng() % input.size()) + other.substr(other.empty() ? 0 : rng() % other.size());
          }
          break;
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    ++runs;
  }
  std::printf("fuzz: %zu seeds, %llu runs, no crash\n", seeds.size(), static_cast<unsigned long long>(runs));
  return 0;
}
