/*
 * Describes each stored record once, as a template over the archive, and uses that description for
 * reading text, reading binary and writing binary. The order of the calls in an io function is the
 * order in the file, so moving, adding or dropping a field changes the format. Values are checked
 * as they are read and a failure stays in the archive, where the caller finds it at the end.
 * References between records are checked in the enclosing record once both sides are known. The
 * equality functions at the end follow the same field lists.
 */
#include "eng/param_io.h"

#include <cmath>

#include "bas/string_utils.h"

namespace vesk {

namespace {

constexpr const char* kParamIoFile = "eng/param_io.cc";
// Limits for a nonzero output rate. The messages in io(OutputParams) spell out these numbers and
// kMaxChunk again, so change them together.
constexpr float kMinSampleRate = 8000.0f, kMaxSampleRate = 384000.0f;
constexpr uint32_t kMaxChunk = 16384;

// Values are checked where they enter, against what the model and the engine can take, so
// that a damaged file is reported with its place instead of stopping the program later.
std::string text(float v) { return sformat("%g", static_cast<double>(v)); }
// The overloads let require report a value of any of these types; an unsigned 0xffffffff appears
// as 4294967295.
std::string text(uint32_t v) { return sformat("%u", v); }
std::string text(int32_t v) { return sformat("%d", v); }

// Tells the caller whether to go on. A value is judged only while reading and only if nothing has
// failed before, so the first error is the one reported and writing does not refuse a value here.
// After an earlier failure the result is false even when `ok` is true, which is what ends the
// checking loops below.
template <typename Archive>
bool require(Archive& ar, bool ok, const std::string& value, const char* rule) {
  if (ok || !ar.reading() || ar.failed()) return !ar.failed();
  ar.rejectValue(value, rule);
  return false;
}

bool finite(float v) { return std::isfinite(v); }

// The result of require can be dropped because the failure stays in the archive; the io functions
// simply move on to the next field.
template <typename Archive>
void finiteField(Archive& ar, const char* key, float& v) {
  ar.expectVariable(key);
  ar.floatValue(v);
  require(ar, finite(v), text(v), "expected a finite number");
}

// A number above 0 (and finite).
template <typename Archive>
void positiveField(Archive& ar, const char* key, float& v) {
  ar.expectVariable(key);
  ar.floatValue(v);
  require(ar, finite(v) && v > 0.0f, text(v), "expected a number above 0");
}

// An empty list passes. The loop ends at the first bad number, and at once if the archive had
// already failed.
template <typename Archive>
void finiteVector(Archive& ar, const char* key, std::vector<float>& v) {
  ar.expectVariable(key);
  ar.floatVector(v);
  for (float x : v)
    if (!require(ar, finite(x), text(x), "expected finite numbers")) return;
}

// A curve of the model: at least one value, every abscissa and value finite.
template <typename Archive>
void curveField(Archive& ar, const char* key, InterpolatedData& t) {
  ar.expectVariable(key);
  serialize(t, ar);
  if (!require(ar, !t.values.empty(), "(no values)", "a curve needs at least one value")) return;
  for (float x : t.x)
    if (!require(ar, finite(x), text(x), "expected finite abscissas")) return;
  for (float y : t.values)
    if (!require(ar, finite(y), text(y), "expected finite values")) return;
}

// A number within [lo, hi], or (lo, hi] when `aboveLo`. The bounds are physical ones, far
// outside any real organ; inside them the model finds a pipe's oscillation, or gives up on it,
// in a bounded time, while a damaged value such as 1e30 or -1 keeps it searching for minutes
// or ends in a value the engine cannot take.
struct Range {
  float lo, hi;
  bool aboveLo;
  const char* rule;
  // With aboveLo the lower bound itself is refused: {0, 1, true} accepts 1 but not 0. NaN and the
  // infinities are out in either case.
  bool holds(float v) const { return finite(v) && (aboveLo ? v > lo : v >= lo) && v <= hi; }
};

template <typename Archive>
void rangedField(Archive& ar, const char* key, float& v, const Range& range) {
  ar.expectVariable(key);
  ar.floatValue(v);
  require(ar, range.holds(v), text(v), range.rule);
}

// A curve whose every value lies in `range` (the curve is checked as curveField does first).
template <typename Archive>
void rangedCurve(Archive& ar, const char* key, InterpolatedData& t, const Range& range) {
  // If this has already failed, the loop below ends at its first value, because require then
  // returns false whatever the range says.
  curveField(ar, key, t);
  for (float y : t.values)
    if (!require(ar, range.holds(y), text(y), range.rule)) return;
}

// Signed fields that the binary form stores as their 32 bits and the text form as unsigned.
template <typename Archive>
void unsignedField(Archive& ar, int32_t& v) {
  // The casts keep the bit pattern: -1 passes through the archive as 4294967295 and becomes -1
  // again.
  uint32_t u = static_cast<uint32_t>(v);
  ar.unsignedValue(u);
  v = static_cast<int32_t>(u);
}

template <typename Archive>
void unsignedVectorField(Archive& ar, std::vector<int32_t>& v) {
  std::vector<uint32_t> u(v.begin(), v.end());
  // The state is taken before the call: once the archive has failed, v keeps its contents instead
  // of being rebuilt from u. When writing, v is not touched either.
  const bool wasFailed = ar.failed();
  ar.unsignedVector(u);
  if (ar.reading() && !wasFailed) v.assign(u.begin(), u.end());
}

// The organ's base volume and the user's volume add up to the engine's output gain, which
// must stay a float well within range: at 400 dB it does not.
constexpr Range kVolumeRange{-150.0f, 150.0f, false, "expected a volume from -150 to 150 dB"};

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
  // These eight numbers only have to be finite; no range is enforced on them here.
  finiteField(ar, "P_dB", r.P_dB);
  finiteField(ar, "room_size", r.room_size);
  finiteField(ar, "resampling_factor", r.resampling_factor);
  finiteField(ar, "rv_duration", r.rv_duration);
  finiteField(ar, "envelope_decay_db", r.envelope_decay_db);
  finiteField(ar, "predelay", r.predelay);
  finiteField(ar, "reflections_db", r.reflections_db);
  finiteField(ar, "tone_control", r.tone_control);
  ar.expectVariable("wav_filename");
  ar.stringValue(r.wav_filename);
  ar.closeBlock();
}

// The three range checks do not go through require: they apply when writing as well, and a failure
// leaves at once, before the block is closed.
template <typename Archive>
void io(LimiterSettings& r, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("enabled");
  ar.unsignedValue(r.enabled);
  ar.expectVariable("sharpness");
  ar.floatValue(r.sharpness);
  if (r.sharpness < 0.0f || r.sharpness > 10.0f) return ar.setCorrupt(kParamIoFile, 251);
  ar.expectVariable("threshold_db");
  ar.floatValue(r.threshold_db);
  // Written as a negated range so that NaN is refused too. The bound of -200 dB is excluded, 0 dB
  // is allowed.
  if (!(r.threshold_db > -200.0f && r.threshold_db <= 0.0f))
    return ar.setCorrupt(kParamIoFile, 252);
  ar.expectVariable("gain_db");
  ar.floatValue(r.gain_db);
  if (r.gain_db >= 10.0f) return ar.setCorrupt(kParamIoFile, 253);
  ar.closeBlock();
}

template <typename Archive>
void io(MicrophoneSettings& r, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  finiteVector(ar, "pos", r.pos);
  ar.expectVariable("mictype");
  ar.unsignedValue(r.mictype);
  require(ar, r.mictype == 0, text(r.mictype), "the only microphone type is 0");
  finiteVector(ar, "level", r.level);
  finiteVector(ar, "delay", r.delay);
  ar.closeBlock();
}

template <typename Archive>
void io(OutputParams& r, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("final_sample_rate");
  ar.floatValue(r.final_sample_rate);
  // An exact 0 bypasses the limits, while NaN fails each of the comparisons and is refused.
  const float rate = r.final_sample_rate;
  require(ar, rate == 0.0f || (rate >= kMinSampleRate && rate <= kMaxSampleRate), text(rate),
          "expected 0 (no output) or a rate from 8000 to 384000 Hz");
  ar.expectVariable("nchunk");
  // For example 512 passes as 64 times 8, while 500 leaves a remainder of 4. The lower limit is
  // needed to stop 0, which is a multiple of 8 as well.
  ar.unsignedValue(r.nchunk);
  // The output equalisers filter eight frames at a time.
  require(ar, r.nchunk >= 8 && r.nchunk <= kMaxChunk && r.nchunk % 8 == 0, text(r.nchunk),
          "expected a block of 8 to 16384 frames, a multiple of 8");
  // The lengths of the switch tables and of keyb_of_channel depend on the organ, which this record
  // does not know; checkOutputAgainstOrgan compares them later.
  ar.expectVariable("all_coupler_switch");
  ar.boolVectorVector(r.all_coupler_switch);
  ar.expectVariable("all_stop_switch");
  ar.boolVectorVector(r.all_stop_switch);
  ar.expectVariable("final_nb_channels");
  ar.unsignedValue(r.final_nb_channels);
  // The field is unsigned, so the -1 of the message is 0xffffffff here and needs its own test
  // beside the upper limit of 4.
  require(ar, r.final_nb_channels <= 4 || r.final_nb_channels == 0xffffffffu,
          text(r.final_nb_channels), "expected 0 to 4 channels, or -1 for not set");
  ar.expectVariable("keyb_of_channel");
  ar.unsignedVector(r.keyb_of_channel);
  ar.closeBlock();
}

template <typename Archive>
void io(MixParams& r, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  finiteField(ar, "temperature", r.temperature);
  finiteField(ar, "diapason", r.diapason);
  ar.expectVariable("temperament");
  ar.unsignedValue(r.temperament);
  require(ar, r.temperament <= 6, text(r.temperament), "expected a temperament from 0 to 6");
  // The organ's base volume uses the same range, so the sum of the two is at most 300 dB. As an
  // amplitude that is 10^(300/20) = 1e15, far below the largest float of about 3.4e38. Widening
  // the range affects both fields.
  rangedField(ar, "mixage_volume_db", r.mixage_volume_db, kVolumeRange);
  ar.expectVariable("reverb");
  io(r.reverb, ar);
  finiteField(ar, "mixage_reverb_pc", r.mixage_reverb_pc);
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
  // The stored keys are independent of the member names: kvl_rand_seed fills randomSeed and
  // init_buffer_amp_dB fills initBufferAmp. Renaming a member leaves the files readable, changing
  // a key does not.
  ar.expectVariable("kvl_rand_seed");
  ar.intValue(r.randomSeed);
  ar.expectVariable("filter_type");
  unsignedField(ar, r.filterType);
  positiveField(ar, "falias", r.falias);
  finiteField(ar, "init_buffer_amp_dB", r.initBufferAmp);
  curveField(ar, "boost_attack_coef_m", r.boostAttackCoef);
  curveField(ar, "boost_mask_m", r.boostMask);
  curveField(ar, "boost_lower_mask_m", r.boostLowerMask);
  ar.closeBlock();
}

template <typename Archive>
void io(ParamSources& r, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  // The jet travels slower than the air leaving the flue: its convection ratio lies in (0, 1].
  ar.expectVariable("jd_coef_cp");
  ar.floatValue(r.jd_coef_cp);
  // No separate test for finite values is needed: NaN fails both comparisons and an infinity fails
  // one of them. The same holds for vx_alpha below.
  require(ar, r.jd_coef_cp > 0.0f && r.jd_coef_cp <= 1.0f, text(r.jd_coef_cp),
          "expected a ratio above 0 and at most 1");
  rangedField(ar, "jd_b_over_h", r.jd_b_over_h,
              {0.05f, 10.0f, false, "expected a jet width from 0.05 to 10 flue heights"});
  // Here 0 is allowed, unlike for the two ratios checked around it.
  rangedField(ar, "jd_coef_alpha_i", r.jd_coef_alpha_i,
              {0.0f, 1.0f, false, "expected a jet growth coefficient from 0 to 1"});
  ar.expectVariable("vx_alpha");
  ar.floatValue(r.vx_alpha);
  require(ar, r.vx_alpha > 0.0f && r.vx_alpha <= 1.0f, text(r.vx_alpha),
          "expected a coefficient above 0 and at most 1");
  finiteField(ar, "turb_attack_dB", r.turb_attack_dB);
  finiteField(ar, "turb_steady_dB", r.turb_steady_dB);
  finiteField(ar, "turb_hn_dB", r.turb_hn_dB);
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
  require(ar, r.section_type <= 1, text(r.section_type),
          "expected a section of 0 (round) or 1 (square)");
  ar.expectVariable("ending_type");
  ar.unsignedValue(r.ending_type);
  require(ar, r.ending_type <= 2, text(r.ending_type),
          "expected an ending of 0 (open), 1 (stopped) or 2 (chimney)");
  // The order of this table is the order in the file, so it must not be sorted or regrouped. The
  // pointers to members let one loop handle the key, the curve and the check of all seventeen
  // curves.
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
  // The scales in metres and the plateau, the jet's velocity over the pipe's frequency times
  // its cut-up, drive the search for the pipe's oscillation. Radius, cut-up and flue height
  // are interpolated geometrically, so none can be 0.
  const Range radius{0.0f, 1.0f, true, "expected a pipe radius above 0 and at most 1 m"};
  const Range cutUp{0.0f, 0.5f, true, "expected a cut-up above 0 and at most 0.5 m"};
  const Range flue{0.0f, 0.05f, true, "expected a flue height above 0 and at most 0.05 m"};
  // The offset is the one scale here that may be zero or negative, so its lower bound is included.
  const Range offset{-0.5f, 0.5f, false, "expected a jet offset from -0.5 to 0.5 flue heights"};
  const Range plateau{0.0f, 100.0f, true,
                      "expected a reduced jet velocity above 0 and at most 100"};
  for (const auto& c : curves) {
    // The range is chosen by member, not by key, which matters because some names differ only in
    // case: scal_h_m is held to the flue range, while scal_H_m gets nullptr and only has to be a
    // valid curve. A new curve that needs limits must be added to this chain as well as to the
    // table.
    const Range* range = c.table == &RankParams::scal_R_m    ? &radius
                         : c.table == &RankParams::scal_W_m  ? &cutUp
                         : c.table == &RankParams::scal_h_m  ? &flue
                         : c.table == &RankParams::scal_y0_m ? &offset
                         : c.table == &RankParams::th_plat_m ? &plateau
                                                             : nullptr;
    if (range != nullptr)
      rangedCurve(ar, c.key, r.*c.table, *range);
    else
      curveField(ar, c.key, r.*c.table);
  }
  finiteField(ar, "span", r.span);
  finiteVector(ar, "rank_pos", r.rank_pos);
  curveField(ar, "fine_tuning", r.fine_tuning);
  curveField(ar, "level_prog_dB", r.level_prog_dB);
  finiteField(ar, "diversity_y0_sig", r.diversity_y0_sig);
  curveField(ar, "diversity_y0_m", r.diversity_y0_m);
  finiteField(ar, "diversity_R_sig", r.diversity_R_sig);
  curveField(ar, "diversity_R_m", r.diversity_R_m);
  ar.closeBlock();
}

template <typename Archive>
void io(ParamStop& r, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("name");
  ar.stringValue(r.name);
  ar.expectVariable("ir");
  // A stop cannot tell how many ranks its keyboard has, so these numbers are checked in
  // io(ParamModel) after both lists have been read.
  unsignedVectorField(ar, r.ranks);
  ar.closeBlock();
}

template <typename Archive>
void io(ParamCoupler& r, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("ik_src");
  // The keyboard numbers are only transferred here. ikTar is checked in io(ParamKeyboards) and the
  // key range in io(ParamModel), where the data to compare with is at hand.
  unsignedField(ar, r.ikSrc);
  ar.expectVariable("ik_tar");
  unsignedField(ar, r.ikTar);
  ar.expectVariable("transpose");
  // The transposition is signed in both encodings, so it does not go through unsignedField like
  // its neighbours.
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
  // The keys are consecutive MIDI notes; the pipes of the extension below and above them too.
  require(ar, !r.notes.empty(), "(no notes)", "a keyboard needs at least one key");
  // Notes 36, 37, 38 pass; in 36, 38 the second is refused because 37 was due. Exact comparison of
  // floats works since whole numbers of this size have no rounding, and the test for i == 0 keeps
  // the first note from looking at one before it.
  for (size_t i = 0; i < r.notes.size(); ++i) {
    const float n = r.notes[i];
    const bool ok = n >= 0.0f && n <= 127.0f && n == std::floor(n) &&
                    (i == 0 || n == r.notes[i - 1] + 1.0f);
    if (!require(ar, ok, text(n), "expected consecutive MIDI notes from 0 to 127")) break;
  }
  ar.expectVariable("extent");
  unsignedField(ar, r.extent);
  // front() and back() need at least one note, and require does not leave the function when the
  // list is empty, hence this guard. With keys 36 to 96, an extension of 12 reaches 24 and 108 and
  // passes; one of 40 would start at -4 and is refused.
  if (!r.notes.empty())
    require(ar, r.extent >= 0 && r.notes.front() - r.extent >= 0.0f &&
                    r.notes.back() + r.extent <= 127.0f,
            text(r.extent), "the extension must keep every pipe within MIDI notes 0 to 127");
  ar.expectVariable("rank");
  ar.recordVector(r.ranks, [](RankParams& x, Archive& a) { io(x, a); });
  ar.expectVariable("stop");
  ar.recordVector(r.stops, [](ParamStop& x, Archive& a) { io(x, a); });
  // This has to follow the reading of both lists. With three ranks a stop may name 0, 1 or 2;
  // negative numbers are ruled out before the cast to an unsigned size.
  for (const ParamStop& stop : r.stops)
    for (int32_t rank : stop.ranks)
      require(ar, rank >= 0 && static_cast<size_t>(rank) < r.ranks.size(), text(rank),
              "a stop names a rank of its keyboard");
  ar.expectVariable("coupler");
  ar.recordVector(r.couplers, [](ParamCoupler& x, Archive& a) { io(x, a); });
  for (const ParamCoupler& c : r.couplers) {
    // Without notes there are no limits to compare with; when reading, that case has already been
    // reported above.
    if (r.notes.empty()) break;
    const int32_t low = static_cast<int32_t>(r.notes.front());
    const int32_t high = static_cast<int32_t>(r.notes.back());
    // Both limits are inclusive: on a keyboard with keys 36 to 96 a coupler may cover 36 to 96 at
    // the widest.
    require(ar, c.midiMin >= low, text(c.midiMin),
            "a coupler's midi_min is not below its keyboard's lowest note");
    require(ar, c.midiMax <= high, text(c.midiMax),
            "a coupler's midi_max is not above its keyboard's highest note");
  }
  ar.closeBlock();
}

template <typename Archive>
void io(ParamKeyboards& r, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  finiteField(ar, "ambient_noise_dB", r.ambientNoiseLevel);
  finiteVector(ar, "ambient_noise_eq", r.ambientNoiseEq);
  // Equaliser sections: frequency, gain in dB, Q, type.
  const std::vector<float>& eq = r.ambientNoiseEq;
  // Eight numbers make two sections; six are refused as one section and a half.
  require(ar, eq.size() % 4 == 0, text(static_cast<uint32_t>(eq.size())),
          "expected groups of four numbers (frequency, gain, Q, type)");
  // The check above does not end the function, so the bound i + 3 keeps a partial last section
  // from being read: with six numbers only i = 0 is visited. The gain at i + 1 has no test of its
  // own because finiteVector has already covered it.
  for (size_t i = 0; i + 3 < eq.size(); i += 4) {
    require(ar, eq[i] > 0.0f, text(eq[i]), "an equaliser frequency is above 0");
    require(ar, eq[i + 2] > 0.0f, text(eq[i + 2]), "an equaliser Q is above 0");
    require(ar, eq[i + 3] >= 0.0f && eq[i + 3] <= 15.0f && eq[i + 3] == std::floor(eq[i + 3]),
            text(eq[i + 3]), "an equaliser type is a whole number from 0 to 15");
  }
  ar.expectVariable("ambient_noise_pos");
  ar.floatVectorVector(r.ambientNoisePos);
  // floatVectorVector is followed by an explicit check because finiteVector handles flat lists
  // only. The loops run on after a bad number, but require keeps the first error.
  for (const auto& pos : r.ambientNoisePos)
    for (float x : pos)
      require(ar, finite(x), text(x), "expected finite numbers");
  rangedField(ar, "base_volume_dB", r.baseVolume, kVolumeRange);
  positiveField(ar, "diapason", r.diapason);
  ar.expectVariable("keyboard");
  ar.recordVector(r.keyboards, [](ParamModel& x, Archive& a) { io(x, a); });
  // Targets are checked only after the whole list is read, since a coupler may point to a later
  // keyboard: whether 2 is valid on the first keyboard is not known until a third one has been
  // read.
  for (const ParamModel& kb : r.keyboards)
    for (const ParamCoupler& c : kb.couplers)
      require(ar, c.ikTar >= 0 && static_cast<size_t>(c.ikTar) < r.keyboards.size(),
              text(c.ikTar), "a coupler's ik_tar names a keyboard of the organ");
  ar.closeBlock();
}

// This record has no field list here; serializeFactory holds it, and the wrapper gives the macro
// below the same io call as for the other records.
template <typename Archive>
void io(FactoryParams& r, Archive& ar) {
  serializeFactory(r, ar);
}

}  // namespace

