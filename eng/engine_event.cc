#include "eng/engine_event.h"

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

// Later entries first: the array is consumed from its end.
bool before(const EngineEventQueue::Entry& a, const EngineEventQueue::Entry& b) {
  if (a.event.time != b.event.time) return a.event.time > b.event.time;
  return a.sequence > b.sequence;
}

}  // namespace

EngineEvent EngineEvent::sustain(int32_t value, int64_t time) {
  return pedal(Sustain, value, time);
}

EngineEvent EngineEvent::sostenuto(int32_t value, int64_t time) {
  return pedal(Sostenuto, value, time);
}

EngineEventQueue::EngineEventQueue() {
  incoming_.reserve(kCapacity);
  processing_.reserve(kCapacity);
}

int32_t EngineEventQueue::appendLocked(const EngineEvent& event) {
  if (incoming_.size() >= kCapacity) return 0;
  incoming_.push_back(Entry{sequence_, event});
  ++sequence_;
  EngineEvent& e = incoming_.back().event;
  if (e.time == EngineEvent::kPreviousTime)
    e.time = incoming_.size() > 1 ? incoming_[incoming_.size() - 2].event.time : 0;
  return 1;
}

int32_t EngineEventQueue::push(const EngineEvent& event) {
  MutexLock lock(mutex_);
  return appendLocked(event);
}

int32_t EngineEventQueue::pushReset() {
  EngineEvent e;
  e.type = EngineEvent::Reset;
  e.time = EngineEvent::kPreviousTime;
  MutexLock lock(mutex_);
  incoming_.clear();
  return appendLocked(e);
}

void EngineEventQueue::takeForChunk() {
  processing_.clear();
  {
    MutexLock lock(mutex_);
    incoming_.swap(processing_);
  }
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
}

bool EngineEventQueue::popDue(int64_t last, EngineEvent& out) {
  const size_t n = processing_.size();
  if (n == 0 || processing_.back().event.time > last) return false;
  if (n >= 2 && processing_[0].event.time < processing_[1].event.time)
    internalError("eng/engine_event.cc", 126);
  if (n >= 3 && processing_[1].event.time < processing_[2].event.time)
    internalError("eng/engine_event.cc", 128);
  out = processing_.back().event;
  processing_.pop_back();
  return true;
}

}  // namespace vesk
