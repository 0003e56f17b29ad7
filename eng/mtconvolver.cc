/*
 * Runs a convolution split between two threads, with the audio thread and the background passing
 * tail blocks through queues of preallocated nodes. An update opens with beginUpdate, collects
 * entries through setConvolution and ends in commitUpdate, which publishes a Data payload for
 * rtUpdate to adopt. From then on process convolves the head of an entry directly, gathers its
 * input into nodes and mixes in the nodes that backgroundStep has computed. Generation numbers
 * decide when a replaced entry may be deleted: purge frees it only after the audio thread has
 * adopted newer data. Two locks share the work: mutex_ covers the owned entries and a whole
 * background step, while the mutex of an entry covers just its queue moves.
 */
#include "eng/mtconvolver.h"

#include <algorithm>
#include <cstring>

#include "bas/error.h"

namespace vesk {

namespace {

constexpr const char* kMtconvolverFile = "eng/mtconvolver.cc";

// Generations wrap past the largest i32; the signed difference keeps the order.
inline bool olderThan(int32_t generation, int32_t adopted) {
  // With generation 2147483647 and adopted one step later, wrapped to -2147483648, the unsigned
  // difference is 1, so the entry counts as older. Equal generations give 0 and are not older. The
  // order holds while the two lie less than 2^31 apart.
  return static_cast<int32_t>(static_cast<uint32_t>(adopted) - static_cast<uint32_t>(generation)) >
         0;
}

struct TuningRow {
  uint32_t length, block, s1, s2;
};

// Measured partition sizes per level-0 block and impulse length, ordered by block, then length.
constexpr TuningRow kTuning[] = {
    {512, 16, 64, 64},        {1024, 16, 64, 64},        {2048, 16, 64, 256},
    {4096, 16, 64, 256},      {8192, 16, 64, 512},       {16384, 16, 64, 512},
    {32768, 16, 128, 1024},   {65536, 16, 128, 2048},    {131072, 16, 128, 2048},
    {262144, 16, 128, 4096},  {512, 32, 32, 32},         {1024, 32, 128, 128},
    {2048, 32, 128, 128},     {4096, 32, 128, 512},      {8192, 32, 128, 512},
    {16384, 32, 128, 1024},   {32768, 32, 128, 1024},    {65536, 32, 256, 2048},
    {131072, 32, 256, 4096},  {262144, 32, 256, 4096},   {512, 64, 64, 64},
    {1024, 64, 64, 64},       {2048, 64, 256, 256},      {4096, 64, 256, 256},
    {8192, 64, 512, 512},     {16384, 64, 256, 1024},    {32768, 64, 256, 2048},
    {65536, 64, 256, 2048},   {131072, 64, 512, 4096},   {262144, 64, 512, 8192},
    {512, 128, 128, 128},     {1024, 128, 128, 128},     {2048, 128, 128, 128},
    {4096, 128, 512, 512},    {8192, 128, 512, 512},     {16384, 128, 1024, 1024},
    {32768, 128, 1024, 1024}, {65536, 128, 512, 4096},   {131072, 128, 1024, 8192},
    {262144, 128, 1024, 8192}, {512, 256, 256, 256},     {1024, 256, 256, 256},
    {2048, 256, 256, 256},    {4096, 256, 256, 256},     {8192, 256, 1024, 1024},
    {16384, 256, 1024, 1024}, {32768, 256, 2048, 2048},  {65536, 256, 2048, 2048},
    {131072, 256, 1024, 8192}, {262144, 256, 2048, 16384}, {512, 512, 512, 512},
    {1024, 512, 512, 512},    {2048, 512, 512, 512},     {4096, 512, 512, 512},
    {8192, 512, 512, 512},    {16384, 512, 512, 512},    {32768, 512, 2048, 2048},
    {65536, 512, 4096, 4096}, {131072, 512, 4096, 4096}, {262144, 512, 2048, 16384},
    {1024, 1024, 1024, 1024}, {2048, 1024, 1024, 1024},  {4096, 1024, 1024, 1024},
    {8192, 1024, 1024, 1024}, {16384, 1024, 1024, 1024}, {32768, 1024, 1024, 1024},
    {65536, 1024, 4096, 4096}, {131072, 1024, 8192, 8192}, {262144, 1024, 8192, 8192},
    {2048, 2048, 2048, 2048}, {4096, 2048, 2048, 2048},  {8192, 2048, 2048, 2048},
    {16384, 2048, 2048, 2048}, {32768, 2048, 2048, 2048}, {65536, 2048, 2048, 2048},
    {131072, 2048, 8192, 8192}, {262144, 2048, 16384, 16384},
};
// Ten lengths for each block from 16 to 512, nine for 1024 and eight for 2048, where the lengths
// start at the block itself.
static_assert(sizeof(kTuning) / sizeof(kTuning[0]) == 77, "tuning table rows");

// Subtracts the smaller from the larger, since an unsigned difference the other way round would
// wrap to a huge distance.
inline uint64_t absDiff(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

uint64_t largestLength(const ConvPartitionList& list) {
  uint64_t l = 0;
  for (const ConvSignal& s : list.signals) l = std::max(l, s.sliceLength);
  return l;
}

// The highest channel index routed, plus one, so unused channels below it are counted too; 0 when
// there are no routes.
uint32_t channelsUsed(const ConvPartitionList& list, bool input) {
  uint64_t n = 0;
  for (const ConvEntry& r : list.routes) n = std::max(n, (input ? r.input : r.output) + 1);
  return static_cast<uint32_t>(n);
}

// A temporary description whose signals are views of `list`'s over [start, end).
void makeViews(const ConvPartitionList& list, uint64_t start, uint64_t end,
               ConvPartitionList& out) {
  out.signals.clear();
  out.signals.reserve(list.signals.size());
  for (const ConvSignal& s : list.signals) out.signals.push_back(s.view(start, end));
  out.assignPartitions(list);
}

}  // namespace

// ---------------------------------------------------------------- queues and records

MTConvolver::BlockNode* MTConvolver::NodeQueue::popFront() {
  // The tail pointer is cleared together with the last node, and the popped node loses its link,
  // so that it can join another queue without dragging its old neighbours along.
  BlockNode* n = head;
  if (n == nullptr) return nullptr;
  head = n->next;
  if (head == nullptr) tail = nullptr;
  n->next = nullptr;
  return n;
}

void MTConvolver::NodeQueue::pushBack(BlockNode* n) {
  n->next = nullptr;
  if (tail == nullptr) {
    head = tail = n;
  } else {
    tail->next = n;
    tail = n;
  }
}

void MTConvolver::NodeQueue::pushFront(BlockNode* n) {
  n->next = head;
  head = n;
  if (tail == nullptr) tail = n;
}

MTConvolver::Entry::Entry() = default;

// Either convolver may be null here, since an entry deleted before buildEntry has filled it in
// owns nothing yet.
MTConvolver::Entry::~Entry() {
  checkGuard(kEntryGuard, guard);
  if (head != nullptr) fftConvDelete(head);
  if (tail != nullptr) fftConvDelete(tail);
  head = tail = nullptr;
  partitions.clear();
}

// Drops the pointers without deleting the entries, which belong to the convolver's owned list. It
// must not look at them either, because purge may already have released those of older data.
MTConvolver::Data::~Data() { entries.clear(); }

// ---------------------------------------------------------------- construction

MTConvolver::MTConvolver(RtUpdatableManager* manager, ConvBlockFactory* factory)
    : RtUpdatable(manager), factory_(factory) {
  committed_.blockSize = 1024;
  committed_.threaded = false;
  committed_.generation = kInitialGeneration;
}

MTConvolver::~MTConvolver() {
  // An open update has to be committed before destruction; its new entries are not in the owned
  // list yet and the loop below would not reach them.
  if (pending_ != nullptr) internalError(kMtconvolverFile, 107);
  MutexLock lock(mutex_);
  for (Entry* e : owned_) releaseEntry(e);
  owned_.clear();
  committed_.entries.clear();
}

// ---------------------------------------------------------------- sizing

void MTConvolver::splitFor(const Settings& s, uint32_t blockFrames, uint32_t multiplier,
                           uint64_t longest, uint64_t& tailBlock, uint64_t& headLength) {
  // Worked through for a block size of 64 and multiplier 1: m is 64, k is 4, d is 256, and t
  // becomes 128, giving a head of 256 samples. A block size of 512 gives k 2, d 1024, t 512 and a
  // head of 1024.
  const int32_t n = s.blockSize;
  if (n < 1 || n > 999999) internalError(kMtconvolverFile, 180);
  const uint32_t m = multiplier * static_cast<uint32_t>(n);
  uint64_t k = std::max<uint64_t>(2, (256 + m - 1) / std::max<uint32_t>(m, 1));
  uint64_t d = k * m;
  // Two large blocks would overshoot, so one is used: for m = 2048, d falls from 4096 back to 2048
  // and t starts out as 1024.
  if (d > 2048) d = m;
  const uint64_t d4 = (d + 3) / 4 * 4;
  uint64_t t = 1;
  while (t < d4 / 2) t <<= 1;
  // A tail block must hold at least one engine block. secureNodes relies on this when it adds no
  // more than one node per queue for a block.
  t = std::max<uint64_t>(t, blockFrames);
  if (s.threaded) {
    tailBlock = t;
    headLength = 2 * t;
  } else {
    // Without threading the head takes the whole impulse and no tail is built.
    tailBlock = 0;
    headLength = longest;
  }
}

// Finds the nearest block first and the nearest length within it second. A tie between blocks
// keeps the earlier, smaller one, so 48 picks the rows of 32; a tie between lengths takes the
// later, longer one. Block 512 with length 48000 lands on the 32768 row and gives 2048 and 2048.
// This depends on the rows being grouped by block.
void MTConvolver::tuneSizes(uint64_t block, uint64_t length, uint64_t& s1, uint64_t& s2) {
  const TuningRow* best = &kTuning[0];
  for (const TuningRow& r : kTuning) {
    const uint64_t db = absDiff(r.block, block), bestDb = absDiff(best->block, block);
    if (db < bestDb) {
      best = &r;
    } else if (r.block == best->block &&
               absDiff(r.length, length) <= absDiff(best->length, length)) {
      best = &r;
    }
  }
  s1 = best->s1;
  s2 = best->s2;
}

// ---------------------------------------------------------------- updates

void MTConvolver::beginUpdate(const Settings& s) {
  live_ = s;
  if (pending_ != nullptr) internalError(kMtconvolverFile, 213);
  pending_ = new Data;
  pending_->blockSize = s.blockSize;
  pending_->sampleRate = s.sampleRate;
  pending_->threaded = s.threaded;
  // The addition is done unsigned because the counter is meant to pass the largest signed value,
  // where a signed increment would be undefined.
  pending_->generation =
      static_cast<int32_t>(static_cast<uint32_t>(committed_.generation) + 1u);
  // Starting from the committed entries means that a key not set during this update keeps its
  // convolution.
  pending_->entries = committed_.entries;
}

MTConvolver::Settings& MTConvolver::settings() {
  if (pending_ == nullptr) internalError(kMtconvolverFile, 226);
  return live_;
}

bool MTConvolver::isOwned(const Entry* e) const {
  return std::find(owned_.begin(), owned_.end(), e) != owned_.end();
}

bool MTConvolver::isCommitted(const Entry* e) const {
  return std::find(committed_.entries.begin(), committed_.entries.end(), e) !=
         committed_.entries.end();
}

// An entry can be kept only if everything it was built from is unchanged, including the order of
// routes and signals. Impulses are compared by their 16-byte digests rather than by their samples.
// The settings count as well, because they determine the split and the anti-click setup.
bool MTConvolver::reusable(const Entry* e, uint32_t blockFrames, uint32_t multiplier,
                           const ConvPartitionList& list) const {
  if (e->blockFrames != blockFrames || e->multiplier != multiplier) return false;
  const ConvPartitionList& p = e->partitions;
  if (p.s0 != list.s0 || p.s1 != list.s1 || p.s2 != list.s2) return false;
  if (p.routes.size() != list.routes.size() || p.signals.size() != list.signals.size())
    return false;
  for (size_t i = 0; i < p.routes.size(); ++i) {
    const ConvEntry &a = p.routes[i], &b = list.routes[i];
    if (a.input != b.input || a.output != b.output || a.signal != b.signal || a.gain != b.gain)
      return false;
  }
  for (size_t i = 0; i < p.signals.size(); ++i)
    if (std::memcmp(p.signals[i].digest, list.signals[i].digest, 16) != 0) return false;
  return committed_.blockSize == pending_->blockSize &&
         committed_.sampleRate == pending_->sampleRate &&
         committed_.threaded == pending_->threaded;
}

void MTConvolver::buildEntry(Entry* e, const ConvPartitionList& list) {
  fftConvCreate(e->head, factory_);
  fftConvCreate(e->tail, factory_);
  e->tailBlock = 0xFFFFFFFFu;
  e->partitions.signals = list.signals;
  e->partitions.routes = list.routes;
  e->partitions.s0 = list.s0;
  e->partitions.s1 = list.s1;
  e->partitions.s2 = list.s2;

  const uint32_t ins = channelsUsed(list, true), outs = channelsUsed(list, false);
  e->inputAntiClick.setup(ins, pending_->sampleRate);
  e->outputAntiClick.setup(outs, pending_->sampleRate);
  e->scratch.allocate(ins, e->blockFrames);

  const uint64_t longest = largestLength(list);
  uint64_t t = 0, h = 0;
  ConvPartitionList headList, tailList;
  // Fixes the split before any view is cut, as h is where the head's slices end and the tail's
  // begin.
  planSizes(e->blockFrames, e->multiplier, longest, t, h, headList, tailList);

  makeViews(list, 0, h, headList);
  fftConvSetPartitions(e->head, headList);
  headList.clear();

  // A tail exists only when the impulse outlasts the head; otherwise the head covers it alone.
  if (h < longest) {
    makeViews(list, h, 10000000, tailList);
    fftConvSetPartitions(e->tail, tailList);
    tailList.clear();

    MutexLock lock(e->mutex);
    e->inputChannels = ins;
    e->outputChannels = outs;
    e->tailFrames = static_cast<uint32_t>(t);
    // With a tail, h is 2t, so this is 2: the number of output blocks queued ahead of the first
    // computed one.
    e->nodeCount = static_cast<uint32_t>(h / t);
    e->tailBlock = t;
    // The queues hold pointers into this vector, so it must not be resized once nodes have been
    // queued.
    e->nodes.resize(e->nodeCount + 2);
    for (uint32_t i = 0; i < e->nodes.size(); ++i) {
      BlockNode& n = e->nodes[i];
      // A node serves as input in one round and output in another, so it gets room for the larger
      // channel count.
      n.chunk.allocate(std::max(ins, outs), e->tailFrames);
      n.position = 0;
      if (i < e->nodeCount) {
        // These nodes go into the computed queue before any tail work is done and set the delay.
        // With t = 512 and h = 1024, input from frames 0 to 511 yields the third output block,
        // which plays from frame 1024, just where the tail's part of the impulse begins. The
        // background has the 512 frames in between to compute it.
        n.chunk.setChannelCount(outs, true);
        e->computed.pushBack(&n);
      } else {
        e->freeNodes.pushBack(&n);
      }
    }
  } else {
    // Zero marks an entry without a tail; process and backgroundStep both skip the tail work for
    // it.
    e->tailBlock = 0;
  }
}

void MTConvolver::planSizes(uint32_t blockFrames, uint32_t multiplier, uint64_t longest,
                            uint64_t& t, uint64_t& h, ConvPartitionList& head,
                            ConvPartitionList& tail) const {
  const Settings s{pending_->blockSize, pending_->sampleRate, pending_->threaded};
  splitFor(s, blockFrames, multiplier, longest, t, h);
  uint64_t s1 = 0, s2 = 0;
  tuneSizes(blockFrames, h, s1, s2);
  // The head's largest partition is capped at 2048. For a block of 512 and an unsplit length of
  // 262144 the table asks for 16384, which would be a large burst of work on the audio thread.
  head.setBlockSizes(blockFrames, s1, std::min<uint64_t>(s2, 2048));
  if (h < longest) {
    // The tail is tuned as a convolution of its own, with t as its smallest block and only the
    // samples beyond h as its length.
    tuneSizes(t, longest - h, s1, s2);
    tail.setBlockSizes(t, s1, s2);
  }
}

// A dry run of the sizing in buildEntry that creates no convolver. The block size is tested first
// because splitFor stops the program on one out of range. Disabled levels are not put to the
// factory, and the tail's sizes count only when there is a tail.
bool MTConvolver::partitionable(uint32_t blockFrames, uint32_t multiplier,
                                const ConvPartitionList& list) const {
  if (pending_ == nullptr) internalError(kMtconvolverFile, 241);
  if (pending_->blockSize < 1 || pending_->blockSize > 999999) return false;
  const uint64_t longest = largestLength(list);
  uint64_t t = 0, h = 0;
  ConvPartitionList head, tail;
  planSizes(blockFrames, multiplier, longest, t, h, head, tail);
  const auto takes = [this](const ConvPartitionList& p) {
    for (uint64_t n : {p.s0, p.s1, p.s2})
      if (n != ConvPartitionList::kDisabled && !factory_->acceptsLength(n)) return false;
    return true;
  };
  return takes(head) && (h >= longest || takes(tail));
}

void MTConvolver::setConvolution(uint64_t key, uint32_t blockFrames, uint32_t multiplier,
                                 const ConvPartitionList& list) {
  if (!updateInProgress() || pending_ == nullptr) internalError(kMtconvolverFile, 241);
  Entry* chosen = nullptr;
  // Only committed entries are candidates for reuse, so setting the same key twice in one update
  // can build it twice; the slot loop below then discards the first.
  for (Entry* e : committed_.entries) {
    checkGuard(kEntryGuard, e->guard);
    if (e->key == key && reusable(e, blockFrames, multiplier, list)) chosen = e;
  }
  if (chosen == nullptr) {
    if (pending_->blockSize < 1 || pending_->blockSize > 999999)
      internalError(kMtconvolverFile, 180);
    chosen = new Entry;
    chosen->key = key;
    chosen->blockFrames = blockFrames;
    chosen->multiplier = multiplier;
    buildEntry(chosen, list);
  }
  for (Entry*& slot : pending_->entries) {
    if (slot->key != key) continue;
    // An entry built earlier in this same update was never published: nobody can reach it.
    if (slot != chosen && !isCommitted(slot) && !isOwned(slot)) delete slot;
    // Replacing in place keeps the order of the entries, which the comparison in commitUpdate
    // depends on.
    slot = chosen;
    return;
  }
  pending_->entries.push_back(chosen);
}

void MTConvolver::commitUpdate() {
  if (pending_ == nullptr) internalError(kMtconvolverFile, 300);
  // Entries are compared as pointers, so an update that reused every one of them leaves the lists
  // equal and nothing needs publishing. The first update is published even when empty, since
  // process requires a payload. Discarding the pending data also discards its generation number.
  if (payloadCount() > 0 && pending_->entries == committed_.entries &&
      pending_->blockSize == committed_.blockSize && pending_->threaded == committed_.threaded) {
    delete pending_;
    pending_ = nullptr;
    return;
  }
  // Held to the end, because a background step walks the owned list and purge reads the
  // generations written here.
  MutexLock lock(mutex_);
  for (Entry* e : committed_.entries)
    if (!isOwned(e)) internalError(kMtconvolverFile, 311);
  for (Entry* e : pending_->entries) {
    checkGuard(kEntryGuard, e->guard);
    if (isCommitted(e)) {
      if (!isOwned(e)) internalError(kMtconvolverFile, 316);
    } else {
      if (isOwned(e)) internalError(kMtconvolverFile, 318);
      owned_.push_back(e);
    }
    // Entries still in use move up to the new generation, while dropped ones keep the old. If this
    // update is generation 5, a dropped entry stays at 4 and is released once the audio thread has
    // adopted 5.
    e->generation = pending_->generation;
  }
  committed_.entries = pending_->entries;
  committed_.blockSize = pending_->blockSize;
  committed_.sampleRate = pending_->sampleRate;
  committed_.threaded = pending_->threaded;
  committed_.generation = pending_->generation;
  // Frees what earlier updates left behind. Entries dropped just now survive, because the audio
  // thread cannot have adopted this generation yet.
  purge();
  Data* d = pending_;
  pending_ = nullptr;
  // Publishing comes last: from here on the audio thread may adopt the data, so ownership and
  // generations must already be settled.
  setPayload(d);
}

// ---------------------------------------------------------------- release

void MTConvolver::releaseEntry(Entry* e) {
  checkGuard(kEntryGuard, e->guard);
  delete e;
}

// Compacts the owned list in place, moving the survivors forward and cutting off the rest. The
// lock has to be held so that no background step is using an entry while it is deleted.
void MTConvolver::purge() {
  if (mutex_.lockCount() == 0) internalError(kMtconvolverFile, 352);
  const int32_t adopted = adoptedGeneration_.load(std::memory_order_acquire);
  auto keep = owned_.begin();
  for (auto it = owned_.begin(); it != owned_.end(); ++it) {
    if (olderThan((*it)->generation, adopted)) {
      releaseEntry(*it);
    } else {
      *keep++ = *it;
    }
  }
  owned_.erase(keep, owned_.end());
}

// ---------------------------------------------------------------- audio thread

void MTConvolver::rtUpdate() {
  // Only peeks, so that the current data stays available below for taking over the state of the
  // entries being replaced.
  auto* fresh = static_cast<Data*>(peekNewPayload());
  if (fresh == nullptr) return;
  const Data* old = current<Data>();
  if (old != nullptr) {
    for (Entry* e : fresh->entries) {
      if (e == nullptr) internalError(kMtconvolverFile, 377);
      checkGuard(kEntryGuard, e->guard);
      for (Entry* o : old->entries) {
        // An entry carried over unchanged needs no smoothing; only a different entry under the
        // same key does.
        if (o->key != e->key || o == e) continue;
        e->inputAntiClick.reset();
        e->inputAntiClick.trigger(~uint64_t{0});
        // The new entry continues from the old one's output state. This has to happen before the
        // generation is stored, after which the old entry may be deleted.
        e->outputAntiClick.copyStateFrom(o->outputAntiClick);
        e->outputAntiClick.trigger(~uint64_t{0});
      }
    }
  }
  // From this store on the background may release the entries of older data; a sequentially
  // consistent store is the full fence the hand-over needs.
  adoptedGeneration_.store(fresh->generation, std::memory_order_seq_cst);
  adoptNewPayload(kAdoptReplace);
}

// Only raises a flag; the clearing happens in the next process call for this key, and until then
// the background leaves the entry alone. Off the audio thread it does nothing, and it is an error
// there once a payload has been published.
void MTConvolver::requestClear(uint64_t key) {
  if (!onRealTimeThread()) {
    if (payloadCount() > 0) internalError(kMtconvolverFile, 402);
    return;
  }
  const Data* d = current<Data>();
  if (d == nullptr) return;
  for (Entry* e : d->entries)
    if (e->key == key) e->clearRequested.store(kClearRequested, std::memory_order_release);
}

bool MTConvolver::lockEntry(Entry* e, bool wait) {
  if (wait) {
    e->mutex.lock();
    return true;
  }
  // The background holds the entry mutex for a few queue moves only, but a background
  // preempted right then keeps it for a whole time slice: a few tries, never a wait.
  for (int i = 0; i < 64; ++i) {
    if (e->mutex.tryLock()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  return false;
}

// The two current queues are touched by the audio thread alone, whereas filled and freeNodes are
// shared with the background, hence the need for the lock. Full nodes are always at the front, so
// the loops stop at the first one with room left.
void MTConvolver::retireNodes(Entry* e) {
  while (e->currentInput.head != nullptr && e->currentInput.head->position == e->tailFrames)
    e->filled.pushBack(e->currentInput.popFront());
  while (e->currentOutput.head != nullptr && e->currentOutput.head->position == e->tailFrames)
    e->freeNodes.pushBack(e->currentOutput.popFront());
}

bool MTConvolver::secureNodes(Entry* e, uint32_t frames, bool wait) {
  if (!lockEntry(e, wait)) return false;
  // Nodes a live block could not retire at its end are retired here.
  retireNodes(e);
  const BlockNode* in = e->currentInput.tail;
  const BlockNode* out = e->currentOutput.tail;
  // With tail blocks of 512 and engine blocks of 480, the second block starts at position 480 and
  // needs 960, so a further node is fetched although 32 samples still fit in the present one.
  const bool needIn = in == nullptr || in->position + frames > e->tailFrames;
  const bool needOut = out == nullptr || out->position + frames > e->tailFrames;
  // Both nodes are taken or neither, which keeps the input and output positions equal as exchange
  // demands. An empty computed queue means that the tail is late.
  const bool ready = !(needIn && e->freeNodes.empty()) && !(needOut && e->computed.empty());
  if (ready && needIn) {
    BlockNode* n = e->freeNodes.popFront();
    n->chunk.setChannelCount(e->inputChannels, false);
    n->position = 0;
    e->currentInput.pushBack(n);
  }
  if (ready && needOut) {
    BlockNode* n = e->computed.popFront();
    n->position = 0;
    e->currentOutput.pushBack(n);
  }
  e->mutex.unlock();
  return ready;
}

bool MTConvolver::catchUp(Entry* e, uint32_t frames, bool wait) {
  bool ready = false;
  if (wait) {
    // Wait for a background step in progress, then try again.
    mutex_.lock();
    mutex_.unlock();
    ready = secureNodes(e, frames, true);
    for (int i = 0; i < 2 && !ready; ++i) {
      // Holding the lock first makes the step certain to run rather than lose the try-lock
      // to a worker that just finished.
      mutex_.lock();
      // backgroundStep takes mutex_ again on this same thread, so the mutex must allow nested
      // locking. One step computes at most one tail block per entry, and it serves the other
      // entries too.
      backgroundStep(false);
      mutex_.unlock();
      ready = secureNodes(e, frames, true);
    }
    return ready;
  }
  // A step in progress may belong to a background preempted halfway: not waited for. With
  // none running, the late block is computed here, which costs this thread only the work.
  if (!mutex_.tryLock()) return false;
  for (int i = 0; i < 2 && !ready; ++i) {
    backgroundStep(false);
    ready = secureNodes(e, frames, false);
  }
  mutex_.unlock();
  return ready;
}

bool MTConvolver::clearIfRequested(Entry* e, bool wait) {
  uint8_t clear = e->clearRequested.load(std::memory_order_acquire);
  if (clear == kClearRequested) {
    // The head can be reset at once because the background never touches it.
    fftConvReset(e->head);
    e->outputAntiClick.reset();
    clear = e->tailBlock != 0 ? kClearTailPending : kNoClear;
    e->clearRequested.store(clear, std::memory_order_release);
  }
  if (clear != kClearTailPending) return true;
  // The tail belongs to the background while a step runs. Until a live block finds the
  // convolver mutex free the tail stays paused: all it holds is to be cleared anyway.
  if (wait) {
    mutex_.lock();
  } else if (!mutex_.tryLock()) {
    return false;
  }
  // Holding mutex_ keeps a background step from running the tail convolver during the reset.
  fftConvReset(e->tail);
  {
    // Free: the background takes it only inside a step.
    MutexLock small(e->mutex);
    // Samples are zeroed while the nodes stay in their queues at their positions, so the delay and
    // the alignment of input and output survive the clear.
    for (BlockNode& n : e->nodes)
      std::memset(n.chunk.samples.base, 0, sizeof(float) * n.chunk.samples.size());
  }
  mutex_.unlock();
  // Lowered only after the work is done, as the background takes up the entry again once it reads
  // this value.
  e->clearRequested.store(kNoClear, std::memory_order_release);
  return true;
}

// Copies the block into input nodes and adds the matching stretch of finished tail output, moving
// both positions together. secureNodes must have succeeded first, so that the nodes at hand have
// room for the whole block.
void MTConvolver::exchange(Entry* e, const SamplesChunk& copy, SamplesChunk& out, bool wait) {
  const uint32_t frames = copy.frames;
  if (frames == 0) internalError(kMtconvolverFile, 450);
  BlockNode* in = e->currentInput.head;
  BlockNode* played = e->currentOutput.head;
  if (in == nullptr || played == nullptr) internalError(kMtconvolverFile, 453);
  // Nodes already full from an earlier block sit at the front until moved below.
  while (in->position == e->tailFrames && in->next != nullptr) in = in->next;
  while (played->position == e->tailFrames && played->next != nullptr) played = played->next;
  uint32_t f = 0;
  while (f < frames) {
    if (in->position != played->position) internalError(kMtconvolverFile, 460);
    if (in->position == e->tailFrames) {
      in = in->next;
      played = played->next;
      if (in == nullptr || played == nullptr) internalError(kMtconvolverFile, 464);
      // Output channels beyond the entry's own get nothing from the tail, as from the head.
      if (in->chunk.channels != copy.channels || played->chunk.channels > out.channels ||
          in->chunk.frames != e->tailFrames || played->chunk.frames != e->tailFrames)
        internalError(kMtconvolverFile, 467);
      continue;
    }
    // A block may straddle two nodes: with 480 frames at position 480 of 512, the first run is 32
    // samples and the second, in the next node, 448.
    const uint32_t run = std::min(frames - f, e->tailFrames - in->position);
    for (uint32_t c = 0; c < copy.channels; ++c)
      std::memcpy(in->chunk.channel(c) + in->position, copy.channel(c) + f,
                  run * sizeof(float));
    for (uint32_t c = 0; c < out.channels && c < played->chunk.channels; ++c) {
      float* dst = out.channel(c) + f;
      const float* src = played->chunk.channel(c) + played->position;
      // Added rather than copied, since the output already holds the head's part.
      for (uint32_t i = 0; i < run; ++i) dst[i] += src[i];
    }
    in->position += run;
    played->position += run;
    f += run;
  }
  // No more than one node per queue is added for a block, so the copy has to end in the last one.
  if (in->next != nullptr || played->next != nullptr) internalError(kMtconvolverFile, 483);

  // A full input node reaches the background now; when a live block finds the entry busy, the
  // next block hands it over.
  if (!lockEntry(e, wait)) return;
  retireNodes(e);
  e->mutex.unlock();
}

void MTConvolver::process(uint64_t key, const SamplesChunk& in, SamplesChunk& out,
                          bool accumulate) {
  const Data* d = current<Data>();
  if (d == nullptr) internalError(kMtconvolverFile, 500);
  Entry* e = nullptr;
  for (Entry* x : d->entries)
    if (x->key == key) e = x;
  // A key without an entry gives silence, or leaves the output untouched when accumulating.
  if (e == nullptr) {
    if (!accumulate)
      for (uint32_t c = 0; c < out.channels; ++c)
        std::memset(out.channel(c), 0, sizeof(float) * out.stride);
    return;
  }

  const bool wait = waitForLateTail_.load(std::memory_order_relaxed);
  const bool tailCleared = clearIfRequested(e, wait);

  // The caller's input is read-only and the anti-click works in place, so the block is copied
  // first. Input channels the caller does not supply are filled with zeros, because the entry
  // expects its full count.
  SamplesChunk& copy = e->scratch;
  for (uint32_t c = 0; c < copy.channels; ++c) {
    float* dst = copy.channel(c);
    if (c < in.channels) {
      std::memcpy(dst, in.channel(c), sizeof(float) * copy.frames);
    } else {
      std::memset(dst, 0, sizeof(float) * copy.frames);
    }
  }
  if (copy.frames >= 2) e->inputAntiClick.process(copy, false);

  // Comes before the exchange: without accumulate the head replaces the output, which would wipe
  // out a tail mixed in earlier.
  fftConvProcess(e->head, copy, out, accumulate);

  if (e->tailBlock != 0) {
    bool ready = tailCleared && secureNodes(e, copy.frames, wait);
    if (tailCleared && !ready) ready = catchUp(e, copy.frames, wait);
    // Still late: this block plays the head alone and the exchange resumes at the next one;
    // input and output pause together, so the tail stays aligned with what follows.
    if (ready) {
      exchange(e, copy, out, wait);
    } else {
      // A separate load and store is enough because the audio thread is the counter's only writer.
      lateBlocks_.store(lateBlocks_.load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
    }
  }

  if (out.channels == e->outputAntiClick.states().size() && out.frames >= 2)
    e->outputAntiClick.process(out, false);
}

// ---------------------------------------------------------------- background

bool MTConvolver::doBackgroundWork() { return backgroundStep(true); }

bool MTConvolver::backgroundStep(bool release) {
  if (!mutex_.tryLock()) return false;
  // The audio thread's own late steps leave releasing to the worker: it never frees.
  if (release) purge();
  bool worked = false;
  // Walks the owned entries rather than the committed ones, since the audio thread may still be
  // playing an entry that an update has already replaced.
  for (Entry* e : owned_) {
    if (e->tailBlock == 0 || e->clearRequested.load(std::memory_order_acquire) != kNoClear)
      continue;
    BlockNode* src = nullptr;
    BlockNode* dst = nullptr;
    {
      MutexLock lock(e->mutex);
      // Nothing to compute or nowhere to put it; the entry is passed over and the step goes on to
      // the next.
      if (e->filled.empty() || e->freeNodes.empty()) continue;
      src = e->filled.popFront();
      dst = e->freeNodes.popFront();
      dst->chunk.setChannelCount(e->outputChannels, false);
    }
    // Runs without the entry mutex: both nodes have left their queues, so the audio thread cannot
    // reach them and can go on moving others meanwhile.
    fftConvProcess(e->tail, src->chunk, dst->chunk, false);
    MutexLock lock(e->mutex);
    // The used input node goes to the front, to be the next one handed out, while the result joins
    // the back of the computed queue so that blocks play in order.
    e->freeNodes.pushFront(src);
    e->computed.pushBack(dst);
    worked = true;
  }
  mutex_.unlock();
  return worked;
}

}  // namespace vesk
