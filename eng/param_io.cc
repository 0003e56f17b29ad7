#include "eng/param_io.h"

namespace vesk {

namespace {

constexpr const char* kFile = "eng/param_io.cc";

// Signed fields that the binary form stores as their 32 bits and the text form as unsigned.
template <typename Archive>
void unsignedField(Archive& ar, int32_t& v) {
  uint32_t u = static_cast<uint32_t>(v);
  ar.unsignedValue(u);
  v = static_cast<int32_t>(u);
}

template <typename Archive>
void unsignedVectorField(Archive& ar, std::vector<int32_t>& v) {
  std::vector<uint32_t> u(v.begin(), v.end());
  const bool wasFailed = ar.failed();
  ar.unsignedVector(u);
  if (ar.reading() && !wasFailed) v.assign(u.begin(), u.end());
}

template <typename Archive>
void io(ReverbRef& r, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("name");
  ar.stringValue(r.name);
  ar.expectVariable("id");
  ar.stringValue(r.id);
  ar.closeBlock();
}

template <typename Archive>
void io(ReverbSettings& r, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("enabled");
  ar.unsignedValue(r.enabled);
  ar.expectVariable("ref");
  io(r.ref, ar);
  ar.expectVariable("P_dB");
  ar.floatValue(r.P_dB);
  ar.expectVariable("room_size");
  ar.floatValue(r.room_size);
  ar.expectVariable("resampling_factor");
  ar.floatValue(r.resampling_factor);
  ar.expectVariable("rv_duration");
  ar.floatValue(r.rv_duration);
  ar.expectVariable("envelope_decay_db");
  ar.floatValue(r.envelope_decay_db);
  ar.expectVariable("predelay");
  ar.floatValue(r.predelay);
  ar.expectVariable("reflections_db");
  ar.floatValue(r.reflections_db);
  ar.expectVariable("tone_control");
  ar.floatValue(r.tone_control);
  ar.expectVariable("wav_filename");
  ar.stringValue(r.wav_filename);
  ar.closeBlock();
}

template <typename Archive>
void io(LimiterSettings& r, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("enabled");
  ar.unsignedValue(r.enabled);
  ar.expectVariable("sharpness");
  ar.floatValue(r.sharpness);
  if (r.sharpness < 0.0f || r.sharpness > 10.0f) return ar.setCorrupt(kFile, 251);
  ar.expectVariable("threshold_db");
  ar.floatValue(r.threshold_db);
  if (!(r.threshold_db > -200.0f && r.threshold_db <= 0.0f)) return ar.setCorrupt(kFile, 252);
  ar.expectVariable("gain_db");
  ar.floatValue(r.gain_db);
  if (r.gain_db >= 10.0f) return ar.setCorrupt(kFile, 253);
  ar.closeBlock();
}

template <typename Archive>
void io(MicrophoneSettings& r, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("pos");
  ar.floatVector(r.pos);
  ar.expectVariable("mictype");
  ar.unsignedValue(r.mictype);
  ar.expectVariable("level");
  ar.floatVector(r.level);
  ar.expectVariable("delay");
  ar.floatVector(r.delay);
  ar.closeBlock();
}

template <typename Archive>
void io(OutputParams& r, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("final_sample_rate");
  ar.floatValue(r.final_sample_rate);
  ar.expectVariable("nchunk");
  ar.unsignedValue(r.nchunk);
  ar.expectVariable("all_coupler_switch");
  ar.boolVectorVector(r.all_coupler_switch);
  ar.expectVariable("all_stop_switch");
  ar.boolVectorVector(r.all_stop_switch);
  ar.expectVariable("final_nb_channels");
  ar.unsignedValue(r.final_nb_channels);
  ar.expectVariable("keyb_of_channel");
  ar.unsignedVector(r.keyb_of_channel);
  ar.closeBlock();
}

template <typename Archive>
void io(MixParams& r, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("temperature");
  ar.floatValue(r.temperature);
  ar.expectVariable("diapason");
  ar.floatValue(r.diapason);
  ar.expectVariable("temperament");
  ar.unsignedValue(r.temperament);
  ar.expectVariable("mixage_volume_db");
  ar.floatValue(r.mixage_volume_db);
  ar.expectVariable("reverb");
  io(r.reverb, ar);
  ar.expectVariable("mixage_reverb_pc");
  ar.floatValue(r.mixage_reverb_pc);
  ar.expectVariable("limiter");
  io(r.limiter, ar);
  ar.expectVariable("mics");
  ar.recordVector(r.mics, [](MicrophoneSettings& m, Archive& a) { io(m, a); });
  ar.expectVariable("level_compensation");
  ar.unsignedValue(r.level_compensation);
  ar.expectVariable("delay_compensation");
  ar.unsignedValue(r.delay_compensation);
  ar.closeBlock();
}

template <typename Archive>
void io(ParamLayout& r, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("kvl_rand_seed");
  ar.intValue(r.randomSeed);
  ar.expectVariable("filter_type");
  unsignedField(ar, r.filterType);
  ar.expectVariable("falias");
  ar.floatValue(r.falias);
  ar.expectVariable("init_buffer_amp_dB");
  ar.floatValue(r.initBufferAmp);
  ar.expectVariable("boost_attack_coef_m");
  serialize(r.boostAttackCoef, ar);
  ar.expectVariable("boost_mask_m");
  serialize(r.boostMask, ar);
  ar.expectVariable("boost_lower_mask_m");
  serialize(r.boostLowerMask, ar);
  ar.closeBlock();
}

template <typename Archive>
void io(ParamSources& r, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("jd_coef_cp");
  ar.floatValue(r.jd_coef_cp);
  ar.expectVariable("jd_b_over_h");
  ar.floatValue(r.jd_b_over_h);
  ar.expectVariable("jd_coef_alpha_i");
  ar.floatValue(r.jd_coef_alpha_i);
  ar.expectVariable("vx_alpha");
  ar.floatValue(r.vx_alpha);
  ar.expectVariable("turb_attack_dB");
  ar.floatValue(r.turb_attack_dB);
  ar.expectVariable("turb_steady_dB");
  ar.floatValue(r.turb_steady_dB);
  ar.expectVariable("turb_hn_dB");
  ar.floatValue(r.turb_hn_dB);
  ar.closeBlock();
}

template <typename Archive>
void io(RankParams& r, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("name");
  ar.stringValue(r.name);
  ar.expectVariable("section_type");
  ar.unsignedValue(r.section_type);
  ar.expectVariable("ending_type");
  ar.unsignedValue(r.ending_type);
  const struct {
    const char* key;
    InterpolatedData RankParams::*table;
  } curves[] = {{"nharmo_m", &RankParams::nharmo_m},     {"scal_R_m", &RankParams::scal_R_m},
                {"scal_W_m", &RankParams::scal_W_m},     {"scal_h_m", &RankParams::scal_h_m},
                {"scal_H_m", &RankParams::scal_H_m},     {"scal_y0_m", &RankParams::scal_y0_m},
                {"scal_Lc_m", &RankParams::scal_Lc_m},   {"scal_Rc_m", &RankParams::scal_Rc_m},
                {"tatt_m", &RankParams::tatt_m},         {"trel_m", &RankParams::trel_m},
                {"ntfo_m", &RankParams::ntfo_m},         {"th_start_m", &RankParams::th_start_m},
                {"th_plat_m", &RankParams::th_plat_m},   {"th_stop_m", &RankParams::th_stop_m},
                {"delta_th_m", &RankParams::delta_th_m}, {"th_lim_m", &RankParams::th_lim_m},
                {"du1_m", &RankParams::du1_m}};
  for (const auto& c : curves) {
    ar.expectVariable(c.key);
    serialize(r.*c.table, ar);
  }
  ar.expectVariable("span");
  ar.floatValue(r.span);
  ar.expectVariable("rank_pos");
  ar.floatVector(r.rank_pos);
  ar.expectVariable("fine_tuning");
  serialize(r.fine_tuning, ar);
  ar.expectVariable("level_prog_dB");
  serialize(r.level_prog_dB, ar);
  ar.expectVariable("diversity_y0_sig");
  ar.floatValue(r.diversity_y0_sig);
  ar.expectVariable("diversity_y0_m");
  serialize(r.diversity_y0_m, ar);
  ar.expectVariable("diversity_R_sig");
  ar.floatValue(r.diversity_R_sig);
  ar.expectVariable("diversity_R_m");
  serialize(r.diversity_R_m, ar);
  ar.closeBlock();
}

template <typename Archive>
void io(ParamStop& r, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("name");
  ar.stringValue(r.name);
  ar.expectVariable("ir");
  unsignedVectorField(ar, r.ranks);
  ar.closeBlock();
}

template <typename Archive>
void io(ParamCoupler& r, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("ik_src");
  unsignedField(ar, r.ikSrc);
  ar.expectVariable("ik_tar");
  unsignedField(ar, r.ikTar);
  ar.expectVariable("transpose");
  ar.intValue(r.transpose);
  ar.expectVariable("transitive");
  ar.boolValue(r.transitive);
  ar.expectVariable("midi_min");
  unsignedField(ar, r.midiMin);
  ar.expectVariable("midi_max");
  unsignedField(ar, r.midiMax);
  ar.closeBlock();
}

template <typename Archive>
void io(ParamModel& r, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("name");
  ar.stringValue(r.name);
  ar.expectVariable("notes_v");
  ar.floatVector(r.notes);
  ar.expectVariable("extent");
  unsignedField(ar, r.extent);
  ar.expectVariable("rank");
  ar.recordVector(r.ranks, [](RankParams& x, Archive& a) { io(x, a); });
  ar.expectVariable("stop");
  ar.recordVector(r.stops, [](ParamStop& x, Archive& a) { io(x, a); });
  ar.expectVariable("coupler");
  ar.recordVector(r.couplers, [](ParamCoupler& x, Archive& a) { io(x, a); });
  ar.closeBlock();
}

template <typename Archive>
void io(ParamKeyboards& r, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("ambient_noise_dB");
  ar.floatValue(r.ambientNoiseLevel);
  ar.expectVariable("ambient_noise_eq");
  ar.floatVector(r.ambientNoiseEq);
  ar.expectVariable("ambient_noise_pos");
  ar.floatVectorVector(r.ambientNoisePos);
  ar.expectVariable("base_volume_dB");
  ar.floatValue(r.baseVolume);
  ar.expectVariable("diapason");
  ar.floatValue(r.diapason);
  ar.expectVariable("keyboard");
  ar.recordVector(r.keyboards, [](ParamModel& x, Archive& a) { io(x, a); });
  ar.closeBlock();
}

template <typename Archive>
void io(FactoryParams& r, Archive& ar) {
  serializeFactory(r, ar);
}

}  // namespace

#define VESK_RECORD_IO_DEF(Type)                                                     \
  void readText(Type& record, TextArchiveReader& ar) { io(record, ar); }             \
  void readBinary(Type& record, BinaryArchiveReader& ar) { io(record, ar); }         \
  void writeBinary(Type& record, BinaryArchiveWriter& ar) { io(record, ar); }
VESK_RECORD_IO_DEF(OutputParams)
VESK_RECORD_IO_DEF(MixParams)
VESK_RECORD_IO_DEF(ReverbSettings)
VESK_RECORD_IO_DEF(ReverbRef)
VESK_RECORD_IO_DEF(LimiterSettings)
VESK_RECORD_IO_DEF(MicrophoneSettings)
VESK_RECORD_IO_DEF(ParamLayout)
VESK_RECORD_IO_DEF(ParamSources)
VESK_RECORD_IO_DEF(ParamKeyboards)
VESK_RECORD_IO_DEF(ParamModel)
VESK_RECORD_IO_DEF(RankParams)
VESK_RECORD_IO_DEF(ParamStop)
VESK_RECORD_IO_DEF(ParamCoupler)
VESK_RECORD_IO_DEF(FactoryParams)
#undef VESK_RECORD_IO_DEF

void readNamePair(std::string& name, std::string& id, BinaryArchiveReader& ar) {
  recordVersion(ar, 1);
  ar.readString(name);
  ar.readString(id);
}

// ---------------------------------------------------------------------------------------------

bool ParamLayout::operator==(const ParamLayout& o) const {
  return randomSeed == o.randomSeed && filterType == o.filterType && falias == o.falias &&
         initBufferAmp == o.initBufferAmp && boostMask == o.boostMask &&
         boostLowerMask == o.boostLowerMask && boostAttackCoef == o.boostAttackCoef;
}

bool ParamSources::operator==(const ParamSources& o) const {
  return jd_coef_cp == o.jd_coef_cp && jd_b_over_h == o.jd_b_over_h &&
         jd_coef_alpha_i == o.jd_coef_alpha_i && vx_alpha == o.vx_alpha &&
         turb_attack_dB == o.turb_attack_dB && turb_steady_dB == o.turb_steady_dB &&
         turb_hn_dB == o.turb_hn_dB;
}

bool RankParams::operator==(const RankParams& o) const {
  return name == o.name && section_type == o.section_type && ending_type == o.ending_type &&
         nharmo_m == o.nharmo_m && scal_R_m == o.scal_R_m && scal_W_m == o.scal_W_m &&
         scal_h_m == o.scal_h_m && scal_H_m == o.scal_H_m && scal_y0_m == o.scal_y0_m &&
         scal_Lc_m == o.scal_Lc_m && scal_Rc_m == o.scal_Rc_m && tatt_m == o.tatt_m &&
         trel_m == o.trel_m && ntfo_m == o.ntfo_m && th_start_m == o.th_start_m &&
         th_plat_m == o.th_plat_m && th_stop_m == o.th_stop_m && delta_th_m == o.delta_th_m &&
         th_lim_m == o.th_lim_m && du1_m == o.du1_m && span == o.span &&
         rank_pos == o.rank_pos && fine_tuning == o.fine_tuning &&
         level_prog_dB == o.level_prog_dB && diversity_y0_sig == o.diversity_y0_sig &&
         diversity_y0_m == o.diversity_y0_m && diversity_R_sig == o.diversity_R_sig &&
         diversity_R_m == o.diversity_R_m;
}

bool ParamCoupler::operator==(const ParamCoupler& o) const {
  return ikSrc == o.ikSrc && ikTar == o.ikTar && transpose == o.transpose &&
         transitive == o.transitive && midiMin == o.midiMin && midiMax == o.midiMax;
}

bool ParamModel::operator==(const ParamModel& o) const {
  return name == o.name && notes == o.notes && extent == o.extent && ranks == o.ranks &&
         stops == o.stops && couplers == o.couplers;
}

bool ParamKeyboards::operator==(const ParamKeyboards& o) const {
  return ambientNoiseLevel == o.ambientNoiseLevel && ambientNoiseEq == o.ambientNoiseEq &&
         ambientNoisePos == o.ambientNoisePos && baseVolume == o.baseVolume &&
         diapason == o.diapason && keyboards == o.keyboards;
}

bool FactoryParams::operator==(const FactoryParams& o) const {
  return simu == o.simu && sources == o.sources && organ == o.organ &&
         limiterGain == o.limiterGain && limiterOrder == o.limiterOrder;
}

namespace {

bool sameMic(const MicrophoneSettings& a, const MicrophoneSettings& b) {
  return a.pos == b.pos && a.mictype == b.mictype && a.level == b.level && a.delay == b.delay;
}

}  // namespace

bool storedEqual(const OutputParams& a, const OutputParams& b) {
  return a.final_sample_rate == b.final_sample_rate && a.nchunk == b.nchunk &&
         a.all_coupler_switch == b.all_coupler_switch &&
         a.all_stop_switch == b.all_stop_switch && a.final_nb_channels == b.final_nb_channels &&
         a.keyb_of_channel == b.keyb_of_channel;
}

bool storedEqual(const MixParams& a, const MixParams& b) {
  const ReverbSettings& r = a.reverb;
  const ReverbSettings& s = b.reverb;
  bool same = a.temperature == b.temperature && a.diapason == b.diapason &&
              a.temperament == b.temperament && a.mixage_volume_db == b.mixage_volume_db &&
              r.enabled == s.enabled && r.ref.name == s.ref.name && r.ref.id == s.ref.id &&
              r.P_dB == s.P_dB && r.room_size == s.room_size &&
              r.resampling_factor == s.resampling_factor && r.rv_duration == s.rv_duration &&
              r.envelope_decay_db == s.envelope_decay_db && r.predelay == s.predelay &&
              r.reflections_db == s.reflections_db && r.tone_control == s.tone_control &&
              r.wav_filename == s.wav_filename && a.mixage_reverb_pc == b.mixage_reverb_pc &&
              a.limiter.enabled == b.limiter.enabled &&
              a.limiter.sharpness == b.limiter.sharpness &&
              a.limiter.threshold_db == b.limiter.threshold_db &&
              a.limiter.gain_db == b.limiter.gain_db && a.mics.size() == b.mics.size() &&
              a.level_compensation == b.level_compensation &&
              a.delay_compensation == b.delay_compensation;
  for (size_t i = 0; same && i < a.mics.size(); ++i) same = sameMic(a.mics[i], b.mics[i]);
  return same;
}

}  // namespace vesk
