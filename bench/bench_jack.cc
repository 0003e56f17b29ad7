// The organ played through the JACK device on a private dummy server, at 256 and 64 frames:
// the server's xruns and the process callback's worst time while the organ holds a chord,
// beside the same figures for a client whose callback only writes silence.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "dsp/samples_chunk.h"
#include "eng/param_file.h"
#include "eng/vorgan.h"
#include "standalone/jack_audio_device.h"
#include "tests/standalone/jack_server.h"

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;

constexpr double kSeconds = 10.0;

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

// Times each block; the organ renders it when there is one, otherwise it is silence.
class TimedCallback : public juce::AudioIODeviceCallback {
 public:
  explicit TimedCallback(Vorgan* organ, SamplesChunk* chunk) : organ_(organ), chunk_(chunk) {}

  double worstSeconds() const { return worst_.load(); }
  float peak() const { return peak_.load(); }
  int64_t blocks() const { return blocks_.load(); }

  void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
  void audioDeviceStopped() override {}
  void audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs,
                                        int outputCount, int frames,
                                        const juce::AudioIODeviceCallbackContext&) override {
    const auto t0 = Clock::now();
    const bool render = organ_ != nullptr && static_cast<uint32_t>(frames) == chunk_->frames;
    if (render) organ_->render(*chunk_, true);
    float peak = peak_.load();
    for (int c = 0; c < outputCount; ++c) {
      if (outputs[c] == nullptr) continue;
      if (render && c < static_cast<int>(chunk_->channels)) {
        const float* src = chunk_->channel(static_cast<uint32_t>(c));
        for (int i = 0; i < frames; ++i) {
          outputs[c][i] = src[i];
          peak = std::max(peak, std::fabs(src[i]));
        }
      } else {
        std::fill(outputs[c], outputs[c] + frames, 0.0f);
      }
    }
    peak_.store(peak);
    blocks_.fetch_add(1);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    if (took > worst_.load()) worst_.store(took);
  }

 private:
  Vorgan* organ_;
  SamplesChunk* chunk_;
  std::atomic<double> worst_{0.0};
  std::atomic<float> peak_{0.0f};
  std::atomic<int64_t> blocks_{0};
};

struct Run {
  int xruns = -1;
  double worst = 0.0;
  int64_t blocks = 0;
  float peak = 0.0f;
};

// Plays `callback` through a fresh JACK device for the fixed time.
Run play(TimedCallback& callback, const XrunCounter& xruns) {
  JackAudioIODevice device(true, JackClientSettings());
  Run run;
  if (device.open({}, juce::BigInteger(3), 48000.0, 0).isNotEmpty()) return run;
  const int before = xruns.count();
  device.start(&callback);
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  device.close();
  run.xruns = xruns.count() - before;
  run.worst = callback.worstSeconds();
  run.blocks = callback.blocks();
  run.peak = callback.peak();
  return run;
}

void postChord(Vorgan& organ, EngineEvent::Type type) {
  for (int note : {36, 43, 48, 52, 55, 60, 64, 67, 72, 76}) {
    EngineEvent e;
    e.type = type;
    e.note = note;
    organ.postAction(e);
  }
}

bool benchFrames(int frames) {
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

  TimedCallback idle(nullptr, nullptr);
  const Run quiet = play(idle, xruns);

  Param p;
  std::string error;
  if (!readParamFile(VESK_PARAM_DAT, p, error)) {
    std::fprintf(stderr, "bench_jack: %s\n", error.c_str());
    return false;
  }
  p.output.nchunk = static_cast<uint32_t>(frames);
  p.output.final_sample_rate = 48000.0f;
  p.output.final_nb_channels = 2;
  EngineStatus status;
  Mutex statusMutex;
  Vorgan organ(&status, &statusMutex);
  organ.setParams(p, false);
  organ.startWorker();
  SamplesChunk chunk;
  chunk.allocate(2, static_cast<uint32_t>(frames));
  postChord(organ, EngineEvent::KeyDown);
  TimedCallback playing(&organ, &chunk);
  const Run organRun = play(playing, xruns);
  organ.stopWorker();

  const double period = frames / 48000.0;
  std::printf(
      "jack %3d frames (%s server), %.0f s each: organ: xruns %d, worst callback %.3f ms "
      "(%.0f%% of the %.3f ms period), %lld blocks, peak %.3f | idle client: xruns %d, worst "
      "callback %.3f ms, %lld blocks\n",
      frames, realtime ? "real-time" : "non-real-time", kSeconds, organRun.xruns,
      1e3 * organRun.worst, 100.0 * organRun.worst / period, 1e3 * period,
      static_cast<long long>(organRun.blocks), organRun.peak, quiet.xruns, 1e3 * quiet.worst,
      static_cast<long long>(quiet.blocks));
  std::fflush(stdout);
  return organRun.xruns >= 0 && quiet.xruns >= 0;
}

}  // namespace

int main() {
  juce::ScopedJuceInitialiser_GUI juce;
  bool ok = true;
  for (int frames : {256, 64}) ok = benchFrames(frames) && ok;
  return ok ? 0 : 1;
}
