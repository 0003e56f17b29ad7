// Zero-latency convolution of engine blocks with long impulses: the head of each impulse is
// convolved on the audio thread, the tail in larger blocks on a background thread, and the
// tail's output is mixed back exactly one head length later.
//
// A tail block the background has not delivered in time is handled by the mode set with
// setWaitForLateTail. Waiting (the default, for off-line rendering) keeps every block exact:
// the audio thread waits for a background step in progress and then computes the block
// itself. Live playing never waits on the background, which may have been preempted halfway
// through a step: when no step is running the audio thread computes the late block itself,
// otherwise the block plays the head alone and the tail stream pauses for that block, so the
// tail already under way sounds one block late and what follows is in time again.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "bas/mutex.h"
#include "dsp/anti_click.h"
#include "dsp/fft_conv.h"
#include "dsp/samples_chunk.h"
#include "eng/rtupdatable.h"

namespace vesk {

class MTConvolver : public RtUpdatable {
 public:
  static constexpr uint32_t kEntryGuard = 250774;
  // Values of an entry's clear flag: nothing to clear, a clear not yet begun, the head cleared
  // and the tail still to be (it needs the convolver mutex, which a live block does not wait for).
  static constexpr uint8_t kNoClear = 0, kClearRequested = 1, kClearTailPending = 2;
  static constexpr int32_t kInitialGeneration = 2147483637;

  struct Settings {
    int32_t blockSize = 512;
    float sampleRate = 0.0f;
    bool threaded = false;
  };

  struct BlockNode {
    uint32_t position = 0;
    SamplesChunk chunk;
    BlockNode* next = nullptr;
  };

  // Singly linked queue of nodes; moving a node only relinks it.
  struct NodeQueue {
    BlockNode* head = nullptr;
    BlockNode* tail = nullptr;
    BlockNode* popFront();
    void pushBack(BlockNode* n);
    void pushFront(BlockNode* n);
    bool empty() const { return head == nullptr; }
  };

  struct Entry {
    Entry();
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    uint32_t guard = kEntryGuard;
    uint64_t key = 0;
    int32_t generation = 0;
    // Set by the audio thread, read by the background step.
    std::atomic<uint8_t> clearRequested{0};
    ConvPartitionList partitions;
    uint32_t blockFrames = 0;
    uint32_t multiplier = 1;
    FftConvolver* head = nullptr;
    FftConvolver* tail = nullptr;
    std::vector<BlockNode> nodes;
    NodeQueue freeNodes, filled, computed, currentInput, currentOutput;
    uint32_t inputChannels = 0, outputChannels = 0, tailFrames = 0, nodeCount = 0;
    Mutex mutex;
    AntiClick inputAntiClick, outputAntiClick;
    uint64_t tailBlock = 0;
    // The input copy of one block, allocated once so that process needs no memory of its own.
    SamplesChunk scratch;
  };

  class Data : public RtUpdatable::Payload {
   public:
    ~Data() override;
    std::vector<Entry*> entries;
    int32_t blockSize = 1024;
    float sampleRate = 0.0f;
    bool threaded = false;
    int32_t generation = kInitialGeneration;
  };

  MTConvolver(RtUpdatableManager* manager, ConvBlockFactory* factory);
  ~MTConvolver() override;

  // Update thread.
  void beginUpdate(const Settings& s);
  Settings& settings();
  void setConvolution(uint64_t key, uint32_t blockFrames, uint32_t multiplier,
                      const ConvPartitionList& list);
  // Whether setConvolution with these arguments gets partitions of lengths the blocks take;
  // one they refuse would stop the program.
  bool partitionable(uint32_t blockFrames, uint32_t multiplier,
                     const ConvPartitionList& list) const;
  void commitUpdate();

  // Audio thread.
  void rtUpdate();
  void process(uint64_t key, const SamplesChunk& in, SamplesChunk& out, bool accumulate);
  void requestClear(uint64_t key);

  // Any thread. True: a late tail block is waited for (off-line rendering, every block exact).
  // False: the audio thread never waits on the background (live playing).
  void setWaitForLateTail(bool wait) { waitForLateTail_.store(wait, std::memory_order_relaxed); }
  // Blocks that played the head alone because their tail block was late or a clear of the
  // tail was still pending; counted by the audio thread.
  uint64_t lateBlocks() const { return lateBlocks_.load(std::memory_order_relaxed); }

  // Background thread, or the audio thread when a block is late. True when a tail block was
  // computed.
  bool doBackgroundWork();

  // Head/tail split a convolution gets: the tail block T (0 without a tail) and the head
  // length H, for the given settings, block frames, multiplier and longest impulse.
  static void splitFor(const Settings& s, uint32_t blockFrames, uint32_t multiplier,
                       uint64_t longest, uint64_t& tailBlock, uint64_t& headLength);
  // Partition sizes (s1, s2) of the measured table for a level-0 block and impulse length.
  static void tuneSizes(uint64_t block, uint64_t length, uint64_t& s1, uint64_t& s2);

  int32_t adoptedGeneration() const { return adoptedGeneration_.load(); }
  size_t ownedEntryCount() const { return owned_.size(); }

 private:
  bool reusable(const Entry* e, uint32_t blockFrames, uint32_t multiplier,
                const ConvPartitionList& list) const;
  void buildEntry(Entry* e, const ConvPartitionList& list);
  // The split of an entry (tail block t, head length h) and the block sizes of its head and,
  // when h < longest, of its tail, for the pending settings.
  void planSizes(uint32_t blockFrames, uint32_t multiplier, uint64_t longest, uint64_t& t,
                 uint64_t& h, ConvPartitionList& head, ConvPartitionList& tail) const;
  void purge();
  void releaseEntry(Entry* e);
  bool isOwned(const Entry* e) const;
  bool isCommitted(const Entry* e) const;
  // Takes the entry mutex; without `wait` only when it comes free within a few tries.
  static bool lockEntry(Entry* e, bool wait);
  // With the entry mutex held: hands full input nodes to the background and played output
  // nodes back to the free list.
  static void retireNodes(Entry* e);
  // Moves nodes for a block of `frames`; false when a needed node is missing or, without
  // `wait`, the entry mutex stayed busy.
  bool secureNodes(Entry* e, uint32_t frames, bool wait);
  // The late path: background steps on the audio thread, as the mode allows.
  bool catchUp(Entry* e, uint32_t frames, bool wait);
  // Clears what a clear request asks for; false while the tail's part is still pending.
  bool clearIfRequested(Entry* e, bool wait);
  void exchange(Entry* e, const SamplesChunk& copy, SamplesChunk& out, bool wait);
  bool backgroundStep(bool release);

  Data committed_;
  Data* pending_ = nullptr;
  std::vector<Entry*> owned_;
  std::atomic<int32_t> adoptedGeneration_{kInitialGeneration};
  std::atomic<bool> waitForLateTail_{true};
  std::atomic<uint64_t> lateBlocks_{0};
  ConvBlockFactory* factory_;
  Settings live_;
  Mutex mutex_{true};
};

}  // namespace vesk
