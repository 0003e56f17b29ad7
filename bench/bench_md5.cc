// MD5 throughput in ns per byte for small keys and large impulse-sized buffers, and the same
// 64 MiB digested by the system's md5sum in the same run, with the ratio between the two.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bas/crypto/md5.h"

extern char** environ;

namespace {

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

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs md5sum on the file; negative when it cannot be run.
double md5sumSeconds(const std::string& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char program[] = "md5sum";
  std::string path = file;
  char* argv[] = {program, &path[0], nullptr};
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double s = secondsSince(t0);
  return status == 0 ? s : -1;
}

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
    const double s = md5sumSeconds(file);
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
