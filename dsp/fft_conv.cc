/*
 * Convolves several input channels with impulse responses cut into partitions, in up to three
 * levels of growing block length. setPartitions checks a description, gives each level its share
 * of the impulses as transformed blocks, and plans the level's work in steps. Each process call
 * pushes the input into the first level, runs one step per level that has inputs, sums the
 * finished output, and at the end feeds the longer levels from the input histories. Within a level
 * the order is push, all steps, then periodEnd, and a new push is refused until current_step is
 * back at zero.
 */
#include "dsp/fft_conv.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <utility>

#include "bas/crypto/md5.h"
#include "bas/error.h"
#include "dsp/fft_conv_fftw.h"

namespace vesk {

namespace {

constexpr const char* kFftConvFile = "dsp/fft_conv.cc";
constexpr uint64_t U = ConvPartitionList::kDisabled;

// Highest channels a route may name.
constexpr uint64_t kMaxChannel = 254;

// A view over chunk or history memory; no allocation.
inline SimdVector viewOf(const float* p, size_t n) {
  SimdVector v;
  v.wrap(n, const_cast<float*>(p));
  return v;
}

// position is the slot written next, so back 0 is the newest block and back 1 the one before. With
// 4 blocks, position 1 and back 2, the index is (1 + 4 - 1 - 2) % 4 = 2.
ConvBlock* ringElement(const FftConvolver::BlockRing* ring, uint64_t back) {
  const uint64_t n = ring == nullptr ? 0 : ring->blocks.size();
  if (n == 0 || back >= n) internalError(kFftConvFile, 141);
  const uint64_t idx = (ring->position + n - 1 - back) % n;
  ConvBlock* b = ring->blocks[idx].get();
  if (b == nullptr) internalError(kFftConvFile, 144);
  return b;
}

// Resizes a ring to `count` blocks of length s, keeping blocks of that length.
void shapeRing(FftConvolver::BlockRing& ring, uint64_t count, uint64_t s,
               ConvBlockFactory* factory) {
  ring.blocks.resize(count);
  for (auto& b : ring.blocks) {
    if (!b || b->N != s) b.reset(factory->createBlock(s));
  }
  ring.position = count == 0 ? 0 : ring.position % count;
}

int32_t floorLog2(uint64_t s) {
  int32_t r = 0;
  while (s >= 2) {
    s >>= 1;
    ++r;
  }
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Blocks: the two operations every implementation shares.

void ConvBlock::finish() {
  if (!empty) inverseTransform();
}

// The tail of the period before is due now even if this period had no signal; after such a period
// the tail must be zeroed, or it would sound again in the next.
void ConvBlock::process(SimdVector& out, SimdVector& tail) {
  if (out.sz != N || tail.sz != N) internalError(kFftConvFile, 39);
  out.assign(tail);
  if (empty) {
    zeroFloat4Blocks(tail.base, tail.simd_sz);
  } else {
    overlapAdd(out, tail);
  }
}

// ---------------------------------------------------------------------------------------------
// Shared vectors and descriptions.

SharedSimdVector::SharedSimdVector(SimdVector&& v)
    : vector(new SimdVector(std::move(v))), count(new std::atomic<uint64_t>(1)) {}

SharedSimdVector::SharedSimdVector(const SharedSimdVector& other)
    : vector(other.vector), count(other.count) {
  if (count != nullptr) count->fetch_add(1, std::memory_order_relaxed);
}

SharedSimdVector::SharedSimdVector(SharedSimdVector&& other) noexcept
    : vector(other.vector), count(other.count) {
  other.vector = nullptr;
  other.count = nullptr;
}

SharedSimdVector& SharedSimdVector::operator=(const SharedSimdVector& other) {
  if (this != &other) {
    // Taking the new reference before dropping the old one keeps the vector alive when both sides
    // already share it.
    SharedSimdVector copy(other);
    reset();
    std::swap(vector, copy.vector);
    std::swap(count, copy.count);
  }
  return *this;
}

SharedSimdVector& SharedSimdVector::operator=(SharedSimdVector&& other) noexcept {
  if (this != &other) {
    reset();
    std::swap(vector, other.vector);
    std::swap(count, other.count);
  }
  return *this;
}

void SharedSimdVector::reset() {
  // The thread that takes the count from 1 to 0 deletes; acquire-release order makes the other
  // holders' earlier accesses complete before that.
  if (count != nullptr && count->fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete vector;
    delete count;
  }
  vector = nullptr;
  count = nullptr;
}

// Makes a signal for part of the impulse that shares the samples instead of copying them. start
// and end are positions in the whole impulse, not within this signal's own slice; end is cut to
// the impulse's size, and a start at or past that size gives an empty slice.
ConvSignal ConvSignal::view(uint64_t start, uint64_t end) const {
  if (start % 4 != 0) internalError(kFftConvFile, 560);
  ConvSignal v;
  v.impulse = impulse;
  const uint64_t size = impulse.vector == nullptr ? 0 : impulse.vector->sz;
  if (start >= size) {
    v.sliceStart = 0;
    v.sliceLength = 0;
  } else {
    v.sliceStart = start;
    v.sliceLength = (end < size ? end : size) - start;
  }
  // The bounds' hash is mixed into the digest so that slices of one impulse are told apart by
  // setPartitions, which compares digests and not samples.
  uint8_t bounds[16];
  for (int i = 0; i < 8; ++i) {
    bounds[i] = static_cast<uint8_t>(start >> (8 * i));
    bounds[8 + i] = static_cast<uint8_t>(end >> (8 * i));
  }
  MD5 md5;
  md5.process(bounds, sizeof bounds);
  const uint8_t* d = md5.digest();
  for (int i = 0; i < 16; ++i) v.digest[i] = static_cast<uint8_t>(digest[i] ^ d[i]);
  return v;
}

void ConvPartitionList::setBlockSizes(uint64_t b0, uint64_t b1, uint64_t b2) {
  s0 = b0;
  s1 = b1;
  s2 = b2;
  // A zero s0 is refused when the description is adopted; nothing to round by here.
  if (s0 == 0) return;
  // Each size is rounded up to a multiple of the one below: 64, 100, 300 becomes 64, 128, 384. A
  // size that does not end up larger than the one below is disabled, and if s1 goes, s2 goes with
  // it.
  if (s1 != 0 && s1 != U) {
    s1 = (s1 + s0 - 1) / s0 * s0;
    if (s2 != 0 && s2 != U) s2 = (s2 + s1 - 1) / s1 * s1;
  }
  if (s0 >= s1 || s1 == 0) {
    s1 = s2 = U;
  } else if (s2 <= s1) {
    s2 = U;
  }
}

void ConvPartitionList::clear() {
  routes.clear();
  for (ConvSignal& s : signals) s.impulse.reset();
  signals.clear();
}

// Takes over the routes alone; signals and block sizes stay, so the signal numbers in the routes
// must suit this list's own signals.
void ConvPartitionList::assignPartitions(const ConvPartitionList& other) {
  if (this != &other) routes = other.routes;
}

// Drops the signals no route uses. renumber first serves as a mark and then holds the new index:
// with 3 signals and routes to 0 and 2, signal 2 moves to place 1 and its routes follow. Since
// kept never exceeds i, a move does not overwrite a signal still to be visited.
void ConvPartitionList::compact() {
  const uint64_t n = signals.size();
  std::vector<uint64_t> renumber(n, U);
  for (const ConvEntry& r : routes) {
    if (r.signal >= n) internalError(kFftConvFile, 590);
    renumber[r.signal] = 0;
  }
  uint64_t kept = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (renumber[i] == U) continue;
    renumber[i] = kept;
    if (kept != i) signals[kept] = std::move(signals[i]);
    ++kept;
  }
  for (uint64_t i = kept; i < n; ++i) signals[i].impulse.reset();
  signals.resize(kept);
  for (ConvEntry& r : routes) r.signal = renumber[r.signal];
}

// ---------------------------------------------------------------------------------------------
// The convolver.

FftConvolver::FftConvolver(ConvBlockFactory* factory) : blockFactory(factory) {
  for (Level& l : levels) l.blockFactory = factory;
}

void FftConvolver::setPartitions(const ConvPartitionList& list) {
  const uint64_t sizes[3] = {list.s0, list.s1, list.s2};
  bool same = sizes[0] == storedSizes[0] && sizes[1] == storedSizes[1] &&
              sizes[2] == storedSizes[2] && list.routes.size() == storedEntries.size() &&
              list.signals.size() == fingerprints.size();
  for (size_t i = 0; same && i < list.routes.size(); ++i) {
    const ConvEntry& a = list.routes[i];
    const ConvEntry& b = storedEntries[i];
    same = a.input == b.input && a.output == b.output && a.signal == b.signal && a.gain == b.gain;
  }
  for (size_t i = 0; same && i < list.signals.size(); ++i) {
    same = memcmp(list.signals[i].digest, fingerprints[i].data(), 16) == 0;
  }
  // An unchanged description leaves the running state alone, so repeating the call does not
  // interrupt the sound; a changed one ends in reset and starts from silence.
  if (same) return;

  storedEntries = list.routes;
  fingerprints.resize(list.signals.size());
  for (size_t i = 0; i < list.signals.size(); ++i) {
    memcpy(fingerprints[i].data(), list.signals[i].digest, 16);
  }
  for (int k = 0; k < 3; ++k) storedSizes[k] = sizes[k];

  if (sizes[0] == 0) internalError(kFftConvFile, 669);
  // Each longer block must be a whole multiple of the shorter one, because its input is gathered
  // from whole calls and its step count is a quotient.
  if (sizes[1] != U) {
    if (sizes[1] % sizes[0] != 0 || sizes[1] <= sizes[0]) internalError(kFftConvFile, 670);
    if (sizes[2] != U && (sizes[2] % sizes[1] != 0 || sizes[2] <= sizes[1])) {
      internalError(kFftConvFile, 671);
    }
  } else if (sizes[2] != U) {
    internalError(kFftConvFile, 671);
  }

  // coverage counts, per signal, the samples that the levels so far have taken, so each level
  // continues where the last one stopped.
  std::vector<uint32_t> coverage(list.signals.size(), 0);
  levelCount = 0;
  for (int k = 0; k < 3 && sizes[k] != U; ++k) {
    levelCount = static_cast<uint64_t>(k) + 1;
    const uint64_t limit = k < 2 ? sizes[k + 1] : U;
    build(levels[k], list, sizes[k], limit, coverage, static_cast<int32_t>(sizes[k] / sizes[0]));
  }
  if (levelCount == 0) internalError(kFftConvFile, 683);

  const size_t channels = levels[0].inputRings.size();
  histories.resize(channels);
  for (size_t j = 0; j < channels; ++j) {
    if (!histories[j]) histories[j].reset(new InputHistory());
    // The history is as long as the longest block this input feeds above the first level, or empty
    // if there is none. Shorter levels divide that length, so their blocks also lie in it in one
    // piece.
    uint64_t h = 0;
    for (uint64_t k = levelCount; k-- > 1;) {
      const Level& l = levels[k];
      if (j < l.inputRings.size() && l.inputRings[j]) {
        h = l.blockLength;
        break;
      }
    }
    histories[j]->history.resize(h);
    if (h != 0) zeroFloat4Blocks(histories[j]->history.base, histories[j]->history.simd_sz);
    histories[j]->fill = 0;
  }
  reset();
}

void FftConvolver::build(Level& level, const ConvPartitionList& list, uint64_t s,
                         uint64_t limit, std::vector<uint32_t>& coverage, int32_t steps) {
  level.stepCount = steps;
  level.blockLength = s;
  const uint64_t nsig = list.signals.size();
  if (coverage.size() != nsig) internalError(kFftConvFile, 474);

  // Signals: the partitions of each impulse that fall into this level.
  level.signalRings.resize(nsig);
  SimdVector temp(s);
  for (uint64_t i = 0; i < nsig; ++i) {
    const ConvSignal& sig = list.signals[i];
    const uint64_t L = sig.sliceLength;
    const uint64_t u = coverage[i];
    if (u >= L) {
      level.signalRings[i].reset();
      continue;
    }
    uint64_t V = (L - u + s - 1) / s;
    // A longer level needs one of its periods to gather input and one to compute, so its output
    // comes two blocks late. The current level therefore covers the impulse up to 2 * limit. With
    // s = 64, limit = 256 and 1000 samples, V falls from 16 to 8, covering 512, and the 256 level
    // takes 2 blocks for the rest.
    if (limit != U && V * s >= 2 * limit) {
      const uint64_t cap = (2 * limit - u) / s;
      if (cap < V) V = cap;
    }
    const uint64_t covered = u + V * s;
    coverage[i] = static_cast<uint32_t>(covered < L ? covered : L);

    auto& ring = level.signalRings[i];
    if (!ring) ring.reset(new BlockRing());
    shapeRing(*ring, V, s, blockFactory);
    for (auto& b : ring->blocks) b->empty = true;
    if (u % 4 != 0) internalError(kFftConvFile, 116);

    // Samples reachable in whole lanes: the slice rounded up to 4, within the vector's lanes.
    const SimdVector* v = sig.impulse.vector;
    const uint64_t lanesEnd = v == nullptr ? 0 : 4 * v->simd_sz;
    const uint64_t sliceEnd4 = sig.sliceStart + ((L + 3) & ~uint64_t{3});
    const uint64_t readable = sliceEnd4 < lanesEnd ? sliceEnd4 : lanesEnd;
    for (uint64_t m = 0; m < V; ++m) {
      zeroFloat4Blocks(temp.base, temp.simd_sz);
      const uint64_t from = sig.sliceStart + u + m * s;
      if (from < readable) {
        uint64_t n = readable - from;
        if (n > s) n = s;
        memcpy(temp.base, v->base + from, n * sizeof(float));
      }
      // Stored backwards, so that with position 0 ringElement finds partition m at back m, the
      // same number that finds the input block m periods old.
      ConvBlock* b = ring->blocks[V - 1 - m].get();
      b->empty = temp.isZero();
      if (!b->empty) {
        b->load(temp);
        b->forwardTransform();
      }
    }
    ring->position = 0;
  }

  // Routes reaching into this level.
  level.macEntries.clear();
  // The maxima run over all routes, even those that do not reach this level, so the channel tables
  // are equally long in every level.
  uint64_t maxIn = 0, maxOut = 0;
  bool anyRoute = false;
  for (const ConvEntry& r : list.routes) {
    if (r.signal >= nsig) internalError(kFftConvFile, 518);
    if (level.signalRings[r.signal]) {
      level.macEntries.push_back({r.input, r.output, r.signal, r.gain});
    }
    if (!anyRoute || r.input > maxIn) maxIn = r.input;
    if (!anyRoute || r.output > maxOut) maxOut = r.output;
    anyRoute = true;
  }
  if (maxIn > kMaxChannel || maxOut > kMaxChannel) internalError(kFftConvFile, 528);

  // Input rings, as long as the longest signal ring they feed.
  level.inputRings.resize(anyRoute ? maxIn + 1 : 0);
  level.inputCount = 0;
  for (uint64_t j = 0; j < level.inputRings.size(); ++j) {
    uint64_t X = 0;
    for (const MacEntry& e : level.macEntries) {
      if (e.input != j) continue;
      const uint64_t V = level.signalRings[e.signal]->blocks.size();
      if (V > X) X = V;
    }
    auto& ring = level.inputRings[j];
    if (X == 0) {
      ring.reset();
      continue;
    }
    if (!ring) ring.reset(new BlockRing());
    shapeRing(*ring, X, s, blockFactory);
    ring->transformed = false;
    ++level.inputCount;
  }

  // Output accumulators of the channels some route feeds in this level.
  level.outputs.resize(anyRoute ? maxOut + 1 : 0);
  for (uint64_t o = 0; o < level.outputs.size(); ++o) {
    bool fed = false;
    for (const MacEntry& e : level.macEntries) {
      if (e.output == o && e.input < level.inputRings.size() && level.inputRings[e.input]) {
        fed = true;
        break;
      }
    }
    auto& acc = level.outputs[o];
    if (!fed) {
      acc.reset();
      continue;
    }
    if (!acc) acc.reset(new OutputAccumulator());
    if (!acc->block || acc->out.sz != s) acc->block.reset(blockFactory->createBlock(s));
    acc->out.resize(s);
    acc->tail.resize(s);
    zeroFloat4Blocks(acc->out.base, acc->out.simd_sz);
    zeroFloat4Blocks(acc->tail.base, acc->tail.simd_sz);
    acc->consumed = 0;
  }

  planSteps(level);
}

// Spreads one period's transforms and products over the level's steps; the first level has a
// single step that does it all. Operations are planned only after those they depend on: the
// products of an input after its forward transform, an output's inverse transform after its last
// product.
void FftConvolver::planSteps(Level& level) {
  level.current_step = 0;
  const int32_t logS = floorLog2(level.blockLength);
  level.forwardCost = level.inverseCost = logS;
  level.macCost = 1;

  const size_t nin = level.inputRings.size();
  const size_t nout = level.outputs.size();
  std::vector<bool> inDone(nin), outDone(nout);
  int32_t inputs = 0, outputs = 0;
  for (size_t j = 0; j < nin; ++j) {
    inDone[j] = !level.inputRings[j];
    if (level.inputRings[j]) ++inputs;
  }
  for (size_t o = 0; o < nout; ++o) {
    outDone[o] = !level.outputs[o];
    if (level.outputs[o]) {
      ++outputs;
      level.outputs[o]->block->empty = true;
    }
  }
  std::vector<int32_t> left(level.macEntries.size());
  int32_t products = 0;
  for (size_t e = 0; e < left.size(); ++e) {
    const auto& ring = level.signalRings[level.macEntries[e].signal];
    if (!ring) internalError(kFftConvFile, 318);
    left[e] = static_cast<int32_t>(ring->blocks.size());
    products += left[e];
  }
  const int32_t total =
      level.forwardCost * inputs + level.macCost * products + level.inverseCost * outputs;

  const int32_t P = level.stepCount;
  level.plan.assign(static_cast<size_t>(P), std::vector<StepOp>());
  int32_t planned = 0;
  for (int32_t i = 0; i < P; ++i) {
    std::vector<StepOp>& ops = level.plan[static_cast<size_t>(i)];
    // The budget is the cumulative share up to this step less what is already planned, so an
    // overrun is made up later. With 4 steps, one input, one output, 2 partitions and length 256,
    // total is 8 + 2 + 8 = 18, and the steps spend 8, 1, 1 and 8.
    const int32_t budget =
        static_cast<int32_t>(static_cast<int64_t>(i + 1) * total / P) - planned;
    // Capping a cost at the budget lets the first ready operation through while spent is 0, even
    // if it costs more than the step has left; otherwise a long transform might be put off until
    // too few steps remain.
    const int32_t cF = std::min(level.forwardCost, budget);
    const int32_t cI = std::min(level.inverseCost, budget);
    const int32_t cM = std::min(level.macCost, budget);
    int32_t spent = 0;
    // The second pass lets an output be inverted in the step that planned its last product. A
    // level with a single step depends on it.
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t o = 0; o < nout; ++o) {
        if (outDone[o]) continue;
        bool ready = true;
        for (size_t e = 0; e < left.size() && ready; ++e) {
          if (level.macEntries[e].output == o && left[e] > 0) ready = false;
        }
        if (ready && budget >= spent + cI) {
          outDone[o] = true;
          ops.push_back({2, static_cast<int32_t>(o), 0});
          spent += level.inverseCost;
        }
      }
      for (size_t j = 0; j < nin; ++j) {
        if (inDone[j] || budget < spent + cF) continue;
        inDone[j] = true;
        ops.push_back({0, static_cast<int32_t>(j), 0});
        spent += level.forwardCost;
      }
      for (size_t e = 0; e < left.size(); ++e) {
        const uint64_t in = level.macEntries[e].input;
        if (left[e] == 0 || in >= nin || !inDone[in] || !level.inputRings[in]) continue;
        while (left[e] > 0 && budget >= spent + cM) {
          --left[e];
          ops.push_back({1, static_cast<int32_t>(e), left[e]});
          spent += level.macCost;
        }
      }
    }
    planned += spent;
  }
  if (planned != total) internalError(kFftConvFile, 393);
}

