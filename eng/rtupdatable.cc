/*
 * Hands rebuilt payloads to the audio thread without a lock and without deleting replaced ones
 * there. Each component has three slots, and one index picks the same slot in all of them, so an
 * update arrives whole. The building thread takes a free index in beginUpdate, fills slots through
 * setPayload and publishes the index in commitUpdate. The audio thread takes it in
 * acquireForBlock, swaps payloads with its current ones and gives it back in releaseIndex; the
 * building thread later deletes what lies in those slots.
 */
#include "eng/rtupdatable.h"

#include <cstdio>

#include "bas/error.h"

namespace vesk {

namespace {

constexpr const char* kRtupdatableFile = "eng/rtupdatable.cc";

// Slot indices come from the exchange; anything outside 0..2 means a corrupted word.
inline int32_t checkedIndex(int32_t i) {
  if (i < 0 || i > 2) internalError("eng/rtupdatable.cc", 96);
  return i;
}

}  // namespace

// ---------------------------------------------------------------- Payload

void RtUpdatable::Payload::handOver(Payload*) {}

RtUpdatable::Payload::~Payload() { checkGuard(kGuard, guard); }

// ---------------------------------------------------------------- RtUpdatable

RtUpdatable::RtUpdatable(RtUpdatableManager* manager) {
  if (manager != nullptr) setManager(manager);
}

// Unregistering comes first so that the manager no longer walks these slots. Adoption moves
// pointers between slots and members instead of copying them, so no payload is deleted twice.
RtUpdatable::~RtUpdatable() {
  if (manager_ != nullptr) {
    manager_->unregister(this);
    manager_ = nullptr;
  }
  for (Payload*& p : slots_) {
    delete p;
    p = nullptr;
  }
  delete current_;
  current_ = nullptr;
  delete previous_;
  previous_ = nullptr;
  checkGuard(kGuard, guard_);
}

void RtUpdatable::setManager(RtUpdatableManager* manager) {
  if (manager_ != nullptr) {
    if (manager != nullptr) internalError(kRtupdatableFile, 12);
    manager_->unregister(this);
    manager_ = nullptr;
    return;
  }
  if (manager == nullptr) return;
  manager_ = manager;
  payloadCount_ = 0;
  manager->registerComponent(this);
}

// Takes ownership, and works only between beginUpdate and commitUpdate, with one payload per
// component and update. Null leaves the slot empty.
void RtUpdatable::setPayload(Payload* payload) {
  if (manager_ == nullptr) internalError(kRtupdatableFile, 193);
  checkGuard(RtUpdatableManager::kGuard, manager_->guard_);
  const int32_t i = manager_->prertCurrent_;
  if (i == RtUpdatableManager::kNone || i == RtUpdatableManager::kIdle)
    internalError(kRtupdatableFile, 194);
  Payload*& slot = slots_[checkedIndex(i)];
  if (slot != nullptr) internalError(kRtupdatableFile, 195);
  if (payload == nullptr) return;
  slot = payload;
  ++payloadCount_;
}

RtUpdatable::Payload* RtUpdatable::peekNewPayload() {
  checkGuard(kGuard, guard_);
  const int32_t i = manager_ != nullptr ? manager_->rtCurrent_ : RtUpdatableManager::kIdle;
  if (i == RtUpdatableManager::kIdle) internalError(kRtupdatableFile, 234);
  if (i == RtUpdatableManager::kNone) return nullptr;
  return slots_[checkedIndex(i)];
}

RtUpdatable::Payload* RtUpdatable::adoptNewPayload(int mode) {
  checkGuard(kGuard, guard_);
  if (mode != kAdoptReplace && mode != kAdoptKeepPrevious) internalError(kRtupdatableFile, 46);
  const int32_t i = manager_ != nullptr ? manager_->rtCurrent_ : RtUpdatableManager::kIdle;
  if (i == RtUpdatableManager::kIdle) internalError(kRtupdatableFile, 234);
  if (i == RtUpdatableManager::kNone) return current_;
  Payload*& slot = slots_[checkedIndex(i)];
  if (slot == nullptr) return current_;
  Payload* fresh = slot;
  // With current A, previous P and new N, replacing leaves A in the slot, while keeping leaves P
  // there and makes A the previous one. A second call in the same block would find the displaced
  // payload in the slot and bring it back.
  if (mode == kAdoptReplace) {
    slot = current_;
  } else {
    slot = previous_;
    previous_ = current_;
  }
  current_ = fresh;
  return current_;
}

bool RtUpdatable::onRealTimeThread() const {
  return manager_ != nullptr && manager_->isRealTimeThread();
}

bool RtUpdatable::updateInProgress() const {
  return manager_ != nullptr && manager_->prertCurrent_ != RtUpdatableManager::kIdle;
}

// ---------------------------------------------------------------- RtUpdatableManager

RtUpdatableManager::RtUpdatableManager() { freeIndices_ = {0, 1, 2}; }

RtUpdatableManager::~RtUpdatableManager() { checkGuard(kGuard, guard_); }

void RtUpdatableManager::registerComponent(RtUpdatable* component) {
  components_.insert(component);
}

void RtUpdatableManager::unregister(RtUpdatable* component) {
  checkGuard(kGuard, guard_);
  if (components_.erase(component) == 0) internalError(kRtupdatableFile, 229);
}

void RtUpdatableManager::destroySlot(int32_t index) {
  for (RtUpdatable* c : components_) {
    RtUpdatable::Payload*& p = c->slots_[index];
    delete p;
    p = nullptr;
  }
}

void RtUpdatableManager::reclaimFreed() {
  for (std::atomic<int32_t>* box : {&newFree_, &oldFree_}) {
    const int32_t v = box->exchange(kNone);
    if (v == kNone) continue;
    destroySlot(checkedIndex(v));
    freeIndices_.push_back(v);
  }
}

void RtUpdatableManager::beginUpdate() {
  reclaimFreed();
  // At most one index waits in idxRt_ and at most one is with the audio thread, so one of the
  // three is free here as long as each update is committed before the next begins.
  if (freeIndices_.empty()) internalError(kRtupdatableFile, 121);
  prertCurrent_ = freeIndices_.back();
  freeIndices_.pop_back();
}

// Merges an update the audio thread did not take into the next one. If the older holds payloads
// for components A and B and the newer only for A, B's moves over, while A's is offered to the
// newer through handOver and then deleted. The old slots end empty.
void RtUpdatableManager::foldUnconsumed(int32_t oldIndex, int32_t newIndex) {
  for (RtUpdatable* c : components_) {
    RtUpdatable::Payload*& older = c->slots_[oldIndex];
    if (older == nullptr) continue;
    RtUpdatable::Payload*& newer = c->slots_[newIndex];
    if (newer == nullptr) {
      newer = older;
    } else {
      checkGuard(RtUpdatable::Payload::kGuard, older->guard);
      checkGuard(older->guard, newer->guard);
      newer->handOver(older);
      delete older;
    }
    older = nullptr;
  }
}

void RtUpdatableManager::commitUpdate() {
  checkGuard(kGuard, guard_);
  const int32_t v = idxRt_.exchange(kNone);
  if (v != kNone) {
    foldUnconsumed(checkedIndex(v), checkedIndex(prertCurrent_));
    freeIndices_.push_back(v);
  }
  // Empties both boxes before publishing, which leaves room for the two releases that can follow:
  // the index the audio thread may still hold and the new one.
  reclaimFreed();
  int32_t expected = kNone;
  if (!idxRt_.compare_exchange_strong(expected, prertCurrent_))
    internalError(kRtupdatableFile, 150);
  prertCurrent_ = kIdle;
}

void RtUpdatableManager::enterRealTimeThread() {
  rtThread_.store(currentThreadId(), std::memory_order_relaxed);
  // The id is stored before the flag is raised with release order, so a thread that sees the flag
  // in isRealTimeThread also sees the id.
  rtThreadSet_.store(1, std::memory_order_release);
}

bool RtUpdatableManager::acquireForBlock() {
  const int32_t v = idxRt_.exchange(kNone);
  rtCurrent_ = v;
  if (v == kIdle) internalError(kRtupdatableFile, 160);
  return v != kNone;
}

void RtUpdatableManager::releaseIndex() {
  if (rtCurrent_ != kNone) {
    // After releases of 0 and 1, newFree_ holds 1 and oldFree_ holds 0; a third release before the
    // building thread collects them would have no place.
    const int32_t a = newFree_.exchange(rtCurrent_);
    if (a != kNone) {
      const int32_t b = oldFree_.exchange(a);
      if (b != kNone) {
        std::fprintf(stderr, "very bad: old_free=%d, prert_current=%d, rt_current=%d, idx_rt=%d\n",
                     b, prertCurrent_, rtCurrent_, idxRt_.load());
        internalError(kRtupdatableFile, 175);
      }
    }
  }
  rtCurrent_ = kIdle;
}

void RtUpdatableManager::leaveRealTimeThread() {
  rtThreadSet_.store(0, std::memory_order_release);
  rtThread_.store(ThreadId{}, std::memory_order_relaxed);
}

bool RtUpdatableManager::isRealTimeThread() const {
  if (rtThreadSet_.load(std::memory_order_acquire) == 0) return false;
#if defined(_WIN32)
  return rtThread_.load(std::memory_order_relaxed) == currentThreadId();
#else
  return pthread_equal(rtThread_.load(std::memory_order_relaxed), currentThreadId()) != 0;
#endif
}

}  // namespace vesk
