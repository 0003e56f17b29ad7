// Keeps the engine's and the user interface's parameter sets in step: a three-way merge of the
// two against the state of the last merge, recording which groups each side must act on. The
// engine side wins where both changed; the engine status flows to the user interface only.
#pragma once

#include <cstdint>

#include "eng/all_user_params.h"
#include "eng/param_group.h"

namespace vesk {

struct ParamSync {
  // Neither counter can match this before the first merge, so that merge always runs.
  static constexpr uint32_t kNeverMerged = 0xfe496a39u;

  // The base starts as a copy of the engine's set.
  explicit ParamSync(AllUserParams* engine);
  ParamSync(const ParamSync&) = delete;
  ParamSync& operator=(const ParamSync&) = delete;

  // Makes every later merge three-way: the engine's set is copied into `ui`, then `ui` into
  // the base. Linking twice is an internal error.
  void linkUserInterface(AllUserParams* ui);

  // One merge; fills toEngine, toUI and changed. Never called on the audio thread: it waits
  // for the user interface's part locks.
  void merge();

  AllUserParams* engineSide;
  AllUserParams* uiSide = nullptr;
  AllUserParams base;
  ParamGroup toEngine;
  ParamGroup toUI;
  ParamGroup changed;
  uint32_t lastEngineCount = kNeverMerged;
  uint32_t lastUICount = kNeverMerged;
};

}  // namespace vesk
