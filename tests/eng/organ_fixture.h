// A small organ for the model tests: one keyboard of 61 notes with an open principal-scaled
// rank (radius halving every 16 notes) and, on request, a stopped rank of the same scaling.
#pragma once

#include <cmath>
#include <vector>

#include "eng/param.h"

namespace vesk::test {

inline InterpolatedData constantTable(float v) {
  InterpolatedData t;
  t.values = {v};
  t.width = 1;
  return t;
}

// Two points at notes 36 and 96 of a quantity that is `at60` at note 60 and halves every
// `halving` notes; geometric between and beyond.
inline InterpolatedData scaleTable(double at60, double halving) {
  InterpolatedData t;
  const float a = static_cast<float>(at60 * std::pow(2.0, 24.0 / halving));
  const float b = static_cast<float>(at60 * std::pow(2.0, -36.0 / halving));
  t.insertPoint(&a, 36.0f);
  t.insertPoint(&b, 96.0f);
  return t;
}

inline RankParams testRank(uint32_t ending, const char* name) {
  RankParams r;
  r.name = name;
  r.section_type = 0;
  r.ending_type = ending;
  r.nharmo_m = constantTable(ending == 0 ? 1.0f : 0.5f);
  r.scal_R_m = scaleTable(0.022, 16);
  r.scal_W_m = scaleTable(0.022 * 2 * 3.14159265358979 / 18, 16);
  r.scal_h_m = scaleTable(0.0005, 1 / 0.3 * 12);
  r.scal_H_m = constantTable(4.5f);
  r.scal_y0_m = constantTable(0.3f);
  r.scal_Lc_m = constantTable(0.3f);
  r.scal_Rc_m = constantTable(0.3f);
  r.tatt_m = constantTable(0.05f);
  r.trel_m = constantTable(0.1f);
  r.ntfo_m = constantTable(0.0f);
  r.th_start_m = constantTable(7.0f);
  r.th_plat_m = constantTable(7.0f);
  r.th_stop_m = constantTable(7.0f);
  r.delta_th_m = constantTable(0.0f);
  r.th_lim_m = constantTable(8.0f);
  r.du1_m = constantTable(0.0f);
  r.span = 3.0f;
  r.rank_pos = {0.0f, 1.0f, 2.0f};
  r.fine_tuning = constantTable(0.0f);
  r.level_prog_dB = constantTable(0.0f);
  r.diversity_y0_m = constantTable(0.0f);
  r.diversity_R_m = constantTable(0.0f);
  return r;
}

inline Param testOrgan(std::vector<RankParams> ranks, int firstNote = 36, int notes = 61) {
  Param p;
  p.output.final_sample_rate = 48000.0f;
  p.output.nchunk = 256;
  p.mix.temperament = 0;
  p.organ.diapason = 440.0f;
  p.sources.jd_coef_cp = 0.5f;
  p.sources.jd_b_over_h = 0.5f;
  p.sources.jd_coef_alpha_i = 0.3f;
  p.sources.vx_alpha = 0.6f;
  p.simu.falias = 20000.0f;
  p.simu.boostMask = constantTable(1.0f);
  p.simu.boostLowerMask = constantTable(2.0f);
  p.simu.boostAttackCoef = constantTable(3.0f);
  ParamModel kb;
  kb.name = "Great";
  for (int n = 0; n < notes; ++n) kb.notes.push_back(static_cast<float>(firstNote + n));
  kb.extent = 0;
  kb.ranks = std::move(ranks);
  p.organ.keyboards.push_back(std::move(kb));
  // What a parameter file must hold besides the organ: a switch list per keyboard and a
  // limiter order the engine can build.
  p.output.all_coupler_switch = {{}};
  p.output.all_stop_switch = {{}};
  p.limiterOrder = 2;
  return p;
}

}  // namespace vesk::test