void FftConvolver::runStep(Level& level) {
  if (level.current_step >= level.stepCount || level.current_step < 0) {
    internalError(kFftConvFile, 402);
  }
  for (const StepOp& op : level.plan[static_cast<size_t>(level.current_step)]) {
    switch (op.kind) {
      case 0: {
        const size_t j = static_cast<size_t>(op.subject);
        BlockRing* ring = j < level.inputRings.size() ? level.inputRings[j].get() : nullptr;
        if (ring == nullptr || ring->transformed) internalError(kFftConvFile, 429);
        ConvBlock* b = ringElement(ring, 0);
        // Only the newest block needs the transform: the older ones in the ring keep their spectra
        // from earlier periods. An empty block skips it, but the ring still counts as transformed.
        if (!b->empty) b->forwardTransform();
        ring->transformed = true;
        break;
      }
      case 1: {
        const MacEntry& e = level.macEntries[static_cast<size_t>(op.subject)];
        const uint64_t p = static_cast<uint64_t>(op.partition);
        ConvBlock* h = ringElement(level.signalRings[e.signal].get(), p);
        ConvBlock* x = ringElement(level.inputRings[e.input].get(), p);
        // A NaN gain fails the comparison and is skipped as well.
        if (x->empty || h->empty || !(e.gain != 0.0f && e.gain == e.gain)) break;
        ConvBlock* a = level.outputs[e.output]->block.get();
        // Cleared at the first real product, so an output that gets none stays empty and finish
        // skips its inverse transform.
        if (a->empty) {
          a->clear();
          a->empty = false;
        }
        a->multiplyAccumulate(*x, *h, e.gain);
        break;
      }
      default: {
        const size_t o = static_cast<size_t>(op.subject);
        if (o >= level.outputs.size() || !level.outputs[o]) internalError(kFftConvFile, 436);
        level.outputs[o]->block->finish();
        break;
      }
    }
  }
  ++level.current_step;
}