// Each use defines three ordinary functions around the record's io template, so the templates can
// stay private to this file. Text is only read, there is no text writer among them. A new record
// that other files read or write needs its own line below.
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

void checkOutputAgainstOrgan(const OutputParams& output, const std::vector<ParamModel>& keyboards,
                             ArchiveBase& ar) {
  // An earlier failure is left as it is, since a record that was only partly read has nothing
  // useful to compare.
  if (ar.failed()) return;
  const size_t n = keyboards.size();
  const auto countText = [](size_t v) { return sformat("%zu", v); };
  // These rules link the output record to the organ, so they run once both are known, and each
  // message gives the field's full path.
  if (output.all_coupler_switch.size() != n)
    return ar.rejectStored("userconfig.all_coupler_switch",
                           countText(output.all_coupler_switch.size()),
                           "expected one list of switches per keyboard");
  if (output.all_stop_switch.size() != n)
    return ar.rejectStored("userconfig.all_stop_switch", countText(output.all_stop_switch.size()),
                           "expected one list of switches per keyboard");
  // This must come before the loop below, which reads sixteen entries without looking at the size
  // again.
  if (output.keyb_of_channel.size() != 16)
    return ar.rejectStored("userconfig.keyb_of_channel", countText(output.keyb_of_channel.size()),
                           "expected one entry per MIDI channel (16)");
  for (size_t c = 0; c < 16; ++c) {
    const uint32_t k = output.keyb_of_channel[c];
    // With three keyboards the valid entries are 0, 1, 2 and 0xffffffff. That last value is above
    // any real count, so it has to be let through first.
    if (k != 0xffffffffu && k >= n)
      return ar.rejectStored(sformat("userconfig.keyb_of_channel[%zu]", c), text(k),
                             "expected a keyboard of the organ, or -1 for none");
  }
}

