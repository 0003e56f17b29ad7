// Lane helpers of the flue voice's block loops, which step several voices at once with one
// voice per vector lane: access to one lane of a scalar or a vector, and a single-precision
// filter section per lane. Included by jet_resonator_lanes.h once per instruction set, into
// the set's namespace (VESK_LANES_NS): a helper compiled for the set is what a function built
// for it may call with its wide vectors.

#include <cstdint>
#include <type_traits>

#include "dsp/filter.h"

// The wide lane types only ever cross calls of functions inlined into one built for them.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vesk {
namespace {
namespace VESK_LANES_NS {
namespace lanes {

// One lane of `v`: a scalar is its own only lane.
template <typename V>
__attribute__((always_inline)) inline auto get(const V& v, uint32_t l) {
  if constexpr (std::is_arithmetic_v<V>) {
    (void)l;
    return v;
  } else {
    return v[l];
  }
}

template <typename V, typename T>
__attribute__((always_inline)) inline void set(V& v, uint32_t l, T x) {
  if constexpr (std::is_arithmetic_v<V>) {
    (void)l;
    v = x;
  } else {
    v[l] = x;
  }
}

// A section per lane, F being float or a vector of floats, with biquadTick's arithmetic; its
// memories stay in registers for a block and are written back at its end.
template <typename F>
struct Biquad {
  F b0, b1, b2, na1, na2, s0, s1, s2, s3;
  __attribute__((always_inline)) void load(uint32_t l, const SimdBiquad& f) {
    set(b0, l, f.b0);
    set(b1, l, f.b1);
    set(b2, l, f.b2);
    set(na1, l, f.na1);
    set(na2, l, f.na2);
    set(s0, l, f.state[0]);
    set(s1, l, f.state[1]);
    set(s2, l, f.state[2]);
    set(s3, l, f.state[3]);
  }
  __attribute__((always_inline)) void store(uint32_t l, SimdBiquad& f) const {
    f.state[0] = get(s0, l);
    f.state[1] = get(s1, l);
    f.state[2] = get(s2, l);
    f.state[3] = get(s3, l);
  }
  __attribute__((always_inline)) F tick(const F& in) {
    const F out = b0 * in + b1 * s0 + b2 * s1 + na1 * s2 + na2 * s3;
    s1 = s0;
    s0 = in;
    s3 = s2;
    s2 = out;
    return out;
  }
};

}  // namespace lanes
}  // namespace VESK_LANES_NS
}  // namespace
}  // namespace vesk
