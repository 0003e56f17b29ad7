#include "eng/modeled_organ.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <iostream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "eng/param.h"

namespace vesk {

void ModeledOrgan::compute(const Param& param, unsigned threads) {
  tuning.compute(param);
  const auto& kbs = param.organ.keyboards;
  std::vector<uint32_t> rows(kbs.size()), strides(kbs.size());
  keyCount.resize(kbs.size());
  for (size_t g = 0; g < kbs.size(); ++g) {
    rows[g] = static_cast<uint32_t>(kbs[g].ranks.size());
    keyCount[g] = static_cast<uint32_t>(kbs[g].notes.size());
    strides[g] = keyCount[g] + 2 * static_cast<uint32_t>(std::max(kbs[g].extent, 0));
  }
  pipes.setShape(rows, strides);

  struct Job {
    uint32_t g, r, k;
  };
  std::vector<Job> jobs;
  jobs.reserve(pipes.elements.size());
  for (uint32_t g = 0; g < rows.size(); ++g)
    for (uint32_t r = 0; r < rows[g]; ++r)
      for (uint32_t k = 0; k < strides[g]; ++k) jobs.push_back({g, r, k});

  // Pipes are independent: build them concurrently, each with its own diagnostics, and print
  // those in pipe order afterwards so the output matches a sequential build.
  // A failure (memory running out) stops the build: the first one is thrown from here once
  // every worker has ended, not from a worker thread, which would end the program.
  std::vector<std::string> logs(jobs.size());
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex failureMutex;
  auto worker = [&] {
    try {
      for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
        const Job& j = jobs[i];
        std::ostringstream log;
        PipeDiagnosticsRedirect redirect(log);
        pipes.at(j.g, j.r, j.k).build(param, tuning, j.g, j.r, j.k, j.k, true);
        logs[i] = log.str();
      }
    } catch (...) {
      next = jobs.size();
      std::lock_guard<std::mutex> lock(failureMutex);
      if (!failure) failure = std::current_exception();
    }
  };
  unsigned n = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
  n = static_cast<unsigned>(std::min<size_t>(n, jobs.size()));
  if (n <= 1) {
    worker();
  } else {
    // This thread is one of the n; a thread that cannot be started leaves its share to the
    // others.
    std::vector<std::thread> pool;
    pool.reserve(n - 1);
    try {
      for (unsigned t = 1; t < n; ++t) pool.emplace_back(worker);
    } catch (const std::system_error&) {
    }
    worker();
    for (auto& t : pool) t.join();
  }
  if (failure) std::rethrow_exception(failure);
  std::ostream& out = pipeDiagnostics();
  for (const std::string& log : logs)
    if (!log.empty()) out << log;
  out.flush();

  placePipes(param);
}

void ModeledOrgan::placePipes(const Param& param) {
  for (uint32_t g = 0; g < pipes.rowCount.size(); ++g)
    for (uint32_t r = 0; r < pipes.rowCount[g]; ++r) placeRank(param, g, r);
}

void ModeledOrgan::placeRank(const Param& param, uint32_t g, uint32_t r) {
  const RankParams& rank = param.organ.keyboards[g].ranks[r];
  const float span = rank.span;
  // Missing coordinates of the windchest count as 0.
  const float x0 = rank.rank_pos.size() > 0 ? rank.rank_pos[0] : 0.0f;
  const float y = rank.rank_pos.size() > 1 ? rank.rank_pos[1] : 0.0f;
  const float z = rank.rank_pos.size() > 2 ? rank.rank_pos[2] : 0.0f;
  const uint32_t m = pipes.stride[g];
  if (m == 0) return;
  // With fewer than three pipes there is no spacing: each half keeps its pipe at its end.
  const float step = m > 2 ? (span - 0.75f) / static_cast<float>(m - 2) : 0.0f;
  const double left = x0 - 0.5 * span, right = x0 + 0.5 * span;
  float nLeft = 0, nRight = 0;
  for (uint32_t k = 0; k < m; ++k) {
    ModeledPipe& p = pipes.at(g, r, k);
    const long n = std::lround(p.note);
    double x;
    if (n % 2 != 0) {
      x = left + nLeft * step;
      nLeft += 1;
    } else {
      x = right - nRight * step;
      nRight += 1;
    }
    p.radiatorX.resize(p.radiatorCount);
    p.radiatorY.resize(p.radiatorCount);
    p.radiatorZ.resize(p.radiatorCount);
    if (p.radiatorCount == 0) continue;
    p.radiatorX[0] = static_cast<float>(x);
    p.radiatorY[0] = y;
    p.radiatorZ[0] = z;
    if (p.radiatorCount == 2) {
      p.radiatorX[1] = static_cast<float>(x);
      p.radiatorY[1] = y;
      p.radiatorZ[1] = static_cast<float>(z + p.halfWave);
    }
  }
}

PipeIndices<PipeRadiators> makePipeIndices(const ModeledOrgan& organ) {
  PipeIndices<PipeRadiators> out;
  out.setShape(organ.pipes.rowCount, organ.pipes.stride);
  for (size_t i = 0; i < organ.pipes.elements.size() && i < out.elements.size(); ++i) {
    const ModeledPipe& p = organ.pipes.elements[i];
    out.elements[i] = {p.radiatorCount, p.radiatorX, p.radiatorY, p.radiatorZ};
  }
  return out;
}

}  // namespace vesk
