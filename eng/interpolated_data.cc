/*
 * Keeps rows of values in step with sorted abscissae and ids, checks that they agree, and
 * interpolates between neighbouring rows. Insertion places each point by abscissa, and evaluation
 * relies on that order when it scans for the segment holding the argument. A table can also have
 * no abscissae and a single row, which then acts as a constant. The view repeats the linear
 * evaluation over raw pointers and remembers its last segment, so it must be attached or assigned
 * again whenever the table's data changes.
 */
#include "eng/interpolated_data.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "bas/error.h"

namespace vesk {

namespace {

constexpr const char* kInterpolatedDataFile = "eng/interpolated_data.cc";

// Zero, negative and NaN inputs all become 1e-10 through the inner max, so the logarithm stays
// finite, within about -23.03 to 23.03.
double clampedLog(double v) { return std::log(std::min(1e10, std::max(1e-10, v))); }

}  // namespace

// Points may come in any order, since each insertion sorts itself in. Ids follow the order of the
// arguments: abscissae 2, 0, 1 are stored as 0, 1, 2 with ids 2, 3, 1.
InterpolatedData::InterpolatedData(float x0, float y0, float x1, float y1, float x2, float y2) {
  insertPoint(&y0, x0);
  insertPoint(&y1, x1);
  insertPoint(&y2, x2);
}

InterpolatedData::InterpolatedData(float x0, float y0, float x1, float y1, float x2, float y2,
                                   float x3, float y3)
    : InterpolatedData(x0, y0, x1, y1, x2, y2) {
  insertPoint(&y3, x3);
}

uint32_t InterpolatedData::findProblem() const {
  const int64_t n = static_cast<int64_t>(x.size());
  const int64_t nv = static_cast<int64_t>(values.size());
  // A row without abscissae is accepted as a constant table. A default table passes too, as its
  // width of -1 times zero points equals its zero values.
  const bool constantRowCase = n == 0 && nv == width;
  if (nv != static_cast<int64_t>(width) * n && !constantRowCase) return 252;
  if (static_cast<int64_t>(ids.size()) != n) return 253;
  for (int32_t id : ids) {
    if (id == 0 || id == -1) return 257;
    if (id < 1 || id > kMaxId) return 258;
  }
  // Equal neighbours are allowed and form a step; only a descending pair fails.
  for (size_t i = 0; i + 1 < x.size(); ++i)
    if (x[i] > x[i + 1]) return 263;
  std::vector<int32_t> sorted(ids);
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return 272;
  return 0;
}

void InterpolatedData::validate() const {
  if (uint32_t line = findProblem()) internalError(kInterpolatedDataFile, line);
}

// With no abscissae the values count as one row. For example, 6 values over 3 points give width 2,
// and over no points width 6.
void InterpolatedData::setWidthFromSizes() {
  const size_t n = x.empty() ? 1 : x.size();
  if (values.size() % n != 0) internalError(kInterpolatedDataFile, 280);
  if (ids.size() != x.size()) internalError(kInterpolatedDataFile, 281);
  width = static_cast<int32_t>(values.size() / n);
}

void InterpolatedData::resetIds() {
  ids.resize(x.size());
  std::iota(ids.begin(), ids.end(), 1);
}

bool InterpolatedData::idsAreSequential() const {
  if (ids.size() != x.size()) return false;
  for (size_t i = 0; i < ids.size(); ++i)
    if (ids[i] != static_cast<int32_t>(i + 1)) return false;
  return true;
}

// Walks a sorted copy and raises the candidate at each match, so ids 1, 2, 4 give 3. Negative ids
// are skipped, while a zero, or a repeat met before the gap, is an internal error.
int32_t InterpolatedData::firstFreeId() const {
  std::vector<int32_t> sorted(ids);
  std::sort(sorted.begin(), sorted.end());
  if (std::binary_search(sorted.begin(), sorted.end(), 0)) internalError(kInterpolatedDataFile, 84);
  int32_t result = 1;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i] < result) {
      if (sorted[i] > 0) internalError(kInterpolatedDataFile, 90);  // a repeat below the answer
      continue;
    }
    if (sorted[i] == result) {
      ++result;
    } else {
      break;
    }
  }
  return result;
}

// Compares each full row with the first one exactly, so a single row is constant and a table
// without values is not.
bool InterpolatedData::isConstant() const {
  if (values.empty()) return false;
  if (width == 0) return true;
  if (width < 0) return false;
  const size_t w = static_cast<size_t>(width);
  for (size_t r = 1; (r + 1) * w <= values.size(); ++r)
    for (size_t c = 0; c < w; ++c)
      if (values[r * w + c] != values[c]) return false;
  return true;
}

float InterpolatedData::constantRow() const {
  if (x.empty()) {
    if (values.size() != 1) internalError(kInterpolatedDataFile, 315);
    return values[0];
  }
  if (values.empty()) internalError(kInterpolatedDataFile, 318);
  if (!isConstant()) internalError(kInterpolatedDataFile, 317);
  return values[0];
}

