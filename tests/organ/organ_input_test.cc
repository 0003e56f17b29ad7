// The whole organ against what it is given: chimney pipes, every usual device rate, and
// damaged parameter files. Each case runs in a child, so a case that stops the program is
// reported as a failure instead of ending the suite.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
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
#include "eng/archive.h"
#include "eng/engine_status.h"
#include "eng/modeled_organ.h"
#include "eng/param.h"
#include "eng/param_file.h"
#include "eng/param_io.h"
#include "eng/vorgan.h"
#include "tests/organ/tiny_organ.h"
#include "tests/support/capture.h"

namespace vesk {
namespace organ_input_test {

const std::string kOrgan = std::string(VESK_SOURCE_DIR) + "/resources/organ/param.txt";

struct Played {
  float peak = 0.0f;
  bool finite = true;
};

// Builds `p` in a facade (synchronously, its model's diagnostics into `diagnostics`) and plays
// `notes` on channel 0 for `seconds` offline; `built` sees the facade once it is built.
Played buildAndPlay(const Param& p, const std::vector<int>& notes, double seconds,
                    std::ostream& diagnostics,
                    const std::function<void(const Vorgan&)>& built = nullptr) {
  EngineStatus status;
  Mutex statusMutex;
  Vorgan organ(&status, &statusMutex);
  {
    PipeDiagnosticsRedirect redirect(diagnostics);
    organ.setParams(p, false);
  }
  if (built) built(organ);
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
      for (uint32_t i = 0; i < c.frames; ++i)
        out.finite = out.finite && std::isfinite(c.channel(ch)[i]);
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
  // Instrumented, each rate builds the whole organ for a quarter of a minute: a low, a middle
  // and the highest rate hold every path (silent pipes, stopped voices, plain building). At
  // 11025 Hz as at 8000 the treble runs at the largest decimation and pipes above the Nyquist
  // frequency are left silent, in a third of the time: the solve there needs fewer tries.
  rates = {11025, 48000, 192000};
#endif
  for (float rate : rates) {
    SCOPED_TRACE(rate);
    const test::ChildResult r = test::runInChild([rate] {
      const Param p = shippedOrganAt(rate);
      std::ostringstream diagnostics;
      const auto start = std::chrono::steady_clock::now();
      size_t silent = 0, aboveNyquist = 0, soundingAbove = 0;
      const Played played =
          buildAndPlay(p, {48, 60, 64, 67}, 0.3, diagnostics, [&](const Vorgan& organ) {
            for (const ModeledPipe& pipe : organ.model().pipes.elements) {
              silent += pipe.silent;
              aboveNyquist += pipe.f0 >= 0.5 * rate;
              soundingAbove += pipe.f0 >= 0.5 * rate && !pipe.silent;
            }
          });
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("%d %g %zu %zu %zu %zu %.2f\n", played.finite ? 1 : 0,
                  static_cast<double>(played.peak), silent, aboveNyquist, soundingAbove,
                  countOf(diagnostics.str(), ") left silent\n"), took);
    });
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    int finite = 0;
    double peak = 0, took = 0;
    size_t silent = 0, aboveNyquist = 0, soundingAbove = 0, warnings = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "%d %lf %zu %zu %zu %zu %lf", &finite, &peak, &silent,
                          &aboveNyquist, &soundingAbove, &warnings, &took),
              7)
        << r.out << r.err;
    EXPECT_EQ(finite, 1);
    EXPECT_GT(peak, 1e-3);
    EXPECT_EQ(soundingAbove, 0u);
    EXPECT_GE(silent, aboveNyquist);
    EXPECT_EQ(warnings, silent);
    if (rate >= 44100) {
      EXPECT_EQ(silent, 0u);
    }
    std::printf("[ rate %6.0f ] build and 0.3 s chord %.2f s, %zu pipes silent (%zu above "
                "Nyquist)\n",
                static_cast<double>(rate), took, silent, aboveNyquist);
  }
}

// With no output configured (rate 0) nothing can sound: the organ waits for a rate, quietly.
TEST(OrganInput, OrganWithoutAnOutputWaitsQuietly) {
  const test::ChildResult r = test::runInChild([] {
    std::ostringstream diagnostics;
    const Played played = buildAndPlay(shippedOrganAt(0), {60}, 0.0, diagnostics);
    std::printf("%g [%s]", static_cast<double>(played.peak), diagnostics.str().c_str());
  });
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "0 []");
  EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------- damaged parameter files

