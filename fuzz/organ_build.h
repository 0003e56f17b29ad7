// What the archive fuzzers ask of a parameter file that reads: it builds an organ that
// renders, or the loader refuses it with a message. Nothing in it may stop the program.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>

#include "bas/mutex.h"
#include "dsp/samples_chunk.h"
#include "eng/engine_status.h"
#include "eng/modeled_pipe.h"
#include "eng/param.h"
#include "eng/param_file.h"
#include "eng/vorgan.h"

namespace vesk::fuzz {

// A pipe takes about a millisecond to build: larger organs are only read, to keep the rate
// of inputs up.
constexpr size_t kMaxPipesBuilt = 16;

inline void buildsOrRefuses(const std::string& bytes) {
  Param p;
  std::string error;
  if (!readParamBytes(bytes, "fuzz", p, error)) {
    if (error.empty()) std::abort();
    return;
  }
  size_t pipes = 0;
  for (const ParamModel& kb : p.organ.keyboards)
    pipes += kb.ranks.size() * (kb.notes.size() + 2 * static_cast<size_t>(kb.extent));
  if (pipes > kMaxPipesBuilt || p.output.nchunk > 4096) return;

  EngineStatus status;
  Mutex statusMutex;
  Vorgan organ(&status, &statusMutex);
  organ.setBuildThreads(1);
  std::ostringstream diagnostics;
  {
    PipeDiagnosticsRedirect redirect(diagnostics);
    organ.setParams(p, false);
  }
  SamplesChunk chunk;
  chunk.allocate(2, p.output.nchunk);
  EngineEvent key;
  key.type = EngineEvent::KeyDown;
  key.note = p.organ.keyboards.empty() ? 60 : static_cast<int32_t>(p.organ.keyboards[0].notes[0]);
  organ.postAction(key);
  for (int b = 0; b < 4; ++b) organ.render(chunk, false);
}

}  // namespace vesk::fuzz
