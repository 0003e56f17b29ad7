// The whole organ against what it is given: chimney pipes, every usual device rate, and
// damaged parameter files. Each case runs in a child, so a case that stops the program is
// reported as a failure instead of ending the suite.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bas/mutex.h"
#include "bas/ustream.h"
#include "dsp/samples_chunk.h"
#include "eng/engine_status.h"
#include "eng/modeled_organ.h"
#include "eng/param.h"
#include "eng/param_file.h"
#include "eng/param_io.h"
#include "eng/vorgan.h"
#include "tests/organ/tiny_organ.h"
#include "tests/support/capture.h"

namespace vesk {
namespace {

const std::string kOrgan = std::string(VESK_SOURCE_DIR) + "/resources/organ/param.txt";

struct Played {
  float peak = 0.0f;
  bool finite = true;
};

// Builds `p` in a facade (synchronously, its model's diagnostics into `diagnostics`) and plays
// `notes` on channel 0 for `seconds` offline.
Played buildAndPlay(const Param& p, const std::vector<int>& notes, double seconds,
                    std::ostream& diagnostics) {
  EngineStatus status;
  Mutex statusMutex;
  Vorgan organ(&status, &statusMutex);
  {
    PipeDiagnosticsRedirect redirect(diagnostics);
    organ.setParams(p, false);
  }
  SamplesChunk c;
  c.allocate(2, p.output.nchunk);
  for (int n : notes) {
    EngineEvent e;
    e.type = EngineEvent::KeyDown;
    e.note = n;
    organ.postAction(e);
  }
  Played out;
  const int blocks =
      static_cast<int>(std::ceil(seconds * p.output.final_sample_rate / p.output.nchunk));
  for (int b = 0; b < blocks; ++b) {
    organ.render(c, false);
    for (uint32_t ch = 0; ch < c.channels; ++ch)
      for (uint32_t i = 0; i < c.frames; ++i) out.finite = out.finite && std::isfinite(c.channel(ch)[i]);
    out.peak = std::fmax(out.peak, c.peakAbs());
  }
  return out;
}

TEST(OrganInput, ChimneyBourdonSoundsThroughTheWholeOrgan) {
  const test::ChildResult r = test::runInChild([] {
    const Param p = test::tinyOrgan(-1.0f, 2);
    std::ostringstream diagnostics;
    const Played played = buildAndPlay(p, {60, 64}, 0.4, diagnostics);
    std::printf("%d %g\n", played.finite ? 1 : 0, static_cast<double>(played.peak));
  });
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  int finite = 0;
  double peak = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "%d %lf", &finite, &peak), 2) << r.out << r.err;
  EXPECT_EQ(finite, 1);
  EXPECT_GT(peak, 1e-3);
  EXPECT_LT(peak, 4.0);
}

// The shipped organ with every stop drawn, at `rate`.
Param shippedOrganAt(float rate) {
  Param p;
  std::string error;
  EXPECT_TRUE(readParamFile(kOrgan, p, error)) << error;
  p.output.final_sample_rate = rate;
  for (auto& stops : p.output.all_stop_switch) stops.assign(stops.size(), true);
  p.mix.reverb.enabled = 0;
  return p;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// At every usual device rate the organ builds and a chord sounds; a pipe that cannot sound at
// the rate (at or above its Nyquist frequency) is silent, with one warning naming it.
TEST(OrganInput, BuildsAndPlaysAtEveryDeviceRate) {
  std::vector<float> rates = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000, 192000};
#if defined(__SANITIZE_ADDRESS__)
  // Instrumented, the high rates' builds take minutes; the low rates hold the silent pipes.
  rates = {8000, 11025, 16000, 22050, 48000};
#endif
  for (float rate : rates) {
    SCOPED_TRACE(rate);
    const test::ChildResult r = test::runInChild([rate] {
      const Param p = shippedOrganAt(rate);
      std::ostringstream diagnostics;
      const auto start = std::chrono::steady_clock::now();
      const Played played = buildAndPlay(p, {48, 60, 64, 67}, 0.3, diagnostics);
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The model as the facade built it, for the silent pipes.
      ModeledOrgan organ;
      std::ostringstream again;
      {
        PipeDiagnosticsRedirect redirect(again);
        organ.compute(p);
      }
      size_t silent = 0, aboveNyquist = 0;
      for (const ModeledPipe& pipe : organ.pipes.elements) {
        silent += pipe.silent;
        if (pipe.f0 >= 0.5 * rate) {
          aboveNyquist += 1;
          if (!pipe.silent) std::printf("sounding above Nyquist: %u %u %u\n", pipe.ik, pipe.ir, pipe.ip);
        }
      }
      std::printf("%d %g %zu %zu %zu %.2f\n", played.finite ? 1 : 0,
                  static_cast<double>(played.peak), silent, aboveNyquist,
                  countOf(diagnostics.str(), ") left silent\n"), took);
    });
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    int finite = 0;
    double peak = 0, took = 0;
    size_t silent = 0, aboveNyquist = 0, warnings = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "%d %lf %zu %zu %zu %lf", &finite, &peak, &silent,
                          &aboveNyquist, &warnings, &took),
              6)
        << r.out << r.err;
    EXPECT_EQ(finite, 1);
    EXPECT_GT(peak, 1e-3);
    EXPECT_GE(silent, aboveNyquist);
    EXPECT_EQ(warnings, silent);
    if (rate >= 44100) {
      EXPECT_EQ(silent, 0u);
    }
    std::printf("[ rate %6.0f ] build and 0.3 s chord %.2f s, %zu pipes silent (%zu above Nyquist)\n",
                static_cast<double>(rate), took, silent, aboveNyquist);
  }
}

}  // namespace
}  // namespace vesk
