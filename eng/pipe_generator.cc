#include "eng/pipe_generator.h"

#include <algorithm>

#include "bas/error.h"
#include "eng/modeled_organ.h"
#include "eng/param.h"

namespace vesk {

// ---------------------------------------------------------------- generator

void PipeGenerator::init(const ModeledPipe& pipe, double* sharedInputs) {
  model = pipe;
  sharedInputs_ = sharedInputs;
  // A silent pipe has no model to run; it is never started.
  if (!model.silent) voice.init(model, sharedInputs == nullptr);
  for (auto* v : {&model.modeFreq, &model.modeQ, &model.modeA, &model.modeB, &model.modeEnd,
                  &model.modeZero, &model.modePressure, &model.hbAmp, &model.hbPhase})
    std::vector<double>().swap(*v);
  for (auto* v : {&model.radiatorX, &model.radiatorY, &model.radiatorZ})
    std::vector<float>().swap(*v);
  if (model.silent) return;
  if (model.decimation > 1) {
    for (Decimator& d : decimators_) d = Decimator(model.decimation);
    decimated_.allocate(voice.outputChannels(), model.outputFrames());
  }
}

void PipeGenerator::clearDecimated() {
  for (Decimator& d : decimators_) d.clear();
  for (uint32_t c = 0; c < decimated_.channels; ++c)
    std::fill(decimated_.channel(c), decimated_.channel(c) + decimated_.frames, 0.0f);
}

// Offsets count device frames; a voice at a multiple of the rate counts its own.
void PipeGenerator::noteOn(uint32_t offset) {
  // A silent pipe has no voice to start: pressed, it stays silent.
  if (model.silent) return;
  offset *= model.decimation;
  if (sounding) {
    // Pressed again while dying away: the voice continues from where its release got to.
    if (pressCount != 0) internalError("eng/pipe_generator.cc", 121);
    voice.noteOn(offset, true);
    pressCount += 1;
    return;
  }
  voice.noteOn(offset, false);
  if (pressCount != 0) internalError("eng/pipe_generator.cc", 109);
  pressCount = 1;
  sounding = true;
}

void PipeGenerator::noteOff(uint32_t offset) {
  if (model.silent) return;
  if (pressCount != 1) internalError("eng/pipe_generator.cc", 129);
  voice.noteOff(offset * model.decimation);
  pressCount -= 1;
}

void PipeGenerator::reset() {
  pressCount = 0;
  sounding = false;
  voice.reset();
  clearDecimated();
}

void PipeGenerator::takeOverState(PipeGenerator& previous) {
  // A silent pipe never sounds: it neither hands on a note nor takes one over.
  if (model.silent || previous.model.silent) return;
  if (model.decimation != previous.model.decimation) {
    // The voice's rate changed with its pitch (a new tuning): nothing of the old voice's
    // state fits the new one, so a held note speaks again from the new voice's rest.
    if (previous.pressCount != 0) noteOn(0);
    return;
  }
  pressCount = previous.pressCount;
  sounding = previous.sounding;
  voice.takeOverState(previous.voice);
  for (int c = 0; c < 2; ++c) decimators_[c] = previous.decimators_[c];
}

void PipeGenerator::render(SamplesChunk& target) {
  if (model.outputFrames() != target.frames) internalError("eng/pipe_generator.cc", 49);
  if (sharedInputs_ != nullptr) voice.useBlockInputs(sharedInputs_);
  voice.prepareBlock();
  voice.runBlock();
  if (sharedInputs_ != nullptr) voice.useOwnBlockInputs();
  finishBlock();
  writeOutput(target);
}

namespace {

// Voices prepared and stepped at a time: a few lane groups.
constexpr uint32_t kVoicesAtOnce = 16;

}  // namespace

size_t PipeGenerator::scratchSize(uint32_t voiceFrames) {
  // A batch ends at the lane group that reaches kVoicesAtOnce, so it can overrun by a group.
  return (kVoicesAtOnce + FlueSynthesis::laneWidth() - 1) *
         static_cast<size_t>(FlueSynthesis::kBlockInputs) * voiceFrames;
}

void PipeGenerator::renderEach(PipeGenerator* const* generators, FlueSynthesis** voices,
                               uint32_t count, uint32_t frames) {
  renderEach(generators, voices, count, frames, nullptr, 0);
}

void PipeGenerator::renderEach(PipeGenerator* const* generators, FlueSynthesis** voices,
                               uint32_t count, uint32_t frames, double* scratch,
                               size_t scratchRoom) {
  for (uint32_t i = 0; i < count; ++i) {
    PipeGenerator& g = *generators[i];
    if (g.model.outputFrames() != frames) internalError("eng/pipe_generator.cc", 49);
    voices[i] = &g.voice;
  }
  // A few lane groups at a time, so that the block inputs prepareBlocks writes are still in
  // the cache when the voices read them and the voices' output when it is decimated.
  uint32_t i = 0;
  while (i < count) {
    uint32_t j = i;
    while (j < count && j - i < kVoicesAtOnce) j = FlueSynthesis::laneGroupEnd(voices, j, count);
    size_t room = 0;
    for (uint32_t k = i; k < j; ++k)
      room += static_cast<size_t>(FlueSynthesis::kBlockInputs) * voices[k]->blockSize;
    const bool lent = scratch != nullptr && room <= scratchRoom;
    for (uint32_t k = i; !lent && k < j; ++k)
      if (!voices[k]->hasOwnBlockInputs()) internalError("eng/pipe_generator.cc", 56);
    for (uint32_t k = i, at = 0; lent && k < j; ++k) {
      voices[k]->useBlockInputs(scratch + at);
      at += FlueSynthesis::kBlockInputs * voices[k]->blockSize;
    }
    FlueSynthesis::prepareBlocks(voices + i, j - i);
    FlueSynthesis::runBlocks(voices + i, j - i);
    for (uint32_t k = i; lent && k < j; ++k) voices[k]->useOwnBlockInputs();
    finishEach(generators + i, j - i, frames);
    i = j;
  }
}

void PipeGenerator::finishEach(PipeGenerator* const* generators, uint32_t count,
                               uint32_t frames) {
  // The voices above the device's rate come down to it channel by channel in vector lanes,
  // decimators of one factor together.
  constexpr uint32_t kGroup = 16;
  struct Pending {
    Decimator* decimators[kGroup];
    const float* in[kGroup];
    float* out[kGroup];
    uint32_t count = 0;
  };
  Pending pending[Decimator::kMaxFactor + 1];
  auto flush = [frames](Pending& p) {
    Decimator::processEach(p.decimators, p.in, p.out, p.count, frames);
    p.count = 0;
  };
  for (uint32_t i = 0; i < count; ++i) {
    PipeGenerator& g = *generators[i];
    if (g.stopIfRungDown() || g.model.decimation == 1) continue;
    Pending& p = pending[g.model.decimation];
    for (uint32_t c = 0; c < g.decimated_.channels; ++c) {
      if (p.count == kGroup) flush(p);
      p.decimators[p.count] = &g.decimators_[c];
      p.in[p.count] = g.voice.output.channel(c);
      p.out[p.count] = g.decimated_.channel(c);
      ++p.count;
    }
  }
  for (Pending& p : pending)
    if (p.count != 0) flush(p);
}

// A pipe whose release has rung down stops, and its block is silence.
bool PipeGenerator::stopIfRungDown() {
  if (!(sounding && voice.time > voice.releaseTime + voice.releaseStart + voice.decayTail))
    return false;
  if (pressCount != 0) internalError("eng/pipe_generator.cc", 99);
  sounding = false;
  voice.reset();
  clearDecimated();
  return true;
}

void PipeGenerator::finishBlock() {
  if (stopIfRungDown() || model.decimation == 1) return;
  if (decimated_.channels == 2)
    Decimator::processPair(decimators_[0], voice.output.channel(0), decimated_.channel(0),
                           decimators_[1], voice.output.channel(1), decimated_.channel(1),
                           decimated_.frames);
  else
    decimators_[0].process(voice.output.channel(0), decimated_.channel(0), decimated_.frames);
}

void PipeGenerator::writeOutput(SamplesChunk& target) const {
  if (model.decimation == 1)
    voice.writeOutput(target);
  else
    FlueSynthesis::writeChunk(decimated_, decimated_.frames, target);
}

// ---------------------------------------------------------------- manager

PipeGeneratorsManager::Data* PipeGeneratorsManager::makeData(int32_t blockSize,
                                                             float sampleRate,
                                                             const ModeledOrgan& organ) {
  const PipeIndices<ModeledPipe>& pipes = organ.pipes;
  if (pipes.rowCount.size() != pipes.stride.size()) internalError("./eng/indices_def.h", 157);
  Data* d = new Data;
  d->rowCounts = pipes.rowCount;
  d->strides = pipes.stride;
  const size_t groups = d->rowCounts.size();
  d->firstIndex.assign(groups + 1, 0);
  for (size_t g = 0; g < groups; ++g)
    d->firstIndex[g + 1] = d->firstIndex[g] + d->rowCounts[g] * d->strides[g];
  const uint32_t count = d->firstIndex[groups];
  // The voices' block inputs live in the render scratch alone: arrays of their own would be
  // written only by a voice stepping outside a batch, which the organ never does.
  uint32_t voiceFrames = 0;
  for (const ModeledPipe& p : pipes.elements)
    if (!p.silent) voiceFrames = std::max(voiceFrames, p.nchunk);
  d->renderScratch.assign(PipeGenerator::scratchSize(voiceFrames), 0.0);
  std::vector<PipeGenerator>(count).swap(d->generators);
  for (uint32_t g = 0; g < groups; ++g)
    for (uint32_t r = 0; r < d->rowCounts[g]; ++r)
      for (uint32_t c = 0; c < d->strides[g]; ++c)
        d->generators[d->firstIndex[g] + r * d->strides[g] + c].init(
            pipes.at(g, r, c), d->renderScratch.data());
  d->spareList.reserve(count);
  d->soundingPipes.reserve(count);
  d->renderOrder.reserve(count);
  d->renderVoices.resize(count);
  d->blockSize = blockSize;
  d->sampleRate = sampleRate;
  return d;
}

void PipeGeneratorsManager::buildData(int32_t blockSize, float sampleRate,
                                      const ModeledOrgan& organ) {
  setPayload(makeData(blockSize, sampleRate, organ));
}

void PipeGeneratorsManager::buildData(const Param& params, const ModeledOrgan& organ) {
  buildData(static_cast<int32_t>(params.output.nchunk), params.output.final_sample_rate, organ);
}

int PipeGeneratorsManager::rtUpdate() {
  Data* next = static_cast<Data*>(peekNewPayload());
  if (next == nullptr) return 0;
  Data* now = current<Data>();
  if (now != nullptr && now->rowCounts == next->rowCounts && now->strides == next->strides &&
      now->blockSize == next->blockSize && now->sampleRate == next->sampleRate) {
    for (const PipeRef& p : now->soundingPipes) {
      const size_t i = now->firstIndex[p.group] +
                       static_cast<size_t>(p.row) * now->strides[p.group] +
                       static_cast<size_t>(p.column);
      if (!next->generators[i].model.silent && !now->generators[i].model.silent)
        next->generators[i].takeOverState(now->generators[i]);
    }
    now->soundingPipes.swap(next->soundingPipes);
    now->spareList.swap(next->spareList);
    // A pipe the new organ leaves silent stops here rather than running an empty voice.
    auto& list = next->soundingPipes;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [next](const PipeRef& p) {
                                return next->generators[next->firstIndex[p.group] +
                                                        static_cast<size_t>(p.row) *
                                                            next->strides[p.group] +
                                                        static_cast<size_t>(p.column)]
                                    .model.silent != 0;
                              }),
               list.end());
  }
  adoptNewPayload(kAdoptReplace);
  return 1;
}

