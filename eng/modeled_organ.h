// The physical model of the whole organ: one modeled pipe per pipe of every rank of every
// keyboard, the note table, and where each pipe's openings radiate. Rebuilt off the audio
// thread; a rebuild with an unchanged shape refreshes the existing pipes incrementally.
#pragma once

#include <cstdint>
#include <vector>

#include "bas/error.h"
#include "eng/modeled_pipe.h"
#include "eng/tuning_presets.h"

namespace vesk {

struct Param;

// Elements addressed by (keyboard g, rank r, position k): first[g] + r * stride[g] + k.
template <typename T>
struct PipeIndices {
  std::vector<uint32_t> rowCount;
  std::vector<uint32_t> stride;
  std::vector<uint32_t> first{0};
  std::vector<T> elements;

  // Keeps the elements when the shape is unchanged, else replaces them by fresh ones.
  void setShape(const std::vector<uint32_t>& rows, const std::vector<uint32_t>& strides) {
    if (rows.size() != strides.size()) internalError("./eng/indices_def.hh", 157);
    if (rows == rowCount && strides == stride && first.size() == rows.size() + 1) return;
    rowCount = rows;
    stride = strides;
    first.assign(rows.size() + 1, 0);
    for (size_t g = 0; g < rows.size(); ++g) first[g + 1] = first[g] + rows[g] * strides[g];
    std::vector<T>(first.back()).swap(elements);
  }
  uint32_t index(uint32_t g, uint32_t r, uint32_t k) const { return first[g] + r * stride[g] + k; }
  T& at(uint32_t g, uint32_t r, uint32_t k) { return elements[index(g, r, k)]; }
  const T& at(uint32_t g, uint32_t r, uint32_t k) const { return elements[index(g, r, k)]; }
};

// Radiating openings of one pipe, the mouth first (metres).
struct PipeRadiators {
  uint32_t count = 0;
  std::vector<float> x, y, z;
};

class ModeledOrgan {
 public:
  // Rebuilds the model. Pipes are built on `threads` threads (0: one per core); the result
  // and the order of the printed diagnostics do not depend on it.
  void compute(const Param& param, unsigned threads = 0);

  void placePipes(const Param& param);
  void placeRank(const Param& param, uint32_t g, uint32_t r);

  PipeIndices<ModeledPipe> pipes;
  std::vector<uint32_t> keyCount;
  TuningTable tuning;
};

PipeIndices<PipeRadiators> makePipeIndices(const ModeledOrgan& organ);

}  // namespace vesk