// The first row fixes the width and takes id 1. Later rows must match that width, and `row` must
// not point into this table's own values, because the insertion moves them.
int32_t InterpolatedData::insertRow(const float* row, int32_t count, float at) {
  if (x.empty() && values.empty()) {
    x.assign(1, at);
    values.assign(row, row + count);
    ids.assign(1, 1);
    width = count;
    return 0;
  }
  if (width != count ||
      static_cast<int64_t>(values.size()) != static_cast<int64_t>(width) * static_cast<int64_t>(x.size()))
    internalError(kInterpolatedDataFile, 117);
  const int32_t id = firstFreeId();
  // upper_bound puts a new point after existing ones with the same abscissa. The same index then
  // serves x, values and ids, which keeps the three aligned.
  const size_t index = static_cast<size_t>(std::upper_bound(x.begin(), x.end(), at) - x.begin());
  x.insert(x.begin() + index, at);
  values.insert(values.begin() + index * count, row, row + count);
  ids.insert(ids.begin() + index, id);
  return static_cast<int32_t>(index);
}

int32_t InterpolatedData::insertPoint(const float* value, float at) {
  if (!(x.empty() && values.empty()) && (width != 1 || values.size() != x.size()))
    internalError(kInterpolatedDataFile, 117);
  return insertRow(value, 1, at);
}

// Sorts an index list and carries ids and whole rows along with it. The sort is not stable, so
// points with equal abscissae may change places.
void InterpolatedData::sortByX() {
  const size_t n = x.size();
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [this](size_t a, size_t b) { return x[a] < x[b]; });
  const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
  std::vector<float> nx(n), nv(values.size());
  std::vector<int32_t> nids(ids.size());
  for (size_t i = 0; i < n; ++i) {
    nx[i] = x[order[i]];
    if (order[i] < ids.size() && i < nids.size()) nids[i] = ids[order[i]];
    for (size_t c = 0; c < w && (order[i] + 1) * w <= values.size(); ++c)
      nv[i * w + c] = values[order[i] * w + c];
  }
  x.swap(nx);
  ids.swap(nids);
  if (w * n == values.size()) values.swap(nv);
}

// Blends the first column only. The weight is not limited to 0..1, which is how end segments are
// continued: x 0 and 2 with values 10 and 20 give 25 at 3, from a weight of 1.5. A segment without
// length takes the upper value.
float InterpolatedData::linearSegment(size_t lo, size_t hi, float at) const {
  const size_t w = static_cast<size_t>(width);
  double g;
  if (logAbscissa) {
    const double a = clampedLog(x[lo]);
    const double d = clampedLog(x[hi]) - a;
    g = d > 1e-30 ? (clampedLog(at) - a) / d : 1.0;
  } else {
    const double d = static_cast<double>(x[hi]) - static_cast<double>(x[lo]);
    g = d > 1e-30 ? (static_cast<double>(at) - x[lo]) / d : 1.0;
  }
  const float gf = static_cast<float>(g);
  return (1.0f - gf) * values[lo * w] + gf * values[hi * w];
}

float InterpolatedData::evaluate(ExtrapolationMode mode, float at) const {
  if (geometric) return evaluateColumn(0, mode, at);
  if (width == -1) internalError(kInterpolatedDataFile, 149);
  if (width == 0) internalError(kInterpolatedDataFile, 151);
  const size_t n = x.size();
  if (n == 0) {
    if (static_cast<int64_t>(values.size()) != width) internalError(kInterpolatedDataFile, 152);
    return mode == 0 ? 0.0f : values[0];
  }
  if (values.size() < n * static_cast<size_t>(width)) internalError(kInterpolatedDataFile, 152);
  if (n >= 2 && at > x[0]) {
    if (at >= x[n - 1]) {
      // Only arguments strictly past the end are cut or held; at the last abscissa itself the
      // weight is 1 and gives the last value.
      if (at > x[n - 1]) {
        if (mode == 0) return 0.0f;
        if (mode == 3) return values[(n - 1) * width];
      }
      return linearSegment(n - 2, n - 1, at);
    }
    // Stops at the last point not above the argument, so on a step the later point wins: with x 0,
    // 1, 1, 2, the argument 1 yields the third value.
    size_t i = 0;
    while (i + 1 < n && x[i + 1] <= at) ++i;
    return linearSegment(i, i + 1, at);
  }
  if (mode == 0 && !(at >= x[0])) return 0.0f;
  if (n == 1 || mode == 3) return values[0];
  return linearSegment(0, 1, at);
}

