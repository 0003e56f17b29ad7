// Zero-latency partitioned FFT convolution of multichannel blocks with long impulse responses,
// on up to three partition levels, over convolution blocks made by a factory; plus the shared
// impulse vectors and descriptions the convolvers are given, and a one-shot convolution.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/samples_chunk.h"
#include "dsp/simd_vector.h"

namespace vesk {

// One block of partitioned overlap-add convolution: 2N floats holding either N samples and N
// zeros, or their spectrum. The layout of a spectrum belongs to the implementation.
class ConvBlock {
 public:
  explicit ConvBlock(uint64_t n) : N(n) {}
  ConvBlock(const ConvBlock&) = delete;
  ConvBlock& operator=(const ConvBlock&) = delete;

  // Inverse transform unless the block is empty.
  virtual void finish();
  // out = old tail, then the result's halves are overlap-added (or tail = 0 when empty).
  virtual void process(SimdVector& out, SimdVector& tail);
  virtual ~ConvBlock() = default;

  virtual void load(const SimdVector& samples) = 0;
  virtual void forwardTransform() = 0;
  // this += a x b x gain; all three blocks come from the same factory.
  virtual void multiplyAccumulate(const ConvBlock& a, const ConvBlock& b, float gain) = 0;
  virtual void prefetch() {}
  virtual void clear() = 0;
  virtual void inverseTransform() = 0;
  virtual void overlapAdd(SimdVector& out, SimdVector& tail) = 0;

  uint64_t N;
  bool empty = true;
  // 0 cleared or accumulating, 1 loaded or handed out, 2 inverse-transformed result ready.
  uint32_t content = 0;
};

class ConvBlockFactory {
 public:
  // Callable from any thread; the caller owns the block.
  virtual ConvBlock* createBlock(uint64_t n) = 0;
  // Whether blocks of length n work; a block of any other length stops the program when it
  // is made or first used.
  virtual bool acceptsLength(uint64_t n) const = 0;
  virtual ~ConvBlockFactory() = default;
};

// Shared ownership of one heap vector. The count is atomic so that copies may be dropped on
// different threads; the vector itself is only read once shared.
class SharedSimdVector {
 public:
  SharedSimdVector() = default;
  // Takes the content of `v` (moved) into a new shared vector.
  explicit SharedSimdVector(SimdVector&& v);
  SharedSimdVector(const SharedSimdVector& other);
  SharedSimdVector(SharedSimdVector&& other) noexcept;
  SharedSimdVector& operator=(const SharedSimdVector& other);
  SharedSimdVector& operator=(SharedSimdVector&& other) noexcept;
  ~SharedSimdVector() { reset(); }

  // Drops this share; the last one frees the vector and the count. Both pointers become null.
  void reset();
  uint64_t useCount() const { return count ? count->load(std::memory_order_relaxed) : 0; }

  SimdVector* vector = nullptr;
  std::atomic<uint64_t>* count = nullptr;
};

// One impulse slice; the digest stands for its content in change detection.
struct ConvSignal {
  SharedSimdVector impulse;
  uint64_t sliceStart = 0;
  uint64_t sliceLength = 0;
  uint8_t digest[16] = {};

  // The slice [start, min(end, vector size)) of this signal's vector (empty when start lies
  // past the end), its digest this digest XOR MD5(start, end as two little-endian 64-bit
  // words). start must be a multiple of 4.
  ConvSignal view(uint64_t start, uint64_t end) const;
};

// One route: input channel convolved with a signal, times gain, into an output channel.
struct ConvEntry {
  uint64_t input = 0;
  uint64_t output = 0;
  uint64_t signal = 0;
  float gain = 1.0f;
};

struct ConvPartitionList {
  static constexpr uint64_t kDisabled = ~uint64_t{0};

  // Rounds s1 up to a multiple of s0 and s2 to one of s1, and disables (kDisabled) a level
  // not longer than the one before; 0 also disables.
  void setBlockSizes(uint64_t b0, uint64_t b1, uint64_t b2);
  // Frees the routes, then drops every signal's share and the signals.
  void clear();
  // Replaces the routes by a copy of `other`'s.
  void assignPartitions(const ConvPartitionList& other);
  // Drops the signals no route uses and renumbers the routes' signal indices.
  void compact();

