// The real-time organ engine: turns queued events and rebuilt payloads into audio in fixed
// sub-blocks independent of the device's chunk size. The core is organ-independent; the engine
// template binds it to the organ's components through a `Parts` type that names them.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "bas/chrono.h"
#include "bas/error.h"
#include "dsp/anti_click.h"
#include "dsp/parametric_equalizer.h"
#include "dsp/samples_chunk.h"
#include "dsp/varying_scalar.h"
#include "eng/engine_event.h"
#include "eng/engine_status.h"
#include "eng/peak_limiter.h"
#include "eng/rtupdatable.h"

namespace vesk {

class RealTimeEngineCore : public RtUpdatable {
 public:
  static constexpr uint32_t kHistoryKey = 0x70726f63;  // "proc"
  static constexpr uint32_t kUndelivered = 0xFFFFFFFFu;

  // The engine's own payload: output gain, anti-click and the sub-block being delivered.
  class Data : public Payload {
   public:
    float sampleRate = 0.0f;
    float gainDb = 0.0f;
    ExpVaryingScalar gainRamp;
    uint8_t resetRequested = 0;
    AntiClick antiClick;
    SamplesChunk subBlock;
    uint32_t position = kUndelivered;  // frames of subBlock already copied out
    // Level statistics since the last status publication.
    uint32_t frames = 0;
    float peak = 0.0f;
    float channelPeak[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float minLimiterGain = 1.0f;
  };

  // Wet and dry gains and the decay duration of the reverb for a mix percentage.
  struct ReverbMix {
    float wet;
    float dry;
    float duration;
  };
  static ReverbMix reverbMix(float mixageReverbPc);

  // Fills a new payload: ramp target from gainDb, anti-click and a zeroed sub-block.
  static void fillPayload(Data& d, float sampleRate, float gainDb, uint32_t channels,
                          uint32_t subBlockFrames);

  ~RealTimeEngineCore() override;

  // Audio thread, once per output chunk.
  void process(SamplesChunk& out, bool realtime);

  // Any thread.
  int32_t pushEvent(const EngineEvent& event) { return queue_.push(event); }
  int32_t pushReset() { return queue_.pushReset(); }
  // Events refused by a full queue, and releases carried past it (never lost).
  uint64_t droppedEvents() const { return queue_.droppedCount(); }
  uint64_t carriedReleases() const { return queue_.carriedCount(); }

  // Building thread (one at a time).
  void readStatus(EngineStatus& out) { status_.read(out); }

  double engineTime() const { return engineTime_.load(std::memory_order_relaxed); }
  double processingSeconds() const { return processingSeconds_.load(std::memory_order_relaxed); }
  bool realtime() const { return realtime_ != 0; }
  RtUpdatableManager& updates() { return manager_; }
  PeakLimiter& peakLimiter() { return *limiter_; }

 protected:
  RealTimeEngineCore();

  // Hooks into the organ's components, all on the audio thread except where noted.
  virtual void takeComponentPayloads() = 0;
  virtual void resetComponents() = 0;
  virtual void dispatchAction(const EngineEvent& event) = 0;
  // Sounding pipes and ambient noise into the zeroed sub-block, then finished pipes purged.
  virtual void renderSources(SamplesChunk& subBlock) = 0;
  virtual void reverbProcess(SamplesChunk& subBlock) = 0;
  virtual void publishComponents(EngineStatusRecord& record) = 0;
  virtual void pushHistory(SamplesChunk& out) = 0;

  // Applies the due events of the sub-block covering output frames first ... last.
  void popEvents(int64_t first, int64_t last);
  // A reset event: the next chunk resets the whole engine.
  void requestEngineReset();

  // Detaches the components before the manager goes; the derived destructor calls it.
  void releaseCore();

 private:
  void takeNewPayloads();
  void adoptEnginePayload();
  void renderSubBlock(Data& d);
  void publishStatus();

