/*
 * Turns MIDI notes, pedals, coupler switches and stop switches into a list of pipes whose state
 * changes. buildData prepares a Data payload from a layout and rtUpdate later makes it the running
 * one; until then the event methods return without output. An event edits flags on real keys, then
 * collectChangedPipes derives the coupled positions anew, compares them with the previous set and
 * appends one PipeRef for each changed position and sounding rank. Stops skip that comparison and
 * report the positions already down. Results are appended to out, which is not cleared here.
 */
#include "eng/keyboard_action.h"

#include <algorithm>
#include <utility>

namespace vesk {

namespace {

constexpr const char* kKeyboardActionSource = "eng/keyboard_action.cc";
constexpr const char* kTag = "KBAC";

int32_t keyboardCountOf(const KeyboardLayout& layout) {
  return static_cast<int32_t>(layout.keyboards.size());
}

}  // namespace

// ------------------------------------------------------------------------------ building

void KeyboardAction::Data::buildKeyTables(const KeyboardLayout& layout) {
  const int32_t kbs = keyboardCountOf(layout);
  extension.resize(kbs);
  couplers.resize(kbs);
  realKeys.resize(kbs);
  coupledKeys.resize(kbs);
  couplerSwitches.resize(kbs);
  size_t totalCoupled = 0;
  for (int32_t k = 0; k < kbs; ++k) {
    const auto& kb = layout.keyboards[k];
    const int32_t keys = static_cast<int32_t>(kb.notes.size());
    int32_t ext = kb.extent;
    if (ext < 0) {
      warning(kTag, "keyboard %d: negative extent %d taken as 0", k, ext);
      ext = 0;
    }
    extension[k] = ext;
    realKeys[k].resize(keys);
    for (int32_t p = 0; p < keys; ++p) {
      realKeys[k][p].position = p;
      realKeys[k][p].keyboard = k;
    }
    // The coupled table has ext spare positions on each side so that transposing couplers can
    // reach past the real keys. With 61 keys and an extent of 12 there are 85 positions: real key
    // 0 matches position 12, real key 60 matches 72, and a coupler an octave up from key 60 lands
    // on 84, the last one.
    const int32_t coupled = keys + 2 * ext;
    coupledKeys[k].resize(coupled);
    for (int32_t c = 0; c < coupled; ++c) {
      coupledKeys[k][c].position = c;
      coupledKeys[k][c].keyboard = k;
    }
    totalCoupled += coupled;
  }
  // Gives previousKeys the same dimensions as coupledKeys, because recomputeCoupledKeys walks both
  // with the same indexes.
  previousKeys = coupledKeys;

  for (int32_t k = 0; k < kbs; ++k) {
    const auto& kb = layout.keyboards[k];
    for (size_t i = 0; i < kb.couplers.size(); ++i) {
      Coupler c;
      c.def = kb.couplers[i];
      if (c.def.midiMin < lowestNote[k]) internalError(kKeyboardActionSource, 30);
      if (c.def.midiMax > highestNote[k]) internalError(kKeyboardActionSource, 32);
      // Coupler limits are stored as key indexes rather than notes: with a lowest note of 36, a
      // range of 48 to 60 becomes 12 to 24, both ends included.
      c.low = static_cast<uint32_t>(c.def.midiMin - lowestNote[k]);
      c.high = static_cast<uint32_t>(c.def.midiMax - lowestNote[k]);
      if (c.def.ikTar < 0 || c.def.ikTar >= kbs) {
        warning(kTag, "keyboard %d: coupler %d targets keyboard %d, which does not exist", k,
                static_cast<int>(i), c.def.ikTar);
        // The coupler stays in the list although it is unusable, so coupler indexes keep matching
        // couplerSwitches. The flag must be tested before ikTar is used as an index.
        c.usable = false;
      }
      couplers[k].push_back(c);
    }
    const auto* sw = k < static_cast<int32_t>(layout.couplerSwitches.size())
                         ? &layout.couplerSwitches[k]
                         : nullptr;
    // All switches start off and the layout's values are copied over the common length only, so a
    // list that is too short leaves the remaining couplers off and surplus entries are ignored.
    couplerSwitches[k].assign(kb.couplers.size(), 0);
    if (!sw || sw->size() != kb.couplers.size())
      warning(kTag, "keyboard %d: coupler switches do not match its couplers", k);
    for (size_t i = 0; sw && i < sw->size() && i < kb.couplers.size(); ++i)
      couplerSwitches[k][i] = (*sw)[i];
  }
  // A recompute adds at most one change per coupled position, so this capacity covers the worst
  // case and the list need not grow while keys are played.
  changes.reserve(totalCoupled);
}

// Builds the stop lists and switches, then derives the rank switches from them. Both stops and
// stopSwitches must be complete before recomputeRankSwitches runs.
void KeyboardAction::Data::buildStopTables(const KeyboardLayout& layout) {
  const int32_t kbs = keyboardCountOf(layout);
  stops.resize(kbs);
  rankSwitches.resize(kbs);
  stopSwitches.resize(kbs);
  rankCount.resize(kbs);
  for (int32_t k = 0; k < kbs; ++k) {
    const auto& kb = layout.keyboards[k];
    rankCount[k] = kb.rankCount;
    rankSwitches[k].assign(kb.rankCount, 0);
    for (size_t s = 0; s < kb.stops.size(); ++s) {
      ParamStop stop;
      stop.name = kb.stops[s].name;
      for (int32_t r : kb.stops[s].ranks) {
        if (r < 0 || static_cast<uint32_t>(r) >= kb.rankCount) {
          warning(kTag, "keyboard %d: stop %d names rank %d, which does not exist", k,
                  static_cast<int>(s), r);
          // Dropping bad rank numbers here is what lets recomputeRankSwitches and setStop index
          // rankSwitches with a stop's ranks without checking them again.
          continue;
        }
        stop.ranks.push_back(r);
      }
      stops[k].push_back(std::move(stop));
    }
    const auto* sw =
        k < static_cast<int32_t>(layout.stopSwitches.size()) ? &layout.stopSwitches[k] : nullptr;
    stopSwitches[k].assign(kb.stops.size(), 0);
    if (!sw || sw->size() != kb.stops.size())
      warning(kTag, "keyboard %d: stop switches do not match its stops", k);
    for (size_t s = 0; sw && s < sw->size() && s < kb.stops.size(); ++s)
      stopSwitches[k][s] = (*sw)[s];
  }
  recomputeRankSwitches();
}

// A rank sounds when any drawn stop draws it: letting an undrawn stop that shares the rank
// switch it off would silence a drawn stop on every rebuild and leave its pipes without a
// release.
void KeyboardAction::Data::recomputeRankSwitches() {
  for (size_t k = 0; k < stops.size(); ++k) {
    std::fill(rankSwitches[k].begin(), rankSwitches[k].end(), 0);
    for (size_t s = 0; s < stops[k].size(); ++s)
      if (stopSwitches[k][s])
        for (int32_t r : stops[k][s].ranks) rankSwitches[k][r] = 1;
  }
}

// Compares sizes, not contents. rtUpdate swaps whole tables and copies switches by index, which
// needs equal dimensions throughout. Comparing the length of realKeys first also protects the
// indexing into the other payload's tables.
bool KeyboardAction::Data::sameShape(const Data& o) const {
  if (realKeys.size() != o.realKeys.size()) return false;
  for (size_t k = 0; k < realKeys.size(); ++k) {
    if (realKeys[k].size() != o.realKeys[k].size() ||
        coupledKeys[k].size() != o.coupledKeys[k].size() ||
        couplers[k].size() != o.couplers[k].size() || stops[k].size() != o.stops[k].size() ||
        rankCount[k] != o.rankCount[k] || extension[k] != o.extension[k])
      return false;
  }
  return channelKeyboard.size() == o.channelKeyboard.size();
}

KeyboardAction::KeyboardAction(RtUpdatableManager* manager) : RtUpdatable(manager) {}

void KeyboardAction::buildData(const KeyboardLayout& layout) {
  auto* data = new Data();
  const int32_t kbs = keyboardCountOf(layout);
  data->lowestNote.assign(kbs, 0);
  // A keyboard without notes keeps the empty range 0 to -1, so keyOf rejects every note for it.
  data->highestNote.assign(kbs, -1);
  for (int32_t k = 0; k < kbs; ++k) {
    const auto& notes = layout.keyboards[k].notes;
    if (notes.empty()) continue;
    data->lowestNote[k] = notes.front();
    data->highestNote[k] = notes.back();
  }
  // There are 16 channel entries, and -1 marks a channel that plays no keyboard. Layout entries
  // beyond the sixteenth are ignored, and an invalid keyboard number leaves its channel at -1.
  data->channelKeyboard.assign(16, -1);
  for (size_t ch = 0; ch < layout.channelKeyboard.size() && ch < 16; ++ch) {
    const int32_t k = layout.channelKeyboard[ch];
    if (k >= kbs || k < -1) {
      warning(kTag, "MIDI channel %d is given keyboard %d, which does not exist",
              static_cast<int>(ch), k);
      continue;
    }
    data->channelKeyboard[ch] = k;
  }
  data->buildKeyTables(layout);
  data->buildStopTables(layout);
  setPayload(data);
}

void KeyboardAction::rtUpdate() {
  auto* fresh = static_cast<Data*>(peekNewPayload());
  if (!fresh) return;
  Data* running = d();
  // Running state carries over only to a payload of the same shape; otherwise the new one
  // starts as built and releases of keys held before are simply ignored.
  if (running && fresh->sameShape(*running)) {
    std::swap(fresh->channelKeyboard, running->channelKeyboard);
    std::swap(fresh->lowestNote, running->lowestNote);
    std::swap(fresh->highestNote, running->highestNote);
    // Swapping exchanges the buffers without allocating. Because coupledKeys travels with
    // realKeys, the next comparison starts from the positions already reported as down, and keys
    // that are still held are not reported a second time.
    std::swap(fresh->realKeys, running->realKeys);
    std::swap(fresh->coupledKeys, running->coupledKeys);
    std::swap(fresh->previousKeys, running->previousKeys);
    std::swap(fresh->couplerSwitches, running->couplerSwitches);
    fresh->sustain = running->sustain;
    fresh->sostenuto = running->sostenuto;
    for (size_t k = 0; k < fresh->stopSwitches.size(); ++k) {
      if (fresh->stopSwitches[k].size() != running->stopSwitches[k].size())
        internalError(kKeyboardActionSource, 410);
      std::copy(running->stopSwitches[k].begin(), running->stopSwitches[k].end(),
                fresh->stopSwitches[k].begin());
    }
    // Rank switches are derived, not carried over: they combine the stop switches just copied with
    // the rank lists of the new payload, so this must follow the copy.
    fresh->recomputeRankSwitches();
  }
  adoptNewPayload(kAdoptReplace);
}

// ------------------------------------------------------------------------------ key rules

KeyboardAction::KeyState* KeyboardAction::keyOf(int32_t channel, int32_t note) const {
  Data* data = d();
  if (!data || channel < 0 || channel >= static_cast<int32_t>(data->channelKeyboard.size()))
    return nullptr;
  const int32_t k = data->channelKeyboard[channel];
  if (k < 0 || k >= static_cast<int32_t>(data->realKeys.size())) return nullptr;
  if (note < data->lowestNote[k] || note > data->highestNote[k]) return nullptr;
  // The index is the distance from the lowest note, which suits an ascending run of notes without
  // gaps: note 40 on a keyboard starting at 36 is key 4. The size check below keeps the index
  // inside the table when the notes do not form such a run.
  const int32_t p = note - data->lowestNote[k];
  if (p >= static_cast<int32_t>(data->realKeys[k].size())) return nullptr;
  return &data->realKeys[k][p];
}

void KeyboardAction::Data::releaseKey(KeyState& key) {
  if (sustain) {
    // Without this test a stray release of a silent key would mark it sustained and make it sound
    // until the pedal lifts.
    if (key.active()) {
      key.down = false;
      key.sustained = true;
      key.sostenutoHeld = false;
    }
  } else {
    // sostenutoHeld is left alone here, so setSostenutoState still finds the key when that pedal
    // is lifted.
    key.down = false;
  }
}

void KeyboardAction::keyOn(int32_t channel, int32_t note, std::vector<PipeRef>& out) {
  KeyState* key = keyOf(channel, note);
  if (!key) return;
  if (key->sustained) {
    Data::checkSustained(*key);
    key->sustained = false;
  }
  key->sostenutoHeld = false;
  key->down = true;
  collectChangedPipes(out);
}

void KeyboardAction::keyOff(int32_t channel, int32_t note, std::vector<PipeRef>& out) {
  KeyState* key = keyOf(channel, note);
  if (!key) return;
  d()->releaseKey(*key);
  collectChangedPipes(out);
}

// Acts like letting go of every pressed key at once. With the sustain pedal down the keys
// therefore become sustained instead of ending, and a single collect at the end reports the net
// result.
void KeyboardAction::allNotesOff(std::vector<PipeRef>& out) {
  Data* data = d();
  if (!data) return;
  for (auto& keys : data->realKeys)
    for (auto& key : keys)
      if (key.down) data->releaseKey(key);
  collectChangedPipes(out);
}

// ------------------------------------------------------------------------------ pedal rules

void KeyboardAction::Data::releaseSustain() {
  for (auto& keys : realKeys)
    for (auto& key : keys)
      if (key.sustained) {
        checkSustained(key);
        key.sustained = false;
      }
}

void KeyboardAction::Data::setSostenutoState(bool on) {
  // Repeating the current state must do nothing: a second "on" would otherwise also catch keys
  // pressed since the pedal went down.
  if (on == sostenuto) return;
  sostenuto = on;
  for (auto& keys : realKeys)
    for (auto& key : keys) {
      if (on) {
        if (key.down) key.sostenutoHeld = true;
      } else if (key.sostenutoHeld) {
        key.sostenutoHeld = false;
        // With the sustain pedal down the hold passes to it, even for a key still pressed.
        if (sustain) {
          key.sustained = true;
          key.down = false;
        }
      }
    }
}

void KeyboardAction::setSustain(bool on, std::vector<PipeRef>& out) {
  Data* data = d();
  if (!data) return;
  // Pressing the pedal changes no key by itself; it only alters how releaseKey treats later
  // releases. Lifting it clears every sustained flag.
  if (on != data->sustain) {
    data->sustain = on;
    if (!on) data->releaseSustain();
  }
  collectChangedPipes(out);
}

void KeyboardAction::setSostenuto(bool on, std::vector<PipeRef>& out) {
  Data* data = d();
  if (!data) return;
  data->setSostenutoState(on);
  collectChangedPipes(out);
}

void KeyboardAction::releasePedals(std::vector<PipeRef>& out) {
  Data* data = d();
  if (!data) return;
  // Sostenuto goes first, while sustain is still set, so with both pedals down its holds turn into
  // sustained keys, which releaseSustain then clears. Both steps share one collect.
  data->setSostenutoState(false);
  if (data->sustain) {
    data->sustain = false;
    data->releaseSustain();
  }
  collectChangedPipes(out);
}

// Clears the coupled and previous tables along with the real keys, so the next recompute sees no
// difference and reports no releases for what was sounding. A caller that needs those releases has
// to obtain them another way.
void KeyboardAction::Data::clearKeys() {
  for (auto* table : {&realKeys, &coupledKeys, &previousKeys})
    for (auto& keys : *table)
      for (auto& key : keys) {
        key.down = key.sustained = key.sostenutoHeld = key.transitive = false;
      }
  sustain = sostenuto = false;
}

void KeyboardAction::clearAll() {
  if (Data* data = d()) data->clearKeys();
}

// ------------------------------------------------------------------------------ couplers

void KeyboardAction::setCouplerBit(int32_t keyboard, int32_t coupler, bool on,
                                   std::vector<PipeRef>& out) {
  Data* data = d();
  if (!data || keyboard < 0 || keyboard >= static_cast<int32_t>(data->couplerSwitches.size()))
    return;
  auto& sw = data->couplerSwitches[keyboard];
  if (coupler < 0 || coupler >= static_cast<int32_t>(sw.size())) return;
  // Switching a coupler takes effect on held keys at once, because the collect below rebuilds the
  // coupled positions from all active keys. Setting the value it already has yields no difference
  // and so no output.
  sw[coupler] = on;
  collectChangedPipes(out);
}

void KeyboardAction::Data::recomputeCoupledKeys() {
  for (size_t k = 0; k < coupledKeys.size(); ++k)
    for (size_t c = 0; c < coupledKeys[k].size(); ++c) {
      // The old state must be saved before it is cleared, as the comparison at the end depends on
      // it. Rebuilding from nothing also handles shared targets: if two keys reach one position,
      // releasing one of them leaves it down and reports no change.
      previousKeys[k][c].down = coupledKeys[k][c].down;
      coupledKeys[k][c].down = false;
      coupledKeys[k][c].transitive = false;
    }

  // Direct step: every active real key drives the couplers of its own keyboard. Targets
  // outside the target keyboard's coupled range are skipped.
  for (size_t k = 0; k < realKeys.size(); ++k) {
    for (size_t p = 0; p < realKeys[k].size(); ++p) {
      // Real keys reach coupled positions through couplers alone. For a keyboard to play its own
      // pipes it needs a switched-on coupler that targets itself.
      if (!realKeys[k][p].active()) continue;
      for (size_t i = 0; i < couplers[k].size(); ++i) {
        const Coupler& cp = couplers[k][i];
        if (!couplerSwitches[k][i] || !cp.usable || p < cp.low || p > cp.high) continue;
        const int32_t t = cp.def.ikTar;
        // Adding the target's extension converts a key index into a coupled position: key 5 with
        // an extension of 12 and a transpose of -7 gives 10. The signed 64-bit sum lets a result
        // below zero show as negative instead of wrapping.
        const int64_t pos = static_cast<int64_t>(p) + extension[t] + cp.def.transpose;
        if (!validCoupled(t, pos)) continue;
        KeyState& target = coupledKeys[t][pos];
        target.down = true;
        // One transitive route is enough to mark the position, whatever the order in which
        // couplers reach it.
        target.transitive = target.transitive || cp.def.transitive;
      }
    }
  }

  // Transitive step: a position reached through a transitive coupler drives the couplers of
  // its keyboard once more; what it reaches is not carried further.
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t k = 0; k < coupledKeys.size(); ++k) {
      for (size_t c = 0; c < coupledKeys[k].size(); ++c) {
        KeyState& from = coupledKeys[k][c];
        if (!from.down || !from.transitive) continue;
        bool reached = false;
        for (size_t i = 0; i < couplers[k].size(); ++i) {
          const Coupler& cp = couplers[k][i];
          if (!couplerSwitches[k][i] || !cp.usable || c < cp.low || c > cp.high) continue;
          const int32_t t = cp.def.ikTar;
          const int64_t pos = static_cast<int64_t>(c) + cp.def.transpose;
          // A coupler leading back to the same position adds nothing, and skipping it keeps it
          // from counting as reached.
          if (static_cast<size_t>(t) == k && pos == static_cast<int64_t>(c)) continue;
          if (!validCoupled(t, pos)) continue;
          coupledKeys[t][pos].down = true;
          reached = true;
        }
        if (reached) {
          // Clearing the flag stops this position from driving its couplers again. Nothing in this
          // step sets the flag, so each further pass needs one to have been cleared before it, and
          // the loop must end even when couplers form a circle.
          from.transitive = false;
          changed = true;
        }
      }
    }
  }

  for (size_t k = 0; k < coupledKeys.size(); ++k)
    for (size_t c = 0; c < coupledKeys[k].size(); ++c)
      if (coupledKeys[k][c].down != previousKeys[k][c].down)
        changes.push_back({static_cast<int32_t>(k), static_cast<int32_t>(c)});
}