// Publishes the finished blocks in out and lets the level take new input. A longer level must have
// handed out its previous out completely, or samples would be lost; the single-step level is
// exempt because consumed is still 0 in its first period.
void FftConvolver::periodEnd(Level& level) {
  for (auto& acc : level.outputs) {
    if (!acc) continue;
    if (level.stepCount != 1 && acc->consumed != level.blockLength)
      internalError(kFftConvFile, 290);
    acc->block->process(acc->out, acc->tail);
    acc->block->empty = true;
    acc->consumed = 0;
  }
  level.current_step = 0;
}

void FftConvolver::pushBlock(Level& level, uint64_t channel, const float* samples) {
  if (channel >= level.inputRings.size() || !level.inputRings[channel]) return;
  BlockRing& ring = *level.inputRings[channel];
  const uint64_t s = level.blockLength;
  // A push during a period would shift the ring under the planned products, which find their
  // blocks by distance from position.
  if (level.current_step != 0) {
    std::cerr << "ca va chier: conv[" << s << "]->push(" << channel << ", " << sampleCount
              << ", v=[" << static_cast<double>(samples[0]) << " "
              << static_cast<double>(samples[1]) << " " << static_cast<double>(samples[2])
              << " .. " << static_cast<double>(samples[s - 1])
              << "]), current_step=" << level.current_step << "\n";
    std::cerr.flush();
    internalError(kFftConvFile, 280);
  }
  if (ring.blocks.empty()) internalError(kFftConvFile, 141);
  ConvBlock* b = ring.blocks[ring.position].get();
  if (b == nullptr) internalError(kFftConvFile, 144);
  const SimdVector v = viewOf(samples, s);
  b->empty = v.isZero();
  if (!b->empty) b->load(v);
  ring.position = (ring.position + 1) % ring.blocks.size();
  ring.transformed = false;
}

