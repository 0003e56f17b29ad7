// Regular-expression matching cost in ns per text character for nested-star patterns on texts
// of growing length (a flat figure shows linear growth), next to the C library's POSIX regexec
// on the same pattern and text, with the ratio between the two.
#include <benchmark/benchmark.h>

#include <regex.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "bas/mregex.h"

namespace {

// A near miss makes a backtracking matcher try every way of splitting the run of a's.
const char* const kNearMiss = "(a*)*b";
// A match through two nested stars and an alternation, with captures.
const char* const kNested = "((a|b)*c*)*d";

std::string nearMissText(size_t n) { return std::string(n, 'a'); }

std::string nestedText(size_t n) {
  std::string s;
  s.reserve(n);
  const char cycle[] = "abacbc";
  while (s.size() + 1 < n) s += cycle[s.size() % 6];
  s += 'd';
  return s;
}

void setPerChar(benchmark::State& state, size_t n) {
  const double chars = static_cast<double>(state.iterations()) * static_cast<double>(n);
  state.counters["ns_per_char"] =
      benchmark::Counter(chars * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MRegexNearMiss(benchmark::State& state) {
  const std::string text = nearMissText(static_cast<size_t>(state.range(0)));
  vesk::MRegex re(kNearMiss);
  for (auto _ : state) benchmark::DoNotOptimize(re.match(text.c_str()));
  setPerChar(state, text.size());
}

void BM_MRegexNested(benchmark::State& state) {
  const std::string text = nestedText(static_cast<size_t>(state.range(0)));
  vesk::MRegex re(kNested);
  std::string outer, inner;
  bool ok = true;
  for (auto _ : state) ok = re.match(text.c_str(), outer, inner) && ok;
  if (!ok) state.SkipWithError("no match");
  setPerChar(state, text.size());
}

// The peer: the C library's POSIX matcher, anchored so that it too must cover the whole text.
void runPosix(benchmark::State& state, const char* pattern, const std::string& text) {
  regex_t re;
  const std::string anchored = std::string("^(") + pattern + ")$";
  if (regcomp(&re, anchored.c_str(), REG_EXTENDED) != 0) {
    state.SkipWithError("regcomp failed");
    return;
  }
  regmatch_t m[4];
  for (auto _ : state) benchmark::DoNotOptimize(regexec(&re, text.c_str(), 4, m, 0));
  regfree(&re);
  setPerChar(state, text.size());
}

void BM_PosixNearMiss(benchmark::State& state) {
  runPosix(state, kNearMiss, nearMissText(static_cast<size_t>(state.range(0))));
}

void BM_PosixNested(benchmark::State& state) {
  runPosix(state, kNested, nestedText(static_cast<size_t>(state.range(0))));
}

BENCHMARK(BM_MRegexNearMiss)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PosixNearMiss)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MRegexNested)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PosixNested)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Seconds per match of each matcher on the same 100,000-character text, best of a few runs.
template <typename Fn>
double bestSeconds(Fn&& fn) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

void printRatio(const char* name, const char* pattern, const std::string& text) {
  vesk::MRegex ours(pattern);
  regex_t peer;
  const std::string anchored = std::string("^(") + pattern + ")$";
  if (regcomp(&peer, anchored.c_str(), REG_EXTENDED) != 0) return;
  const double a = bestSeconds([&] { benchmark::DoNotOptimize(ours.match(text.c_str())); });
  regmatch_t m[4];
  const double b = bestSeconds([&] { benchmark::DoNotOptimize(regexec(&peer, text.c_str(), 4, m, 0)); });
  regfree(&peer);
  const double n = static_cast<double>(text.size());
  std::printf("%-10s %zu chars: ours %.1f ns/char, POSIX regexec %.1f ns/char, ours/peer %.2f\n",
              name, text.size(), a * 1e9 / n, b * 1e9 / n, a / b);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printRatio("near-miss", kNearMiss, nearMissText(100000));
  printRatio("nested", kNested, nestedText(100000));
  return 0;
}