  std::vector<ConvSignal> signals;
  std::vector<ConvEntry> routes;
  uint64_t s0 = kDisabled;
  uint64_t s1 = kDisabled;
  uint64_t s2 = kDisabled;
};

class FftConvolver {
 public:
  struct BlockRing {
    std::vector<std::unique_ptr<ConvBlock>> blocks;
    uint64_t position = 0;  // slot the next block goes to
    bool transformed = false;
  };
  struct OutputAccumulator {
    std::unique_ptr<ConvBlock> block;
    SimdVector out;   // this period's output
    SimdVector tail;  // overlap for the next period
    uint64_t consumed = 0;
  };
  struct MacEntry {
    uint64_t input, output, signal;
    float gain;
  };
  struct StepOp {
    int32_t kind;  // 0 forward transform, 1 product, 2 inverse transform
    int32_t subject;
    int32_t partition;
  };
  struct Level {
    int32_t stepCount = 1;
    uint64_t blockLength = ConvPartitionList::kDisabled;
    uint64_t inputCount = 0;
    std::vector<std::unique_ptr<BlockRing>> signalRings;
    std::vector<std::unique_ptr<BlockRing>> inputRings;
    std::vector<std::unique_ptr<OutputAccumulator>> outputs;
    std::vector<MacEntry> macEntries;
    int32_t forwardCost = 0, inverseCost = 0, macCost = 0;
    std::vector<std::vector<StepOp>> plan;
    int32_t current_step = 0;
    ConvBlockFactory* blockFactory = nullptr;
  };
  struct InputHistory {
    SimdVector history;
    uint32_t fill = 0;
  };

  explicit FftConvolver(ConvBlockFactory* factory);
  FftConvolver(const FftConvolver&) = delete;
  FftConvolver& operator=(const FftConvolver&) = delete;

  // Adopts a description; nothing happens when sizes, routes and digests are unchanged.
  void setPartitions(const ConvPartitionList& list);
  // One block of exactly s0 frames; adds into `out` when `accumulate` is set.
  void process(const SamplesChunk& in, SamplesChunk& out, bool accumulate);
  // Back to silence, keeping the impulses.
  void reset();

  ConvBlockFactory* blockFactory;
  Level levels[3];
  uint64_t storedSizes[3] = {0, 0, 0};
  uint64_t levelCount = 0;
  uint32_t sampleCount = 0;
  std::vector<std::unique_ptr<InputHistory>> histories;
  std::vector<ConvEntry> storedEntries;
  std::vector<std::array<uint8_t, 16>> fingerprints;

 private:
  void build(Level& level, const ConvPartitionList& list, uint64_t s, uint64_t limit,
             std::vector<uint32_t>& coverage, int32_t steps);
  void planSteps(Level& level);
  void runStep(Level& level);
  void periodEnd(Level& level);
  void pushBlock(Level& level, uint64_t channel, const float* samples);
};

// Handle-style entry points of the callers that hold a convolver through one pointer.
void fftConvCreate(FftConvolver*& handle, ConvBlockFactory* factory);
// Destroys the convolver; the handle itself is left as it is.
void fftConvDelete(FftConvolver*& handle);
void fftConvSetPartitions(FftConvolver* handle, const ConvPartitionList& list);
void fftConvProcess(FftConvolver* handle, const SamplesChunk& in, SamplesChunk& out,
                    bool accumulate);
void fftConvReset(FftConvolver* handle);

// output[n] = sum_k impulse[k] x input[n + delay - k] over the output's whole size, the input
// being 0 outside its range. None of the three may be empty.
void convolveSignal(const SimdVector& impulse, const SimdVector& input, SimdVector& output,
                    int32_t delay);

// The block length convolveSignal works with for an impulse of a and an input of b samples.
uint64_t convolveSignalBlockLength(uint64_t a, uint64_t b);

}  // namespace vesk
