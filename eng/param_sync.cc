#include "eng/param_sync.h"

#include <utility>

#include "bas/error.h"

namespace vesk {

namespace {

bool any(const ParamGroup& g) { return g.test(ParamGroup::kAll); }

ParamGroup everything() {
  ParamGroup all;
  all.set(ParamGroup::kAll, 1);
  return all;
}

// Takes and releases an edit lock without counting a change: waits out any editor of the
// parts before they are compared.
void touch(AllUserParams& set, uint32_t parts) {
  AllUserParams::EditLock lock(set, parts);
  lock.setChangesVersion(false);
}

}  // namespace

ParamSync::ParamSync(AllUserParams* engine) : engineSide(engine) {
  AllUserParams::copyParts(base, *engine, AllUserParams::kAllParts);
}

void ParamSync::linkUserInterface(AllUserParams* ui) {
  if (uiSide != nullptr) internalError("eng/param_sync.cc", 45);
  uiSide = ui;
  // The user interface's set first, as every merge takes it.
  AllUserParams::Lock uiFirst(*ui, AllUserParams::kAllParts);
  AllUserParams::copyParts(*ui, *engineSide, AllUserParams::kAllParts);
  AllUserParams::copyParts(base, *ui, AllUserParams::kAllParts);
}

void ParamSync::merge() {
  static const ParamGroup kSelectAll = everything();
  AllUserParams& engine = *engineSide;
  toEngine.clear();
  toUI.clear();
  uint32_t vE = engine.changeCounter();
  uint32_t vU = 0;
  const bool engineChanged = vE != lastEngineCount;
  bool compare = engineChanged;
  if (uiSide != nullptr) {
    vU = uiSide->changeCounter();
    uiSide->lock(AllUserParams::kAllParts);
    compare = engineChanged || vU != lastUICount;
  }

  if (compare) {
    // The base is the merge's own, so no lock of it is needed around these; taking one here
    // would put it before the engine's set, against the order the parts below keep.
    if (engineChanged) touch(engine, AllUserParams::kPartUser | AllUserParams::kPartMappings);
    if (uiSide != nullptr && vU != lastUICount)
      touch(*uiSide, AllUserParams::kPartUser | AllUserParams::kPartMappings);
    for (const uint32_t part :
         {AllUserParams::kPartUser, AllUserParams::kPartMappings, AllUserParams::kPartPedals}) {
      AllUserParams::EditLock engineLock(engine, part);
      AllUserParams::EditLock baseLock(base, part);
      if (uiSide == nullptr) {
        engineLock.setChangesVersion(false);
        switch (part) {
          case AllUserParams::kPartUser:
            ParamGroup::diffTopLevel(kSelectAll, base, engine, toEngine);
            ParamGroup::diffSwitchTables(kSelectAll, base.output(), engine.output(), toEngine);
            break;
          case AllUserParams::kPartMappings:
            ParamGroup::diffMidiMappings(kSelectAll, base.mappings(), engine.mappings(),
                                         toEngine);
            break;
          default:
            ParamGroup::diffGroup21(kSelectAll, base.pedals(), engine.pedals(), toEngine);
            break;
        }
        continue;
      }
      AllUserParams& ui = *uiSide;
      AllUserParams::EditLock uiLock(ui, part);
      ParamGroup partEngine, partUI;
      switch (part) {
        case AllUserParams::kPartUser:
          ParamGroup::merge3TopLevel(kSelectAll, engine, ui, base, partEngine, partUI);
          ParamGroup::merge3SwitchTables(kSelectAll, engine.output(), ui.output(), base.output(),
                                         partEngine, partUI);
          break;
        case AllUserParams::kPartMappings:
          ParamGroup::merge3MidiMappings(kSelectAll, engine.mappings(), ui.mappings(),
                                         base.mappings(), partEngine, partUI);
          break;
        default:
          ParamGroup::merge3Group21(kSelectAll, engine.pedals(), ui.pedals(), base.pedals(),
                                    partEngine, partUI);
          break;
      }
      // Each side's counter moves only when this merge marked something for it, and the
      // expected counts follow, so the merge's own edits never read as a new change.
      engineLock.setChangesVersion(any(partEngine));
      uiLock.setChangesVersion(any(partUI));
      baseLock.setChangesVersion(false);
      if (any(partEngine)) ++vE;
      if (any(partUI)) ++vU;
      toEngine.unite(partEngine);
      toUI.unite(partUI);
    }
  }

  {
    AllUserParams::EditLock engineLock(engine, AllUserParams::kPartRuntime);
    if (uiSide != nullptr) {
      AllUserParams& ui = *uiSide;
      AllUserParams::EditLock uiLock(ui, AllUserParams::kPartRuntime);
      EngineStatus& from = engine.status();
      EngineStatus& to = ui.status();
      // The accumulating records change hands only when the user interface has emptied its
      // own, so nothing the engine summed is overwritten before it was read.
      if (to.levels.frames == 0) std::swap(from.levels, to.levels);
      if (to.load.frames == 0) std::swap(from.load, to.load);
      ParamGroup::diffGroups23and24(kSelectAll, from, to, toUI);
      ParamGroup::copyGroups23and24(toUI, from, to);
    } else {
      AllUserParams::EditLock baseLock(base, AllUserParams::kPartRuntime);
      ParamGroup::diffGroups23and24(kSelectAll, base.status(), engine.status(), toEngine);
    }
  }

  changed = toUI;
  changed.unite(toEngine);
  ParamGroup::copyMasked(changed, uiSide != nullptr ? *uiSide : engine, base);

  if (uiSide != nullptr) {
    uiSide->unlock(AllUserParams::kAllParts);
    lastUICount = vU;
  }
  lastEngineCount = vE;
}

}  // namespace vesk
