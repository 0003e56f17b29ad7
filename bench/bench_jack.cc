// The instrument played through the JACK device as the program plays it: the audio processor
// rendering a held chord from MIDI in the device's process callback, on a private dummy server
// at 256 and 64 frames. Each run is timed against an idle client (a callback that only writes
// silence) on the same server in the same run; the two alternate over several repeats, so
// that load from the rest of the machine falls on both alike, and the worst and median of the
// repeats are reported: the server's xruns and the process callback's worst time, and for the
// organ the blocks whose reverb tail was late (played one block late instead of waited for).

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bas/env.h"
#include "eng/mtconvolver.h"
#include "eng/organ_engine.h"
#include "eng/runtime_context.h"
#include "eng/vorgan.h"
#include "plugin/brovane_juce_plugin.h"
#include "plugin/embedded_resources.h"
#include "standalone/jack_audio_device.h"
#include "tests/standalone/jack_server.h"

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;

constexpr double kSeconds = 5.0;
constexpr int kRepeats = 3;
constexpr double kRate = 48000.0;
const int kChord[] = {36, 43, 48, 52, 55, 60, 64, 67, 72, 76};

// Counts the server's xruns through a client of its own.
class XrunCounter {
 public:
  XrunCounter() {
    using SetXrun = int (*)(jack_client_t*, int (*)(void*), void*);
    const auto setXrun = reinterpret_cast<SetXrun>(jackSymbol("jack_set_xrun_callback"));
    jack_status_t status = 0;
    client_ = jack_client_open("xrun counter", JackNoStartServer, &status);
    if (client_ == nullptr || setXrun == nullptr) return;
    setXrun(client_, &XrunCounter::onXrun, this);
    jack_activate(client_);
  }
  ~XrunCounter() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  bool ok() const { return client_ != nullptr; }
  int count() const { return xruns_.load(); }

 private:
  static int onXrun(void* self) {
    static_cast<XrunCounter*>(self)->xruns_.fetch_add(1);
    return 0;
  }
  jack_client_t* client_ = nullptr;
  std::atomic<int> xruns_{0};
};

// Times each block of the device. With a processor it is prepared when the device starts, as a
// host prepares it, and is handed the chord's note-ons in the first block; without one the
// block is silence.
class TimedCallback : public juce::AudioIODeviceCallback {
 public:
  explicit TimedCallback(BrovaneJucePlugin* processor) : processor_(processor) {
    midi_.ensureSize(1024);
  }

  // The reverb's convolver, when the processor has one.
  MTConvolver* convolver() const {
    if (processor_ == nullptr || processor_->getEngine() == nullptr) return nullptr;
    return processor_->getEngine()->organ()->engine().reverb().convolver();
  }
  double worstSeconds() const { return worst_.load(); }
  float peak() const { return peak_.load(); }
  int64_t blocks() const { return blocks_.load(); }

  void audioDeviceAboutToStart(juce::AudioIODevice* device) override {
    worst_ = 0.0;
    peak_ = 0.0f;
    blocks_ = 0;
    if (processor_ == nullptr) return;
    const int outputs = device->getActiveOutputChannels().countNumberOfSetBits();
    const double rate = device->getCurrentSampleRate();
    const int block = device->getCurrentBufferSizeSamples();
    processor_->setPlayConfigDetails(0, outputs, rate, block);
    processor_->prepareToPlay(rate, block);
    midi_.clear();
    for (int note : kChord) midi_.addEvent(juce::MidiMessage::noteOn(1, note, juce::uint8(100)), 0);
  }
  void audioDeviceStopped() override {}
  void audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs,
                                        int outputCount, int frames,
                                        const juce::AudioIODeviceCallbackContext&) override {
    const auto t0 = Clock::now();
    bool all = true;
    for (int c = 0; c < outputCount; ++c) all = all && outputs[c] != nullptr;
    if (processor_ != nullptr && all) {
      // Refers to the device's buffers: nothing is allocated here.
      juce::AudioBuffer<float> buffer(outputs, outputCount, frames);
      processor_->processBlock(buffer, midi_);
      midi_.clear();
      peak_.store(std::max(peak_.load(), buffer.getMagnitude(0, frames)));
    } else {
      for (int c = 0; c < outputCount; ++c)
        if (outputs[c] != nullptr) std::fill(outputs[c], outputs[c] + frames, 0.0f);
    }
    blocks_.fetch_add(1);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    if (took > worst_.load()) worst_.store(took);
  }

 private:
  BrovaneJucePlugin* processor_;
  juce::MidiBuffer midi_;
  std::atomic<double> worst_{0.0};
  std::atomic<float> peak_{0.0f};
  std::atomic<int64_t> blocks_{0};
};

struct Run {
  int xruns = -1;
  int64_t lateTails = 0;
  double worst = 0.0;
  int64_t blocks = 0;
  float peak = 0.0f;
};

