#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bas/env.h"
#include "bas/ustream.h"
#include "dsp/simd_vector.h"
#include "dsp/wavio.h"
#include "eng/param.h"
#include "eng/param_file.h"
#include "eng/realtime_manager.h"
#include "eng/tuning_presets.h"
#include "rev/reverb_definitions.h"
#include "tests/organ/tiny_organ.h"
#include "tests/support/capture.h"
#include "tests/support/frequency.h"

namespace vesk {
namespace render_test {

const std::string kRender = std::string(VESK_BINARY_DIR) + "/tools/render";
const std::string kOrgan = std::string(VESK_BINARY_DIR) + "/resources/param.dat";

// The demo's timeline (the demo text inside the tool): a trio on the two manuals and pedal
// until 4.6 s, then on the Great alone eight scale notes from 7.1 s, 0.6 s apart and held
// 0.5 s; the chord from 12.2 s with Prestant drawn at 13.7 s; sustain down at 15.0 s, keys up
// at 15.2 s, sustain up (the last release) at 16.2 s; the end at 18.5 s.
const int kScale[] = {60, 62, 64, 65, 67, 69, 71, 72};
constexpr double kScaleStart = 7.1, kScaleStep = 0.6, kScaleHold = 0.5;
constexpr double kStopDrawn = 13.7, kKeysUp = 15.2, kLastRelease = 16.2, kDemoEnd = 18.5;

struct TempDir {
  TempDir() {
    char name[] = "/tmp/vesk_render_XXXXXX";
    path = mkdtemp(name) ? name : "/tmp";
  }
  ~TempDir() {
    for (const std::string& f : files) std::remove(f.c_str());
    rmdir(path.c_str());
  }
  std::string file(const std::string& name) {
    files.push_back(path + "/" + name);
    return files.back();
  }
  std::string write(const std::string& name, const std::string& text) {
    const std::string p = file(name);
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string path;
  std::vector<std::string> files;
};

test::ChildResult runRender(std::vector<std::string> args) {
  return test::runProgram(kRender, std::move(args));
}

struct Audio {
  uint32_t channels = 0;
  double rate = 0;
  std::vector<std::vector<float>> ch;
  size_t frames() const { return ch.empty() ? 0 : ch[0].size(); }
  size_t at(double seconds) const {
    return std::min(frames(), static_cast<size_t>(std::llround(seconds * rate)));
  }
};

bool readWav(const std::string& path, Audio& a) {
  initBaseLibrary();  // streams need the host byte order
  CFileUStream s;
  if (!s.open(path, "rb")) return false;
  AudioFileInfo info;
  if (info.read(s) != 3 || info.format != kAudioFormatFloat || info.channels == 0) return false;
  SimdVector samples;
  if (readAudioData(s, info, samples) != 3) return false;
  a.channels = info.channels;
  a.rate = info.sampleRate;
  a.ch.assign(info.channels, std::vector<float>(info.frames));
  for (size_t i = 0; i < info.frames; ++i)
    for (uint32_t c = 0; c < info.channels; ++c) a.ch[c][i] = samples[i * info.channels + c];
  return true;
}

// Mean power of all channels over [t0, t1) in dB relative to full scale.
double levelDb(const Audio& a, double t0, double t1) {
  const size_t i0 = a.at(t0), i1 = a.at(t1);
  double sum = 0;
  for (const auto& c : a.ch)
    for (size_t i = i0; i < i1; ++i) sum += double(c[i]) * c[i];
  const double n = double(i1 - i0) * a.channels;
  return 10 * std::log10(std::max(sum / std::max(n, 1.0), 1e-30));
}

// The strongest frequency within half a semitone of `guess` over [t0, t1) of channel 0.
double measureFrequency(const Audio& a, double t0, double t1, double guess) {
  const size_t i0 = a.at(t0), i1 = a.at(t1);
  return ::test::measureFrequency(a.ch[0].data() + i0, i1 - i0, a.rate, guess);
}

// Levels of successive 100 ms windows from t0 to the end.
std::vector<double> windowLevels(const Audio& a, double t0) {
  std::vector<double> out;
  const double end = double(a.frames()) / a.rate;
  for (double t = t0; t + 0.1 <= end + 1e-9; t += 0.1) out.push_back(levelDb(a, t, t + 0.1));
  return out;
}

// Level of the room noise alone: every score here plays its first note at 0.1 s.
double floorDb(const Audio& a) { return levelDb(a, 0.0, 0.09); }

struct Decay {
  double t60 = 0;       // from the fall of the first 30 dB
  bool falling = true;  // every window of that range below the one before
  size_t windows = 0;   // windows fitted
};

// Fits the first 30 dB of fall of the window levels from t0, staying 10 dB above the floor.
Decay measureDecay(const Audio& a, double t0, double floor) {
  const std::vector<double> l = windowLevels(a, t0);
  Decay d;
  size_t n = 0;
  while (n < l.size() && l[n] >= l[0] - 30 && l[n] > floor + 10) ++n;
  if (n < 2) return d;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t k = 0; k < n; ++k) {
    const double x = 0.1 * k;
    sx += x, sy += l[k], sxx += x * x, sxy += x * l[k];
    if (k > 0 && l[k] >= l[k - 1]) d.falling = false;
  }
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  d.t60 = slope < 0 ? -60 / slope : 1e9;
  d.windows = n;
  return d;
}

// Seconds from `release` until a 10 ms window falls below `threshold` dB.
double tailSeconds(const Audio& a, double release, double threshold) {
  for (double t = release; t + 0.01 <= double(a.frames()) / a.rate; t += 0.01)
    if (levelDb(a, t, t + 0.01) < threshold) return t - release;
  return 1e9;
}

// Lines of stderr that are not the pipe model's own build diagnostics (a "ModeledPipe::"
// warning with its indented continuation, or the harmonic-balance solver's convergence note).
std::vector<std::string> foreignStderrLines(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  bool inWarning = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ModeledPipe::", 0) == 0) {
      inWarning = true;
    } else if (inWarning && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
    } else if (line.rfind("No convergence within the allowed number of iteration", 0) == 0) {
      inWarning = false;
    } else {
      out.push_back(line);
      inWarning = false;
    }
  }
  return out;
}

