/*
 * Turns key events into lists of pipes and sounds those pipes as constant samples. KeyboardAction
 * maps a channel and note to PipeRef entries, the form that PipeGeneratorsManager::noteOn and
 * noteOff take; SoundRecording::process then has the manager render them, and purgeFinished drops
 * the ended ones. Configuration is built into a new payload that rtUpdate adopts, and the
 * keyboards and generators first copy their live state across if the sizes match. Methods that
 * touch keys or pipes work on the current payload, so a build and an rtUpdate have to come first.
 */
#include "tests/eng/standins/organ_standins.h"

#include <algorithm>
#include <cstring>

namespace vesk::standin {

// ---------------------------------------------------------------- keyboard state

void KeyboardAction::buildData(const KeyboardLayout& layout) {
  // The local d hides the accessor d(), so what is filled here is the new payload, while the
  // current one stays in use.
  auto* d = new Data;
  d->layout = layout;
  for (const auto& kb : layout.keyboards) {
    d->down.emplace_back(kb.notes.size(), 0);
    d->stopOn.emplace_back(kb.stops.size(), false);
  }
  setPayload(d);
}

void KeyboardAction::rtUpdate() {
  auto* n = static_cast<Data*>(peekNewPayload());
  if (n == nullptr) return;
  if (const Data* c = d()) {
    // Equal keyboard counts make index k valid in both payloads. stopOn needs no such check,
    // because buildData gives it one entry per keyboard, just like down.
    if (c->down.size() == n->down.size()) {
      bool same = true;
      for (size_t k = 0; k < c->down.size(); ++k)
        same = same && c->down[k].size() == n->down[k].size() &&
               c->stopOn[k].size() == n->stopOn[k].size();
      if (same) {
        for (size_t k = 0; k < c->down.size(); ++k) {
          // Copying at adoption rather than in buildData keeps key presses that arrived after the
          // payload was built. The target vectors already have their size, so nothing is
          // allocated.
          std::copy(c->down[k].begin(), c->down[k].end(), n->down[k].begin());
          std::copy(c->stopOn[k].begin(), c->stopOn[k].end(), n->stopOn[k].begin());
        }
        n->sustain = c->sustain;
      }
    }
  }
  adoptNewPayload(kAdoptReplace);
}

// Drawn stops stay drawn. No pipe list is produced either, so sounding generators must be silenced
// separately, as PipeGeneratorsManager::resetAll does.
void KeyboardAction::clearAll() {
  ++clearAllCalls;
  if (Data* x = d()) {
    for (auto& keys : x->down) std::fill(keys.begin(), keys.end(), 0);
    x->sustain = false;
  }
}

// Gives 0 without a payload. The accessors below dereference d() and index unchecked, so use the
// counts as bounds first.
uint32_t KeyboardAction::keyboardCount() const {
  return d() ? static_cast<uint32_t>(d()->down.size()) : 0;
}
uint32_t KeyboardAction::keyCount(uint32_t k) const {
  return static_cast<uint32_t>(d()->down[k].size());
}
uint32_t KeyboardAction::stopCount(uint32_t k) const {
  return static_cast<uint32_t>(d()->stopOn[k].size());
}
bool KeyboardAction::isKeyActive(uint32_t k, uint32_t key) const { return d()->down[k][key] != 0; }
bool KeyboardAction::isStopOn(uint32_t k, uint32_t stop) const { return d()->stopOn[k][stop]; }

// Finds the key by its distance from the keyboard's first note: with notes 48 to 60, note 50 is
// key 2, and note 61 is refused because 13 is not below the size 13. On failure k and key are left
// unwritten.
bool KeyboardAction::keyOf(int32_t channel, int32_t note, uint32_t& k, uint32_t& key) const {
  const Data* x = d();
  if (x == nullptr || channel < 0 || channel > 15) return false;
  const int32_t kb = x->layout.channelKeyboard[channel];
  if (kb < 0 || kb >= static_cast<int32_t>(x->down.size())) return false;
  const auto& notes = x->layout.keyboards[kb].notes;
  if (notes.empty() || note < notes.front() || note - notes.front() >= int32_t(notes.size()))
    return false;
  k = static_cast<uint32_t>(kb);
  key = static_cast<uint32_t>(note - notes.front());
  return true;
}

void KeyboardAction::appendPipes(uint32_t k, uint32_t key, std::vector<PipeRef>& list) const {
  const auto& stops = d()->stopOn[k];
  for (size_t s = 0; s < stops.size(); ++s)
    if (stops[s]) list.push_back(PipeRef{k, static_cast<int32_t>(s), static_cast<int32_t>(key)});
}

void KeyboardAction::keyOn(int32_t channel, int32_t note, std::vector<PipeRef>& list) {
  uint32_t k, key;
  if (!keyOf(channel, note, k, key)) return;
  d()->down[k][key] = 1;
  appendPipes(k, key, list);
}

void KeyboardAction::keyOff(int32_t channel, int32_t note, std::vector<PipeRef>& list) {
  uint32_t k, key;
  if (!keyOf(channel, note, k, key)) return;
  // The pipes go on sounding under the pedal, so none are listed; setSustain(false) lists them
  // later. Pressing the key again sets it back to 1, and it then outlasts the pedal.
  if (d()->sustain) {
    d()->down[k][key] = 2;  // held by the pedal
    return;
  }
  d()->down[k][key] = 0;
  appendPipes(k, key, list);
}

// Also releases keys held only by the pedal, but leaves the sustain flag as it was.
void KeyboardAction::allNotesOff(std::vector<PipeRef>& list) {
  Data* x = d();
  for (uint32_t k = 0; k < x->down.size(); ++k)
    for (uint32_t key = 0; key < x->down[k].size(); ++key)
      if (x->down[k][key]) {
        x->down[k][key] = 0;
        appendPipes(k, key, list);
      }
}

// Lists the pipes of this stop for pressed and pedal-held keys alike. The list is the same for on
// and off, so only the flag tells whether those pipes start or stop. An index out of range changes
// nothing.
void KeyboardAction::setStop(int32_t k, int32_t stop, bool on, std::vector<PipeRef>& list) {
  Data* x = d();
  if (k < 0 || k >= int32_t(x->stopOn.size()) || stop < 0 ||
      stop >= int32_t(x->stopOn[k].size()))
    return;
  x->stopOn[k][stop] = on;
  for (uint32_t key = 0; key < x->down[k].size(); ++key)
    if (x->down[k][key]) list.push_back(PipeRef{uint32_t(k), stop, int32_t(key)});
}

// Couplers have no effect: no state changes and no pipes are listed.
void KeyboardAction::setCouplerBit(int32_t, int32_t, bool, std::vector<PipeRef>&) {}

void KeyboardAction::setSustain(bool on, std::vector<PipeRef>& list) {
  Data* x = d();
  x->sustain = on;
  if (on) return;
  for (uint32_t k = 0; k < x->down.size(); ++k)
    for (uint32_t key = 0; key < x->down[k].size(); ++key)
      if (x->down[k][key] == 2) {
        x->down[k][key] = 0;
        appendPipes(k, key, list);
      }
}

// Does nothing, which is why releasePedals has only the sustain pedal to lift.
void KeyboardAction::setSostenuto(bool, std::vector<PipeRef>&) {}

void KeyboardAction::releasePedals(std::vector<PipeRef>& list) { setSustain(false, list); }

// ---------------------------------------------------------------- pipe generators

void PipeGeneratorsManager::buildData(const Param&, const ModeledOrgan& organ) {
  auto* d = new Data;
  uint32_t first = 0;
  // Lays the keyboards end to end. With 3 keys by 2 stops and then 2 keys by 1 stop, first becomes
  // 0 and 6, and the total is 8.
  for (size_t k = 0; k < organ.keyCount.size(); ++k) {
    d->keysPerKeyboard.push_back(organ.keyCount[k]);
    d->stopsPerKeyboard.push_back(organ.pipes.rowCount[k]);
    d->first.push_back(first);
    first += organ.keyCount[k] * organ.pipes.rowCount[k];
  }
  d->generators.resize(first);
  // One slot per pipe, so noteOn can append without reallocating as long as no pipe is listed
  // twice.
  d->sounding.reserve(first);
  setPayload(d);
}

void PipeGeneratorsManager::rtUpdate() {
  auto* n = static_cast<Data*>(peekNewPayload());
  if (n == nullptr) return;
  const Data* c = current<Data>();
  // Sounding pipes carry on across the switch only when the generator total and the keys per
  // keyboard agree; otherwise the new payload starts silent.
  if (c != nullptr && c->generators.size() == n->generators.size() &&
      c->keysPerKeyboard == n->keysPerKeyboard) {
    std::copy(c->generators.begin(), c->generators.end(), n->generators.begin());
    n->sounding.assign(c->sounding.begin(), c->sounding.end());
  }
  adoptNewPayload(kAdoptReplace);
}

// Rows are stored one after another within a keyboard: with 3 keys by 2 stops at first 0, row 1
// and column 2 give 0 + 1 * 3 + 2 = 5.
PipeGeneratorsManager::Generator& PipeGeneratorsManager::gen(const PipeRef& p) {
  Data* d = current<Data>();
  return d->generators[d->first[p.group] + uint32_t(p.row) * d->keysPerKeyboard[p.group] +
                       uint32_t(p.column)];
}

void PipeGeneratorsManager::noteOn(const std::vector<PipeRef>& list, int64_t offset) {
  for (const PipeRef& p : list) {
    Generator& g = gen(p);
    // A pipe that already sounds keeps its start and its single list entry; the new note only
    // cancels a pending release. Run purgeFinished after render and before the next noteOn, or a
    // pipe that has just ended would be listed twice.
    if (!g.sounding) {
      current<Data>()->sounding.push_back(p);
      g.sounding = true;
      g.start = uint32_t(offset);
    }
    g.release = UINT32_MAX;
  }
}

void PipeGeneratorsManager::noteOff(const std::vector<PipeRef>& list, int64_t offset) {
  for (const PipeRef& p : list) {
    Generator& g = gen(p);
    if (g.sounding) g.release = uint32_t(offset);
  }
}

void PipeGeneratorsManager::render(SamplesChunk& out, float gain) {
  Data* d = current<Data>();
  if (d == nullptr) return;
  for (const PipeRef& p : d->sounding) {
    Generator& g = gen(p);
    // With start 10, release 20 and 64 frames, samples 10 to 19 are filled. Without a release, the
    // minimum is the block length.
    const uint32_t end = std::min(g.release, out.frames);
    for (uint32_t c = 0; c < out.channels; ++c)
      for (uint32_t i = g.start; i < end; ++i) out.channel(c)[i] += gain * float(c + 1);
    // Offsets count from the start of one block, so a pipe that goes on must begin the next one at
    // sample 0.
    g.start = 0;
    if (g.release != UINT32_MAX) g.sounding = false;  // finished with this block
  }
}

void PipeGeneratorsManager::purgeFinished() {
  Data* d = current<Data>();
  if (d == nullptr) return;
  auto& s = d->sounding;
  s.erase(std::remove_if(s.begin(), s.end(), [&](const PipeRef& p) { return !gen(p).sounding; }),
          s.end());
}

void PipeGeneratorsManager::resetAll() {
  ++resetAllCalls;
  Data* d = current<Data>();
  if (d == nullptr) return;
  // Unlisted generators can be left alone, since noteOn sets start and release afresh for a silent
  // pipe.
  for (const PipeRef& p : d->sounding) gen(p) = Generator{};
  d->sounding.clear();
}

const std::vector<PipeRef>& PipeGeneratorsManager::soundingPipes() const {
  const Data* d = current<Data>();
  return d ? d->sounding : empty_;
}

// ---------------------------------------------------------------- ambient noise, recording

void AmbientNoise::buildData(const NoiseDefinition& def) {
  auto* d = new Data;
  d->definition = def;
  setPayload(d);
}

void AmbientNoise::rtUpdate() {
  if (peekNewPayload() != nullptr) adoptNewPayload(kAdoptReplace);
}

void SoundRecording::buildData(const RecordingSetup& setup) {
  auto* d = new Data;
  d->setup = setup;
  setPayload(d);
}

void SoundRecording::rtUpdate() {
  if (peekNewPayload() != nullptr) adoptNewPayload(kAdoptReplace);
}

// Adds to what the chunk already holds, so it must be cleared beforehand if only the pipes are
// wanted.
void SoundRecording::process(SamplesChunk& chunk) {
  ++processCalls;
  (void)noise_;
  pipes_->render(chunk, 1.0f);
}

// ---------------------------------------------------------------- waveform history, reverb

void WaveformHistory::addStream(uint32_t key, uint32_t channels, uint32_t frames) {
  pending_.key = key;
  pending_.channels = channels;
  pending_.frames = frames;
}

void WaveformHistory::publish() {
  auto* d = new Data;
  d->key = pending_.key;
  d->channels = pending_.channels;
  d->frames = pending_.frames;
  setPayload(d);
}

void WaveformHistory::rtUpdate() {
  if (peekNewPayload() != nullptr) adoptNewPayload(kAdoptReplace);
}

void WaveformHistory::push(uint32_t key, const SamplesChunk& chunk) {
  lastKey = key;
  pushedFrames += chunk.frames;
}

// Needs a definition here because ReverbSelection takes its address; the address matters, not the
// value.
const int ReverbSelection::kNoImpulse = 0;

// Must run before the other methods that use front_, which is null until then. The convolver
// argument is ignored.
void SimpleReverb::create(SimpleReverb& holder, RtUpdatableManager* m, void*) {
  holder.front_ = std::make_unique<Front>(m);
}

void SimpleReverb::rtUpdate() {
  if (front_->peekNewPayload() != nullptr) front_->adoptNewPayload(RtUpdatable::kAdoptReplace);
}

void SimpleReverb::process(const SamplesChunk& in, SamplesChunk& out) {
  ++processCalls;
  // In-place processing needs no copy, and memcpy must not be given overlapping buffers. Otherwise
  // out needs at least the channels and frames of in.
  if (&in != &out)
    for (uint32_t c = 0; c < in.channels; ++c)
      std::memcpy(out.channel(c), in.channel(c), in.frames * sizeof(float));
}

void SimpleReverb::setReverb(const ReverbSelection& request) {
  auto* d = new Data;
  d->request = request;
  front_->setPayload(d);
}

}  // namespace vesk::standin
