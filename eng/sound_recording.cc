#include "eng/sound_recording.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "bas/error.h"

namespace vesk {

namespace {

constexpr const char* kSoundRecordingSource = "eng/sound_recording.cc";

int64_t roundedDelay(float dx, float dy, float dz, float rate, float speed) {
  const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
  return std::lround(d * rate / speed);
}

// The loudest voices of the organ (the stopped pedal bass) peak near 20; a block fifty times
// louder, or holding a value that is not a number, comes from a voice that has run away.
constexpr float kRunawayLevel = 1000.0f;

}  // namespace

// Every pipe's every block is checked: four samples at a time, as a plain loop that folds
// one comparison after another into one flag is left scalar by the compiler.
bool SoundRecording::withinVoiceRange(const SamplesChunk& block) {
  typedef float Floats4 __attribute__((vector_size(16)));
  typedef int32_t Ints4 __attribute__((vector_size(16)));
  Ints4 outside = {};
  bool ok = true;
  for (uint32_t c = 0; c < block.channels; ++c) {
    const float* x = block.channel(c);
    uint32_t i = 0;
    for (; i + 4 <= block.frames; i += 4) {
      Floats4 v;
      std::memcpy(&v, x + i, sizeof v);
      // |v| by clearing the sign; a value that is not a number compares false, so it is outside.
      const Floats4 magnitude = (Floats4)((Ints4)v & 0x7fffffff);
      outside |= ~(magnitude <= kRunawayLevel);
    }
    for (; i < block.frames; ++i) ok &= std::fabs(x[i]) <= kRunawayLevel;
  }
  for (int l = 0; l < 4; ++l) ok &= outside[l] == 0;
  return ok;
}

int64_t SoundRecording::Data::pipeIndex(const PipeRef& p) const {
  if (p.group >= rankCounts.size() || p.row < 0 || p.column < 0) return -1;
  if (static_cast<uint32_t>(p.row) >= rankCounts[p.group] ||
      static_cast<uint32_t>(p.column) >= positions[p.group])
    return -1;
  return static_cast<int64_t>(first[p.group]) + static_cast<int64_t>(p.row) * positions[p.group] +
         p.column;
}

SoundRecording::SoundRecording(RtUpdatableManager* manager, PipeGeneratorsManager* pipes,
                               AmbientNoise* noise)
    : RtUpdatable(manager), pipes_(pipes), noise_(noise) {}

void SoundRecording::buildData(const RecordingSetup& setup) {
  auto* data = new Data();
  data->renderChunk.allocate(2, setup.blockSize);
  data->blockSize = setup.blockSize;
  data->sampleRate = setup.sampleRate;
  data->speedOfSound = setup.speedOfSound;

  const auto& layout = setup.pipeIndices;
  if (layout.rowCount.size() != layout.stride.size()) internalError("./eng/indices_def", 157);
  data->rankCounts = layout.rowCount;
  data->positions = layout.stride;
  data->first.assign(layout.rowCount.size() + 1, 0);
  for (size_t k = 0; k < layout.rowCount.size(); ++k)
    data->first[k + 1] = data->first[k] + layout.rowCount[k] * layout.stride[k];
  const uint32_t pipeCount = data->first.back();
  data->sourceStart.assign(pipeCount, 0);
  data->sourceCount.assign(pipeCount, 0);
  uint32_t sources = 0;
  for (uint32_t i = 0; i < pipeCount; ++i) {
    data->sourceStart[i] = sources;
    data->sourceCount[i] = i < layout.elements.size() ? layout.elements[i].count : 0;
    sources += data->sourceCount[i];
  }

  bool speedOk = setup.speedOfSound > 0 && std::isfinite(setup.speedOfSound);
  if (!speedOk)
    warning("SREC", "speed of sound %g is not positive: every arrival is taken as immediate",
            static_cast<double>(setup.speedOfSound));
  auto delayOf = [&](float dx, float dy, float dz) -> int64_t {
    return speedOk ? roundedDelay(dx, dy, dz, setup.sampleRate, setup.speedOfSound) : 0;
  };
  if (!setup.noiseSources.empty() && setup.noiseSources.size() != 2)
    warning("SREC", "%d ambient noise positions given where 2 are needed: no ambient noise",
            static_cast<int>(setup.noiseSources.size()));

  int64_t minimum = std::numeric_limits<int64_t>::max();
  data->channels.resize(setup.microphones.size());
  for (size_t m = 0; m < setup.microphones.size(); ++m) {
    const auto& mic = setup.microphones[m];
    RecordingChannel& ch = data->channels[m];
    ch.x = mic.x, ch.y = mic.y, ch.z = mic.z;
    ch.outputGains = mic.gains;
    ch.delays.assign(sources, 0);
    ch.gains.assign(sources, 1.0f);
    for (uint32_t i = 0; i < pipeCount; ++i) {
      const PipeRadiators& r = layout.elements[i];
      for (uint32_t s = 0; s < data->sourceCount[i]; ++s) {
        const float sx = s < r.x.size() ? r.x[s] : 0.0f;
        const float sy = s < r.y.size() ? r.y[s] : 0.0f;
        const float sz = s < r.z.size() ? r.z[s] : 0.0f;
        const int64_t d = delayOf(ch.x - sx, ch.y - sy, ch.z - sz);
        ch.delays[data->sourceStart[i] + s] = static_cast<int32_t>(d);
        minimum = std::min(minimum, d);
      }
    }
    if (setup.noiseSources.size() == 2) {
      for (const auto& n : setup.noiseSources) {
        ch.noiseGains.push_back(n.level == 0.0f ? 1.0f : std::pow(10.0f, n.level / 20.0f));
        const int64_t d = delayOf(ch.x - n.x, ch.y - n.y, ch.z - n.z);
        ch.noiseDelays.push_back(static_cast<int32_t>(d));
        minimum = std::min(minimum, d);
      }
    }
  }
  // The earliest arrival anywhere gets delay 0.
  for (RecordingChannel& ch : data->channels) {
    int32_t largest = 0;
    for (int32_t& d : ch.delays) largest = std::max(largest, d -= static_cast<int32_t>(minimum));
    for (int32_t& d : ch.noiseDelays)
      largest = std::max(largest, d -= static_cast<int32_t>(minimum));
    ch.delayLine.init(setup.blockSize, static_cast<uint64_t>(largest));
  }
  setPayload(data);
}

bool SoundRecording::sameDelaysForSoundingPipes(const Data& a, const Data& b) const {
  for (const PipeRef& p : pipes_->soundingPipes()) {
    const int64_t ia = a.pipeIndex(p), ib = b.pipeIndex(p);
    if (ia < 0 || ib < 0) return false;
    const uint32_t n = a.sourceCount[ia];
    if (n != b.sourceCount[ib]) return false;
    for (size_t c = 0; c < a.channels.size(); ++c)
      for (uint32_t s = 0; s < n; ++s) {
        const uint32_t sa = a.sourceStart[ia] + s, sb = b.sourceStart[ib] + s;
        if (a.channels[c].delays[sa] != b.channels[c].delays[sb] ||
            a.channels[c].gains[sa] != b.channels[c].gains[sb])
          return false;
      }
  }
  return true;
}

void SoundRecording::rtUpdate() {
  auto* fresh = static_cast<Data*>(peekNewPayload());
  if (!fresh) return;
  const Data* running = current<Data>();
  // The sound on its way to the microphones continues only when nothing about its travel
  // changed; otherwise it is dropped.
  if (running && fresh->blockSize == running->blockSize &&
      fresh->sampleRate == running->sampleRate &&
      fresh->speedOfSound == running->speedOfSound &&
      fresh->channels.size() == running->channels.size() &&
      sameDelaysForSoundingPipes(*fresh, *running)) {
    for (size_t c = 0; c < fresh->channels.size(); ++c)
      fresh->channels[c].delayLine.copyFrom(running->channels[c].delayLine);
  }
  adoptNewPayload(kAdoptReplace);
}

void SoundRecording::resetChannels() {
  if (Data* data = current<Data>())
    for (RecordingChannel& ch : data->channels) ch.delayLine.clear();
}

void SoundRecording::process(SamplesChunk& out) {
  Data* data = current<Data>();
  if (!data) return;
  SamplesChunk& render = data->renderChunk;

  pipes_->renderSounding(render.frames);
  for (const PipeRef& p : pipes_->soundingPipes()) {
    const int64_t index = data->pipeIndex(p);
    PipeGenerator* gen = pipes_->generatorFor(p).first;
    // The pipe's block is read where its generator left it; it is copied only to be folded.
    const SamplesChunk& own = gen->outputBlock();
    const bool direct = own.frames == render.frames && own.channels <= render.channelCapacity;
    const SamplesChunk* block = &own;
    if (!direct) {
      // A pipe with one opening renders one channel.
      render.channels = std::min<uint32_t>(gen->outputChannels(), render.channelCapacity);
      gen->writeOutput(render);
      block = &render;
    }
    if (!withinVoiceRange(*block)) {
      // A voice that runs away (a model unstable at this rate) is stopped before it reaches
      // the microphones: one such pipe would otherwise drown or poison the whole organ.
      gen->reset();
      continue;
    }
    if (index < 0) continue;
    if (block->channels == 2 && data->sourceCount[index] == 1) {
      // A chimney pipe sounds from its mouth and from its chimney's top, which the organ
      // places as one source: both reach the microphones from there. The voice counts the
      // flow at the mouth into the body and at the far end out of it, so what leaves both
      // openings at once is the difference of its channels: their sum cancelled the
      // fundamental and left the chimney's own partial up to 18 dB over it.
      float* const a = render.channel(0);
      const float* const b = block->channel(1);
      if (block != &render) std::copy(block->channel(0), block->channel(0) + render.frames, a);
      for (uint32_t i = 0; i < render.frames; ++i) a[i] -= b[i];
      render.channels = 1;
      block = &render;
    }
    for (RecordingChannel& ch : data->channels) {
      if (data->sourceCount[index] != block->channels) internalError(kSoundRecordingSource, 194);
      const uint32_t start = data->sourceStart[index];
      for (uint32_t j = 0; j < block->channels; ++j)
        ch.delayLine.writeAdd(static_cast<uint32_t>(ch.delays[start + j]), j, *block,
                              ch.gains[start + j]);
    }
  }

  render.channels = render.channelCapacity;
  if (noise_->current<AmbientNoise::Data>() &&
      noise_->current<AmbientNoise::Data>()->generators.size() == render.channels) {
    noise_->render(render);
    for (RecordingChannel& ch : data->channels) {
      if (ch.noiseGains.empty()) continue;  // no ambient noise placed
      if (ch.noiseGains.size() != render.channels) internalError(kSoundRecordingSource, 205);
      for (uint32_t j = 0; j < render.channels; ++j)
        ch.delayLine.writeAdd(static_cast<uint32_t>(ch.noiseDelays[j]), j, render,
                              ch.noiseGains[j]);
    }
  }

  for (RecordingChannel& ch : data->channels) {
    if ((out.channels == 2 || out.channels == 4) && ch.outputGains.size() >= 2) {
      for (uint32_t k = 0; k < 2; ++k) {
        ch.delayLine.readAdd(out, k, ch.outputGains[k]);
        if (out.channels == 4) ch.delayLine.readAdd(out, k + 2, ch.outputGains[k]);
      }
    }
    ch.delayLine.advance();
  }
}

}  // namespace vesk