std::pair<PipeGenerator*, size_t> PipeGeneratorsManager::generatorFor(const PipeRef& p) const {
  Data* d = current<Data>();
  const size_t i = d->firstIndex[p.group] + static_cast<size_t>(p.row) * d->strides[p.group] +
                   static_cast<size_t>(p.column);
  return {&d->generators[i], i};
}

PipeGenerator* PipeGeneratorsManager::findGenerator(const PipeRef& p) const {
  Data* d = current<Data>();
  if (d == nullptr || p.group >= d->firstIndex.size() || p.group >= d->strides.size() ||
      p.row < 0 || p.column < 0)
    return nullptr;
  const size_t i = d->firstIndex[p.group] + static_cast<size_t>(p.row) * d->strides[p.group] +
                   static_cast<size_t>(p.column);
  return i < d->generators.size() ? &d->generators[i] : nullptr;
}

// References come from the keyboard state, which can outlive a rebuild that changed the
// organ's shape or silenced every pipe: one that no longer names a pipe of this payload, or a
// release of a pipe that is not held, is ignored rather than stopping the program.
void PipeGeneratorsManager::noteOn(const std::vector<PipeRef>& pipes, int64_t offset) {
  Data* d = current<Data>();
  if (d == nullptr) return;
  for (const PipeRef& p : pipes) {
    PipeGenerator* g = findGenerator(p);
    if (g == nullptr || g->model.silent) continue;
    if (!g->sounding) d->soundingPipes.push_back(p);
    g->noteOn(static_cast<uint32_t>(offset));
  }
}