  EngineStatusExchange status_;
  RtUpdatableManager manager_;
  EngineEventQueue queue_;
  int64_t previousChunkFrames_ = 0;
  std::unique_ptr<PeakLimiter> limiter_;
  std::atomic<double> engineTime_{0.0};
  std::atomic<double> processingSeconds_{0.0};
  uint8_t realtime_ = 0;
  LoadRecord loadStats_;
  PerfChrono chrono_;
};

// Parts names the organ's component types and the records their builders take:
//   KeyboardAction, PipeGeneratorsManager, SoundRecording, AmbientNoise, WaveformHistory,
//   SimpleReverb (a holder filled by static create(holder, manager, convolver)), Param and
//   ModeledOrgan (the organ parameter block and model), PipeRef, KeyboardLayout,
//   RecordingSetup, NoiseDefinition, ReverbSelection, and static
//   makePipeIndices(const ModeledOrgan&).
template <class Parts>
class RealTimeOrganEngine : public RealTimeEngineCore {
 public:
  using KeyboardAction = typename Parts::KeyboardAction;
  using PipeGeneratorsManager = typename Parts::PipeGeneratorsManager;
  using SoundRecording = typename Parts::SoundRecording;
  using AmbientNoise = typename Parts::AmbientNoise;
  using WaveformHistory = typename Parts::WaveformHistory;
  using SimpleReverb = typename Parts::SimpleReverb;
  using Param = typename Parts::Param;
  using ModeledOrgan = typename Parts::ModeledOrgan;
  using PipeRef = typename Parts::PipeRef;
  using KeyboardLayout = typename Parts::KeyboardLayout;
  using RecordingSetup = typename Parts::RecordingSetup;

  // The engine payload also carries the scratch pipe list, so that its room is sized off the
  // audio thread without touching the list the audio thread is using.
  class OrganData : public Data {
   public:
    std::vector<PipeRef> pipeList;
  };

  RealTimeOrganEngine();
  ~RealTimeOrganEngine() override;

  // Building thread: one update carrying every component's new payload.
  void rebuild(const Param& params, const ModeledOrgan& organ);

  static KeyboardLayout makeKeyboardLayout(const Param& params);
  static RecordingSetup makeRecordingSetup(const Param& params, const ModeledOrgan& organ);

  KeyboardAction& keyboardAction() { return *keyboardAction_; }
  PipeGeneratorsManager& pipeGenerators() { return *pipeGenerators_; }
  SoundRecording& soundRecording() { return *soundRecording_; }
  AmbientNoise& ambientNoise() { return *ambientNoise_; }
  WaveformHistory& waveformHistory() { return *waveformHistory_; }
  SimpleReverb& reverb() { return *reverb_; }

 protected:
  void takeComponentPayloads() override;
  void resetComponents() override;
  void dispatchAction(const EngineEvent& event) override;
  void renderSources(SamplesChunk& subBlock) override;
  void reverbProcess(SamplesChunk& subBlock) override { reverb_->process(subBlock, subBlock); }
  void publishComponents(EngineStatusRecord& record) override;
  void pushHistory(SamplesChunk& out) override {
    waveformHistory_->push(kHistoryKey, out);
    waveformHistory_->mixQueued(out);
  }

