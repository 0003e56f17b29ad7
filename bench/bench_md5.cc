// MD5 throughput in ns per byte for small keys and large impulse-sized buffers, and the same
// 64 MiB digested by the system's md5sum in the same run, with the ratio between the two.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bas/crypto/md5.h"
#include "bench/peer_timing.h"

namespace {

using vesk::bench::peerSeconds;
using vesk::bench::secondsSince;

std::vector<uint8_t> makeData(size_t n) {
  std::vector<uint8_t> data(n);
  uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return data;
}

void BM_MD5(benchmark::State& state) {
  const auto data = makeData(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    vesk::MD5 md5;
    md5.process(data.data(), data.size());
    benchmark::DoNotOptimize(md5.digest());
  }
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(data.size());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // Seconds per gigabyte, which is the same number as ns per byte (the reporter adds "s").
  state.counters["s_per_GB"] =
      benchmark::Counter(bytes * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MD5)->Arg(16)->Arg(64)->Arg(4096)->Arg(1 << 20);

// Best of three, ours and the peer's, on the same bytes (the peer reads them from the page
// cache and pays for its process start, which is small against 64 MiB).
void comparePeer() {
  constexpr size_t kSize = 64u << 20;
  const auto data = makeData(kSize);
  char dir[] = "/tmp/bench_md5_XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  const std::string file = std::string(dir) + "/data";
  FILE* f = fopen(file.c_str(), "wb");
  if (f == nullptr || fwrite(data.data(), 1, kSize, f) != kSize) {
    if (f != nullptr) fclose(f);
    rmdir(dir);
    return;
  }
  fclose(f);

  double ours = 1e30, peer = 1e30;
  for (int round = 0; round < 3; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    vesk::MD5 md5;
    md5.process(data.data(), data.size());
    benchmark::DoNotOptimize(md5.digest());
    ours = std::min(ours, secondsSince(t0));
    const double s = peerSeconds("md5sum", file);
    if (s >= 0) peer = std::min(peer, s);
  }
  unlink(file.c_str());
  rmdir(dir);

  printf("MD5 64 MiB: %.3f ns/byte", ours * 1e9 / kSize);
  if (peer < 1e30)
    printf(", md5sum %.3f ns/byte, ours/md5sum time ratio %.2f\n", peer * 1e9 / kSize,
           ours / peer);
  else
    printf(", md5sum not available\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  comparePeer();
  return 0;
}
