/*
 * Takes events from producer threads into a bounded array under a mutex and plays them back on the
 * audio thread in time order. push() appends to incoming_; takeForChunk() moves what fits into
 * processing_ and sorts it with the earliest entry at the back, where popDue() can remove it
 * without shifting the others. Releases that find incoming_ full are folded into carriedReleases_
 * and turned into events again once incoming_ has been drained. The methods ending in Locked need
 * mutex_ held, while processing_ belongs to the audio thread.
 */
#include "eng/engine_event.h"

#include <algorithm>
#include <cstddef>

#include "bas/error.h"

namespace vesk {

EngineEvent EngineEvent::stopChange(int32_t keyboard, int32_t stop, bool on, int64_t time) {
  EngineEvent e;
  e.type = StopChange;
  e.keyboard = keyboard;
  e.stop = stop;
  e.on = on ? 1 : 0;
  e.time = time;
  return e;
}

namespace {

EngineEvent pedal(int32_t type, int32_t value, int64_t time) {
  EngineEvent e;
  e.type = type;
  e.channel = EngineEvent::kPedalChannel;
  e.on = value >= 64 ? 1 : 0;
  e.time = time;
  return e;
}

// Earlier entries first; the array is reversed after sorting and consumed from its end.
bool before(const EngineEventQueue::Entry& a, const EngineEventQueue::Entry& b) {
  // Equal times fall back to the order of queueing: a key down and then a key up, both at time
  // 100, stay in that order.
  if (a.event.time != b.event.time) return a.event.time < b.event.time;
  return a.sequence < b.sequence;
}

constexpr uint32_t bit(int32_t type) { return 1u << type; }

}  // namespace

EngineEvent EngineEvent::sustain(int32_t value, int64_t time) {
  return pedal(Sustain, value, time);
}

EngineEvent EngineEvent::sostenuto(int32_t value, int64_t time) {
  return pedal(Sostenuto, value, time);
}

EngineEventQueue::EngineEventQueue() {
  incoming_.reserve(kIncomingRoom);
  processing_.reserve(kProcessingRoom);
}

// KeyPressure and the default type -1 end in the default branch, so appendLocked() answers 1 for
// them without storing anything.
bool EngineEventQueue::hasEffect(const EngineEvent& e) {
  switch (e.type) {
    case EngineEvent::KeyDown:
    case EngineEvent::StopChange:
    case EngineEvent::CouplerBit:
    case EngineEvent::Sustain:
    case EngineEvent::Sostenuto:
    case EngineEvent::AllNotesOff:
    case EngineEvent::AllSoundOff:
    case EngineEvent::AllControllersOff:
    case EngineEvent::Reset:
      return true;
    case EngineEvent::KeyUp:
      // A key outside the MIDI range has no key state to release.
      return e.channel >= 0 && e.channel < kChannels && e.note >= 0 && e.note < kNotes;
    default:
      return false;
  }
}

bool EngineEventQueue::isRelease(const EngineEvent& e) {
  switch (e.type) {
    case EngineEvent::KeyUp:
    case EngineEvent::AllNotesOff:
    case EngineEvent::AllSoundOff:
    case EngineEvent::AllControllersOff:
    case EngineEvent::Reset:
      return true;
    // Only a pedal going up ends sound. A pedal going down can be refused like a key down.
    case EngineEvent::Sustain:
    case EngineEvent::Sostenuto:
      return e.on == 0;
    default:
      return false;
  }
}

// Repeats collapse: two releases of one key leave keyCount at 1, though carried_ counts both. The
// key indices are in range because appendLocked() has already turned away what hasEffect()
// rejects.
void EngineEventQueue::carryLocked(const EngineEvent& e) {
  Carried& c = carriedReleases_;
  if (e.type == EngineEvent::KeyUp) {
    bool& key = c.keys[e.channel][e.note];
    if (!key) ++c.keyCount;
    key = true;
  } else {
    c.flags |= bit(e.type);
  }
  carried_.fetch_add(1, std::memory_order_relaxed);
}

int32_t EngineEventQueue::appendLocked(const EngineEvent& event) {
  if (!hasEffect(event)) return 1;
  // The limit depends on this: with 512 entries waiting a key down is refused, while a key up is
  // still queued until there are 640 and is carried from then on.
  const bool release = isRelease(event);
  // Once a release waits, later releases join it and later onsets are refused, so that
  // nothing overtakes it.
  if (!carriedReleases_.empty() || incoming_.size() >= (release ? kIncomingRoom : kCapacity)) {
    if (!release) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    carryLocked(event);
    return 1;
  }
  incoming_.push_back(Entry{sequence_, event});
  ++sequence_;
  EngineEvent& e = incoming_.back().event;
  // The new entry is already in the array, so its predecessor is the second from the end. An event
  // alone in the queue gets time 0.
  if (e.time == EngineEvent::kPreviousTime)
    e.time = incoming_.size() > 1 ? incoming_[incoming_.size() - 2].event.time : 0;
  return 1;
}

int32_t EngineEventQueue::push(const EngineEvent& event) {
  MutexLock lock(mutex_);
  return appendLocked(event);
}

// With the queue and the carried set emptied first, the Reset cannot be refused and its time
// resolves to 0. Entries already moved to processing_ are left alone, since this may run on any
// thread.
int32_t EngineEventQueue::pushReset() {
  EngineEvent e;
  e.type = EngineEvent::Reset;
  e.time = EngineEvent::kPreviousTime;
  MutexLock lock(mutex_);
  incoming_.clear();
  carriedReleases_ = Carried();  // the reset releases everything
  return appendLocked(e);
}

// A flag or key is cleared only after its event has found a place, so when processing_ fills up
// midway the rest stay carried for a later chunk. The key loops end as soon as keyCount reaches 0.
void EngineEventQueue::releaseCarriedLocked(int64_t time) {
  Carried& c = carriedReleases_;
  auto add = [&](const EngineEvent& e) {
    if (processing_.size() >= kProcessingRoom) return false;
    EngineEvent timed = e;
    timed.time = time;
    processing_.push_back(Entry{sequence_++, timed});
    return true;
  };
  static constexpr int32_t kFlagTypes[] = {EngineEvent::Reset, EngineEvent::AllSoundOff,
                                           EngineEvent::AllNotesOff,
                                           EngineEvent::AllControllersOff, EngineEvent::Sustain,
                                           EngineEvent::Sostenuto};
  for (int32_t type : kFlagTypes) {
    if ((c.flags & bit(type)) == 0) continue;
    // The default on of 0 is what makes a Sustain or Sostenuto built here a pedal up.
    EngineEvent e;
    e.type = type;
    if (type == EngineEvent::Sustain || type == EngineEvent::Sostenuto)
      e.channel = EngineEvent::kPedalChannel;
    if (!add(e)) return;
    c.flags &= ~bit(type);
  }
  for (int32_t ch = 0; ch < kChannels && c.keyCount > 0; ++ch) {
    for (int32_t note = 0; note < kNotes && c.keyCount > 0; ++note) {
      if (!c.keys[ch][note]) continue;
      EngineEvent e;
      e.type = EngineEvent::KeyUp;
      e.channel = ch;
      e.note = note;
      if (!add(e)) return;
      c.keys[ch][note] = false;
      --c.keyCount;
    }
  }
}

void EngineEventQueue::takeForChunk(int64_t previousChunkFrames) {
  // Leftovers are ordered latest first. Those that lay beyond the previous chunk go, except
  // releases; the rest turn late, keep their order and come back earliest first for the sort.
  processing_.erase(std::remove_if(processing_.begin(), processing_.end(),
                                   [&](const Entry& e) {
                                     return e.event.time >= previousChunkFrames &&
                                            !isRelease(e.event);
                                   }),
                    processing_.end());
  std::reverse(processing_.begin(), processing_.end());
  // Times are moved to the new chunk's origin. After a chunk of 256 frames, a leftover at 100
  // becomes -156, and a release at 300 is first limited to 255 and becomes -1, so leftovers are
  // all negative.
  for (Entry& e : processing_)
    e.event.time = std::min<int64_t>(e.event.time, previousChunkFrames - 1) - previousChunkFrames;
  {
    MutexLock lock(mutex_);
    // processing_ never holds more than kProcessingRoom entries, so the subtraction cannot wrap
    // and the insert stays within the reserved storage.
    const size_t take = std::min(incoming_.size(), kProcessingRoom - processing_.size());
    processing_.insert(processing_.end(), incoming_.begin(),
                       incoming_.begin() + static_cast<ptrdiff_t>(take));
    // What found no room stays, in order, ahead of what producers add next.
    incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<ptrdiff_t>(take));
    if (incoming_.empty() && !carriedReleases_.empty()) {
      // Carried releases came after everything queued: they apply at the latest time so far.
      int64_t latest = 0;
      // Starting from 0 keeps the releases out of the past when only late leftovers are present.
      // Their new sequence numbers then sort them behind entries that share the latest time.
      for (const Entry& e : processing_) latest = std::max(latest, e.event.time);
      releaseCarriedLocked(latest);
    }
  }
  sortProcessing();
}

void EngineEventQueue::sortProcessing() {
  // Insertion sort: linear for the usual, already ordered input, and allocation-free.
  for (size_t i = 1; i < processing_.size(); ++i) {
    const Entry e = processing_[i];
    size_t j = i;
    while (j > 0 && before(e, processing_[j - 1])) {
      processing_[j] = processing_[j - 1];
      --j;
    }
    processing_[j] = e;
  }
  std::reverse(processing_.begin(), processing_.end());
}

bool EngineEventQueue::popDue(int64_t last, EngineEvent& out) {
  const size_t n = processing_.size();
  if (n == 0 || processing_.back().event.time > last) return false;
  // A cheap check of the descending order at the front of the array, where the latest times are.
  if (n >= 2 && processing_[0].event.time < processing_[1].event.time)
    internalError("eng/engine_event.cc", 126);
  if (n >= 3 && processing_[1].event.time < processing_[2].event.time)
    internalError("eng/engine_event.cc", 128);
  out = processing_.back().event;
  processing_.pop_back();
  return true;
}

}  // namespace vesk
