/*
 * Mixes a dry block with its reverberated copy and takes on new settings while the sound runs. On
 * the worker side, configure compares the request with what was last published, builds an engine
 * only when something that shapes the room has changed, and publishes a Data payload. On the audio
 * thread, rtUpdate adopts the pending payload and, if that carries no engine of its own, moves the
 * running one across. process needs an adopted payload and stops with an internal error without
 * one.
 */
#include "rev/room_reverb.h"

#include <cstring>
#include <utility>

#include "bas/error.h"
#include "eng/mtconvolver.h"
#include "rev/algo_reverb.h"
#include "rev/reverb_impulse_manager.h"

namespace vesk {

namespace {

constexpr const char* kRoomReverbFile = "rev/room_reverb.cc";

bool sameAlgoParameters(const ReverbDefinition& a, const ReverbDefinition& b) {
  if (a.earlyGain != b.earlyGain || a.distanceOffset != b.distanceOffset ||
      a.spareFactor != b.spareFactor || a.durationExponent != b.durationExponent ||
      a.tapPositions != b.tapPositions || a.combDelays != b.combDelays ||
      a.filterOrder != b.filterOrder || a.filterCutoff != b.filterCutoff ||
      a.allpassDelays != b.allpassDelays || a.allpassGains != b.allpassGains)
    return false;
  // Without a first source there is no duration or room size to compare, so the answer is
  // "different", which leads to a rebuild.
  if (a.sources.empty() || b.sources.empty()) return false;
  return a.sources[0].rv_duration == b.sources[0].rv_duration &&
         a.sources[0].room_size == b.sources[0].room_size;
}

bool sameImpulses(const ConvPartitionList& a, const ConvPartitionList& b) {
  if (a.s0 != b.s0 || a.s1 != b.s1 || a.s2 != b.s2) return false;
  // The sizes must match before the loops below, which index both lists by the length of the
  // first.
  if (a.routes.size() != b.routes.size() || a.signals.size() != b.signals.size()) return false;
  for (size_t i = 0; i < a.routes.size(); ++i) {
    const ConvEntry &x = a.routes[i], &y = b.routes[i];
    if (x.input != y.input || x.output != y.output || x.signal != y.signal || x.gain != y.gain)
      return false;
  }
  // Signals are compared by their 16-byte digests, which spares a walk through the samples.
  for (size_t i = 0; i < a.signals.size(); ++i)
    if (std::memcmp(a.signals[i].digest, b.signals[i].digest, 16) != 0) return false;
  return true;
}

void copyImpulses(const ConvPartitionList& from, ConvPartitionList& to) {
  to.clear();
  to.signals = from.signals;
  to.routes = from.routes;
  to.s0 = from.s0;
  to.s1 = from.s1;
  to.s2 = from.s2;
}

}  // namespace

// ---------------------------------------------------------------- payload

RoomReverb::Data::~Data() {
  delete algo;
  delete convolutionKey;
}

// Rescues an engine from a payload that was replaced before it ran. Example: a room change
// publishes an engine, then a gain change publishes a reuse payload; the swap moves the engine
// into the newer one and drops its reuse flag, so rtUpdate does not take over the outgoing engine
// instead.
void RoomReverb::Data::handOver(Payload* older) {
  auto* old = dynamic_cast<Data*>(older);
  if (old == nullptr) internalError(kRoomReverbFile, 266);
  // The older payload was never run: its freshly built engine is the one to inherit.
  if (reuse && !old->reuse) {
    std::swap(algo, old->algo);
    std::swap(convolutionKey, old->convolutionKey);
    reuse = false;
  }
}

// ---------------------------------------------------------------- worker side

RoomReverb::RoomReverb(RtUpdatableManager* manager, MTConvolver* convolver)
    : RtUpdatable(manager), convolver_(convolver) {
  impulses_ = ReverbImpulseManager::create();
}

RoomReverb::~RoomReverb() {
  storedImpulses_.clear();
  ReverbImpulseManager::destroy(impulses_);
  impulses_ = nullptr;
}

// The members still describe the last published configuration here, so configure must call this
// before it overwrites them.
bool RoomReverb::needsRebuild(const RoomReverbConfig& config, float sampleRate, bool threaded,
                              const ConvPartitionList* current) const {
  if (!published_ || sampleRate != sampleRate_ || config.blockSize != blockSize_) return true;
  if (threaded != threaded_) return true;
  if (config.channels != channels_ || config.enabled != enabled_ ||
      config.definition.kind != stored_.kind)
    return true;
  // Off before and still off: there is no engine, so neither the definition nor the impulses
  // matter.
  if (!config.enabled) return false;
  if (config.definition.kind == 3) return !sameAlgoParameters(config.definition, stored_);
  if (current == nullptr) return storedImpulses_.signals.size() != 0;
  return !sameImpulses(*current, storedImpulses_);
}

const ConvPartitionList* RoomReverb::impulsesFor(const RoomReverbConfig& config,
                                                 float sampleRate) {
  ImpulseRequest request;
  request.definition = config.definition;
  request.sampleRate = sampleRate;
  request.channels = config.channels;
  request.impulseFile = config.impulseFile;
  request.impulseData = config.impulseData;
  ReverbImpulseManager::update(impulses_, request);
  return ReverbImpulseManager::impulses(impulses_);
}

bool RoomReverb::convolvable(const RoomReverbConfig& config) {
  const ConvPartitionList* impulses = impulsesFor(config, convolver_->settings().sampleRate);
  // Having no impulses leaves nothing to partition, which counts as convolvable.
  return impulses == nullptr || convolver_->partitionable(config.blockSize, 1, *impulses);
}

void RoomReverb::configure(const RoomReverbConfig& config) {
  const MTConvolver::Settings& s = convolver_->settings();
  const float sampleRate = s.sampleRate;
  const bool threaded = s.threaded;
  const ConvPartitionList* current = impulsesFor(config, sampleRate);

  const bool rebuild = needsRebuild(config, sampleRate, threaded, current);

  sampleRate_ = sampleRate;
  blockSize_ = config.blockSize;
  threaded_ = threaded;
  channels_ = config.channels;
  enabled_ = config.enabled;
  stored_ = config.definition;
  const bool convolved = config.enabled && config.definition.kind != 3;
  if (convolved && current != nullptr && (rebuild || !sameImpulses(*current, storedImpulses_)))
    copyImpulses(*current, storedImpulses_);

  // Same room and same gains: nothing is published and the running payload stays.
  if (!rebuild) {
    if (config.dryGains == dryGains_ && config.wetGains == wetGains_) return;
  }
  dryGains_ = config.dryGains;
  wetGains_ = config.wetGains;

  auto* d = new Data;
  // A payload marked for reuse carries no engine; rtUpdate fills it from the running one.
  d->reuse = !rebuild;
  d->wetGains = wetGains_;
  d->dryGains = dryGains_;
  d->sampleRate = sampleRate;
  d->inputAntiClick.setup(channels_, sampleRate);
  d->outputAntiClick.setup(channels_, sampleRate);
  d->wetFrames = blockSize_;
  // Each channel is rounded up to a multiple of four: 64 frames stay 64, 65 become 68, so two
  // channels of 65 frames take 136 elements.
  d->wetStorage.resize(static_cast<size_t>(channels_) * ((blockSize_ + 3) / 4 * 4));
  if (rebuild) {
    if (config.enabled && config.definition.kind == 3) {
      d->algo = new AlgoReverb(stored_, sampleRate, blockSize_, channels_);
    } else if (convolved) {
      d->convolutionKey = new uint64_t(kConvolutionKey);
      convolver_->setConvolution(kConvolutionKey, blockSize_, 1, storedImpulses_);
    }
  }
  setPayload(d);
  published_ = true;
}

// ---------------------------------------------------------------- audio thread

void RoomReverb::rtUpdate() {
  auto* fresh = static_cast<Data*>(peekNewPayload());
  if (fresh == nullptr) return;
  Data* cur = current<Data>();
  if (cur != nullptr) {
    if (fresh->reuse) {
      if (fresh->algo != nullptr || fresh->convolutionKey != nullptr)
        internalError(kRoomReverbFile, 353);
      // Each Data deletes the engine it still holds, so the old pointer is cleared to keep the
      // moved engine from being deleted with the old payload.
      fresh->algo = cur->algo;
      cur->algo = nullptr;
      std::swap(fresh->convolutionKey, cur->convolutionKey);
    }
    // The output side carries on from the running payload's state, while the input side starts
    // from a reset.
    fresh->outputAntiClick.copyStateFrom(cur->outputAntiClick);
    fresh->inputAntiClick.reset();
    fresh->inputAntiClick.trigger(~uint64_t{0});
    fresh->outputAntiClick.trigger(~uint64_t{0});
  }
  adoptNewPayload(kAdoptReplace);
}

void RoomReverb::process(SamplesChunk& chunk) {
  Data* d = current<Data>();
  if (d == nullptr) internalError(kRoomReverbFile, 438);
  // A requested clear is carried out here, between blocks, so that no engine is emptied halfway
  // through one.
  if (clearRequested_) {
    if (d->algo != nullptr) {
      d->algo->clear();
    } else if (d->convolutionKey != nullptr) {
      convolver_->requestClear(*d->convolutionKey);
    }
    d->inputAntiClick.reset();
    d->outputAntiClick.reset();
    clearRequested_ = false;
  }
  d->inputAntiClick.process(chunk, false);

  // Blocks longer than the configured size would not fit the prepared wet storage.
  if (chunk.frames > d->wetFrames) internalError(kRoomReverbFile, 439);
  SamplesChunk wet;
  wet.wrap(chunk.channels, chunk.frames, d->wetStorage.data());
  if (d->algo != nullptr) {
    d->algo->process(chunk, wet);
  } else if (d->convolutionKey != nullptr) {
    convolver_->process(*d->convolutionKey, chunk, wet, false);
  } else {
    // The mix below reads the wet storage in every case, so without an engine it has to be
    // silenced first.
    zeroFloat4Blocks(wet.samples.data(), static_cast<size_t>(wet.channels) * wet.stride / 4);
  }
  // The dry gain is applied only after the engine has read the chunk; earlier it would change the
  // wet level too.
  chunk.scaleChannels(d->dryGains);
  chunk.mixFrom(wet, d->wetGains);
  d->outputAntiClick.process(chunk, false);
}

}  // namespace vesk
