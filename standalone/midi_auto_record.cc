/*
 * Carries MIDI from the audio thread into takes. recordMessage stamps messages on a running clock,
 * endBlock advances that clock and swaps the filled vector into the hand-over slot, and update
 * takes it from there, sorts it and appends it to the take. The lock covers just swaps and clock
 * copies, and endBlock puts the swap off when the lock is busy.
 */
#include "standalone/midi_auto_record.h"

#include <algorithm>
#include <ctime>
#include <iterator>

namespace vesk {

MidiAutoRecord::MidiAutoRecord() {
  incoming.reserve(kRoom);
  handover.reserve(kRoom);
}

void MidiAutoRecord::recordMessage(const uint8_t* data, int size, int samplePosition,
                                   double secondsPerSample) {
  // Messages above three bytes are left out, so no event stored here needs longBytes and its
  // allocation.
  if (data == nullptr || size <= 0 || size > 3) return;
  // Clock and active sensing say nothing about the music.
  if (data[0] > 0xF7) return;
  if (incoming.size() >= kIncomingLimit) return;
  // The clock still stands at the block's start, so endBlock must follow the block's messages. At
  // 48 kHz with clock 2.0, sample 240 is stamped 2.005.
  incoming.emplace_back(samplePosition * secondsPerSample + clock, data,
                        static_cast<size_t>(size));
}

void MidiAutoRecord::endBlock(int frames, double secondsPerSample) {
  clock += frames * secondsPerSample;
  if (!mutex.tryLock()) return;  // the events wait for the next block
  // While the last hand-over is still waiting, new events stay in incoming and go with a later
  // block.
  if (handover.empty()) {
    incoming.swap(handover);
    handoverClock = clock;
  }
  publishedClock = clock;
  mutex.unlock();
}

void MidiAutoRecord::update() {
  std::vector<MidiSequence::Event> list;
  // The swap below gives this storage to the audio thread, which then records into reserved room.
  list.reserve(kRoom);
  const double previous = viewClock;
  double h = 0;
  {
    MutexLock lock(mutex);
    list.swap(handover);
    viewClock = publishedClock;
    h = handoverClock;
  }
  if (!pending.empty()) {
    pending.insert(pending.end(), std::make_move_iterator(list.begin()),
                   std::make_move_iterator(list.end()));
    list.swap(pending);
    pending.clear();
  }

  std::vector<MidiSequence::Event> ready;
  ready.reserve(list.size());
  for (auto& e : list) {
    // An event stamped past the hand-over clock waits in pending until a later hand-over reaches
    // it.
    if (e.time <= h)
      ready.push_back(std::move(e));
    else
      pending.push_back(std::move(e));
  }
  std::stable_sort(ready.begin(), ready.end(),
                   [](const MidiSequence::Event& a, const MidiSequence::Event& b) {
                     return a.time < b.time;
                   });
  for (auto& e : ready) e.time = std::min(e.time, viewClock);

  const double limit = (keysDown > 0 || sustain) ? kHeldSilenceLimit : kSilenceLimit;
  if (paused) {
    pausedTime += viewClock - previous;
  } else if (ready.empty()) {
    if (state == Automatic && !take.events.empty() &&
        elapsed() - take.events.back().time > limit)
      endTake();
  } else {
    if (state == Idle) startTake(Automatic, ready.front().time);
    for (const auto& e : ready) {
      take.events.push_back(e);
      // Time spent paused is cut out: with a start at 10 and 3 seconds paused, an event at 15
      // lands at 2.
      take.events.back().time -= takeStart + pausedTime;
    }
  }

  // Comes after startTake, which clears the held keys; earlier, the first note-on would be lost
  // from the count.
  for (const auto& e : ready) trackKeys(e);
}

void MidiAutoRecord::trackKeys(const MidiSequence::Event& e) {
  const uint8_t status = e.bytes[0] & 0xF0;
  const uint8_t number = e.bytes[1];
  if (status == 0x90 && number <= 127) {
    const bool down = e.bytes[2] != 0;
    // A repeated note-on for a held key must not count twice, or keysDown would never return to 0.
    if (keyDown[number] != down) {
      keyDown[number] = down;
      keysDown += down ? 1 : -1;
    }
    if (down) lastNoteOnTime = e.time;
  } else if (status == 0x80 && number <= 127) {
    if (keyDown[number]) {
      keyDown[number] = false;
      --keysDown;
    }
  } else if (status == 0xB0) {
    if (number >= 120 && number <= 127) {
      std::fill(std::begin(keyDown), std::end(keyDown), false);
      keysDown = 0;
      sustain = false;
    } else if (number == 64) {
      sustain = e.bytes[2] > 63;
    }
  }
}

void MidiAutoRecord::startTake(uint32_t kind, double start) {
  if (kind == Automatic) {
    if (state != Idle) return;
    std::fill(std::begin(keyDown), std::end(keyDown), false);
    keysDown = 0;
    sustain = false;
    takeStart = start;
  } else if (kind == Manual) {
    takeStart = viewClock;
  } else {
    return;
  }
  take.clear();
  takeStartWall = static_cast<int64_t>(std::time(nullptr));
  pausedTime = 0;
  state = kind;
  takeStarted.emit();
}

void MidiAutoRecord::endTake() {
  if (state == Idle) return;
  if (state == Automatic) {
    // An automatic take without a sounding note is dropped unannounced; a manual one needs just
    // some event.
    const bool sounded = std::any_of(take.events.begin(), take.events.end(),
                                     [](const MidiSequence::Event& e) {
                                       return (e.bytes[0] & 0xF0) == 0x90 && e.bytes[2] > 0;
                                     });
    if (!sounded) take.clear();
  }
  if (!take.events.empty()) takeFinished.emit();
  state = Idle;
}

double MidiAutoRecord::elapsed() const {
  return take.events.empty() ? 0.0 : viewClock - (takeStart + pausedTime);
}

}  // namespace vesk