// Reads the same two strings as io(ReverbRef), in the same order, but without the surrounding
// block and keys, and from the binary form only.
void readNamePair(std::string& name, std::string& id, BinaryArchiveReader& ar) {
  recordVersion(ar, 1);
  ar.readString(name);
  ar.readString(id);
}

// ---------------------------------------------------------------------------------------------

bool ParamLayout::operator==(const ParamLayout& o) const {
  // Floats are compared exactly, so a NaN makes a record unequal even to its own copy, the
  // opposite of floatsDiffer in ParamGroup. A field added to an io function has to be added to its
  // comparison too, or a change to it goes unnoticed.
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

// Covers the fields that io(RankParams) stores, the seventeen curves included.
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

// The lists are compared element by element in order, so one changed curve in one rank, or two
// stops exchanged, makes the keyboard unequal, and with it the ParamKeyboards and FactoryParams
// that contain it.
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

// Compares just the fields that io(OutputParams) puts in a file. group15 is not stored, so two
// records that differ only there count as equal.
bool storedEqual(const OutputParams& a, const OutputParams& b) {
  return a.final_sample_rate == b.final_sample_rate && a.nchunk == b.nchunk &&
         a.all_coupler_switch == b.all_coupler_switch &&
         a.all_stop_switch == b.all_stop_switch && a.final_nb_channels == b.final_nb_channels &&
         a.keyb_of_channel == b.keyb_of_channel;
}

// As above for io(MixParams), with the nested reverb and limiter fields written out. textPairs is
// not stored and is therefore ignored.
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
  // The counts were compared above, so when they differ `same` is already false and the loop never
  // reads b.mics past its end.
  for (size_t i = 0; same && i < a.mics.size(); ++i) same = sameMic(a.mics[i], b.mics[i]);
  return same;
}

}  // namespace vesk