// Callers make sure a payload exists. The changes list has to be empty on entry and is emptied
// again at the end, otherwise old positions would be reported twice. A PipeRef carries the coupled
// position, extension included, and does not say whether the pipe starts or stops.
void KeyboardAction::collectChangedPipes(std::vector<PipeRef>& out) {
  Data* data = d();
  if (!data->changes.empty()) internalError(kKeyboardActionSource, 541);
  data->recomputeCoupledKeys();
  for (const Position& ch : data->changes) {
    const auto& ranks = data->rankSwitches[ch.keyboard];
    for (uint32_t r = 0; r < ranks.size(); ++r)
      if (ranks[r])
        out.push_back({static_cast<uint32_t>(ch.keyboard), static_cast<int32_t>(r), ch.position});
  }
  data->changes.clear();
}

// ------------------------------------------------------------------------------ stops

void KeyboardAction::setStop(int32_t keyboard, int32_t stop, bool on, std::vector<PipeRef>& out) {
  Data* data = d();
  if (!data || keyboard < 0 || keyboard >= static_cast<int32_t>(data->stopSwitches.size()))
    return;
  auto& switches = data->stopSwitches[keyboard];
  if (stop < 0 || stop >= static_cast<int32_t>(switches.size())) return;
  if (!data->changes.empty()) internalError(kKeyboardActionSource, 591);
  // A stop already in the requested state produces no output.
  if ((switches[stop] != 0) == on) return;

  auto& ranks = data->rankSwitches[keyboard];
  const auto& listed = data->stops[keyboard][stop].ranks;
  // These are the positions left by the last recompute. A stop change does not alter them, so no
  // new recompute is needed.
  const auto& positions = data->coupledKeys[keyboard];
  // Rank marks: 1 sounding, 2 taking part in this change.
  auto appendMarked = [&]() {
    for (const KeyState& pos : positions) {
      if (!pos.down) continue;
      for (uint32_t r = 0; r < ranks.size(); ++r)
        if (ranks[r] == 2)
          out.push_back({static_cast<uint32_t>(keyboard), static_cast<int32_t>(r), pos.position});
    }
  };
  if (on) {
    // Only ranks that were silent start: a rank another drawn stop sounds keeps going.
    switches[stop] = 1;
    for (int32_t r : listed)
      if (!ranks[r]) ranks[r] = 2;
    // Marks rather than the stop's list select the ranks, so a rank listed twice is reported once.
    // If a stop has ranks 0 and 2, rank 0 already sounds and three positions are down, this
    // appends three entries, all for rank 2.
    appendMarked();
    for (auto& r : ranks)
      if (r == 2) r = 1;
  } else {
    // A rank shared with another drawn stop goes silent too.
    for (int32_t r : listed)
      if (ranks[r]) ranks[r] = 2;
    // Has to run before the ranks are zeroed below, since it looks for the marks.
    appendMarked();
    switches[stop] = 0;
    for (int32_t r : listed) ranks[r] = 0;
  }
}

