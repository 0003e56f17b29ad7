// The defaults every new user parameter set starts from, checked member by member from one
// table, and the equality of two new sets in every parameter group.
#include <gtest/gtest.h>

#include <functional>

#include "eng/all_user_params.h"
#include "eng/param_group.h"

namespace vesk {
namespace {

constexpr double kUnset = 4294967295.0;  // -1 of the records' unsigned members

using Get = std::function<double(AllUserParams&)>;

// One row of the table. The label is printed only when the row fails; the getter turns a flag,
// count, size or level into a double so that one comparison serves them all.
struct Default {
  const char* member;
  // Takes the set as an argument instead of capturing one, so the table can be built before the
  // set exists and each read happens under the lock taken later.
  Get get;
  double expected;
};

// Squeezes a whole container into one table value: 1.0 if each element equals v, 0.0 at the first
// that differs. An empty container also gives 1.0, so keyb_of_channel and noteToKey have a
// separate row for their size, 16 and 128. Elements are compared as doubles: an unsigned -1 reads
// as 4294967295 and matches kUnset, while a signed one matches -1.
template <class V>
double allEqualTo(const V& values, double v) {
  for (const auto& x : values)
    if (static_cast<double>(x) != v) return 0.0;
  return 1.0;
}

TEST(DefaultUserParams, EveryMemberStartsAtItsDefault) {
  // Flags are expected as 0 or 1, and texts and lists by their size. A member added to the set is
  // checked here only once it has a row.
  const Default table[] = {
      // Mix record ("userparam").
      {"temperature", [](AllUserParams& p) { return p.mix().temperature; }, 15.0},
      {"diapason", [](AllUserParams& p) { return p.mix().diapason; }, 440.0},
      {"temperament", [](AllUserParams& p) { return p.mix().temperament; }, 0},
      {"mixage_volume_db", [](AllUserParams& p) { return p.mix().mixage_volume_db; }, -1.0},
      {"reverb.enabled", [](AllUserParams& p) { return p.mix().reverb.enabled; }, 1},
      {"reverb.ref empty",
       [](AllUserParams& p) {
         // Neither size can be negative, so the sum is 0 only if name and id are both empty.
         return p.mix().reverb.ref.name.size() + p.mix().reverb.ref.id.size();
       },
       0},
      {"reverb.P_dB", [](AllUserParams& p) { return p.mix().reverb.P_dB; }, 0.0},
      {"reverb.room_size", [](AllUserParams& p) { return p.mix().reverb.room_size; }, 10.0},
      {"reverb.resampling_factor",
       [](AllUserParams& p) { return p.mix().reverb.resampling_factor; }, 1.0},
      {"reverb.rv_duration", [](AllUserParams& p) { return p.mix().reverb.rv_duration; }, 1.0},
      {"reverb.envelope_decay_db",
       [](AllUserParams& p) { return p.mix().reverb.envelope_decay_db; }, 0.0},
      {"reverb.predelay", [](AllUserParams& p) { return p.mix().reverb.predelay; }, 0.0},
      {"reverb.reflections_db", [](AllUserParams& p) { return p.mix().reverb.reflections_db; },
       0.0},
      {"reverb.tone_control", [](AllUserParams& p) { return p.mix().reverb.tone_control; }, 0.0},
      {"reverb.wav_filename", [](AllUserParams& p) { return p.mix().reverb.wav_filename.size(); },
       0},
      {"mixage_reverb_pc", [](AllUserParams& p) { return p.mix().mixage_reverb_pc; }, 50.0},
      // No default of their own: zeros keep every copy defined.
      {"limiter.enabled", [](AllUserParams& p) { return p.mix().limiter.enabled; }, 0},
      {"limiter.sharpness", [](AllUserParams& p) { return p.mix().limiter.sharpness; }, 0},
      {"limiter.gain_db", [](AllUserParams& p) { return p.mix().limiter.gain_db; }, 0},
      {"limiter.threshold_db", [](AllUserParams& p) { return p.mix().limiter.threshold_db; }, 0},
      {"level_compensation", [](AllUserParams& p) { return p.mix().level_compensation; }, 0},
      {"delay_compensation", [](AllUserParams& p) { return p.mix().delay_compensation; }, 0},
      {"text pairs", [](AllUserParams& p) { return p.mix().textPairs.size(); }, 0},
      {"mics", [](AllUserParams& p) { return p.mix().mics.size(); }, 0},
      // Output record ("userconfig").
      {"final_sample_rate", [](AllUserParams& p) { return p.output().final_sample_rate; }, 0.0},
      {"nchunk", [](AllUserParams& p) { return p.output().nchunk; }, 256},
      {"device block size", [](AllUserParams& p) { return p.output().hostBlockLength; }, 256},
      {"all_coupler_switch", [](AllUserParams& p) { return p.output().all_coupler_switch.size(); },
       0},
      {"all_stop_switch", [](AllUserParams& p) { return p.output().all_stop_switch.size(); }, 0},
      {"final_nb_channels", [](AllUserParams& p) { return p.output().final_nb_channels; }, kUnset},
      {"keyb_of_channel entries",
       [](AllUserParams& p) { return p.output().keyb_of_channel.size(); }, 16},
      {"keyb_of_channel all -1",
       [](AllUserParams& p) { return allEqualTo(p.output().keyb_of_channel, kUnset); }, 1},
      {"group-15 integer", [](AllUserParams& p) { return p.output().group15; }, 0},
      // The second part of the set: text records and MIDI mappings.
      {"text records", [](AllUserParams& p) { return p.records().size(); }, 0},
      {"mappings entries", [](AllUserParams& p) { return p.mappings().size(); }, 0},
      {"mappings name", [](AllUserParams& p) { return p.mappings().name().size(); }, 0},
      {"mappings channel", [](AllUserParams& p) { return p.mappings().channel(); }, -1},
      {"mappings transposition", [](AllUserParams& p) { return p.mappings().transposition(); }, 0},
      {"mappings digest valid", [](AllUserParams& p) { return p.mappings().digestValid(); }, 1},
      // The fourth part: the pedals.
      {"group-21 integer", [](AllUserParams& p) { return p.pedals().spare; }, 0},
      {"group-21 first", [](AllUserParams& p) { return p.pedals().sustain; }, 0},
      {"group-21 second", [](AllUserParams& p) { return p.pedals().sostenuto; }, 0},
      {"group-21 third", [](AllUserParams& p) { return p.pedals().superSostenuto; }, 0},
      // The engine status.
      {"key states", [](AllUserParams& p) { return p.status().keys.size(); }, 0},
      {"note-to-key entries", [](AllUserParams& p) { return p.status().noteToKey.size(); }, 128},
      {"note-to-key all -1", [](AllUserParams& p) { return allEqualTo(p.status().noteToKey, -1); },
       1},
      {"sounding pipes", [](AllUserParams& p) { return p.status().soundingPipes; }, 0},
      {"levels frames", [](AllUserParams& p) { return p.status().levels.frames; }, 0},
      {"levels peak", [](AllUserParams& p) { return p.status().levels.peak; }, 0},
      {"levels channel peaks",
       [](AllUserParams& p) { return allEqualTo(p.status().levels.channelPeak, 0); }, 1},
      {"levels lowest limiter gain",
       [](AllUserParams& p) { return p.status().levels.minLimiterGain; }, 1.0},
      {"modelPending", [](AllUserParams& p) { return p.status().modelPending; }, 0},
      {"modelReady", [](AllUserParams& p) { return p.status().modelReady; }, 0},
      {"real-time flag", [](AllUserParams& p) { return p.status().realtime; }, 0},
      {"engine counters", [](AllUserParams& p) { return allEqualTo(p.status().counters, 0); }, 1},
      {"output channels", [](AllUserParams& p) { return p.status().channels; }, 0},
      {"rendered time", [](AllUserParams& p) { return p.status().engineTime; }, 0},
      {"processing time", [](AllUserParams& p) { return p.status().processingSeconds; }, 0},
      {"load frames", [](AllUserParams& p) { return p.status().load.frames; }, 0},
      {"load minimum", [](AllUserParams& p) { return p.status().load.minimum; }, 0},
      {"load maximum", [](AllUserParams& p) { return p.status().load.maximum; }, 0},
      {"load flag", [](AllUserParams& p) { return p.status().load.flag; }, 0},
      {"stop states", [](AllUserParams& p) { return p.status().stops.size(); }, 0},
      {"status change count", [](AllUserParams& p) { return p.status().changeCount; }, 0},
      // The set itself: unlocked and unchanged.
      {"change counter", [](AllUserParams& p) { return p.changeCounter(); }, 0},
  };
  AllUserParams params;
  // Has to come before the lock below, since a held lock would show up in the counts. Each part is
  // asked for by its own bit, which a failure prints.
  for (uint32_t part : {1u, 2u, 4u, 8u}) EXPECT_EQ(params.lockCount(part), 0u) << part;
  // Held until the test returns, as the getters read from all parts of the set. The last row also
  // shows that taking the lock leaves the change counter at 0.
  AllUserParams::Lock lock(params, AllUserParams::kAllParts);
  // The comparison is exact, which works because the expected values are whole numbers. A default
  // of 0.1 kept in a float would widen to about 0.1000000015 and miss the double 0.1. EXPECT_EQ
  // carries on after a failing row, so one run lists all the wrong members.
  for (const Default& d : table) EXPECT_EQ(d.get(params), d.expected) << d.member;
}

// Complements the table: a member left without a value at construction may differ from one set to
// the next, and comparing two sets can show that without listing expected values.
TEST(DefaultUserParams, TwoNewSetsAreEqualInEveryGroup) {
  AllUserParams a, b;
  // Both locks stay held across the comparisons, which read both sets, and are released in reverse
  // order at the end.
  AllUserParams::Lock la(a, AllUserParams::kAllParts), lb(b, AllUserParams::kAllParts);
  // The mask all requests every group; differ is handed to all five diff calls and looked at once,
  // after the last.
  ParamGroup all, differ;
  all.set(ParamGroup::kAll, 1);
  // This call gets the two whole sets, the four after it one record from each.
  ParamGroup::diffTopLevel(all, a, b, differ);
  ParamGroup::diffSwitchTables(all, a.output(), b.output(), differ);
  ParamGroup::diffGroup21(all, a.pedals(), b.pedals(), differ);
  ParamGroup::diffMidiMappings(all, a.mappings(), b.mappings(), differ);
  ParamGroup::diffGroups23and24(all, a.status(), b.status(), differ);
  EXPECT_FALSE(differ.test(ParamGroup::kAll));
  // Asks the mappings themselves as well, by a route that takes no group mask.
  EXPECT_TRUE(a.mappings().sameAs(b.mappings()));
}

}  // namespace
}  // namespace vesk
