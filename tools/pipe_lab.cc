// Pipe lab: builds every pipe of an organ from an engine parameter file (text or binary) and
// prints, per pipe, its note, target and sounding frequency, the remaining deviation after
// auto-tune, its mode count, the largest slope of its far-end waveform, its warnings and its
// build time.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bas/env.h"
#include "eng/modeled_organ.h"
#include "eng/param.h"
#include "eng/param_file.h"

namespace {

const char kUsage[] =
    "usage: pipe_lab <param.txt> [sample rate]\n"
    "Builds every pipe of the organ in the parameter file (text or binary archive) and\n"
    "prints one line per pipe: keyboard rank position note f0 fsound cents modes hbmodes\n"
    "maxslope ms warnings.\n"
    "The sample rate defaults to the archive's, or 48000 when it has none.\n"
    "Exit status: 0 when every pipe is within 1 cent of its target, 2 on bad input\n"
    "(command line, archive), 1 on any other failure (a pipe off its target).\n";

int usageError(const char* text) {
  std::fprintf(stderr, "pipe_lab: %s\n%s", text, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line, so the lines before a pipe that ends the program are not lost.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  vesk::initBaseLibrary();
  if (argc < 2 || argc > 3) return usageError("wrong number of arguments");
  const std::string path = argv[1];
  if (path == "--help" || path == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  vesk::Param param;
  std::string error;
  if (!vesk::readParamFile(path, param, error)) {
    std::fprintf(stderr, "pipe_lab: %s\n", error.c_str());
    return 2;
  }
  if (argc == 3) {
    char* end = nullptr;
    const double rate = std::strtod(argv[2], &end);
    if (end == argv[2] || *end != '\0' || !(rate >= 8000 && rate <= 384000))
      return usageError("the sample rate must be a number from 8000 to 384000");
    param.output.final_sample_rate = static_cast<float>(rate);
  } else if (!(param.output.final_sample_rate >= 8000 &&
               param.output.final_sample_rate <= 384000)) {
    param.output.final_sample_rate = 48000.0f;
  }

  // One pipe at a time, so that each gets its own time and warnings.
  vesk::ModeledOrgan organ;
  organ.tuning.compute(param);
  const auto& kbs = param.organ.keyboards;
  std::vector<uint32_t> rows, strides;
  for (const auto& kb : kbs) {
    rows.push_back(static_cast<uint32_t>(kb.ranks.size()));
    strides.push_back(static_cast<uint32_t>(kb.notes.size()) +
                      2 * static_cast<uint32_t>(std::max(kb.extent, 0)));
    organ.keyCount.push_back(static_cast<uint32_t>(kb.notes.size()));
  }
  organ.pipes.setShape(rows, strides);

  int outOfTune = 0, pipes = 0;
  double totalMs = 0, worstCents = 0;
  std::printf("# kb rank pos note f0 fsound cents modes hbmodes maxslope ms warnings\n");
  for (uint32_t g = 0; g < rows.size(); ++g)
    for (uint32_t r = 0; r < rows[g]; ++r)
      for (uint32_t k = 0; k < strides[g]; ++k) {
        vesk::ModeledPipe& p = organ.pipes.at(g, r, k);
        std::ostringstream log;
        const auto t0 = std::chrono::steady_clock::now();
        {
          vesk::PipeDiagnosticsRedirect redirect(log);
          p.build(param, organ.tuning, g, r, k, k, true);
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        const double cents = 1200 * std::log2(p.fSound / p.f0);
        const std::string warnings = log.str();
        int lines = 0;
        for (char ch : warnings) lines += ch == '\n';
        std::printf("%u %u %u %.3f %.6f %.6f %.4f %u %u %.6g %.2f %d\n", g, r, k, p.note, p.f0,
                    p.fSound, cents, p.modeCount, p.hbModeCount, p.maxSlope, ms, lines);
        if (!warnings.empty()) {
          std::istringstream in(warnings);
          for (std::string line; std::getline(in, line);) std::printf("#   %s\n", line.c_str());
        }
        ++pipes;
        totalMs += ms;
        // A silent pipe sounds at no pitch, whatever its last balance found.
        if (p.silent || !(std::abs(cents) <= 1.0)) ++outOfTune;
        if (std::abs(cents) > worstCents) worstCents = std::abs(cents);
      }
  organ.placePipes(param);
  std::printf("# %d pipes, %.1f ms, worst %.4f cents, %d beyond 1 cent\n", pipes, totalMs,
              worstCents, outOfTune);
  return outOfTune == 0 ? 0 : 1;
}
