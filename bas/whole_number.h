// Float to a 32-bit count, truncated toward zero, for values that come from data: beyond the
// 32-bit range they saturate and NaN counts as 0, where a plain cast would be undefined.
#pragma once

#include <cstdint>

namespace vesk {

inline int32_t truncateToInt32(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace vesk
