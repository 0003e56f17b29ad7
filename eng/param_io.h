// Stored records of the engine parameter file: the user's output and mix records and the organ
// records (simulation, sources, keyboards with their ranks, stops and couplers), each with one
// function per encoding and direction, and the file's top level in both encodings.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bas/string_utils.h"
#include "eng/all_user_params.h"
#include "eng/archive.h"
#include "eng/interpolated_data.h"
#include "eng/interpolated_data_io.h"

namespace vesk {

// Simulation settings of the organ model (record "simu").
struct ParamLayout {
  int32_t randomSeed = 0;      // "kvl_rand_seed"
  int32_t filterType = 0;      // "filter_type"
  float falias = 0.0f;         // "falias"
  float initBufferAmp = 0.0f;  // "init_buffer_amp_dB"
  InterpolatedData boostMask;        // "boost_mask_m"
  InterpolatedData boostLowerMask;   // "boost_lower_mask_m"
  InterpolatedData boostAttackCoef;  // "boost_attack_coef_m"
  bool operator==(const ParamLayout& o) const;
};

// Wind-jet and turbulence constants of the sound sources (record "sources").
struct ParamSources {
  float jd_coef_cp = 0.0f;
  float jd_b_over_h = 0.0f;
  float jd_coef_alpha_i = 0.0f;
  float vx_alpha = 0.0f;
  float turb_attack_dB = 0.0f;
  float turb_steady_dB = 0.0f;
  float turb_hn_dB = 0.0f;
  bool operator==(const ParamSources& o) const;
};

// One rank of pipes; members carry their archive names, which the pipe model uses too.
struct RankParams {
  std::string name;
  uint32_t section_type = 0;
  uint32_t ending_type = 0;
  InterpolatedData nharmo_m, scal_R_m, scal_W_m, scal_h_m, scal_H_m, scal_y0_m, scal_Lc_m,
      scal_Rc_m, tatt_m, trel_m, ntfo_m, th_start_m, th_plat_m, th_stop_m, delta_th_m, th_lim_m,
      du1_m;
  float span = 0.0f;
  std::vector<float> rank_pos;
  InterpolatedData fine_tuning;
  InterpolatedData level_prog_dB;
  float diversity_y0_sig = 0.0f;
  InterpolatedData diversity_y0_m;
  float diversity_R_sig = 0.0f;
  InterpolatedData diversity_R_m;
  bool operator==(const RankParams& o) const;
};

struct ParamStop {
  std::string name;
  std::vector<int32_t> ranks;  // "ir"
  bool operator==(const ParamStop& o) const { return name == o.name && ranks == o.ranks; }
};

struct ParamCoupler {
  int32_t ikSrc = 0;  // "ik_src"
  int32_t ikTar = 0;  // "ik_tar"
  int32_t transpose = 0;
  bool transitive = false;
  int32_t midiMin = 0;  // "midi_min"
  int32_t midiMax = 0;  // "midi_max"
  bool operator==(const ParamCoupler& o) const;
};

// One keyboard of the organ.
struct ParamModel {
  std::string name;
  std::vector<float> notes;  // "notes_v"
  int32_t extent = 0;
  int32_t spare = 0;               // not stored, copied with the record
  std::vector<float> spareValues;  // not stored, copied with the record
  std::vector<RankParams> ranks;
  std::vector<ParamStop> stops;
  std::vector<ParamCoupler> couplers;
  // Compares the stored members only.
  bool operator==(const ParamModel& o) const;
};

// The organ (record "organ").
struct ParamKeyboards {
  float ambientNoiseLevel = 0.0f;  // "ambient_noise_dB"
  std::vector<float> ambientNoiseEq;
  std::vector<std::vector<float>> ambientNoisePos;
  float baseVolume = 0.0f;  // "base_volume_dB"
  float diapason = 0.0f;
  std::vector<ParamModel> keyboards;  // "keyboard"
  bool operator==(const ParamKeyboards& o) const;
};

// The stored members of the organ parameter block (record "factory"); the block itself keeps
// these under the same names, so the templates below serve either.
struct FactoryParams {
  ParamLayout simu;
  ParamSources sources;
  ParamKeyboards organ;
  float limiterGain = 0.0f;  // "limiter_G"
  int32_t limiterOrder = 0;  // "limiter_order"
  bool operator==(const FactoryParams& o) const;
};

// Equality of the stored fields (what a round trip through an archive keeps).
bool storedEqual(const OutputParams& a, const OutputParams& b);
bool storedEqual(const MixParams& a, const MixParams& b);

// Record functions: text (both directions), binary reading, binary writing.
#define VESK_RECORD_IO(Type)                              \
  void readText(Type& record, TextArchiveReader& ar);     \
  void readBinary(Type& record, BinaryArchiveReader& ar); \
  void writeBinary(Type& record, BinaryArchiveWriter& ar);
VESK_RECORD_IO(OutputParams)
VESK_RECORD_IO(MixParams)
VESK_RECORD_IO(ReverbSettings)
VESK_RECORD_IO(ReverbRef)
VESK_RECORD_IO(LimiterSettings)
VESK_RECORD_IO(MicrophoneSettings)
VESK_RECORD_IO(ParamLayout)
VESK_RECORD_IO(ParamSources)
VESK_RECORD_IO(ParamKeyboards)
VESK_RECORD_IO(ParamModel)
VESK_RECORD_IO(RankParams)
VESK_RECORD_IO(ParamStop)
VESK_RECORD_IO(ParamCoupler)
VESK_RECORD_IO(FactoryParams)
#undef VESK_RECORD_IO

// The binary name pair: version (at most 1), then display name and id.
void readNamePair(std::string& name, std::string& id, BinaryArchiveReader& ar);
inline void readNamePair(ReverbRef& ref, BinaryArchiveReader& ar) {
  readNamePair(ref.name, ref.id, ar);
}

inline void serialize(ParamLayout& r, TextArchiveReader& ar) { readText(r, ar); }
inline void serialize(ParamLayout& r, BinaryArchiveReader& ar) { readBinary(r, ar); }
inline void serialize(ParamLayout& r, BinaryArchiveWriter& ar) { writeBinary(r, ar); }
inline void serialize(ParamSources& r, TextArchiveReader& ar) { readText(r, ar); }
inline void serialize(ParamSources& r, BinaryArchiveReader& ar) { readBinary(r, ar); }
inline void serialize(ParamSources& r, BinaryArchiveWriter& ar) { writeBinary(r, ar); }
inline void serialize(ParamKeyboards& r, TextArchiveReader& ar) { readText(r, ar); }
inline void serialize(ParamKeyboards& r, BinaryArchiveReader& ar) { readBinary(r, ar); }
inline void serialize(ParamKeyboards& r, BinaryArchiveWriter& ar) { writeBinary(r, ar); }
inline void serialize(OutputParams& r, TextArchiveReader& ar) { readText(r, ar); }
inline void serialize(OutputParams& r, BinaryArchiveReader& ar) { readBinary(r, ar); }
inline void serialize(OutputParams& r, BinaryArchiveWriter& ar) { writeBinary(r, ar); }
inline void serialize(MixParams& r, TextArchiveReader& ar) { readText(r, ar); }
inline void serialize(MixParams& r, BinaryArchiveReader& ar) { readBinary(r, ar); }
inline void serialize(MixParams& r, BinaryArchiveWriter& ar) { writeBinary(r, ar); }

// The "factory" record of any block with the members of FactoryParams (the organ parameter
// block keeps them under the same names).
template <typename Block, typename Archive>
void serializeFactory(Block& p, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("simu");
  serialize(p.simu, ar);
  ar.expectVariable("sources");
  serialize(p.sources, ar);
  ar.expectVariable("organ");
  serialize(p.organ, ar);
  ar.expectVariable("limiter_G");
  ar.floatValue(p.limiterGain);
  if (ar.reading() && !ar.failed() && !std::isfinite(p.limiterGain))
    ar.rejectValue(sformat("%g", static_cast<double>(p.limiterGain)), "expected a finite number");
  ar.expectVariable("limiter_order");
  uint32_t order = static_cast<uint32_t>(p.limiterOrder);
  ar.unsignedValue(order);
  p.limiterOrder = static_cast<int32_t>(order);
  // The detector's shelving filter is designed for these two orders only; any other would stop
  // the program when the organ is built.
  if (ar.reading() && !ar.failed() && (order < 1 || order > 2))
    ar.rejectValue(sformat("%u", order), "expected a limiter order of 1 or 2");
  ar.closeBlock();
}

// What the engine needs of the output record once the organ is known: a list of stop and
// coupler switches per keyboard, and a keyboard (or none) for each of the 16 MIDI channels.
void checkOutputAgainstOrgan(const OutputParams& output, const std::vector<ParamModel>& keyboards,
                             ArchiveBase& ar);

// The whole engine parameter file. Text: "{" userconfig, userparam, factory "}"; binary: the
// three records back to back.
template <typename Block, typename Archive>
void serializeParamFile(OutputParams& output, MixParams& mix, Block& factory, Archive& ar) {
  ar.openBlock();
  ar.expectVariable("userconfig");
  serialize(output, ar);
  ar.expectVariable("userparam");
  serialize(mix, ar);
  ar.expectVariable("factory");
  serializeFactory(factory, ar);
  if (ar.reading()) checkOutputAgainstOrgan(output, factory.organ.keyboards, ar);
  ar.closeBlock();
}

}  // namespace vesk
