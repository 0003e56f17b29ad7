/*
 * Cuts output chunks of any length from sub-blocks of fixed length. process first adopts the
 * payloads committed by the building thread, then copies out what is left of the current sub-block
 * and renders another whenever it runs out, applying the events due in it beforehand. The engine's
 * payload holds the sub-block, the read position and the gain ramp, so adoptEnginePayload carries
 * them over to keep the sound continuous. Levels and load gather until publishStatus gets a
 * record.
 */
#include "eng/realtime_manager.h"

#include <algorithm>
#include <cstring>

#include "eng/interpolated_data.h"

namespace vesk {

namespace {

constexpr float kDbToAmplitude = 0.115129255f;  // ln(10) / 20

float dbToGain(float db) { return db == 0.0f ? 1.0f : std::exp(db * kDbToAmplitude); }

}  // namespace

RealTimeEngineCore::ReverbMix RealTimeEngineCore::reverbMix(float a) {
  const InterpolatedData level(0.0f, -50.0f, 10.0f, -20.0f, 50.0f, 6.0f, 90.0f, 20.0f);
  const InterpolatedData decay(50.0f, 2.0f, 90.0f, 5.0f, 100.0f, 10.0f);
  const float e = level.evaluate(3, a);
  const float g = e <= -49.9f ? 0.0f : dbToGain(e);
  // Makes sqrt(wet * wet + dry * dry) equal to (1 + 3g) / (1 + g), which rises from 1 towards 3
  // with g: g = 0 gives wet 0 and dry 1, g = 1 gives about 1.41 for both.
  const float l = (1.0f + 3.0f * g) / (1.0f + g) / std::sqrt(1.0f + g * g);
  return ReverbMix{g * l, l, decay.evaluate(3, a)};
}

void RealTimeEngineCore::fillPayload(Data& d, float sampleRate, float gainDb, uint32_t channels,
                                     uint32_t subBlockFrames) {
  d.sampleRate = sampleRate;
  d.gainDb = gainDb;
  d.resetRequested = 0;
  d.antiClick.setup(channels, sampleRate);
  d.subBlock.allocate(channels, subBlockFrames);
  // Counts as past the end of a sub-block, so the first chunk renders one before copying. The gain
  // ramp is not set here, because its start depends on the payload in play at adoption.
  d.position = kUndelivered;
}

// The base starts detached because manager_, a member, is not yet constructed when the base
// constructor runs.
RealTimeEngineCore::RealTimeEngineCore() : RtUpdatable(nullptr) {
  setManager(&manager_);
  limiter_ = std::make_unique<PeakLimiter>(&manager_);
}

RealTimeEngineCore::~RealTimeEngineCore() { releaseCore(); }

// Runs from the derived destructor and again from this class's own, where it finds nothing left to
// do. Without the detach, the base destructor would unregister from manager_ after that member is
// gone.
void RealTimeEngineCore::releaseCore() {
  limiter_.reset();
  if (manager() != nullptr) setManager(nullptr);
}

void RealTimeEngineCore::process(SamplesChunk& out, bool realtime) {
  chrono_.start();
  manager_.enterRealTimeThread();
  if (manager_.acquireForBlock()) takeNewPayloads();
  manager_.releaseIndex();

  Data* d = current<Data>();
  if (d == nullptr) {
    // Nothing was ever built: silence rather than a dereference of nothing.
    for (uint32_t c = 0; c < out.channels; ++c) std::fill_n(out.channel(c), out.frames, 0.0f);
    chrono_.stopUnits();
    manager_.leaveRealTimeThread();
    return;
  }
  if (d->resetRequested) {
    resetComponents();
    limiter_->requestReset();
    d->antiClick.trigger(UINT64_MAX);
    d->resetRequested = 0;
  }
  realtime_ = realtime ? 1 : 0;
  queue_.takeForChunk(previousChunkFrames_);
  previousChunkFrames_ = out.frames;

  SamplesChunk& s = d->subBlock;
  const uint32_t length = s.frames;
  if (length == 0 || s.channels == 0) {
    // No sub-block to deliver (no output channels or an empty block length): silence.
    for (uint32_t c = 0; c < out.channels; ++c) std::fill_n(out.channel(c), out.frames, 0.0f);
  } else {
    uint32_t i = 0;
    while (i < out.frames) {
      // With 64-frame sub-blocks and a first chunk of 100 frames, the second sub-block is rendered
      // at i = 64 with events up to frame 127 and gives 36 frames; its other 28 open the next
      // chunk.
      if (d->position >= length) {
        d->position = 0;
        popEvents(i, static_cast<int64_t>(i) + length - 1);
        renderSubBlock(*d);
      }
      const uint32_t n = std::min(length - d->position, out.frames - i);
      for (uint32_t c = 0; c < out.channels; ++c) {
        float* dst = out.channel(c) + i;
        // A three-channel output takes the stereo pair and leaves its third channel silent.
        if (out.channels == 3 && c == 2)
          std::fill_n(dst, n, 0.0f);
        else
          std::memcpy(dst, s.channel(c % s.channels) + d->position, n * sizeof(float));
      }
      d->position += n;
      i += n;
    }
  }

  const double seconds = static_cast<double>(chrono_.stopUnits()) * PerfChrono::secondsPerUnit();
  processingSeconds_.store(processingSeconds() + seconds, std::memory_order_relaxed);
  if (out.frames > 0 && d->sampleRate > 0.0f) {
    const double duration = static_cast<double>(out.frames) / d->sampleRate;
    engineTime_.store(engineTime() + duration, std::memory_order_relaxed);
    const auto load = static_cast<float>(seconds / duration);
    loadStats_.merge(LoadRecord{out.frames, load, load});
  }
  pushHistory(out);
  publishStatus();
  manager_.leaveRealTimeThread();
}

void RealTimeEngineCore::takeNewPayloads() {
  takeComponentPayloads();
  limiter_->rtUpdate();
  adoptEnginePayload();
}

void RealTimeEngineCore::adoptEnginePayload() {
  auto* n = static_cast<Data*>(peekNewPayload());
  if (n == nullptr) return;
  const float target = dbToGain(n->gainDb);
  if (Data* c = current<Data>()) {
    if (n->subBlock.frames == c->subBlock.frames && n->subBlock.channels == c->subBlock.channels) {
      // The partly delivered sub-block continues seamlessly; the old payload takes the new
      // payload's empty storage and is freed off this thread.
      n->subBlock.swap(c->subBlock);
      n->position = c->position;
    }
    n->resetRequested = c->resetRequested;
    n->antiClick.copyStateFrom(c->antiClick);
    const float v = c->gainRamp.value;
    // The ramp runs at 600 dB per second and lasts at most one second: a change of 6 dB at 48000
    // Hz takes 480 frames. The 1e-6 floor keeps the logarithm finite when the gain is zero.
    const float levelDb = 20.0f * std::log10(std::max(v, 1e-6f));
    const float frames = std::min(std::fabs(n->gainDb - levelDb) / 600.0f, 1.0f) * n->sampleRate;
    n->gainRamp.setTarget(v, 0.0f);
    n->gainRamp.setTarget(target, frames);
  } else {
    n->gainRamp.setTarget(target, 0.0f);
  }
  adoptNewPayload(kAdoptReplace);
}

void RealTimeEngineCore::popEvents(int64_t first, int64_t last) {
  const int64_t length = current<Data>()->subBlock.frames;
  EngineEvent e;
  while (queue_.popDue(last, e)) {
    // Times become offsets in the sub-block: with first = 64 and length 64, 70 becomes 6, and an
    // event dated before 64 moves to 0.
    e.time = std::clamp<int64_t>(e.time - first, 0, length - 1);
    dispatchAction(e);
  }
}

void RealTimeEngineCore::requestEngineReset() {
  if (Data* d = current<Data>()) d->resetRequested = 1;
}

void RealTimeEngineCore::renderSubBlock(Data& d) {
  SamplesChunk& s = d.subBlock;
  std::fill_n(s.samples.data(), s.samples.size(), 0.0f);
  renderSources(s);
  s.applyRamp(d.gainRamp);
  reverbProcess(s);
  d.antiClick.process(s, false);
  limiter_->process(s);
  d.minLimiterGain = std::min(d.minLimiterGain, limiter_->minGain());
  if (s.frames < 4) return;
  d.frames += s.frames;
  // Peaks are searched in whole groups of four frames, so 66 frames are scanned up to 64, and in
  // at most four channels, the size of channelPeak.
  const uint32_t frames = s.frames & ~3u;
  for (uint32_t c = 0; c < s.channels && c < 4; ++c) {
    const float* x = s.channel(c);
    float hi = x[0], lo = x[0];
    for (uint32_t i = 1; i < frames; ++i) {
      hi = std::max(hi, x[i]);
      lo = std::min(lo, x[i]);
    }
    d.channelPeak[c] = std::max(d.channelPeak[c], std::max(hi, -lo));
    d.peak = std::max(d.peak, d.channelPeak[c]);
  }
}

void RealTimeEngineCore::publishStatus() {
  EngineStatusRecord* r = status_.beginPublish();
  if (r == nullptr) return;  // the reader holds every record: keep accumulating
  if (Data* d = current<Data>()) {
    r->addLevels(d->frames, d->peak, d->channelPeak, d->minLimiterGain);
    d->frames = 0;
    d->peak = 0.0f;
    std::fill(std::begin(d->channelPeak), std::end(d->channelPeak), 0.0f);
    d->minLimiterGain = 1.0f;
  }
  r->engineTime = engineTime();
  r->processingSeconds = processingSeconds();
  r->realtime = realtime_;
  if (loadStats_.frames != 0) {
    r->load.merge(loadStats_);
    loadStats_ = LoadRecord{};
  }
  publishComponents(*r);
  status_.endPublish();
}

}  // namespace vesk