 private:
  std::unique_ptr<KeyboardAction> keyboardAction_;
  std::unique_ptr<PipeGeneratorsManager> pipeGenerators_;
  std::unique_ptr<AmbientNoise> ambientNoise_;
  std::unique_ptr<SoundRecording> soundRecording_;
  std::unique_ptr<WaveformHistory> waveformHistory_;
  std::unique_ptr<SimpleReverb> reverb_;
};

// ------------------------------------------------------------------------- implementation

template <class Parts>
RealTimeOrganEngine<Parts>::RealTimeOrganEngine() {
  RtUpdatableManager* m = &updates();
  keyboardAction_ = std::make_unique<KeyboardAction>(m);
  pipeGenerators_ = std::make_unique<PipeGeneratorsManager>(m);
  ambientNoise_ = std::make_unique<AmbientNoise>(m);
  soundRecording_ =
      std::make_unique<SoundRecording>(m, pipeGenerators_.get(), ambientNoise_.get());
  waveformHistory_ = std::make_unique<WaveformHistory>(m);
  reverb_ = std::make_unique<SimpleReverb>();
  SimpleReverb::create(*reverb_, m, nullptr);
}

template <class Parts>
RealTimeOrganEngine<Parts>::~RealTimeOrganEngine() {
  keyboardAction_.reset();
  pipeGenerators_.reset();
  ambientNoise_.reset();
  soundRecording_.reset();
  waveformHistory_.reset();
  reverb_.reset();
  releaseCore();
}

template <class Parts>
typename Parts::KeyboardLayout RealTimeOrganEngine<Parts>::makeKeyboardLayout(
    const Param& params) {
  KeyboardLayout layout;
  const auto& keyboards = params.organ.keyboards;
  for (const auto& kb : keyboards) {
    typename KeyboardLayout::Keyboard k;
    k.rankCount = static_cast<uint32_t>(kb.ranks.size());
    k.extent = kb.extent;
    for (float n : kb.notes) k.notes.push_back(static_cast<int32_t>(n));
    k.couplers = kb.couplers;
    k.stops = kb.stops;
    layout.keyboards.push_back(std::move(k));
  }
  const auto& out = params.output;
  if (out.keyb_of_channel.size() != 16) internalError("eng/realtime_manager.cc", 358);
  for (auto v : out.keyb_of_channel) layout.channelKeyboard.push_back(static_cast<int32_t>(v));
  if (out.all_coupler_switch.size() != keyboards.size() ||
      out.all_stop_switch.size() != keyboards.size())
    internalError("eng/realtime_manager.cc", 362);
  layout.couplerSwitches = out.all_coupler_switch;
  layout.stopSwitches = out.all_stop_switch;
  return layout;
}

template <class Parts>
typename Parts::RecordingSetup RealTimeOrganEngine<Parts>::makeRecordingSetup(
    const Param& params, const ModeledOrgan& organ) {
  const auto& out = params.output;
  RecordingSetup r;
  r.sampleRate = out.final_sample_rate;
  r.speedOfSound = params.air[2];
  r.blockSize = out.nchunk;
  const uint32_t channels = out.final_nb_channels;
  if (channels != 0 && channels != 2 && channels != 4)
    internalError("eng/realtime_manager.cc", 380);
  const size_t gains = channels < 2 ? channels : 2;
  const auto& mics = params.mix.mics;
  for (size_t i = 0; i < mics.size(); ++i) {
    if (mics[i].mictype != 0) internalError("eng/realtime_manager.cc", 389);
    typename RecordingSetup::Microphone m;
    const auto& pos = mics[i].pos;
    m.x = pos.size() > 0 ? std::fabs(pos[0]) : 0.0f;
    if (i == 0) m.x = -m.x;
    m.y = pos.size() > 1 ? pos[1] : 0.0f;
    m.z = pos.size() > 2 ? pos[2] : 0.0f;
    m.gains.assign(gains, 0.0f);
    for (size_t g = 0; g < gains && g < mics[i].level.size(); ++g) m.gains[g] = mics[i].level[g];
    r.microphones.push_back(std::move(m));
  }
  r.pipeIndices = Parts::makePipeIndices(organ);
  for (const auto& p : params.organ.ambientNoisePos) {
    typename RecordingSetup::NoiseSource s;
    s.x = p.size() > 0 ? p[0] : 0.0f;
    s.y = p.size() > 1 ? p[1] : 0.0f;
    s.z = p.size() > 2 ? p[2] : 0.0f;
    s.level = params.organ.ambientNoiseLevel;
    r.noiseSources.push_back(s);
  }
  return r;
}

template <class Parts>
void RealTimeOrganEngine<Parts>::rebuild(const Param& params, const ModeledOrgan& organ) {
  RtUpdatableManager& m = updates();
  m.beginUpdate();
  const auto& out = params.output;
  const auto& mix = params.mix;

  keyboardAction_->buildData(makeKeyboardLayout(params));
  pipeGenerators_->buildData(params, organ);

  typename Parts::NoiseDefinition noise;
  noise.sampleRate = out.final_sample_rate;
  noise.channels = 2;
  noise.gain = 1.0f;
  noise.sections = parseEqSectionList(params.organ.ambientNoiseEq);
  ambientNoise_->buildData(noise);

  soundRecording_->buildData(makeRecordingSetup(params, organ));

  waveformHistory_->addStream(kHistoryKey, out.final_nb_channels,
                              static_cast<uint32_t>(out.final_sample_rate));
  waveformHistory_->publish();

  PeakLimiter::Settings lim;
  lim.enabled = mix.limiter.enabled != 0;
  lim.sampleRate = out.final_sample_rate;
  lim.channels = out.final_nb_channels;
  lim.shelfGainDb = params.limiterGain;
  const float sharpness = std::fmin(std::fmax(mix.limiter.sharpness, 1e-6f), 3.0f);
  lim.shelfFrequency = 200.0f * std::pow(10.0f, sharpness);
  lim.order = static_cast<int32_t>(params.limiterOrder);
  lim.gainDb = mix.limiter.gain_db;
  lim.thresholdDb = mix.limiter.threshold_db;
  peakLimiter().setData(lim);

  const ReverbMix rm = reverbMix(mix.mixage_reverb_pc);
  typename Parts::ReverbSelection rq;
  rq.id = mix.reverb.ref.id;
  rq.name = mix.reverb.ref.name;
  rq.enabled = mix.reverb.enabled != 0;
  rq.wetGain = rm.wet;
  rq.dryGain = rm.dry;
  rq.room_size = mix.reverb.room_size;
  rq.resampling_factor = mix.reverb.resampling_factor;
  rq.rv_duration = rm.duration;
  rq.envelope_decay_db = mix.reverb.envelope_decay_db;
  rq.predelay = mix.reverb.predelay;
  rq.reflections_db = mix.reverb.reflections_db;
  rq.tone_control = mix.reverb.tone_control;
  rq.externalImpulse = nullptr;
  rq.sampleRate = out.final_sample_rate;
  rq.channels = out.final_nb_channels;
  rq.blockSize = out.nchunk;
  rq.threaded = true;
  reverb_->setReverb(rq);

  auto* d = new OrganData();
  fillPayload(*d, out.final_sample_rate, mix.mixage_volume_db + params.organ.baseVolume,
              out.final_nb_channels, out.nchunk);
  d->pipeList.reserve(organ.pipes.elements.size());
  setPayload(d);
  m.commitUpdate();
}

template <class Parts>
void RealTimeOrganEngine<Parts>::takeComponentPayloads() {
  keyboardAction_->rtUpdate();
  pipeGenerators_->rtUpdate();
  ambientNoise_->rtUpdate();
  soundRecording_->rtUpdate();
  waveformHistory_->rtUpdate();
  reverb_->rtUpdate();
}

template <class Parts>
void RealTimeOrganEngine<Parts>::resetComponents() {
  // Keys and pipes were cleared where the reset event stood; clearing them again here would
  // silence keys pressed after it in the same chunk (a chord right after start).
  soundRecording_->resetChannels();
  reverb_->requestClear();
}

template <class Parts>
void RealTimeOrganEngine<Parts>::dispatchAction(const EngineEvent& e) {
  std::vector<PipeRef>& list = current<OrganData>()->pipeList;
  if (!list.empty()) internalError("eng/realtime_manager.cc", 451);
  KeyboardAction& kb = *keyboardAction_;
  PipeGeneratorsManager& pipes = *pipeGenerators_;
  const auto t = e.time;
  switch (static_cast<uint32_t>(e.type)) {
    case EngineEvent::KeyDown:
      kb.keyOn(e.channel, e.note, list);
      pipes.noteOn(list, t);
      break;
    case EngineEvent::KeyUp:
      kb.keyOff(e.channel, e.note, list);
      pipes.noteOff(list, t);
      break;
    case EngineEvent::StopChange:
      kb.setStop(e.keyboard, e.stop, e.on != 0, list);
      if (e.on)
        pipes.noteOn(list, t);
      else
        pipes.noteOff(list, t);
      break;
    case EngineEvent::CouplerBit:
      kb.setCouplerBit(e.keyboard, e.bit, e.on != 0, list);
      if (e.on)
        pipes.noteOn(list, t);
      else
        pipes.noteOff(list, t);
      break;
    case EngineEvent::Sustain:
      kb.setSustain(e.on != 0, list);
      if (!e.on) pipes.noteOff(list, t);
      break;
    case EngineEvent::Sostenuto:
      kb.setSostenuto(e.on != 0, list);
      if (!e.on) pipes.noteOff(list, t);
      break;
    case EngineEvent::AllNotesOff:
      kb.allNotesOff(list);
      pipes.noteOff(list, t);
      break;
    case EngineEvent::AllSoundOff:
    case EngineEvent::Reset:
      kb.clearAll();
      pipes.resetAll();
      requestEngineReset();
      break;
    case EngineEvent::AllControllersOff:
      kb.releasePedals(list);
      pipes.noteOff(list, t);
      break;
    default:
      break;
  }
  list.clear();
}

template <class Parts>
void RealTimeOrganEngine<Parts>::renderSources(SamplesChunk& subBlock) {
  soundRecording_->process(subBlock);
  pipeGenerators_->purgeFinished();
}

template <class Parts>
void RealTimeOrganEngine<Parts>::publishComponents(EngineStatusRecord& r) {
  const KeyboardAction& kb = *keyboardAction_;
  const uint32_t keyboards = kb.keyboardCount();
  for (uint32_t k = 0; k < keyboards && k < r.keys.size(); ++k) {
    auto& words = r.keys[k];
    const uint32_t keys = kb.keyCount(k);
    for (uint32_t j = 0; j < keys && j < words.size(); ++j)
      words[j] = kb.isKeyActive(k, j) ? words[j] | 0x80000000u : words[j] & ~0x80000000u;
  }
  for (uint32_t k = 0; k < keyboards && k < r.stops.size(); ++k) {
    auto& bits = r.stops[k];
    const uint32_t stops = kb.stopCount(k);
    for (uint32_t s = 0; s < stops && s < bits.size(); ++s) bits[s] = kb.isStopOn(k, s);
  }
  r.soundingPipes = static_cast<uint32_t>(pipeGenerators_->soundingPipes().size());
}

}  // namespace vesk
