// Breakpoint tables: sorted abscissae with one row of values and a tag per point, evaluated
// by linear (optionally log-abscissa) or geometric interpolation, plus a caching view for
// sweeps over increasing x and an owning variant of that view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk {

class BinaryArchiveReader;
class TextArchiveReader;

// What evaluation gives outside the abscissa range: 0 = zero, 3 = end value held, any other
// value = end segment continued.
using ExtrapolationMode = int32_t;

class InterpolatedData {
 public:
  static constexpr int32_t kMaxId = 999999;

  InterpolatedData() = default;
  InterpolatedData(float x0, float y0, float x1, float y1, float x2, float y2);
  InterpolatedData(float x0, float y0, float x1, float y1, float x2, float y2, float x3,
                   float y3);

  // Invariant checks; a broken one is an internal error at its fixed line.
  void validate() const;
  // The same checks without ending the process: 0 when the table is sound, else the line
  // that validate would report.
  uint32_t findProblem() const;

  void setWidthFromSizes();
  void resetIds();
  bool idsAreSequential() const;
  int32_t firstFreeId() const;
  bool isConstant() const;
  float constantRow() const;

  int32_t insertRow(const float* row, int32_t count, float x);
  int32_t insertPoint(const float* value, float x);
  void sortByX();

  float evaluate(ExtrapolationMode mode, float x) const;
  // Geometric interpolation of one column: y_a * (y_b / y_a)^((x - x_a) / (x_b - x_a)).
  float evaluateColumn(int32_t column, ExtrapolationMode mode, float x) const;

  size_t pointCount() const { return x.size(); }

  // Stored form (defined with the archive code): both directions of the text form, and the
  // binary reader.
  static void readText(InterpolatedData& table, TextArchiveReader& ar);
  static void read(InterpolatedData& table, BinaryArchiveReader& ar);

  bool operator==(const InterpolatedData& o) const {
    return ids == o.ids && x == o.x && values == o.values && width == o.width &&
           logAbscissa == o.logAbscissa && geometric == o.geometric;
  }
  bool operator!=(const InterpolatedData& o) const { return !(*this == o); }

  std::vector<int32_t> ids;
  std::vector<float> x;
  std::vector<float> values;
  int32_t width = -1;
  // Interpolation weights taken in ln x (never stored in archives).
  bool logAbscissa = false;
  // Values interpolated geometrically, column by column.
  bool geometric = false;

 private:
  float linearSegment(size_t lo, size_t hi, float at) const;
};

// Non-owning one-column view with a cached segment; the table must outlive it unchanged.
class InterpolatedDataView {
 public:
  void attach(const InterpolatedData& table);
  float evaluate(ExtrapolationMode mode, float x);

 protected:
  std::vector<float> storage_;
  int32_t state_ = 0;  // 0 storage unused, 1 in use, 2 reserved (may not grow)
  const float* x_ = nullptr;
  const float* values_ = nullptr;
  uint64_t count_ = 0;
  int64_t cachedSegment_ = -1;
  float cachedInverseStep_ = 0.0f;
};

// A view over a private copy of the table's abscissae and values.
class InterpolatedDataStorage : public InterpolatedDataView {
 public:
  void assign(const InterpolatedData& table);
};

}  // namespace vesk