bool finiteAndPeak(const Audio& a, double& peak) {
  peak = 0;
  for (const auto& c : a.ch)
    for (float v : c) {
      if (!std::isfinite(v)) return false;
      peak = std::max(peak, double(std::fabs(v)));
    }
  return true;
}

Param organParam() {
  Param p;
  std::string error;
  EXPECT_TRUE(readParamFile(kOrgan, p, error)) << error;
  return p;
}

struct Rendered {
  test::ChildResult run;
  Audio audio;
};

Rendered renderDemo(TempDir& dir, const std::vector<std::string>& extra) {
  Rendered r;
  std::vector<std::string> args{"--demo", "-o", dir.file("demo.wav")};
  args.insert(args.end(), extra.begin(), extra.end());
  r.run = runRender(args);
  EXPECT_TRUE(r.run.exited && r.run.exitStatus == 0) << r.run.err;
  EXPECT_TRUE(readWav(args[2], r.audio)) << args[2];
  return r;
}

TEST(RenderTool, DryDemoPlaysInTuneBelowFullScaleWithAnAudibleStopChange) {
  TempDir dir;
  const Rendered r = renderDemo(dir, {"--dry"});
  const Audio& a = r.audio;
  const Param organ = organParam();
  EXPECT_EQ(a.channels, organ.output.final_nb_channels);
  EXPECT_EQ(a.rate, organ.output.final_sample_rate);
  ASSERT_EQ(a.frames(), static_cast<size_t>(std::llround(kDemoEnd * a.rate)));

  double peak = 0;
  ASSERT_TRUE(finiteAndPeak(a, peak));
  EXPECT_LT(peak, 1.0);
  EXPECT_GT(peak, 0.01);

  // Principal 8 alone plays the scale: its fundamental is the note's frequency.
  TuningTable tuning;
  tuning.compute(organ);
  for (size_t i = 0; i < std::size(kScale); ++i) {
    const double on = kScaleStart + kScaleStep * i;
    const double expected = tuning.freq[kScale[i]];
    const double f = measureFrequency(a, on + 0.15, on + kScaleHold - 0.01, expected);
    EXPECT_NEAR(1200 * std::log2(f / expected), 0.0, 3.0)
        << "note " << kScale[i] << ": " << f << " Hz, expected " << expected;
  }

  // Prestant drawn under the held chord.
  const double before = levelDb(a, kStopDrawn - 0.6, kStopDrawn);
  const double after = levelDb(a, kStopDrawn + 0.3, kStopDrawn + 1.0);
  EXPECT_GE(after - before, 1.5) << before << " dB -> " << after << " dB";

  // The pedal holds the released chord, and lets it go: the pipes ring down with their own
  // damping and fall silent.
  const double floor = floorDb(a);
  const double held = levelDb(a, kKeysUp + 0.2, kLastRelease);
  const double keysDown = levelDb(a, kKeysUp - 0.6, kKeysUp);
  EXPECT_NEAR(held, keysDown, 1.0);
  EXPECT_GT(held, floor + 30);
  EXPECT_LT(levelDb(a, kLastRelease + 0.5, kLastRelease + 1.0), held - 40);
  EXPECT_LT(levelDb(a, kDemoEnd - 0.5, kDemoEnd), floor + 3);

  EXPECT_EQ(foreignStderrLines(r.run.err), std::vector<std::string>{});
  const std::string& out = r.run.out;
  EXPECT_NE(out.find("output: " + dir.path + "/demo.wav\n"), std::string::npos) << out;
  EXPECT_NE(out.find("duration: 18.500 s\n"), std::string::npos) << out;
  EXPECT_NE(out.find("real-time factor: "), std::string::npos) << out;
  // The trio: four pipes a beat, with the release tails of the beats before.
  int polyphony = 0;
  const size_t at = out.find("peak polyphony: ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(std::sscanf(out.c_str() + at, "peak polyphony: %d pipes", &polyphony), 1) << out;
  EXPECT_GE(polyphony, 8) << out;
  EXPECT_LE(polyphony, 16) << out;
}

// Decay time the algorithmic room is tuned to: the comb feedback sets every comb to fall
// 60 dB in rv_duration x (room_size / 21)^durationExponent, with the duration that the mix
// derives from "mixage_reverb_pc" and the user's room size.
double oldDefaultDesignT60(const Param& p) {
  std::vector<ReverbDefinition> defs;
  EXPECT_TRUE(readReverbDefinitions(builtinReverbBlock(), builtinReverbBlockSize(), defs));
  const int i = findReverbDefinition(defs, "old-default");
  EXPECT_GE(i, 0);
  const double duration = RealTimeEngineCore::reverbMix(p.mix.mixage_reverb_pc).duration;
  const double exponent = i >= 0 ? defs[size_t(i)].durationExponent : 1.0;
  return std::min(12.0, duration * std::pow(p.mix.reverb.room_size / 21.0, exponent));
}

TEST(RenderTool, OldDefaultTailDecaysAtTheRoomsDesignedRate) {
  TempDir dir;
  const Rendered wet = renderDemo(dir, {"--reverb", "old-default"});
  double peak = 0;
  ASSERT_TRUE(finiteAndPeak(wet.audio, peak));
  EXPECT_LT(peak, 1.0);
  // The algorithmic room reports its size when it is built; nothing else joins the model's
  // diagnostics.
  for (const std::string& line : foreignStderrLines(wet.run.err))
    EXPECT_EQ(line.rfind("AlgoReverb: room_size=", 0), 0u) << line;

  TempDir dryDir;
  const Rendered dry = renderDemo(dryDir, {"--dry"});
  const double floor = floorDb(dry.audio);

  // A quarter of a second after the release the pipes have rung down by 30 dB; the room's
  // tail is what remains.
  const Decay d = measureDecay(wet.audio, kLastRelease + 0.25, floor);
  const double design = oldDefaultDesignT60(organParam());
  EXPECT_TRUE(d.falling);
  EXPECT_GE(d.windows, 4u);
  EXPECT_NEAR(d.t60, design, 0.2 * design) << "designed T60 " << design << " s";

  const double threshold =
      std::max(levelDb(dry.audio, kLastRelease - 0.2, kLastRelease) - 30, floor + 6);
  const double dryTail = tailSeconds(dry.audio, kLastRelease, threshold);
  const double wetTail = tailSeconds(wet.audio, kLastRelease, threshold);
  EXPECT_LT(dryTail, 0.5);
  EXPECT_GT(wetTail, dryTail + 0.15) << "dry " << dryTail << " s, old-default " << wetTail << " s";
  // Once the pipes have rung down, the room sounds on well above them.
  EXPECT_GT(levelDb(wet.audio, kLastRelease + 0.5, kLastRelease + 1.0),
            levelDb(dry.audio, kLastRelease + 0.5, kLastRelease + 1.0) + 6);
}

TEST(RenderTool, Church1TailOutlastsTheOldDefaultRoom) {
  TempDir dir;
  const Rendered r = renderDemo(dir, {"--reverb", "church1"});
  double peak = 0;
  ASSERT_TRUE(finiteAndPeak(r.audio, peak));
  EXPECT_LT(peak, 1.0);
  EXPECT_EQ(foreignStderrLines(r.run.err), std::vector<std::string>{});
  // The church's description gives 2.5 to 3.1 s below 1 kHz, where the organ's energy lies;
  // at the organ's settings they shrink by 0.8 (the mix's duration, 2 s, over the room's
  // reference, 2.5 s) to 2 to 2.5 s. The algorithmic room falls in about 1.1 s.
  const Decay d = measureDecay(r.audio, kLastRelease + 0.25, floorDb(r.audio));
  EXPECT_TRUE(d.falling);
  EXPECT_GE(d.windows, 4u);
  EXPECT_GT(d.t60, 1.4 * oldDefaultDesignT60(organParam()));
}

TEST(RenderTool, ScoreStartsWithEveryStopRetired) {
  TempDir dir;
  const std::string score = dir.write("score.txt",
                                      "0.1 on 1 60   # no stop drawn yet: silence\n"
                                      "0.5 stop 0 0 on\n"
                                      "0.9 off 1 60\n"
                                      "1.2 end\n");
  const std::string out = dir.file("out.wav");
  const test::ChildResult run = runRender({score, "--dry", "-o", out});
  ASSERT_TRUE(run.exited && run.exitStatus == 0) << run.err;
  Audio a;
  ASSERT_TRUE(readWav(out, a));
  EXPECT_LT(levelDb(a, 0.15, 0.45), floorDb(a) + 3);
  EXPECT_GT(levelDb(a, 0.65, 0.85), floorDb(a) + 30);
}

TEST(RenderTool, MidiBytesPlayThroughTheParserAndDispatcher) {
  TempDir dir;
  const std::string score = dir.write("score.txt",
                                      "0 stop 0 0 on\n"
                                      "0.1 midi 90 3C 64   # note on, channel 1\n"
                                      "0.1 midi 93 40 64   # channel 4 plays no keyboard\n"
                                      "0.6 midi 80 3c 00\n"
                                      "1.5 end\n");
  const std::string out = dir.file("out.wav");
  const test::ChildResult run = runRender({score, "--dry", "-o", out});
  ASSERT_TRUE(run.exited && run.exitStatus == 0) << run.err;
  EXPECT_NE(run.out.find("peak polyphony: 1 pipe\n"), std::string::npos) << run.out;
  Audio a;
  ASSERT_TRUE(readWav(out, a));
  TuningTable tuning;
  tuning.compute(organParam());
  const double f = measureFrequency(a, 0.25, 0.59, tuning.freq[60]);
  EXPECT_NEAR(1200 * std::log2(f / tuning.freq[60]), 0.0, 3.0);
  const double held = levelDb(a, 0.3, 0.55);
  EXPECT_GT(held, floorDb(a) + 30);
  // Released, it rings down and falls silent.
  EXPECT_LT(levelDb(a, 0.85, 1.0), held - 30);
  EXPECT_LT(levelDb(a, 1.35, 1.5), floorDb(a) + 3);
}

TEST(RenderTool, RejectsBadInputWithOneLineNamingItsPlace) {
  TempDir dir;
  struct Case {
    const char* score;  // null: the demo
    std::vector<std::string> options;
    std::string message;  // "%s" stands for the score's path
  };
  const std::vector<Case> cases = {
      {"0 stop 0 0 on\n0.5 play 1 60\n", {}, "%s:2: unknown command \"play\""},
      {"0.x on 1 60\n", {}, "%s:1: bad time \"0.x\""},
      {"0 on 1 6O\n", {}, "%s:1: bad note \"6O\""},
      {"-1 on 1 60\n", {}, "%s:1: time -1 out of range (0 to 3600 s)"},
      {"# notes\n\n0 on 1 97\n", {}, "%s:3: note 97 out of range of keyboard 0 (36-96)"},
      {"0 on 2 30\n", {}, "%s:1: note 30 out of range of keyboard 1 (36-67)"},
      {"0 on 5 60\n", {}, "%s:1: channel 5 plays no keyboard"},
      {"0 on 17 60\n", {}, "%s:1: channel 17 out of range (1 to 16)"},
      {"0 stop 0 6 on\n", {}, "%s:1: stop 6 out of range (keyboard 0 has 6)"},
      {"0 stop 3 0 on\n", {}, "%s:1: keyboard 3 out of range (the organ has 3)"},
      {"0 sustain up\n", {}, "%s:1: expected: T sustain on|off"},
      {"0 midi 9g 3c 64\n", {}, "%s:1: bad MIDI byte \"9g\" (hex, 00 to ff)"},
      {"0 midi 3c 64\n", {}, "%s:1: a MIDI message starts with a status byte (80 to ff)"},
      {"0 midi 90 3c\n", {}, "%s:1: MIDI message 90 takes 3 bytes, not 2"},
      {"0 midi 90 3c 64 00\n", {}, "%s:1: MIDI message 90 takes 3 bytes, not 4"},
      {"0 midi c0 05 01\n", {}, "%s:1: MIDI message c0 takes 2 bytes, not 3"},
      {"0 midi f8 00\n", {}, "%s:1: MIDI message f8 takes 1 byte, not 2"},
      {"0 midi 90 3c 64 80 3c 00\n", {},
       "%s:1: MIDI byte 80 is not a data byte (00 to 7f): one message per line"},
      {"0 midi f0 7e 01\n", {}, "%s:1: a system exclusive message ends with f7"},
      {"2 on 1 60\n1 end\n", {}, "%s:1: event at or after the end (1 s, line 2)"},
      {"# nothing\n", {}, "%s: no events and no end"},
      {nullptr, {"--bogus"}, "unknown option --bogus (see --help)"},
      {nullptr, {"--reverb", "nowhere"}, "unknown reverb nowhere (built in: "},
      {nullptr, {"--reverb", "church1", "--dry"}, "--dry and --reverb exclude each other"},
      {nullptr, {"--param", "/nonexistent/param.dat"},
       "/nonexistent/param.dat: cannot read the file"},
  };
  for (const Case& c : cases) {
    const std::string score = c.score ? dir.write("score.txt", c.score) : std::string();
    const std::string out = dir.write("out.wav", "kept");
    std::vector<std::string> args = c.options;
    if (c.score) {
      args.push_back(score);
    } else {
      args.push_back("--demo");
    }
    args.insert(args.end(), {"-o", out});
    const test::ChildResult r = runRender(args);
    std::string expected = c.message;
    const size_t at = expected.find("%s");
    if (at != std::string::npos) expected.replace(at, 2, score);
    SCOPED_TRACE(expected);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err.rfind("render: " + expected, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
    std::ifstream kept(out);
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "kept") << "bad input must leave the output file alone";
  }

  const test::ChildResult missing =
      runRender({dir.path + "/missing.txt", "-o", dir.path + "/x.wav"});
  EXPECT_EQ(missing.exitStatus, 2);
  EXPECT_EQ(missing.err, "render: cannot read " + dir.path + "/missing.txt\n");

  // Not bad input but a failure: status 1, with the reason.
  const std::string unwritable = dir.path + "/no/such/folder/out.wav";
  const test::ChildResult r = runRender({"--demo", "--dry", "-o", unwritable});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(foreignStderrLines(r.err),
            std::vector<std::string>{"render: cannot write " + unwritable +
                                     ": No such file or directory"});
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(RenderTool, FailingMidRenderLeavesTheEarlierFileAndNoOther) {
  TempDir dir;
  // More key-downs in one block than the engine takes, one second in: found while rendering.
  std::string text = "0 stop 0 0 on\n";
  for (int i = 0; i < 600; ++i) text += "1 on 1 " + std::to_string(36 + i % 61) + "\n";
  const std::string score = dir.write("crowd.txt", text);
  const std::string out = dir.write("out.wav", "kept");
  const test::ChildResult r = runRender({score, "--dry", "-o", out});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_NE(r.err.find("too many events in one block"), std::string::npos) << r.err;
  EXPECT_EQ(fileText(out), "kept");
  EXPECT_EQ(test::folderEntries(dir.path), (std::vector<std::string>{"crowd.txt", "out.wav"}));
}

TEST(RenderTool, AFullDiskIsReportedWhenItHappensAndLeavesNoFile) {
  TempDir dir;
  const std::string out = dir.path + "/out.wav";
  const test::ChildResult r = test::runInChild([&] {
    // A file size limit of 256 kB stands for a disk that fills up mid-render.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{256 * 1024, 256 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::vector<std::string> args{kRender, "--demo", "--dry", "-o", out};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(kRender.c_str(), argv.data());
    _exit(127);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(foreignStderrLines(r.err),
            std::vector<std::string>{"render: cannot write " + out + ": File too large"});
  EXPECT_EQ(r.out, "") << "no report of a finished render";
  EXPECT_EQ(test::folderEntries(dir.path), std::vector<std::string>{});
}

// The tiny organ as a binary parameter file in `dir`, for tests about the tool rather than
// the organ: it builds in a fraction of the full organ's time.
std::string writeTinyOrgan(TempDir& dir) {
  Param p = test::tinyOrgan();
  return dir.write("tiny.dat", test::binaryParamFile(p));
}

TEST(RenderTool, KilledMidRenderLeavesNothingAtTheTarget) {
  const struct {
    int signal;
    bool leavesTemporary;  // only a kill that cannot be caught may leave one, beside the target
  } cases[] = {{SIGTERM, false}, {SIGINT, false},  {SIGHUP, false},  {SIGQUIT, false},
               {SIGPIPE, false}, {SIGUSR1, false}, {SIGALRM, false}, {SIGKILL, true}};
  TempDir organDir;
  const std::string organ = writeTinyOrgan(organDir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    TempDir dir;
    const std::string score = dir.write("long.txt", "0 stop 0 0 on\n0 on 1 60\n600 end\n");
    const std::string out = dir.path + "/out.wav";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit noCore{0, 0};  // SIGQUIT would leave a core file
      setrlimit(RLIMIT_CORE, &noCore);
      execl(kRender.c_str(), kRender.c_str(), score.c_str(), "--dry", "--param", organ.c_str(),
            "-o", out.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Wait until the render writes: its temporary file appears beside the target.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (test::folderEntries(dir.path).size() < 2 && std::chrono::steady_clock::now() < until)
      usleep(10000);
    ASSERT_EQ(test::folderEntries(dir.path).size(), 2u) << "the render never started writing";
    kill(pid, c.signal);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    const std::vector<std::string> left = test::folderEntries(dir.path);
    EXPECT_EQ(std::count(left.begin(), left.end(), "out.wav"), 0);
    if (c.leavesTemporary) {
      ASSERT_EQ(left.size(), 2u);
      EXPECT_EQ(left[0].rfind(".out.wav.", 0), 0u) << left[0];
      dir.files.push_back(dir.path + "/" + left[0]);
    } else {
      EXPECT_EQ(left, std::vector<std::string>{"long.txt"});
    }
  }
}

TEST(RenderTool, ReplacesAnEarlierFileOnlyWhenComplete) {
  TempDir dir;
  const std::string out = dir.write("out.wav", "kept");
  const std::string score = dir.write("short.txt", "0 stop 0 0 on\n0 on 1 60\n0.2 end\n");
  const test::ChildResult r = runRender({score, "--dry", "-o", out});
  ASSERT_TRUE(r.exited && r.exitStatus == 0) << r.err;
  Audio a;
  ASSERT_TRUE(readWav(out, a));
  EXPECT_NEAR(a.frames() / a.rate, 0.2, 0.01);
  EXPECT_EQ(test::folderEntries(dir.path), (std::vector<std::string>{"out.wav", "short.txt"}));
}

// A four-part hymn as an organist plays it: soprano, alto and tenor on the Great (Principal,
// Prestant and Bourdon drawn), the bass on the Pedal's Subbass, legato, one chord a beat.
std::string hymnScore() {
  const int chords[][4] = {{71, 67, 62, 43}, {72, 67, 64, 48}, {74, 66, 62, 50},
                           {71, 67, 62, 43}, {71, 67, 64, 40}, {72, 69, 64, 45},
                           {74, 66, 60, 50}, {71, 67, 62, 43}};
  std::ostringstream s;
  s << "0 stop 0 0 on\n0 stop 0 1 on\n0 stop 0 3 on\n0 stop 1 0 on\n";
  const double beat = 0.8;
  const size_t n = std::size(chords);
  for (size_t i = 0; i < n; ++i) {
    const double on = 0.1 + beat * double(i), off = on + (i + 1 == n ? 2 * beat : beat - 0.05);
    for (int v = 0; v < 4; ++v) {
      const int channel = v == 3 ? 2 : 1;
      s << on << " on " << channel << " " << chords[i][v] << "\n";
      s << off << " off " << channel << " " << chords[i][v] << "\n";
    }
  }
  s << 0.1 + beat * double(n + 1) + 2.0 << " end\n";
  return s.str();
}

// The organ as shipped, its limiter switched off.
std::string organWithoutLimiter(TempDir& dir) {
  std::ifstream in(std::string(VESK_SOURCE_DIR) + "/resources/organ/param.txt");
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  const std::string on = "limiter = { _version_ = 1, enabled = 1,";
  const size_t at = s.find(on);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) s.replace(at, on.size(), "limiter = { _version_ = 1, enabled = 0,");
  return dir.write("organ.txt", s);
}

// The pipes alone leave headroom: the demo and a hymn with pedal, dry and without the
// limiter, peak under -3 dBFS, and the hymn's last chord dies away within 2 s.
TEST(RenderTool, DemoAndHymnWithPedalPeakUnderMinusThreeDbWithoutTheLimiter) {
  TempDir dir;
  const std::string organ = organWithoutLimiter(dir);
  const std::string hymn = dir.write("hymn.txt", hymnScore());
  for (const std::string& input : {std::string("--demo"), hymn}) {
    SCOPED_TRACE(input);
    const std::string out = dir.file("out.wav");
    const test::ChildResult run = runRender({input, "--dry", "--param", organ, "-o", out});
    ASSERT_TRUE(run.exited && run.exitStatus == 0) << run.err;
    EXPECT_EQ(foreignStderrLines(run.err), std::vector<std::string>{});
    Audio a;
    ASSERT_TRUE(readWav(out, a));
    double peak = 0;
    ASSERT_TRUE(finiteAndPeak(a, peak));
    EXPECT_LT(20 * std::log10(peak), -3.0);
    EXPECT_GT(20 * std::log10(peak), -30.0);
    if (input == hymn) {
      // The last chord is held for two beats and released 2 s before the end.
      const double end = double(a.frames()) / a.rate, lastChord = levelDb(a, end - 3.2, end - 2.1);
      EXPECT_GT(lastChord, floorDb(a) + 30);
      EXPECT_LT(levelDb(a, end - 0.3, end), lastChord - 40);
    }
  }
}

// A damaged number in the parameter file is refused as it is read, before anything is built,
// with its value and place on one line; a name or a nesting too long for a short message is
// said whole. Values that stopped the program or built the organ for minutes are among them.
TEST(RenderTool, RefusesDamagedParameterFilesAsTheyAreRead) {
  TempDir dir;
  std::ifstream in(std::string(VESK_SOURCE_DIR) + "/resources/organ/param.txt");
  std::stringstream text;
  text << in.rdbuf();
  const std::string organ = text.str();
  const std::string rank = "factory.organ.keyboard[0].rank[0].";
  const std::string longName(2000, 'x');
  const std::string nested = std::string(1000, '{') + std::string(1000, '}');
  const struct {
    std::string from, to, message;  // the message after "line N, "
  } cases[] = {
      {"vy = { sz = 2, 0.0622254, 0.00462493 }", "vy = { sz = 2, 0, 0.00462493 }",
       rank + "scal_R_m: bad value 0: expected a pipe radius above 0 and at most 1 m"},
      {"vy = { sz = 2, 0.0217208, 0.00161441 }", "vy = { sz = 2, 1e30, 0.00161441 }",
       rank + "scal_W_m: bad value 1e+30: expected a cut-up above 0 and at most 0.5 m"},
      {"vy = { sz = 2, 0.00217208, 0.000267943 }", "vy = { sz = 2, 0.00217208, -1 }",
       rank + "scal_h_m: bad value -1: expected a flue height above 0 and at most 0.05 m"},
      {"vy = { sz = 3, 7.4, 7.4, 8 }", "vy = { sz = 3, 7.4, -1, 8 }",
       rank + "th_plat_m: bad value -1: expected a reduced jet velocity above 0 and at most 100"},
      {"vy = { sz = 3, 7.4, 7.4, 8 }", "vy = { sz = 3, 7.4, 1e30, 8 }",
       rank + "th_plat_m: bad value 1e+30: expected a reduced jet velocity above 0 and at most 100"},
      {"jd_coef_alpha_i = 0.3", "jd_coef_alpha_i = 10",
       "factory.sources.jd_coef_alpha_i: bad value 10: expected a jet growth coefficient from 0 "
       "to 1"},
      {"base_volume_dB = -28", "base_volume_dB = 400",
       "factory.organ.base_volume_dB: bad value 400: expected a volume from -150 to 150 dB"},
      {"mixage_volume_db = -1", "mixage_volume_db = 400",
       "userparam.mixage_volume_db: bad value 400: expected a volume from -150 to 150 dB"},
      {"span = 3", longName + " = 3",
       rank + "span: missing variable: 'span' (got " + longName + ") next: ' = 3,'"},
      {"span = 3", "span = " + nested, rank + "span: invalid number: ''"},
      {"rank = { sz = 8,\n     {", "rank = { sz = 8,\n     {" + nested,
       rank + "_version_: missing variable: '_version_' (got ) next: '" +
           nested.substr(0, 511) + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to.substr(0, 60));
    const size_t at = organ.find(c.from);
    ASSERT_NE(at, std::string::npos);
    std::string damaged = organ;
    damaged.replace(at, c.from.size(), c.to);
    const long line = 1 + std::count(organ.begin(), organ.begin() + at, '\n') +
                      std::count(c.from.begin(), c.from.end(), '\n');
    const std::string param = dir.write("organ.txt", damaged);
    const std::string out = dir.write("out.wav", "kept");
    const test::ChildResult r = runRender({"--demo", "--dry", "--param", param, "-o", out});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exitStatus, 2) << r.err;
    EXPECT_EQ(r.err, "render: " + param + ": line " + std::to_string(line) + ", " + c.message +
                         "\n");
    EXPECT_EQ(r.out, "");
    std::ifstream kept(out);
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "kept");
  }
}

}  // namespace render_test
}  // namespace vesk
