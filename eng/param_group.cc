/*
 * Ties group numbers to fields of the user parameter records and builds comparison, three-way
 * merge and masked copy on that. For most records a pair of functions tells whether a group
 * differs and copies it; the templates diffRange and mergeRange walk a range of groups with such
 * functions, and the public static methods bind them to one record. Masks go in to select groups
 * and come out to report them. A field that a group compares must also be copied by that group,
 * otherwise two sets would still differ after a copy.
 */
#include "eng/param_group.h"

#include <cstring>

#include "bas/error.h"

namespace vesk {

namespace {

// Whether group g belongs to identifier id; id must be valid.
bool inId(int32_t id, int g) {
  // Identifiers below 26 stand for themselves; the larger ones name sets, so kReverb (28) matches
  // each group from 2 to 11.
  if (id < ParamGroup::kGroups) return g == id;
  switch (id) {
    case ParamGroup::kVolume: return g == 12;
    case ParamGroup::kReverb: return g >= 2 && g <= 11;
    case ParamGroup::kTextsAndMidi: return g == 14 || g == 22;
    // Group 15 is stored in the output record but counts as part of the mix here, which is why
    // kOutput starts at 16.
    case ParamGroup::kMix: return g <= 15;
    case ParamGroup::kOutput: return g >= 16 && g <= 20;
    case ParamGroup::kPart1: return g <= 20;
    case ParamGroup::kPedals: return g == 21;
    case ParamGroup::kAllButStatus: return g != 23;
    case ParamGroup::kAllButPedalsAndStatus: return g != 21 && g != 23;
    case ParamGroup::kAll: return true;
    // kNone passes checkId but matches no group, so set() with it changes nothing and test()
    // returns false.
    default: return false;  // kNone
  }
}

// Valid identifiers are 0 to 25 and 27 to 37. The value 26 lies between the single groups and the
// aggregates and names neither, so it is refused like a negative one.
void checkId(int32_t id) {
  if (id < 0 || id == ParamGroup::kGroups || id > ParamGroup::kNone) {
    internalError("eng/param_group.cc", 236);
  }
}

// Exact equality; an unordered pair (a NaN) counts as equal.
bool floatsDiffer(float a, float b) { return a < b || a > b; }

// ---- groups 0..14: the mix record -----------------------------------------------------------

bool mixDiffers(int g, const MixParams& a, const MixParams& b) {
  // The limiter, the microphones and the two compensation settings belong to no group: neither
  // this function nor mixCopy looks at them.
  const ReverbSettings& ra = a.reverb;
  const ReverbSettings& rb = b.reverb;
  switch (g) {
    case 0: return floatsDiffer(a.diapason, b.diapason);
    case 1: return a.temperament != b.temperament;
    case 2: return ra.enabled != rb.enabled;
    // The id alone decides. The same id under another name is no change, although mixCopy carries
    // the whole reference once the id differs.
    case 3: return ra.ref.id != rb.ref.id;
    // Two fields share this group, as in group 6: a change of either marks it, and mixCopy then
    // moves both, so the pair stays together.
    case 4:
      return floatsDiffer(ra.rv_duration, rb.rv_duration) ||
             floatsDiffer(ra.envelope_decay_db, rb.envelope_decay_db);
    case 5: return floatsDiffer(ra.P_dB, rb.P_dB);
    case 6:
      return floatsDiffer(ra.room_size, rb.room_size) ||
             floatsDiffer(ra.resampling_factor, rb.resampling_factor);
    case 7: return floatsDiffer(ra.predelay, rb.predelay);
    case 8: return floatsDiffer(ra.tone_control, rb.tone_control);
    case 9: return floatsDiffer(ra.reflections_db, rb.reflections_db);
    case 10: return ra.wav_filename != rb.wav_filename;
    case 11: return floatsDiffer(a.mixage_reverb_pc, b.mixage_reverb_pc);
    case 12: return floatsDiffer(a.mixage_volume_db, b.mixage_volume_db);
    case 13: return floatsDiffer(a.temperature, b.temperature);
    case 14: return a.textPairs != b.textPairs;
    default: return false;
  }
}

// Uses the same numbering as mixDiffers. A new group needs a case in both switches, since a number
// without one compares as equal and copies nothing.
void mixCopy(int g, const MixParams& s, MixParams& d) {
  const ReverbSettings& rs = s.reverb;
  ReverbSettings& rd = d.reverb;
  switch (g) {
    case 0: d.diapason = s.diapason; break;
    case 1: d.temperament = s.temperament; break;
    case 2: rd.enabled = rs.enabled; break;
    case 3: rd.ref = rs.ref; break;
    case 4:
      rd.rv_duration = rs.rv_duration;
      rd.envelope_decay_db = rs.envelope_decay_db;
      break;
    case 5: rd.P_dB = rs.P_dB; break;
    case 6:
      rd.room_size = rs.room_size;
      rd.resampling_factor = rs.resampling_factor;
      break;
    case 7: rd.predelay = rs.predelay; break;
    case 8: rd.tone_control = rs.tone_control; break;
    case 9: rd.reflections_db = rs.reflections_db; break;
    case 10: rd.wav_filename = rs.wav_filename; break;
    case 11: d.mixage_reverb_pc = s.mixage_reverb_pc; break;
    case 12: d.mixage_volume_db = s.mixage_volume_db; break;
    case 13: d.temperature = s.temperature; break;
    case 14: d.textPairs = s.textPairs; break;
    default: break;
  }
}

// ---- groups 15..20: the output record --------------------------------------------------------

bool outputDiffers(int g, const OutputParams& a, const OutputParams& b) {
  switch (g) {
    case 15: return a.group15 != b.group15;
    case 16: return floatsDiffer(a.final_sample_rate, b.final_sample_rate);
    case 17: return a.final_nb_channels != b.final_nb_channels;
    case 18: return a.all_coupler_switch != b.all_coupler_switch;
    case 19: return a.all_stop_switch != b.all_stop_switch;
    case 20: return a.nchunk != b.nchunk;
    default: return false;
  }
}

// The switch tables travel whole. If side A has toggled one stop and side B another since the
// base, a merge gives both sides A's complete table.
void outputCopy(int g, const OutputParams& s, OutputParams& d) {
  switch (g) {
    case 15: d.group15 = s.group15; break;
    case 16: d.final_sample_rate = s.final_sample_rate; break;
    case 17: d.final_nb_channels = s.final_nb_channels; break;
    case 18: d.all_coupler_switch = s.all_coupler_switch; break;
    case 19: d.all_stop_switch = s.all_stop_switch; break;
    case 20: d.nchunk = s.nchunk; break;
    default: break;
  }
}

// ---- group 21: pedals; group 22: mappings ------------------------------------------------------

bool pedalsDiffer(int, const PedalParams& a, const PedalParams& b) {
  // The unnamed group number is there only to fit the signature that diffRange and mergeRange
  // call; the three pedal values form a single group.
  return floatsDiffer(a.sustain, b.sustain) || floatsDiffer(a.sostenuto, b.sostenuto) ||
         floatsDiffer(a.superSostenuto, b.superSostenuto);
}

void pedalsCopy(int, const PedalParams& s, PedalParams& d) {
  d.sustain = s.sustain;
  d.sostenuto = s.sostenuto;
  d.superSostenuto = s.superSostenuto;
}

bool mappingsDiffer(int, const MidiMappings& a, const MidiMappings& b) { return !a.sameAs(b); }
void mappingsCopy(int, const MidiMappings& s, MidiMappings& d) { d = s; }

// ---- groups 23 and 24: the engine status -----------------------------------------------------

// Group 23 is compared by the state stamp alone: the engine bumps it after every write.
bool status23Differs(const EngineStatus& a, const EngineStatus& b) {
  return a.changeCount != b.changeCount;
}

// Unlike group 23, this one is compared by content, so a newer changeCount alone does not mark it.
bool status24Differs(const EngineStatus& a, const EngineStatus& b) {
  return a.noteToKey != b.noteToKey || a.modelPending != b.modelPending ||
         a.modelReady != b.modelReady || a.modelSpare != b.modelSpare ||
         a.spare24 != b.spare24 || a.channels != b.channels;
}

// ---- generic range operations ---------------------------------------------------------------

template <class R, class Differ>
void diffRange(int first, int last, const ParamGroup& select, const R& a, const R& b,
               ParamGroup& out, Differ differ) {
  for (int g = first; g <= last; ++g) {
    // Flags are only raised, so one mask can collect the results of several calls over different
    // ranges.
    if (select[g] != 0 && differ(g, a, b)) out.set(g, 1);
  }
}

// Merges in passes: first find what each side changed against the base, then carry changed groups
// across, then derive the result pair. The base itself is only read. Example for group 12 with
// base -10 dB, A at -6 and B at -10: only A has changed, so B receives -6 and the group is flagged
// in both outA and outB.
template <class R, class Differ, class Copy>
ParamGroup::MergeResult mergeRange(int first, int last, const ParamGroup& select, R& a, R& b,
                                   const R& base, ParamGroup& outA, ParamGroup& outB,
                                   Differ differ, Copy copy) {
  // What each side changed is recorded before anything is copied, because after a copy the records
  // no longer show which side a value came from. Groups that are not selected stay false in both
  // arrays and are passed over by the later loops.
  bool inA[ParamGroup::kGroups] = {};
  bool inB[ParamGroup::kGroups] = {};
  for (int g = first; g <= last; ++g) {
    if (select[g] == 0) continue;
    inA[g] = differ(g, a, base);
    inB[g] = differ(g, b, base);
  }
  for (int g = first; g <= last; ++g) {
    // A is tested first, which gives it priority: with base 0, A at 3 and B at 5, both sides end
    // at 3.
    if (inA[g]) {
      outA.set(g, 1);
      // Both sides may have made the same change; then there is nothing to copy and this step does
      // not flag B.
      if (differ(g, a, b)) {
        copy(g, a, b);
        outB.set(g, 1);
      }
    } else if (inB[g]) {
      outB.set(g, 1);
      if (differ(g, a, b)) {
        copy(g, b, a);
        outA.set(g, 1);
      }
    }
  }
  ParamGroup::MergeResult result{false, false};
  for (int g = first; g <= last; ++g) {
    if (inB[g] && outA[g] != 0) result.first = true;
    if (inA[g] && outB[g] != 0) result.second = true;
  }
  return result;
}

}  // namespace

void ParamGroup::clear() { std::memset(flags_, 0, sizeof flags_); }

// An aggregate is written as a whole: set(kReverb, 0) clears groups 2 to 11 and leaves the other
// flags alone.
void ParamGroup::set(int32_t id, uint8_t value) {
  checkId(id);
  for (int g = 0; g < kGroups; ++g) {
    if (inId(id, g)) flags_[g] = value;
  }
}

bool ParamGroup::test(int32_t id) const {
  checkId(id);
  for (int g = 0; g < kGroups; ++g) {
    if (inId(id, g) && flags_[g] != 0) return true;
  }
  return false;
}

// Adds to what the counter already holds, so the caller zeroes it first for a fresh count. With
// three of the ten reverb groups set, kReverb adds 3 to first and 7 to second.
void ParamGroup::count(int32_t id, std::pair<int32_t, int32_t>& counter) const {
  checkId(id);
  for (int g = 0; g < kGroups; ++g) {
    if (!inId(id, g)) continue;
    if (flags_[g] != 0) {
      ++counter.first;
    } else {
      ++counter.second;
    }
  }
}

// Flags are bytes, not booleans: a nonzero flag keeps its own value and only a zero takes the
// other's, so 2 united with 1 stays 2.
ParamGroup& ParamGroup::unite(const ParamGroup& other) {
  for (int g = 0; g < kGroups; ++g) {
    if (flags_[g] == 0) flags_[g] = other.flags_[g];
  }
  return *this;
}

// Where both flags are set the other mask's value is taken, so 2 intersected with 1 gives 1 and
// the order of the operands matters.
ParamGroup& ParamGroup::intersect(const ParamGroup& other) {
  for (int g = 0; g < kGroups; ++g) {
    if (flags_[g] != 0) flags_[g] = other.flags_[g];
  }
  return *this;
}

// Compares the stored bytes, so flags of 1 and 2 make two masks unequal although both count as
// set.
bool ParamGroup::operator==(const ParamGroup& other) const {
  return std::memcmp(flags_, other.flags_, sizeof flags_) == 0;
}

void ParamGroup::diffTopLevel(const ParamGroup& select, AllUserParams& a, AllUserParams& b,
                              ParamGroup& out) {
  diffRange(0, 14, select, a.mix(), b.mix(), out, mixDiffers);
}

// Starts at 15 because that group's field lives in OutputParams, even though kOutput leaves it
// out.
void ParamGroup::diffSwitchTables(const ParamGroup& select, const OutputParams& a,
                                  const OutputParams& b, ParamGroup& out) {
  diffRange(15, 20, select, a, b, out, outputDiffers);
}

void ParamGroup::diffGroup21(const ParamGroup& select, const PedalParams& a,
                             const PedalParams& b, ParamGroup& out) {
  diffRange(21, 21, select, a, b, out, pedalsDiffer);
}

void ParamGroup::diffMidiMappings(const ParamGroup& select, const MidiMappings& a,
                                  const MidiMappings& b, ParamGroup& out) {
  diffRange(22, 22, select, a, b, out, mappingsDiffer);
}

ParamGroup::MergeResult ParamGroup::merge3TopLevel(const ParamGroup& select, AllUserParams& a,
                                                   AllUserParams& b, AllUserParams& base,
                                                   ParamGroup& outA, ParamGroup& outB) {
  return mergeRange(0, 14, select, a.mix(), b.mix(), base.mix(), outA, outB, mixDiffers,
                    mixCopy);
}

ParamGroup::MergeResult ParamGroup::merge3SwitchTables(const ParamGroup& select, OutputParams& a,
                                                       OutputParams& b, const OutputParams& base,
                                                       ParamGroup& outA, ParamGroup& outB) {
  return mergeRange(15, 20, select, a, b, base, outA, outB, outputDiffers, outputCopy);
}

ParamGroup::MergeResult ParamGroup::merge3Group21(const ParamGroup& select, PedalParams& a,
                                                  PedalParams& b, const PedalParams& base,
                                                  ParamGroup& outA, ParamGroup& outB) {
  return mergeRange(21, 21, select, a, b, base, outA, outB, pedalsDiffer, pedalsCopy);
}

ParamGroup::MergeResult ParamGroup::merge3MidiMappings(const ParamGroup& select, MidiMappings& a,
                                                       MidiMappings& b, const MidiMappings& base,
                                                       ParamGroup& outA, ParamGroup& outB) {
  return mergeRange(22, 22, select, a, b, base, outA, outB, mappingsDiffer, mappingsCopy);
}

// Each of the two groups has its own test and flag. Group 25 has no comparison or copy in any of
// these functions.
void ParamGroup::diffGroups23and24(const ParamGroup& select, const EngineStatus& a,
                                   const EngineStatus& b, ParamGroup& out) {
  if (select[23] != 0 && status23Differs(a, b)) out.set(23, 1);
  if (select[24] != 0 && status24Differs(a, b)) out.set(24, 1);
}

void ParamGroup::copyGroups23and24(const ParamGroup& mask, const EngineStatus& source,
                                   EngineStatus& destination) {
  EngineStatus& d = destination;
  const EngineStatus& s = source;
  if (mask[24] != 0) {
    d.noteToKey = s.noteToKey;
    d.modelPending = s.modelPending;
    d.modelReady = s.modelReady;
    d.modelSpare = s.modelSpare;
    d.spare24 = s.spare24;
    d.channels = s.channels;
  }
  if (mask[23] != 0) {
    d.keys = s.keys;
    d.keysSpare = s.keysSpare;
    d.soundingPipes = s.soundingPipes;
    d.realtime = s.realtime;
    for (int i = 0; i < 3; ++i) d.counters[i] = s.counters[i];
    d.engineTime = s.engineTime;
    d.processingSeconds = s.processingSeconds;
    d.stops = s.stops;
    // The stamp travels with the rest of group 23, so status23Differs finds the two sides equal
    // until one of them is stamped again. A mask with group 24 alone leaves it untouched.
    d.changeCount = s.changeCount;
  }
}

void ParamGroup::copyMasked(const ParamGroup& mask, AllUserParams& source,
                            AllUserParams& destination) {
  // Both guards are taken before the first read and last until the function returns, so all the
  // groups are copied under one pair of locks.
  AllUserParams::Lock read(source, AllUserParams::kAllParts);
  AllUserParams::EditLock edit(destination, AllUserParams::kAllParts);
  const MixParams& mixSource = source.mix();
  MixParams& mixDest = destination.mix();
  for (int g = 0; g <= 14; ++g) {
    if (mask[g] != 0) mixCopy(g, mixSource, mixDest);
  }
  const OutputParams& outSource = source.output();
  OutputParams& outDest = destination.output();
  for (int g = 15; g <= 20; ++g) {
    if (mask[g] != 0) outputCopy(g, outSource, outDest);
  }
  if (mask[21] != 0) pedalsCopy(21, source.pedals(), destination.pedals());
  if (mask[22] != 0) destination.mappings() = source.mappings();
  // Either flag is enough to make the call; copyGroups23and24 tests them separately and writes
  // only the groups that are set.
  if (mask[23] != 0 || mask[24] != 0) {
    copyGroups23and24(mask, source.status(), destination.status());
  }
}

}  // namespace vesk