std::string asText(Param& p) {
  std::ostringstream out;
  TextArchiveReader writer(out);
  serializeParamFile(p.output, p.mix, p, writer);
  return writer.failed() ? std::string() : out.str();
}

std::string asBinary(Param& p) {
  DynamicMemUStream out;
  BinaryArchiveWriter writer(out);
  serializeParamFile(p.output, p.mix, p, writer);
  EXPECT_FALSE(writer.failed()) << writer.error();
  return std::string(out.content().begin(), out.content().end());
}

std::string replacedOnce(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Reads `bytes` as the file "organ"; when it reads, builds the organ and plays a chord. The
// child prints "error: <message>" or "built <finite> <peak>".
test::ChildResult readAndBuild(const std::string& bytes) {
  return test::runInChild([&bytes] {
    Param p;
    std::string error;
    if (!readParamBytes(bytes, "organ", p, error)) {
      std::printf("error: %s\n", error.c_str());
      return;
    }
    std::ostringstream diagnostics;
    const Played played = buildAndPlay(p, {60, 64}, 0.1, diagnostics);
    std::printf("built %d %g\n", played.finite ? 1 : 0, static_cast<double>(played.peak));
  });
}

struct Damage {
  const char* what;
  std::function<void(Param&)> apply;
  const char* field;  // the path the error names; empty: the organ must build
};

// Every class of value the model cannot take is refused where it enters, in both encodings,
// with the field's path and its line (text) or byte offset (binary); what it can take builds.
TEST(OrganInput, DamagedParameterFilesAreRefusedWithTheirPlaceOrBuild) {
  const float nan = std::nanf(""), inf = INFINITY;
  const std::vector<Damage> cases = {
      {"rate NaN", [=](Param& p) { p.output.final_sample_rate = nan; }, "userconfig.final_sample_rate"},
      {"rate 100 Hz", [](Param& p) { p.output.final_sample_rate = 100; }, "userconfig.final_sample_rate"},
      {"no block", [](Param& p) { p.output.nchunk = 0; }, "userconfig.nchunk"},
      {"block of 100 frames", [](Param& p) { p.output.nchunk = 100; }, "userconfig.nchunk"},
      {"7 channels", [](Param& p) { p.output.final_nb_channels = 7; }, "userconfig.final_nb_channels"},
      {"channel of keyboard 5", [](Param& p) { p.output.keyb_of_channel[3] = 5; }, "userconfig.keyb_of_channel[3]"},
      {"15 channels", [](Param& p) { p.output.keyb_of_channel.resize(15); }, "userconfig.keyb_of_channel"},
      {"no stop switches", [](Param& p) { p.output.all_stop_switch.clear(); }, "userconfig.all_stop_switch"},
      {"temperament 7", [](Param& p) { p.mix.temperament = 7; }, "userparam.temperament"},
      {"volume inf", [=](Param& p) { p.mix.mixage_volume_db = inf; }, "userparam.mixage_volume_db"},
      {"mic level NaN", [=](Param& p) { p.mix.mics[0].level[1] = nan; }, "userparam.mics[0].level"},
      {"mic type 1", [](Param& p) { p.mix.mics[1].mictype = 1; }, "userparam.mics[1].mictype"},
      {"falias 0", [](Param& p) { p.simu.falias = 0; }, "factory.simu.falias"},
      {"jet ratio 0", [](Param& p) { p.sources.jd_coef_cp = 0; }, "factory.sources.jd_coef_cp"},
      {"jet ratio huge", [](Param& p) { p.sources.jd_coef_cp = 1e30f; }, "factory.sources.jd_coef_cp"},
      {"noise equaliser type 16", [](Param& p) { p.organ.ambientNoiseEq = {100, 0, 1, 16}; }, "factory.organ.ambient_noise_eq"},
      {"noise equaliser of 3", [](Param& p) { p.organ.ambientNoiseEq = {100, 0, 1}; }, "factory.organ.ambient_noise_eq"},
      {"diapason 0", [](Param& p) { p.organ.diapason = 0; }, "factory.organ.diapason"},
      {"no keys", [](Param& p) { p.organ.keyboards[0].notes.clear(); }, "factory.organ.keyboard[0].notes_v"},
      {"keys not consecutive", [](Param& p) { p.organ.keyboards[0].notes[2] = 70; }, "factory.organ.keyboard[0].notes_v"},
      {"extension past note 127", [](Param& p) { p.organ.keyboards[0].extent = 70; }, "factory.organ.keyboard[0].extent"},
      {"section 2", [](Param& p) { p.organ.keyboards[0].ranks[0].section_type = 2; }, "factory.organ.keyboard[0].rank[0].section_type"},
      {"ending 65536", [](Param& p) { p.organ.keyboards[0].ranks[0].ending_type = 65536; }, "factory.organ.keyboard[0].rank[0].ending_type"},
      {"flue height NaN", [=](Param& p) { p.organ.keyboards[0].ranks[0].scal_h_m = test::constantTable(nan); }, "factory.organ.keyboard[0].rank[0].scal_h_m"},
      {"empty curve", [](Param& p) { p.organ.keyboards[0].ranks[0].tatt_m = InterpolatedData(); }, "factory.organ.keyboard[0].rank[0].tatt_m"},
      {"stop of rank 3", [](Param& p) { p.organ.keyboards[0].stops[0].ranks = {3}; }, "factory.organ.keyboard[0].stop"},
      {"coupler beyond the keys", [](Param& p) { p.organ.keyboards[0].couplers[0].midiMax = 90; }, "factory.organ.keyboard[0].coupler"},
      {"coupler to keyboard 4", [](Param& p) { p.organ.keyboards[0].couplers[0].ikTar = 4; }, "factory.organ.keyboard"},
      // Values that stopped the program or kept it building the organ for minutes.
      {"radius 0", [](Param& p) { p.organ.keyboards[0].ranks[0].scal_R_m.values[0] = 0; }, "factory.organ.keyboard[0].rank[0].scal_R_m"},
      {"radius 1e30", [](Param& p) { p.organ.keyboards[0].ranks[0].scal_R_m = test::constantTable(1e30f); }, "factory.organ.keyboard[0].rank[0].scal_R_m"},
      {"cut-up 0", [](Param& p) { p.organ.keyboards[0].ranks[0].scal_W_m = test::constantTable(0); }, "factory.organ.keyboard[0].rank[0].scal_W_m"},
      {"cut-up 1e30", [](Param& p) { p.organ.keyboards[0].ranks[0].scal_W_m = test::constantTable(1e30f); }, "factory.organ.keyboard[0].rank[0].scal_W_m"},
      {"flue height below 0", [](Param& p) { p.organ.keyboards[0].ranks[0].scal_h_m = test::constantTable(-1); }, "factory.organ.keyboard[0].rank[0].scal_h_m"},
      {"huge flue height", [](Param& p) { p.organ.keyboards[0].ranks[0].scal_h_m = test::constantTable(5); }, "factory.organ.keyboard[0].rank[0].scal_h_m"},
      {"jet offset -1", [](Param& p) { p.organ.keyboards[0].ranks[0].scal_y0_m = test::constantTable(-1); }, "factory.organ.keyboard[0].rank[0].scal_y0_m"},
      {"plateau -1", [](Param& p) { p.organ.keyboards[0].ranks[0].th_plat_m = test::constantTable(-1); }, "factory.organ.keyboard[0].rank[0].th_plat_m"},
      {"plateau 0", [](Param& p) { p.organ.keyboards[0].ranks[0].th_plat_m = test::constantTable(0); }, "factory.organ.keyboard[0].rank[0].th_plat_m"},
      {"plateau 1e30", [](Param& p) { p.organ.keyboards[0].ranks[0].th_plat_m = test::constantTable(1e30f); }, "factory.organ.keyboard[0].rank[0].th_plat_m"},
      {"jet width 0.001", [](Param& p) { p.sources.jd_b_over_h = 0.001f; }, "factory.sources.jd_b_over_h"},
      {"jet growth 10", [](Param& p) { p.sources.jd_coef_alpha_i = 10; }, "factory.sources.jd_coef_alpha_i"},
      {"jet growth below 0", [](Param& p) { p.sources.jd_coef_alpha_i = -1; }, "factory.sources.jd_coef_alpha_i"},
      {"base volume 400 dB", [](Param& p) { p.organ.baseVolume = 400; }, "factory.organ.base_volume_dB"},
      {"volume 151 dB", [](Param& p) { p.mix.mixage_volume_db = 151; }, "userparam.mixage_volume_db"},
      {"volume -1e30 dB", [](Param& p) { p.mix.mixage_volume_db = -1e30f; }, "userparam.mixage_volume_db"},
      {"limiter gain inf", [=](Param& p) { p.limiterGain = inf; }, "factory.limiter_G"},
      {"limiter order 0", [](Param& p) { p.limiterOrder = 0; }, "factory.limiter_order"},
      {"limiter order 3", [](Param& p) { p.limiterOrder = 3; }, "factory.limiter_order"},
      {"limiter order 9", [](Param& p) { p.limiterOrder = 9; }, "factory.limiter_order"},
      {"limiter order 10", [](Param& p) { p.limiterOrder = 10; }, "factory.limiter_order"},
      // What the organ can take.
      {"no output (rate 0)", [](Param& p) { p.output.final_sample_rate = 0; }, ""},
      {"limiter order 1", [](Param& p) { p.limiterOrder = 1; }, ""},
      // A block the room's convolution cannot be cut into: the room is switched off.
      {"block of 24 frames in a room",
       [](Param& p) {
         p.output.nchunk = 24;
         p.mix.reverb.enabled = 1;
         p.mix.reverb.ref = {"Clean studio", "cleanstudio"};
       },
       ""},
      {"loudest volumes", [](Param& p) { p.organ.baseVolume = p.mix.mixage_volume_db = 150; }, ""},
      {"jet ratio 1", [](Param& p) { p.sources.jd_coef_cp = 1; }, ""},
      {"wind at rest below 0", [](Param& p) { p.organ.keyboards[0].ranks[0].th_start_m = test::constantTable(-10); }, ""},
      {"coupler an octave up past the top", [](Param& p) { p.organ.keyboards[0].couplers[0].transpose = 12; }, ""},
      {"chimney rank", [](Param& p) { p.organ.keyboards[0].ranks[0] = test::testRank(2, "Bourdon"); }, ""},
      // The structural fixture's own rank: no resonance of its bodies is found, so its pipes
      // are silent.
      {"rank without a resonance",
       [](Param& p) {
         Param fixture;
         std::string error;
         ASSERT_TRUE(readParamFile(VESK_FIXTURES_DIR "/structural_param.txt", fixture, error));
         p.organ.keyboards[0].ranks[0] = fixture.organ.keyboards[0].ranks[0];
       },
       ""},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    Param p = test::tinyOrgan();
    p.limiterOrder = 2;
    c.apply(p);
    std::vector<std::pair<std::string, const char*>> files = {{asBinary(p), "byte offset "}};
    const std::string text = asText(p);
    if (!text.empty()) files.push_back({text, "line "});  // text holds no NaN or infinity
    for (const auto& f : files) {
      SCOPED_TRACE(f.second);
      const test::ChildResult r = readAndBuild(f.first);
      ASSERT_TRUE(r.exited) << r.err;
      EXPECT_EQ(r.exitStatus, 0) << r.err;
      EXPECT_EQ(r.err.find("nternal"), std::string::npos) << r.err;
      if (*c.field) {
        EXPECT_EQ(r.out.rfind("error: organ: ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(std::string(c.field) + ": "), std::string::npos) << r.out;
        // Checks across records name the field without a place in the file.
        const std::string field = c.field;
        const bool acrossRecords = field.rfind("userconfig.all", 0) == 0 ||
                                   field.rfind("userconfig.keyb", 0) == 0;
        if (!acrossRecords) {
          EXPECT_NE(r.out.find(f.second), std::string::npos) << r.out;
        }
      } else {
        EXPECT_EQ(r.out.rfind("built 1 ", 0), 0u) << r.out;
      }
    }
  }
}

// Integer fields of the text form take whole decimal numbers only.
TEST(OrganInput, TextIntegerGarbageIsRefusedOnItsLine) {
  Param p = test::tinyOrgan();
  p.limiterOrder = 2;
  const std::string text = asText(p);
  const struct {
    const char *from, *to, *error;
  } cases[] = {
      {"nchunk = 256", "nchunk = 256.9xyz", "invalid unsigned 32-bit integer: '256.9xyz'"},
      {"nchunk = 256", "nchunk = 2e9", "invalid unsigned 32-bit integer: '2e9'"},
      {"temperament = 0", "temperament = NaN", "invalid unsigned 32-bit integer: 'NaN'"},
      {"kvl_rand_seed = 1", "kvl_rand_seed = 2147483648", "invalid 32-bit integer: '2147483648'"},
      {"limiter_order = 2", "limiter_order = 2147483648", "bad value 2147483648"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    const std::string damaged = replacedOnce(text, c.from, c.to);
    const size_t at = damaged.find(c.to);
    const long line = 1 + std::count(damaged.begin(), damaged.begin() + at, '\n');
    Param read;
    std::string error;
    EXPECT_FALSE(readParamBytes(damaged, "organ", read, error));
    EXPECT_EQ(error.rfind("organ: line " + std::to_string(line) + ", ", 0), 0u) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace organ_input_test
}  // namespace vesk
