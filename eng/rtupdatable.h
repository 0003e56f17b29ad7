// Hand-over of rebuilt engine data to the audio thread: components keep their working data in
// payloads, a building thread publishes sets of new payloads, and the audio thread adopts them
// without locking, allocating or freeing (the replaced payloads travel back to be freed).
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <vector>

#include "bas/noncopyable.h"
#include "bas/threads.h"

namespace vesk {

class RtUpdatableManager;

class RtUpdatable : public NonCopyable {
 public:
  static constexpr uint32_t kGuard = 0xfe8ebbcc;

  class Payload {
   public:
    static constexpr uint32_t kGuard = 0xfe8e2aa0;

    Payload() = default;
    // Called on the newer payload with the older one of the same component just before the
    // older one is destroyed, so the newer can take over state it wants to keep.
    virtual void handOver(Payload* older);
    virtual ~Payload();

    uint32_t guard = kGuard;
  };

  // Adoption modes: 1 gives the replaced payload back at once; 2 keeps it one adoption longer
  // as the previous payload.
  static constexpr int kAdoptReplace = 1;
  static constexpr int kAdoptKeepPrevious = 2;

  explicit RtUpdatable(RtUpdatableManager* manager);
  virtual ~RtUpdatable();

  // Registers with `manager`, or detaches when it is null.
  void setManager(RtUpdatableManager* manager);

  // Building side, inside an open update; the slot takes ownership. Null changes nothing.
  void setPayload(Payload* payload);

  // Audio thread, during the adoption step only.
  Payload* peekNewPayload();
  // Returns the current payload after adoption.
  Payload* adoptNewPayload(int mode);

  // 0: current payload, 1: previous payload (mode 2 adoption).
  Payload* payload(int which) const { return which == 0 ? current_ : previous_; }
  template <class D>
  D* current() const {
    return static_cast<D*>(current_);
  }

  bool onRealTimeThread() const;
  bool updateInProgress() const;

  uint64_t payloadCount() const { return payloadCount_; }
  RtUpdatableManager* manager() const { return manager_; }

 private:
  friend class RtUpdatableManager;

  uint32_t guard_ = kGuard;
  Payload* slots_[3] = {nullptr, nullptr, nullptr};
  Payload* current_ = nullptr;
  Payload* previous_ = nullptr;
  uint64_t payloadCount_ = 0;
  RtUpdatableManager* manager_ = nullptr;
};

class RtUpdatableManager : public NonCopyable {
 public:
  static constexpr uint32_t kGuard = 0x84877543;
  static constexpr int32_t kNone = -333333;  // no index in an exchange word / block found none
  static constexpr int32_t kIdle = -666666;  // outside an update or outside a block

  RtUpdatableManager();
  ~RtUpdatableManager();

  // Building side.
  void beginUpdate();
  void commitUpdate();
  void reclaimFreed();

  // Audio thread, in this order once per block.
  void enterRealTimeThread();
  bool acquireForBlock();
  void releaseIndex();
  void leaveRealTimeThread();

  void unregister(RtUpdatable* component);

  bool isRealTimeThread() const;
  int32_t preparing() const { return prertCurrent_; }
  int32_t taken() const { return rtCurrent_; }
  uint32_t guard() const { return guard_; }
  size_t componentCount() const { return components_.size(); }

 private:
  friend class RtUpdatable;

  void foldUnconsumed(int32_t oldIndex, int32_t newIndex);
  void registerComponent(RtUpdatable* component);
  void destroySlot(int32_t index);

  uint32_t guard_ = kGuard;
  std::atomic<int32_t> idxRt_{kNone};
  std::atomic<int32_t> newFree_{kNone};
  std::atomic<int32_t> oldFree_{kNone};
  std::vector<int32_t> freeIndices_;
  std::set<RtUpdatable*> components_;
  int32_t prertCurrent_ = kIdle;
  int32_t rtCurrent_ = kIdle;
  // Read by components on other threads (the convolver's workers), hence atomic.
  std::atomic<ThreadId> rtThread_{};
  std::atomic<uint8_t> rtThreadSet_{0};
};

}  // namespace vesk