// Plays `callback` through a fresh JACK device, stereo, for the fixed time.
Run play(TimedCallback& callback, const XrunCounter& xruns) {
  JackAudioIODevice device(true, JackClientSettings());
  Run run;
  const juce::String error = device.open({}, juce::BigInteger(3), kRate, 0);
  if (error.isNotEmpty()) {
    std::fprintf(stderr, "bench_jack: %s\n", error.toRawUTF8());
    return run;
  }
  const int before = xruns.count();
  const MTConvolver* convolver = callback.convolver();
  const uint64_t lateBefore = convolver != nullptr ? convolver->lateBlocks() : 0;
  device.start(&callback);
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  device.close();
  run.xruns = xruns.count() - before;
  if (convolver != nullptr) run.lateTails = int64_t(convolver->lateBlocks() - lateBefore);
  run.worst = callback.worstSeconds();
  run.blocks = callback.blocks();
  run.peak = callback.peak();
  return run;
}

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Summary {
  int xrunsMedian, xrunsWorst;
  int64_t lateMedian, lateWorst;
  double worstMedian, worstWorst;
  int64_t blocks = 0;
  float peak = 0.0f;
};

Summary summarise(const std::vector<Run>& runs) {
  std::vector<int> xruns;
  std::vector<double> worst;
  std::vector<int64_t> late;
  Summary s{};
  for (const Run& r : runs) {
    xruns.push_back(r.xruns);
    late.push_back(r.lateTails);
    worst.push_back(r.worst);
    s.blocks += r.blocks;
    s.peak = std::max(s.peak, r.peak);
  }
  s.xrunsMedian = median(xruns);
  s.xrunsWorst = *std::max_element(xruns.begin(), xruns.end());
  s.worstMedian = median(worst);
  s.worstWorst = *std::max_element(worst.begin(), worst.end());
  s.lateMedian = median(late);
  s.lateWorst = *std::max_element(late.begin(), late.end());
  return s;
}

void printSummary(const char* who, const Summary& s, double period) {
  std::printf(
      "  %-18s xruns median %d, worst %d | worst callback median %.3f ms (%.0f%%), worst "
      "%.3f ms (%.0f%%) | %lld blocks, peak %.3f\n",
      who, s.xrunsMedian, s.xrunsWorst, 1e3 * s.worstMedian, 100.0 * s.worstMedian / period,
      1e3 * s.worstWorst, 100.0 * s.worstWorst / period, static_cast<long long>(s.blocks),
      s.peak);
}

bool benchFrames(BrovaneJucePlugin& processor, int frames) {
  bool realtime = true;
  auto server = std::make_unique<test::JackServer>(2, frames, realtime);
  if (!server->running()) {
    realtime = false;
    server = std::make_unique<test::JackServer>(2, frames, realtime);
  }
  if (!server->running()) {
    std::fprintf(stderr, "bench_jack: no JACK server could be started\n");
    return false;
  }
  XrunCounter xruns;
  if (!xruns.ok()) {
    std::fprintf(stderr, "bench_jack: the xrun counter could not join the server\n");
    return false;
  }

  TimedCallback idle(nullptr);
  TimedCallback playing(&processor);
  std::vector<Run> idleRuns, organRuns;
  for (int r = 0; r < kRepeats; ++r) {
    // Alternating order, so that neither side always follows the other.
    if (r % 2 == 0) idleRuns.push_back(play(idle, xruns));
    organRuns.push_back(play(playing, xruns));
    if (r % 2 == 1) idleRuns.push_back(play(idle, xruns));
    if (idleRuns.back().xruns < 0 || organRuns.back().xruns < 0) return false;
  }

  const double period = frames / kRate;
  const Summary organ = summarise(organRuns), quiet = summarise(idleRuns);
  std::printf("jack %d frames (%s server, period %.3f ms), %d runs of %.0f s each:\n", frames,
              realtime ? "real-time" : "non-real-time", 1e3 * period, kRepeats, kSeconds);
  printSummary("organ (processor):", organ, period);
  std::printf("  %-18s reverb tail late in %lld blocks (median), %lld (worst)\n", "",
              static_cast<long long>(organ.lateMedian), static_cast<long long>(organ.lateWorst));
  printSummary("idle client:", quiet, period);
  const bool met = organ.xrunsMedian <= quiet.xrunsMedian && organ.worstMedian < 0.5 * period;
  std::printf("  median xruns no more than the idle client's, median worst callback under half "
              "the period: %s\n",
              met ? "yes" : "no");
  std::fflush(stdout);
  return true;
}

}  // namespace

int main() {
  char home[] = "/tmp/vesk-bench-jack-XXXXXX";
  if (mkdtemp(home) == nullptr) {
    std::perror("bench_jack: mkdtemp");
    return 1;
  }
  setenv("HOME", home, 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
  initBaseLibrary();
  if (isWrapperKindUnset()) setWrapperKind(kWrapperStandalone);
  useEmbeddedResources();
  bool ok = true;
  {
    juce::ScopedJuceInitialiser_GUI juce;
    BrovaneJucePlugin processor;
    for (int frames : {256, 64}) ok = benchFrames(processor, frames) && ok;
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return ok ? 0 : 1;
}
