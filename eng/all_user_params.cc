/*
 * Guards four groups of parameters with one mutex and one hold count each, plus a shared counter
 * of edits. The accessors go through checked(), which refuses a part that nobody holds. Locking
 * several parts in one call follows a fixed order.
 */
#include "eng/all_user_params.h"

#include "bas/error.h"

namespace vesk {

namespace {

// Array order is both the locking order and the index into locks_, so it must agree with
// partIndex().
constexpr uint32_t kParts[4] = {AllUserParams::kPartUser, AllUserParams::kPartMappings,
                                AllUserParams::kPartPedals, AllUserParams::kPartRuntime};

}  // namespace

AllUserParams::AllUserParams() { changeCounter_.store(0, std::memory_order_seq_cst); }

int AllUserParams::partIndex(uint32_t part) {
  switch (part) {
    case kPartUser: return 0;
    case kPartMappings: return 1;
    case kPartPedals: return 2;
    case kPartRuntime: return 3;
    default: internalError("eng/all_user_params.cc", 132);
  }
}

void AllUserParams::failUnlockedAccess() { internalError("eng/all_user_params.cc", 132); }

UserParams& AllUserParams::checked(uint32_t part) {
  // The count shows that some thread holds the part, not that the caller does.
  if (locks_[partIndex(part)].count.load(std::memory_order_relaxed) == 0) failUnlockedAccess();
  return data_;
}

// Two threads asking for overlapping parts in one call take them in the same order, so neither
// waits for the other in a circle. Flags 5, for example, take user and then pedals.
void AllUserParams::lock(uint32_t flags) {
  for (int i = 0; i < 4; ++i) {
    if ((flags & kParts[i]) == 0) continue;
    locks_[i].mutex.lock();
    locks_[i].count.fetch_add(1, std::memory_order_relaxed);
  }
}

void AllUserParams::unlock(uint32_t flags) {
  for (int i = 3; i >= 0; --i) {
    if ((flags & kParts[i]) == 0) continue;
    // The count drops while the mutex is still held, mirroring lock().
    locks_[i].count.fetch_sub(1, std::memory_order_relaxed);
    locks_[i].mutex.unlock();
  }
}

uint32_t AllUserParams::lockCount(uint32_t part) const {
  return locks_[partIndex(part)].count.load(std::memory_order_relaxed);
}

Mutex& AllUserParams::partMutex(uint32_t part) { return locks_[partIndex(part)].mutex; }

AllUserParams::EditLock::~EditLock() {
  // Counting before the release means the next holder already sees the new count.
  if (changesVersion()) params_.changeCounter_.fetch_add(1, std::memory_order_seq_cst);
  params_.unlock(flags_);
}

// Sequentially consistent increments and loads order the counter with every other
// sequentially consistent access; separate fences would add nothing.
uint32_t AllUserParams::changeCounter() const {
  return changeCounter_.load(std::memory_order_seq_cst);
}

void AllUserParams::copyParts(AllUserParams& destination, AllUserParams& source, uint32_t flags) {
  source.lock(flags);
  {
    // The inner scope releases the destination, and counts its change, before the source is
    // unlocked.
    EditLock edit(destination, flags);
    if (flags & kPartUser) {
      destination.mix() = source.mix();
      destination.output() = source.output();
    }
    if (flags & kPartMappings) {
      destination.records() = source.records();
      destination.mappings() = source.mappings();
    }
    if (flags & kPartPedals) destination.pedals() = source.pedals();
    if (flags & kPartRuntime) destination.status() = source.status();
  }
  source.unlock(flags);
}

}  // namespace vesk
