/*
 * Collects messages in a bounded list under a mutex and hands them over by exchanging whole lists.
 */
#include "eng/rtblackboard.h"

#include "bas/error.h"

namespace vesk {

RtBlackboard::RtBlackboard() {
  front_.reserve(kCapacity);
  back_.reserve(kCapacity);
}

bool RtBlackboard::post(const MidiMsg& msg, double time) {
  MutexLock lock(mutex_);
  if (++useCount_ == 0) internalError("eng/rtblackboard.cc", 52);
  const bool kept = front_.size() < kCapacity;
  if (kept) front_.push_back(Entry{msg, time});
  --useCount_;
  return kept;
}

const std::vector<RtBlackboard::Entry>& RtBlackboard::swap() {
  // Both lists keep their capacity through clear and swap.
  back_.clear();
  {
    // Only the exchange is locked; clearing comes before it, which keeps a waiting post short.
    MutexLock lock(mutex_);
    front_.swap(back_);
  }
  return back_;
}

}  // namespace vesk
