// The three-way merge between the engine's and the user interface's parameter sets: who wins,
// which groups each side is told about, and how the change counters follow.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "bas/error.h"
#include "eng/param_sync.h"

namespace vesk {
namespace {

using Edit = std::function<void(AllUserParams&)>;

// Turns a group record into the set of indices whose entry is nonzero, so a test can compare it
// with a literal such as {0, 12}.
std::set<int> groups(const ParamGroup& g) {
  std::set<int> out;
  for (int i = 0; i < ParamGroup::kGroups; ++i)
    if (g[i] != 0) out.insert(i);
  return out;
}

// An empty Edit returns before the lock is taken, so that side is left wholly alone. An Edit that
// does nothing still opens and closes an EditLock, which is the case the last table row covers.
void edit(AllUserParams& set, uint32_t part, const Edit& e) {
  if (!e) return;
  AllUserParams::EditLock lock(set, part);
  e(set);
}

// The value is captured by copy, because the returned function runs after this call has ended.
Edit diapason(float hz) {
  return [hz](AllUserParams& p) { p.mix().diapason = hz; };
}
Edit volume(float db) {
  return [db](AllUserParams& p) { p.mix().mixage_volume_db = db; };
}
Edit sustain(float v) {
  return [v](AllUserParams& p) { p.pedals().sustain = v; };
}
Edit toggleMapping(uint32_t note) {
  return [note](AllUserParams& p) {
    MidiMapping m;
    m.source = MidiMsg(MidiMsg::NoteOn, static_cast<int32_t>(note), 64, 7, -1);
    m.target = MidiMappingTarget::toggleStop(0, 2);
    p.mappings().setMapping(m, true);
    p.mappings().sort();
  };
}

// A default Side has no change, so {} in the table means that this side is not edited before the
// merge.
struct Side {
  uint32_t part = AllUserParams::kPartUser;
  Edit change;
};

struct Row {
  const char* name;
  Side engine;
  Side ui;
  // Expected group indices for each side. A changed group is listed for both sides, including the
  // one that made the edit.
  std::set<int> toEngine;
  std::set<int> toUI;
  // Checked on both sets after the merge.
  std::function<void(AllUserParams&)> agreed;
};

// Locks one set at a time: the inner scope releases the engine's set before the user interface's
// is locked. All parts are locked because the check may read any of them.
void expectBoth(AllUserParams& e, AllUserParams& u, const std::function<void(AllUserParams&)>& f) {
  if (!f) return;
  {
    AllUserParams::Lock l(e, AllUserParams::kAllParts);
    f(e);
  }
  AllUserParams::Lock l(u, AllUserParams::kAllParts);
  f(u);
}

TEST(ParamSync, MergeTable) {
  // Row order matters, since each row starts from the values the rows before it left. The diapason
  // goes 442, 443, 439, so the later user interface edit to 439 equals the value already merged
  // and must report no group.
  const Row rows[] = {
      {"nothing changed", {}, {}, {}, {}, nullptr},
      {"ui changed the diapason", {}, {AllUserParams::kPartUser, diapason(442)}, {0}, {0},
       [](AllUserParams& p) { EXPECT_EQ(p.mix().diapason, 442.0f); }},
      {"engine changed the volume", {AllUserParams::kPartUser, volume(-6)}, {}, {12}, {12},
       [](AllUserParams& p) { EXPECT_EQ(p.mix().mixage_volume_db, -6.0f); }},
      {"both changed the diapason: the engine wins", {AllUserParams::kPartUser, diapason(443)},
       {AllUserParams::kPartUser, diapason(441)}, {0}, {0},
       [](AllUserParams& p) { EXPECT_EQ(p.mix().diapason, 443.0f); }},
      {"each changed its own group", {AllUserParams::kPartUser, volume(-3)},
       {AllUserParams::kPartUser, diapason(439)}, {0, 12}, {0, 12},
       [](AllUserParams& p) {
         EXPECT_EQ(p.mix().diapason, 439.0f);
         EXPECT_EQ(p.mix().mixage_volume_db, -3.0f);
       }},
      {"ui changed the mappings", {}, {AllUserParams::kPartMappings, toggleMapping(41)}, {22},
       {22}, [](AllUserParams& p) { EXPECT_EQ(p.mappings().size(), 1u); }},
      {"engine changed a pedal", {AllUserParams::kPartPedals, sustain(1)}, {}, {21}, {21},
       [](AllUserParams& p) { EXPECT_EQ(p.pedals().sustain, 1.0f); }},
      {"a change back to the base value", {}, {AllUserParams::kPartUser, diapason(439)}, {}, {},
       nullptr},
      {"an edit that changed nothing", {AllUserParams::kPartUser, [](AllUserParams&) {}}, {}, {},
       {}, nullptr},
  };

  // Both sets and the sync object live across all rows; creating them per row would change what
  // the later rows test.
  AllUserParams engine, ui;
  ParamSync sync(&engine);
  sync.linkUserInterface(&ui);
  // Settles the starting state, so that the first row reports only its own edits.
  sync.merge();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    edit(engine, row.engine.part, row.engine.change);
    edit(ui, row.ui.part, row.ui.change);
    sync.merge();
    EXPECT_EQ(groups(sync.toEngine), row.toEngine);
    EXPECT_EQ(groups(sync.toUI), row.toUI);
    // The changed record must be the union of what the two sides were told.
    std::set<int> both = row.toEngine;
    both.insert(row.toUI.begin(), row.toUI.end());
    EXPECT_EQ(groups(sync.changed), both);
    expectBoth(engine, ui, row.agreed);
    // The merge's own copies are counted as seen, so the next merge finds nothing.
    EXPECT_EQ(sync.lastEngineCount, engine.changeCounter());
    EXPECT_EQ(sync.lastUICount, ui.changeCounter());
    // Taken after the first merge, to show that a merge with nothing to do leaves both change
    // counters where they were.
    const uint32_t e = engine.changeCounter(), u = ui.changeCounter();
    sync.merge();
    EXPECT_EQ(groups(sync.changed), std::set<int>()) << "repeated merge";
    EXPECT_EQ(engine.changeCounter(), e);
    EXPECT_EQ(ui.changeCounter(), u);
  }
}

TEST(ParamSync, FirstMergeRunsAndLinkingCopiesTheEngineSet) {
  AllUserParams engine, ui;
  edit(engine, AllUserParams::kPartUser, diapason(415));
  ParamSync sync(&engine);
  // Before any merge the remembered count is this fixed start value, not the engine's current
  // counter; the first merge replaces it.
  EXPECT_EQ(sync.lastEngineCount, 0xfe496a39u);
  sync.linkUserInterface(&ui);
  {
    // The 415 is already here before any merge, so it came from linking alone.
    AllUserParams::Lock l(ui, AllUserParams::kPartUser);
    EXPECT_EQ(ui.mix().diapason, 415.0f);
  }
  sync.merge();
  EXPECT_EQ(sync.lastEngineCount, engine.changeCounter());
  EXPECT_EQ(sync.lastUICount, ui.changeCounter());
  // Linking a second time must end the process. The statement runs in a child process, so the
  // objects here stay as they were, and the pattern ties the test to the location printed in the
  // message.
  EXPECT_DEATH(sync.linkUserInterface(&ui), "eng/param_sync.cc.*45");
}

TEST(ParamSync, StatusFlowsToTheUserInterfaceOnly) {
  AllUserParams engine, ui;
  ParamSync sync(&engine);
  sync.linkUserInterface(&ui);
  sync.merge();
  {
    AllUserParams::EditLock l(engine, AllUserParams::kPartRuntime);
    engine.status().soundingPipes = 5;
    // Writing the fields does not advance this count by itself, so the test does it by hand.
    ++engine.status().changeCount;  // as the organ marks every status write
    engine.status().levels.frames = 256;
    engine.status().levels.peak = 0.5f;
  }
  {
    AllUserParams::EditLock l(ui, AllUserParams::kPartRuntime);
    ui.status().channels = 4;  // never flows back
  }
  sync.merge();
  // The engine's status and level writes reach the user interface as groups 23 and 24, while its
  // own write to the channels gives the engine nothing.
  EXPECT_EQ(groups(sync.toUI), (std::set<int>{23, 24}));
  EXPECT_EQ(groups(sync.toEngine), std::set<int>());
  {
    AllUserParams::Lock l(engine, AllUserParams::kPartRuntime);
    AllUserParams::Lock m(ui, AllUserParams::kPartRuntime);
    EXPECT_EQ(ui.status().soundingPipes, 5);
    // The engine's channels were not set in this test, so equality means the 4 written above was
    // overwritten by the engine's value.
    EXPECT_EQ(ui.status().channels, engine.status().channels);
    // The engine's accumulated levels moved to the empty record of the user interface.
    EXPECT_EQ(ui.status().levels.frames, 256);
    // The levels are moved rather than copied: 256 frames arrive on one side and the engine starts
    // again from 0.
    EXPECT_EQ(engine.status().levels.frames, 0);
  }
  {
    // While the user interface has not emptied its record, the engine keeps its own.
    AllUserParams::EditLock l(engine, AllUserParams::kPartRuntime);
    // The user interface still holds its 256 frames here. The next merge must neither replace them
    // with 128 nor add up to 384, and the engine's 128 must stay for a later merge.
    engine.status().levels.frames = 128;
  }
  sync.merge();
  AllUserParams::Lock l(engine, AllUserParams::kPartRuntime);
  AllUserParams::Lock m(ui, AllUserParams::kPartRuntime);
  EXPECT_EQ(ui.status().levels.frames, 256);
  EXPECT_EQ(engine.status().levels.frames, 128);
}

TEST(ParamSync, WithoutUserInterfaceEngineChangesAreMarkedForTheEngine) {
  AllUserParams engine;
  ParamSync sync(&engine);
  sync.merge();
  EXPECT_EQ(groups(sync.changed), std::set<int>());
  edit(engine, AllUserParams::kPartUser, volume(-9));
  edit(engine, AllUserParams::kPartMappings, toggleMapping(50));
  // Read after both edits, so the later comparison shows that the merge itself does not count as
  // an edit of the engine's set.
  const uint32_t counted = engine.changeCounter();
  sync.merge();
  // With no user interface linked, the engine's own edits are still reported to it, here the
  // volume as 12 and the mapping as 22, and the other side's record stays empty.
  EXPECT_EQ(groups(sync.toEngine), (std::set<int>{12, 22}));
  EXPECT_EQ(groups(sync.toUI), std::set<int>());
  EXPECT_EQ(engine.changeCounter(), counted);
  // The edits were taken in by the merge before, so they are reported once and not again.
  sync.merge();
  EXPECT_EQ(groups(sync.changed), std::set<int>());
}

}  // namespace
}  // namespace vesk
