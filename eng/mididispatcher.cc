/*
 * Offers each MIDI message to the mapping table and turns unmapped notes that pass the channel
 * filter, and all-off messages, into engine events. Messages from other threads wait in a
 * lock-free ring until flush; both paths meet in step, which holds one message back and hands the
 * previous one to filter. syncMappings builds a fresh table under the mutex, swaps the pointer and
 * frees the old table once inUse_ shows that the audio thread has left it.
 */
#include "eng/mididispatcher.h"

#include <cmath>
#include <cstdlib>

#include "bas/error.h"
#include "eng/all_user_params.h"

namespace vesk {

namespace {

std::atomic<bool> classWarningGiven{false};

// Ranges are on a 7-bit scale, so wider values lose their extra low bits first: 8192 in 14 bits
// becomes 64. Both ends are inclusive.
bool inRange(const MidiMsg& m, const MidiDispatcher::Entry& e) {
  int32_t v = m.value;
  if (m.bits > 7) {
    const int shift = m.bits - 7;
    v = shift >= 31 ? (v < 0 ? -1 : 0) : (v >> shift);
  }
  return e.min <= v && v <= e.max;
}

bool matches(const MidiDispatcher::Entry& e, const MidiMsg& m) {
  const MidiMsg& s = e.source;
  if (s.kind != m.kind) return false;
  if (s.channel != -1 && s.channel != m.channel) return false;
  if (s.tag != 255 && s.tag != m.tag) return false;
  if (s.number != -1 && s.number != m.number) return false;
  if ((m.kind == MidiMsg::Controller || m.kind == MidiMsg::NoteOn) && (e.min != -1 || e.max != -1)) {
    return inRange(m, e);
  }
  return true;
}

}  // namespace

// ---- the queue from other threads -------------------------------------------------------------

MidiDispatcher::MessageQueue::MessageQueue() : cells_(new Cell[kQueueCapacity]) {
  for (uint32_t i = 0; i < kQueueCapacity; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
}

// A producer claims a position by advancing enqueue_, fills the cell, then publishes it by setting
// its sequence to position + 1. A sequence behind the position means the cell is still taken from
// the previous round; one ahead means another producer got the position first.
bool MidiDispatcher::MessageQueue::push(const MidiMsg& msg, uint32_t time) {
  uint64_t pos = enqueue_.load(std::memory_order_relaxed);
  Cell* cell;
  for (;;) {
    cell = &cells_[pos & (kQueueCapacity - 1)];
    const uint64_t seq = cell->sequence.load(std::memory_order_acquire);
    const int64_t diff = static_cast<int64_t>(seq - pos);
    if (diff == 0) {
      if (enqueue_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (diff < 0) {
      return false;  // full
    } else {
      pos = enqueue_.load(std::memory_order_relaxed);
    }
  }
  cell->msg = msg;
  cell->time = time;
  cell->sequence.store(pos + 1, std::memory_order_release);
  return true;
}

bool MidiDispatcher::MessageQueue::pop(MidiMsg& msg, uint32_t& time) {
  Cell& cell = cells_[dequeue_ & (kQueueCapacity - 1)];
  if (cell.sequence.load(std::memory_order_acquire) != dequeue_ + 1) return false;
  msg = cell.msg;
  time = cell.time;
  // Frees the cell for the next round: position 5 is free at sequence 5, filled at 6 and free
  // again at 1029.
  cell.sequence.store(dequeue_ + kQueueCapacity, std::memory_order_release);
  ++dequeue_;
  return true;
}

// ---- construction and tables --------------------------------------------------------------------

MidiDispatcher::Table::~Table() {
  for (Entry& e : entries) std::free(e.data);
}

MidiDispatcher::MidiDispatcher(IOrganFacade* organ, AllUserParams* params)
    : organ_(organ), params_(params), table_(new Table) {
  if (organ == nullptr) internalError("eng/mididispatcher.cc", 15);
  if (params == nullptr) internalError("eng/mididispatcher.cc", 16);
}

MidiDispatcher::~MidiDispatcher() {
  for (auto& named : actions_) named.second.reset();
  retired_.clear();
  delete table_.load();
}

void MidiDispatcher::registerAction(IMidiMappingAction* action) {
  MutexLock lock(mutex_);
  std::unique_ptr<IMidiMappingAction>& slot = actions_[action->name()];
  if (slot) retired_.push_back(std::move(slot));
  slot.reset(action);
  actionsChanged_ = true;
}

void MidiDispatcher::syncMappings() {
  MutexLock lock(mutex_);
  {
    AllUserParams::Lock read(*params_, AllUserParams::kPartMappings);
    const MidiMappings& user = params_->mappings();
    if (user.sameAs(mappings_) && !actionsChanged_) return;
    mappings_ = user;
  }
  rebuildTableLocked();
}

// Runs with mutex_ held. Entries keep the order of the mapping set, which filter relies on to see
// priority mappings before ordinary ones.
void MidiDispatcher::rebuildTableLocked() {
  actionsChanged_ = false;
  auto fresh = std::make_unique<Table>();
  fresh->channelFilter = mappings_.channel();
  fresh->transposition = mappings_.transposition();
  for (const MidiMapping& m : mappings_.entries()) {
    const auto it = actions_.find(m.target.action);
    if (it == actions_.end()) continue;  // unknown actions leave their messages unmapped
    if (!it->second) internalError("eng/mididispatcher.cc", 74);
    Entry e;
    e.source = m.source;
    e.min = m.min;
    e.max = m.max;
    e.target = m.target;
    e.priority = m.priority;
    e.action = it->second.get();
    fresh->entries.push_back(e);
    // Appended first so that the data is freed with the table even if creation fails later.
    fresh->entries.back().data = e.action->createData();
  }
  // Swap first, then look at inUse_. enterAudio does the reverse, storing inUse_ and then
  // rereading table_, so in the single order of these seq_cst operations either the loop below
  // sees the old table in use or the audio thread sees the new one.
  Table* old = table_.exchange(fresh.release(), std::memory_order_seq_cst);
  // The audio thread holds a table only for one call; wait until it has moved on.
  while (inUse_.load(std::memory_order_seq_cst) == old) std::this_thread::yield();
  delete old;
  retired_.clear();
}

size_t MidiDispatcher::tableSize() const {
  MutexLock lock(const_cast<Mutex&>(mutex_));
  return table_.load()->entries.size();
}

// ---- audio thread ---------------------------------------------------------------------------------

const MidiDispatcher::Table& MidiDispatcher::enterAudio() {
  Table* t = table_.load(std::memory_order_seq_cst);
  // A nested call, as when an action dispatches a message itself, stays on the table of the outer
  // call, the one that inUse_ protects.
  if (audioDepth_++ > 0) return *inUse_.load(std::memory_order_relaxed);
  for (;;) {
    inUse_.store(t, std::memory_order_seq_cst);
    Table* again = table_.load(std::memory_order_seq_cst);
    if (again == t) break;
    t = again;
  }
  // A held message survives a new table: it is processed with the mappings in force when
  // its turn comes, so a remap never swallows a note (a lost note-off would hang a pipe).
  return *t;
}

void MidiDispatcher::leaveAudio() {
  if (--audioDepth_ == 0) inUse_.store(nullptr, std::memory_order_seq_cst);
}

void MidiDispatcher::dispatch(const MidiMsg& msg, uint32_t time) {
  // Before the first flush audioThread_ names no thread, so messages from anywhere are queued.
  if (audioThread_.load(std::memory_order_acquire) != std::this_thread::get_id()) {
    queue_.push(msg, time);
    return;
  }
  const Table& table = enterAudio();
  step(msg, time, table);
  leaveAudio();
}

void MidiDispatcher::flush() {
  audioThread_.store(std::this_thread::get_id(), std::memory_order_release);
  const Table& table = enterAudio();
  MidiMsg m;
  uint32_t t;
  while (queue_.pop(m, t)) step(m, t, table);
  // An empty next message lets the held one go, so the look-ahead never outlasts a flush.
  if (!filter(held_, heldTime_, MidiMsg(), table)) heldTime_ = 0;
  held_ = MidiMsg();
  leaveAudio();
}

void MidiDispatcher::step(const MidiMsg& m, uint32_t t, const Table& table) {
  if (filter(held_, heldTime_, m, table)) {
    held_ = m;
    heldTime_ = t;
  } else {
    held_ = MidiMsg();
    heldTime_ = 0;
  }
}

// The result tells step whether to hold next: true when next is a real message or when nothing was
// held. Monitors hear m before any mapping is looked up, so mapped messages reach them too.
bool MidiDispatcher::filter(const MidiMsg& m, uint32_t t, const MidiMsg& next,
                            const Table& table) {
  const bool keepNext = next.kind != MidiMsg::Invalid;
  if (m.kind == MidiMsg::Invalid) return true;
  monitors.emit(m, t);

  bool mapped = false;
  int firstClass = 0;  // 1: priority mappings, 2: ordinary ones
  for (const Entry& e : table.entries) {
    if (!matches(e, m)) continue;
    const int cls = e.priority ? 1 : 2;
    // The first match fixes the class: once a priority mapping has matched, ordinary ones are
    // skipped, while several matches of the same class all run.
    if (firstClass == 0) {
      firstClass = cls;
    } else if (cls != firstClass) {
      if (firstClass == 1) continue;
      // A priority mapping after an ordinary one: the table is out of order.
      if (!classWarningGiven.exchange(true)) {
        warning("kjld", "You just found a bug in midifilter, please contact support");
      }
    }
    // Set before the enabled test: a message mapped to an action that is not enabled is still
    // swallowed and does not reach the organ as an event.
    mapped = true;
    if (e.action->enabled) e.action->apply(m, {e.min, e.max}, e.target, t, e.data);
  }
  if (mapped) return keepNext;

  const bool isNote = m.kind >= MidiMsg::NoteOn;
  EngineEvent ev;
  ev.type = -1;
  ev.value = 0.0f;
  ev.time = t;
  ev.keyboard = -1;
  ev.bit = -1;
  ev.stop = -1;
  ev.on = 0;
  if (m.channel >= 0 && m.channel <= 15) {
    ev.channel = m.channel;
  } else {
    ev.channel = isNote ? 0 : EngineEvent::kNoChannel;
  }
  if (isNote) {
    // Added in 64 bits so that an extreme transposition cannot overflow, then clamped: note 120
    // with transposition 12 gives 127.
    const int64_t note = static_cast<int64_t>(m.number) + table.transposition;
    ev.note = static_cast<int32_t>(note < 0 ? 0 : (note > 127 ? 127 : note));
  } else {
    ev.note = 0;
  }
  switch (m.kind) {
    case MidiMsg::NoteOn:
    case MidiMsg::NoteOff:
      ev.type = m.kind == MidiMsg::NoteOn ? EngineEvent::KeyDown : EngineEvent::KeyUp;
      // Scales by the message's own resolution: 64 in 7 bits gives 0.5, as does 8192 in 14 bits.
      ev.value = std::ldexp(static_cast<float>(m.value), -static_cast<int>(m.bits));
      // The filter applies to notes alone; a note without a channel (-1) passes.
      if (m.channel != -1 && table.channelFilter != -1 && m.channel != table.channelFilter) {
        return keepNext;
      }
      break;
    case MidiMsg::AllNotesOff: ev.type = EngineEvent::AllNotesOff; break;
    case MidiMsg::AllControllersOff: ev.type = EngineEvent::AllControllersOff; break;
    case MidiMsg::AllSoundsOff:
      ev.type = EngineEvent::AllSoundOff;
      ev.time = 0;
      break;
    case MidiMsg::Controller:
    case MidiMsg::Aftertouch:
    case MidiMsg::NoteAftertouch:
    case MidiMsg::NoteTuning:
    case MidiMsg::DamperPosition:
    case MidiMsg::DamperVelocity:
      break;  // posted with type -1, which the engine ignores
    default:
      return keepNext;
  }
  organ_->postAction(ev);
  return keepNext;
}

}  // namespace vesk