// ------------------------------------------------------------------------------ queries

uint32_t KeyboardAction::keyboardCount() const {
  // Gives 0 when there is no payload. The other queries build on this, so their bounds checks also
  // keep them from using a null payload.
  return d() ? static_cast<uint32_t>(d()->realKeys.size()) : 0;
}

uint32_t KeyboardAction::keyCount(uint32_t keyboard) const {
  return keyboard < keyboardCount() ? static_cast<uint32_t>(d()->realKeys[keyboard].size()) : 0;
}

uint32_t KeyboardAction::stopCount(uint32_t keyboard) const {
  return keyboard < keyboardCount() ? static_cast<uint32_t>(d()->stopSwitches[keyboard].size())
                                    : 0;
}

// Takes an index into the real keys, neither a MIDI note nor a coupled position, and answers false
// for anything out of range.
bool KeyboardAction::isKeyActive(uint32_t keyboard, uint32_t position) const {
  return position < keyCount(keyboard) && d()->realKeys[keyboard][position].active();
}

bool KeyboardAction::isStopOn(uint32_t keyboard, uint32_t stop) const {
  if (stop >= stopCount(keyboard)) internalError(kKeyboardActionSource, 497);
  return d()->stopSwitches[keyboard][stop] != 0;
}

}  // namespace vesk