// in and out must not share memory when a longer level is active, since the input is read again
// for the histories after the output has been written.
void FftConvolver::process(const SamplesChunk& in, SamplesChunk& out, bool accumulate) {
  Level& l0 = levels[0];
  if (in.frames != l0.blockLength) internalError(kFftConvFile, 702);
  // A shorter output or missing input channels would run the histories off their ends.
  if (out.frames != in.frames || in.channels < l0.inputRings.size())
    internalError(kFftConvFile, 702);
  const uint64_t s = out.frames;

  // The first level pushes, computes and ends its period before any output is read, so it adds no
  // delay beyond the block itself.
  for (uint32_t j = 0; j < in.channels; ++j) pushBlock(l0, j, in.channel(j));
  if (l0.inputCount != 0) runStep(l0);
  if (l0.current_step == l0.stepCount) periodEnd(l0);
  for (uint64_t k = 1; k < levelCount; ++k) {
    if (levels[k].inputCount != 0) runStep(levels[k]);
  }

  for (uint32_t c = 0; c < out.channels; ++c) {
    float* dst = out.channel(c);
    SimdVector d = viewOf(dst, s);
    OutputAccumulator* acc = c < l0.outputs.size() ? l0.outputs[c].get() : nullptr;
    if (acc != nullptr) {
      if (acc->consumed + s > l0.blockLength) internalError(kFftConvFile, 456);
      const SimdVector src = viewOf(acc->out.base + acc->consumed, s);
      if (accumulate) {
        d.add(src);
      } else {
        d.assign(src);
      }
      acc->consumed += s;
    } else if (!accumulate) {
      zeroFloat4Blocks(dst, d.simd_sz);
    }
    for (uint64_t k = 1; k < levelCount; ++k) {
      Level& l = levels[k];
      OutputAccumulator* a = c < l.outputs.size() ? l.outputs[c].get() : nullptr;
      if (a == nullptr) continue;
      if (a->consumed + s > l.blockLength) internalError(kFftConvFile, 456);
      d.add(viewOf(a->out.base + a->consumed, s));
      a->consumed += s;
    }
  }

  // The period may end only after the reading above, because out still held the previous period's
  // samples for this call. It also has to precede the pushes below, which demand current_step 0.
  for (uint64_t k = 1; k < levelCount; ++k) {
    if (levels[k].current_step == levels[k].stepCount) periodEnd(levels[k]);
  }

  for (size_t j = 0; j < histories.size(); ++j) {
    InputHistory& h = *histories[j];
    const uint64_t H = h.history.sz;
    if (H == 0) continue;
    memcpy(h.history.base + h.fill, in.channel(static_cast<uint32_t>(j)), s * sizeof(float));
    h.fill += static_cast<uint32_t>(s);
    for (uint64_t k = 1; k < levelCount; ++k) {
      const uint64_t sk = levels[k].blockLength;
      // For an input feeding levels of 256 and 1024 with calls of 64, the 256 level gets a block
      // at every fourth call and the 1024 level at every sixteenth, where fill also wraps to 0.
      if (h.fill % sk == 0) pushBlock(levels[k], j, h.history.base + h.fill - sk);
    }
    if (h.fill == H) h.fill = 0;
  }
  sampleCount += static_cast<uint32_t>(s);
}

