// A mask over the 26 groups of the user parameter set, with the group-wise comparison of two
// sets, the three-way merge of two sets against a common base and the masked copy: how the
// engine, the user interface and their shared base learn and exchange what changed.
#pragma once

#include <cstdint>
#include <utility>

#include "eng/all_user_params.h"

namespace vesk {

class ParamGroup {
 public:
  static constexpr int kGroups = 26;
  // Aggregate identifiers; 0..25 name single groups.
  static constexpr int32_t kVolume = 27;        // 12
  static constexpr int32_t kReverb = 28;        // 2..11
  static constexpr int32_t kTextsAndMidi = 29;  // 14, 22
  static constexpr int32_t kMix = 30;           // 0..15
  static constexpr int32_t kOutput = 31;        // 16..20
  static constexpr int32_t kPart1 = 32;         // 0..20
  static constexpr int32_t kPedals = 33;        // 21
  static constexpr int32_t kAllButStatus = 34;  // all but 23
  static constexpr int32_t kAllButPedalsAndStatus = 35;  // all but 21, 23
  static constexpr int32_t kAll = 36;
  static constexpr int32_t kNone = 37;

  ParamGroup() = default;

  void clear();
  // Writes `value` into every group of the identifier.
  void set(int32_t id, uint8_t value);
  // True when any group of the identifier is set.
  bool test(int32_t id) const;
  // Adds one per group of the identifier to `counter.first` (set) or `counter.second` (not).
  void count(int32_t id, std::pair<int32_t, int32_t>& counter) const;
  ParamGroup& unite(const ParamGroup& other);
  ParamGroup& intersect(const ParamGroup& other);

  uint8_t operator[](int group) const { return flags_[group]; }
  bool operator==(const ParamGroup& other) const;
  bool operator!=(const ParamGroup& other) const { return !(*this == other); }

  // Comparisons: mark in `out` each group of the range that `select` has set and on which the
  // two records differ. They never clear a flag; the caller holds the parts concerned.
  static void diffTopLevel(const ParamGroup& select, AllUserParams& a, AllUserParams& b,
                           ParamGroup& out);
  static void diffSwitchTables(const ParamGroup& select, const OutputParams& a,
                               const OutputParams& b, ParamGroup& out);
  static void diffGroup21(const ParamGroup& select, const PedalParams& a, const PedalParams& b,
                          ParamGroup& out);
  static void diffMidiMappings(const ParamGroup& select, const MidiMappings& a,
                               const MidiMappings& b, ParamGroup& out);
  static void diffGroups23and24(const ParamGroup& select, const EngineStatus& a,
                                const EngineStatus& b, ParamGroup& out);

  // Three-way merges: a change on side A wins over one on side B. Results: (A was modified,
  // B was modified). The caller holds the parts concerned of all three sets.
  using MergeResult = std::pair<bool, bool>;
  static MergeResult merge3TopLevel(const ParamGroup& select, AllUserParams& a, AllUserParams& b,
                                    AllUserParams& base, ParamGroup& outA, ParamGroup& outB);
  static MergeResult merge3SwitchTables(const ParamGroup& select, OutputParams& a,
                                        OutputParams& b, const OutputParams& base,
                                        ParamGroup& outA, ParamGroup& outB);
  static MergeResult merge3Group21(const ParamGroup& select, PedalParams& a, PedalParams& b,
                                   const PedalParams& base, ParamGroup& outA, ParamGroup& outB);
  static MergeResult merge3MidiMappings(const ParamGroup& select, MidiMappings& a,
                                        MidiMappings& b, const MidiMappings& base,
                                        ParamGroup& outA, ParamGroup& outB);

  // Copies group 24, then group 23, where `mask` has them set; the caller holds part 8.
  static void copyGroups23and24(const ParamGroup& mask, const EngineStatus& source,
                                EngineStatus& destination);
  // Copies every masked group 0..24, locking all parts of both sets (source first); always
  // counts one change of the destination.
  static void copyMasked(const ParamGroup& mask, AllUserParams& source,
                         AllUserParams& destination);

 private:
  uint8_t flags_[kGroups] = {};
};
static_assert(sizeof(ParamGroup) == ParamGroup::kGroups, "one byte per group");

}  // namespace vesk
