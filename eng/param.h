// The organ parameter block: air constants, simulation settings, sound-source constants, the
// organ with its keyboards, ranks, stops and couplers, the limiter, and the user's mix and
// output records. A plain value: deep copies, cheap swaps.
#pragma once

#include <cstdint>

#include "eng/all_user_params.h"
#include "eng/param_io.h"

namespace vesk {

struct Param {
  using Layout = ParamLayout;
  using Sources = ParamSources;
  using Keyboards = ParamKeyboards;
  using Model = ParamModel;
  using Stop = ParamStop;
  using Coupler = ParamCoupler;

  // Air and gas constants at the default temperature; indices used by the model.
  static constexpr int kAirDensity = 1;
  static constexpr int kSoundSpeed = 2;
  static constexpr int kViscosity = 3;

  Param() = default;
  Param(const Param&) = default;
  Param& operator=(const Param&) = default;
  Param(Param&&) = default;
  Param& operator=(Param&&) = default;

  // Exchanges contents without copying any list or table.
  void swap(Param& other) noexcept;

  float air[8] = {15.0f, 1.2255988f, 340.42883f, 1.782298e-5f,
                  240.0f, 0.0060556f, 1.402f, 7.0404e-6f};
  Layout simu;
  Sources sources;
  Keyboards organ;
  float limiterGain = 0.0f;
  int32_t limiterOrder = 0;
  MixParams mix;
  OutputParams output;
};

inline void swap(Param& a, Param& b) noexcept { a.swap(b); }

}  // namespace vesk