// Silences the convolver but keeps partitions, routes and plans. Input blocks are only marked
// empty, which runStep treats as zero, so the ring positions can stay where they are.
void FftConvolver::reset() {
  for (auto& h : histories) {
    if (h->history.sz != 0) zeroFloat4Blocks(h->history.base, h->history.simd_sz);
    h->fill = 0;
  }
  for (uint64_t k = 0; k < levelCount; ++k) {
    Level& l = levels[k];
    for (auto& ring : l.inputRings) {
      if (!ring) continue;
      for (auto& b : ring->blocks) b->empty = true;
      ring->transformed = false;
    }
    for (auto& acc : l.outputs) {
      if (!acc) continue;
      acc->block->empty = true;
      zeroFloat4Blocks(acc->out.base, acc->out.simd_sz);
      zeroFloat4Blocks(acc->tail.base, acc->tail.simd_sz);
      acc->consumed = 0;
    }
    l.current_step = 0;
  }
}

void fftConvCreate(FftConvolver*& handle, ConvBlockFactory* factory) {
  handle = new FftConvolver(factory);
}

void fftConvDelete(FftConvolver*& handle) { delete handle; }

void fftConvSetPartitions(FftConvolver* handle, const ConvPartitionList& list) {
  handle->setPartitions(list);
}