void PipeGeneratorsManager::noteOff(const std::vector<PipeRef>& pipes, int64_t offset) {
  for (const PipeRef& p : pipes) {
    PipeGenerator* g = findGenerator(p);
    if (g != nullptr && g->pressCount != 0) g->noteOff(static_cast<uint32_t>(offset));
  }
}

void PipeGeneratorsManager::purgeFinished() {
  Data* d = current<Data>();
  if (d == nullptr) return;
  auto& list = d->soundingPipes;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [this](const PipeRef& p) { return !generatorFor(p).first->sounding; }),
             list.end());
}

void PipeGeneratorsManager::renderSounding(uint32_t frames) {
  Data* d = current<Data>();
  if (d == nullptr) return;
  std::vector<PipeGenerator*>& order = d->renderOrder;
  order.clear();
  for (const PipeRef& p : d->soundingPipes) order.push_back(generatorFor(p).first);
  // Each voice's sound is its own whatever its lane; the order only brings voices of like
  // mode counts together, so that few lanes step silent modes.
  std::sort(order.begin(), order.end(), [](const PipeGenerator* a, const PipeGenerator* b) {
    if (a->voice.modeCount != b->voice.modeCount) return a->voice.modeCount < b->voice.modeCount;
    if (a->voice.blockSize != b->voice.blockSize) return a->voice.blockSize < b->voice.blockSize;
    return a < b;
  });
  // Sounding pipes are distinct pipes of the payload, so the room always suffices, and the
  // scratch is sized for a batch of the longest voices: every batch is lent its inputs.
  const size_t room = d->renderVoices.size();
  for (size_t i = 0; room != 0 && i < order.size(); i += room)
    PipeGenerator::renderEach(order.data() + i, d->renderVoices.data(),
                              static_cast<uint32_t>(std::min(room, order.size() - i)), frames,
                              d->renderScratch.data(), d->renderScratch.size());
}

void PipeGeneratorsManager::resetAll() {
  Data* d = current<Data>();
  if (d == nullptr) return;
  for (const PipeRef& p : d->soundingPipes) generatorFor(p).first->reset();
  purgeFinished();
}

const std::vector<PipeRef>& PipeGeneratorsManager::soundingPipes() const {
  Data* d = current<Data>();
  return d == nullptr ? none_ : d->soundingPipes;
}

}  // namespace vesk