// The exponent is taken in plain x even when logAbscissa is set. Segment ends of opposite sign
// give NaN between them, since the ratio is negative.
float InterpolatedData::evaluateColumn(int32_t column, ExtrapolationMode mode, float at) const {
  if (width == -1) internalError(kInterpolatedDataFile, 430);
  if (column < 0 || column >= width) internalError(kInterpolatedDataFile, 432);
  const size_t n = x.size();
  const size_t w = static_cast<size_t>(width);
  if (n == 0) {
    if (static_cast<int64_t>(values.size()) != width) internalError(kInterpolatedDataFile, 433);
    return mode == 0 ? 0.0f : values[column];
  }
  if (values.size() < n * w) internalError(kInterpolatedDataFile, 433);
  auto v = [&](size_t i) { return values[i * w + column]; };
  if (n == 1) return v(0);
  size_t lo;
  if (at < x[0]) {
    if (mode == 0) return 0.0f;
    if (mode == 3) return v(0);
    lo = 0;
  } else if (at >= x[n - 1]) {
    if (at == x[n - 1]) return v(n - 1);
    if (mode == 0) return 0.0f;
    if (mode == 3) return v(n - 1);
    lo = n - 2;
  } else {
    lo = 0;
    while (lo + 1 < n && x[lo + 1] <= at) ++lo;
    if (lo + 1 >= n) lo = n - 2;
  }
  const double xa = x[lo], xb = x[lo + 1];
  const double ya = v(lo), yb = v(lo + 1);
  if (xa == xb) internalError(kInterpolatedDataFile, 424);
  if (ya == 0.0) internalError(kInterpolatedDataFile, 423);
  // Halfway between 2 and 8 this gives 2 * 4^0.5 = 4, where linear interpolation would give 5.
  return static_cast<float>(ya * std::pow(yb / ya, (at - xa) / (xb - xa)));
}

// Only pointers are taken, so growing the table's vectors afterwards leaves them dangling. The
// interpolation flags are not carried over: the view is linear in x.
void InterpolatedDataView::attach(const InterpolatedData& table) {
  if (table.width != 1) internalError(kInterpolatedDataFile, 657);
  storage_.clear();
  state_ = 0;
  count_ = table.x.size();
  x_ = table.x.empty() ? nullptr : table.x.data();
  values_ = table.values.empty() ? nullptr : table.values.data();
  cachedSegment_ = -1;
}

// Writes the cached segment and its inverse step, so calls on one view must not run concurrently.
float InterpolatedDataView::evaluate(ExtrapolationMode mode, float at) {
  const uint64_t n = count_;
  if (n == 0) return values_ ? values_[0] : 0.0f;
  size_t lo, hi;
  if (n >= 2 && at > x_[0]) {
    if (at >= x_[n - 1]) {
      if (at > x_[n - 1]) {
        if (mode == 0) return 0.0f;
        if (mode == 3) return values_[n - 1];
      }
      lo = n - 2;
    } else {
      size_t i = 0;
      // Resumes from the cached segment while the argument has not dropped below its start, which
      // keeps an increasing sweep from rescanning; otherwise the scan restarts at the first point.
      if (cachedSegment_ >= 0 && static_cast<uint64_t>(cachedSegment_) < n &&
          at >= x_[cachedSegment_])
        i = static_cast<size_t>(cachedSegment_);
      while (i + 1 < n && x_[i + 1] <= at) ++i;
      lo = i;
    }
  } else {
    if (mode == 0 && !(at >= x_[0])) return 0.0f;
    if (n == 1 || mode == 3) return values_[0];
    lo = 0;
  }
  hi = lo + 1;
  float inverse;
  if (static_cast<int64_t>(lo) == cachedSegment_) {
    inverse = cachedInverseStep_;
  } else {
    const double d = static_cast<double>(x_[hi]) - static_cast<double>(x_[lo]);
    inverse = d > 1e-30 ? static_cast<float>(1.0 / d) : 0.0f;
    // The index and the inverse step must change together, since the next call trusts the step
    // whenever the index matches.
    cachedSegment_ = static_cast<int64_t>(lo);
    cachedInverseStep_ = inverse;
  }
  const float t = (at - x_[lo]) * inverse;
  return (1.0f - t) * values_[lo] + t * values_[hi];
}

// Packs the abscissae first and the values after them in one buffer: 3 points of one column fill
// slots 0-2 and 3-5. In state 2 the capacity must already suffice, so the resize cannot
// reallocate.
void InterpolatedDataStorage::assign(const InterpolatedData& table) {
  if (state_ == 0) state_ = 1;
  const size_t n = table.x.size();
  const size_t needed = n + table.values.size();
  if (state_ == 2 && storage_.capacity() < needed)
    fatalError("IDKF", "Not enough storage reserved (%d/%d)", static_cast<int>(2 * n),
               static_cast<int>(storage_.capacity()));
  if (needed == 0) internalError(kInterpolatedDataFile, 675);
  storage_.resize(needed);
  std::copy(table.x.begin(), table.x.end(), storage_.begin());
  std::copy(table.values.begin(), table.values.end(), storage_.begin() + n);
  count_ = n;
  // Pointers are set only after the resize, which may move the buffer.
  x_ = n ? storage_.data() : nullptr;
  values_ = storage_.data() + n;
  cachedSegment_ = -1;
}

}  // namespace vesk
