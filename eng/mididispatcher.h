// Stands between the MIDI parser and the organ: reports every message to its monitors, runs
// the mapping actions of the messages a mapping takes, and turns the other notes and all-off
// controllers into engine events posted through the organ facade.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bas/mutex.h"
#include "bas/sigslot.h"
#include "eng/engine_event.h"
#include "eng/midimappings.h"
#include "eng/midimsg.h"

namespace vesk {

class AllUserParams;

// The organ facade as the dispatcher and the mapping actions use it.
class IOrganFacade {
 public:
  virtual ~IOrganFacade() = default;
  // Queues the event while the organ runs (result 1), drops it otherwise (result 0).
  virtual int32_t postAction(const EngineEvent& event) = 0;
  // The drawn state of stop `stop` of keyboard row `row`; false beyond the table.
  virtual bool isStopOn(uint32_t row, uint32_t stop) = 0;
};

// Threads: the thread that calls flush() (once per audio block) is the audio thread; its
// dispatch() calls are processed in place, one call late (the look-ahead). dispatch() from any
// other thread (the on-screen keyboard) goes through a bounded lock-free queue that the next
// flush() drains first; when the queue is full the message is dropped. The mapping table is
// rebuilt by syncMappings() on another thread and swapped in atomically; the audio thread never
// waits for it.
class MidiDispatcher {
 public:
  static constexpr uint32_t kQueueCapacity = 1024;  // power of two

  struct Entry {
    MidiMsg source;
    int32_t min = -1;
    int32_t max = -1;
    MidiMappingTarget target;
    bool priority = false;
    IMidiMappingAction* action = nullptr;  // owned by the dispatcher's action map
    void* data = nullptr;                  // from IMidiMappingAction::createData; freed here
  };

  MidiDispatcher(IOrganFacade* organ, AllUserParams* params);
  ~MidiDispatcher();
  MidiDispatcher(const MidiDispatcher&) = delete;
  MidiDispatcher& operator=(const MidiDispatcher&) = delete;

  // Takes ownership; replaces an action of the same name. Takes effect at the next sync.
  void registerAction(IMidiMappingAction* action);
  // Copies the user's mapping set when it or the actions changed and rebuilds the table.
  void syncMappings();
  // Processes the message held from the previous call and holds this one.
  void dispatch(const MidiMsg& msg, uint32_t time);
  // Audio thread, once per block before rendering: drains the other threads' messages, then
  // processes the held message.
  void flush();

  // The mapping set in force and the number of table entries (for the owner's checks).
  const MidiMappings& mappings() const { return mappings_; }
  size_t tableSize() const;

  sigslot::Signal2<const MidiMsg&, uint32_t> monitors;

 private:
  struct Table {
    ~Table();
    std::vector<Entry> entries;
    int32_t channelFilter = -1;
    int32_t transposition = 0;
  };

  // Bounded multi-producer queue, single consumer (the audio thread).
  class MessageQueue {
   public:
    MessageQueue();
    bool push(const MidiMsg& msg, uint32_t time);
    bool pop(MidiMsg& msg, uint32_t& time);

   private:
    struct Cell {
      std::atomic<uint64_t> sequence;
      MidiMsg msg;
      uint32_t time;
    };
    std::unique_ptr<Cell[]> cells_;
    std::atomic<uint64_t> enqueue_{0};
    uint64_t dequeue_ = 0;
  };

  bool filter(const MidiMsg& m, uint32_t t, const MidiMsg& next, const Table& table);
  void step(const MidiMsg& m, uint32_t t, const Table& table);
  const Table& enterAudio();
  void leaveAudio();
  void rebuildTableLocked();

  MidiMappings mappings_;
  Mutex mutex_;
  IOrganFacade* organ_;
  AllUserParams* params_;
  std::map<std::string, std::unique_ptr<IMidiMappingAction>> actions_;
  // Replaced actions that the table in force may still call; deleted after the next swap.
  std::vector<std::unique_ptr<IMidiMappingAction>> retired_;
  bool actionsChanged_ = false;

  std::atomic<Table*> table_;
  // The table the audio thread is reading, so that the rebuild frees it only afterwards.
  std::atomic<Table*> inUse_{nullptr};
  std::atomic<std::thread::id> audioThread_{};
  static_assert(std::atomic<std::thread::id>::is_always_lock_free, "the audio thread never waits");

  // Audio thread only.
  MidiMsg held_;
  uint32_t heldTime_ = 0;
  int audioDepth_ = 0;

  MessageQueue queue_;
};

}  // namespace vesk