void fftConvProcess(FftConvolver* handle, const SamplesChunk& in, SamplesChunk& out,
                    bool accumulate) {
  handle->process(in, out, accumulate);
}

void fftConvReset(FftConvolver* handle) { handle->reset(); }

// ---------------------------------------------------------------------------------------------
// One-shot convolution.

uint64_t convolveSignalBlockLength(uint64_t a, uint64_t b) {
  // The largest power of two not above max(2a, a + b), within 256 ... 32768.
  const uint64_t need = std::max(2 * a, a + b);
  // Lengths of 1000 and 3000 give need = 4000 and c = 2048, since 4096 would exceed it; small sums
  // stay at 256.
  if (need >= 32768) return 32768;
  uint64_t c = 256;
  while (2 * c <= need) c *= 2;
  return c;
}

// output[n] receives sample n + delay of the full convolution, so a positive delay skips its
// beginning and a negative one puts zeros in front.
void convolveSignal(const SimdVector& impulse, const SimdVector& input, SimdVector& output,
                    int32_t delay) {
  if (impulse.sz == 0 || input.sz == 0 || output.sz == 0) internalError(kFftConvFile, 781);
  const uint64_t a = impulse.sz;
  const uint64_t b = input.sz;
  const uint64_t c = convolveSignalBlockLength(a, b);

  ConvPartitionList list;
  ConvSignal sig;
  sig.impulse = SharedSimdVector(SimdVector(impulse));
  sig.sliceStart = 0;
  sig.sliceLength = a;
  MD5 md5;
  md5.process(impulse.base, a * sizeof(float));
  memcpy(sig.digest, md5.digest(), 16);
  list.signals.push_back(std::move(sig));
  list.routes.push_back({0, 0, 0, 1.0f});
  list.s0 = c;
  // With a single level the result has no extra delay, so the output block at p lines up with the
  // input block at p.
  list.s1 = list.s2 = U;

  FFTW_ConvBlockFactory factory;
  FftConvolver conv(&factory);
  conv.setPartitions(list);
  SamplesChunk inChunk, outChunk;
  inChunk.allocate(1, static_cast<uint32_t>(c));
  outChunk.allocate(1, static_cast<uint32_t>(c));

  const int64_t outSize = static_cast<int64_t>(output.sz);
  const int64_t inSize = static_cast<int64_t>(b);
  // Output positions before -delay read only input before its start: zeros.
  if (delay < 0) {
    const int64_t head = std::min<int64_t>(-static_cast<int64_t>(delay), outSize);
    for (int64_t i = 0; i < head; ++i) output.base[i] = 0.0f;
  }
  for (int64_t p = 0;; p += static_cast<int64_t>(c)) {
    float* x = inChunk.channel(0);
    for (uint64_t i = 0; i < c; ++i) {
      const int64_t q = p + static_cast<int64_t>(i);
      // Zeros are fed after the input's end to bring out the rest of the impulse's response; the
      // loop ends only once the output is full, whatever the input's length.
      x[i] = q < inSize ? input.base[q] : 0.0f;
    }
    conv.process(inChunk, outChunk, false);
    const float* y = outChunk.channel(0);
    const int64_t start = p - delay;
    for (uint64_t i = 0; i < c; ++i) {
      const int64_t n = start + static_cast<int64_t>(i);
      if (n >= 0 && n < outSize) output.base[n] = y[i];
    }
    if (start + static_cast<int64_t>(c) >= outSize) break;
  }
  list.clear();
}

}  // namespace vesk
