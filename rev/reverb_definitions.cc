/*
 * Decodes a block of reverb definitions and answers questions about the resulting list.
 * readReverbDefinitions() fills the list that the other functions take. reverbChoices() flattens
 * it into one entry per named source, using reverbLevelWeights() to turn the source's level into
 * two weights, and the lookups find a definition by its id.
 */
#include "rev/reverb_definitions.h"

#include <cmath>

#include "bas/error.h"
#include "bas/ustream.h"
#include "eng/archive.h"
#include "rev/reverb_param_io.h"

namespace vesk {

bool readReverbDefinitions(const uint8_t* data, size_t size, std::vector<ReverbDefinition>& defs,
                           std::string* error, size_t* consumed) {
  defs.clear();
  MemUStream stream(data, size);
  BinaryArchiveReader ar(stream);
  readReverbBlock(defs, ar);
  // Set before the failure check, so the caller learns how far the reading got even when it fails.
  if (consumed != nullptr) *consumed = static_cast<size_t>(stream.tell());
  if (ar.failed()) {
    if (error != nullptr) *error = ar.message();
    defs.clear();
    return false;
  }
  return true;
}

void reverbLevelWeights(float levelDb, float& w1, float& w2) {
  // The negated test also sends a NaN level here.
  if (!(levelDb > -95.0f)) {
    w1 = 0.0f;
    w2 = 1.0f;
  } else if (levelDb == 0.0f) {
    w1 = w2 = 0.5f;
  } else {
    constexpr float kDbToLog = 0.11512925f;  // ln(10) / 20 in single precision
    // A level of -20 dB gives a = 0.1 and weights of about 0.09 and 0.91.
    const float a = std::exp(kDbToLog * levelDb);
    w1 = a / (a + 1.0f);
    w2 = 1.0f / (a + 1.0f);
  }
}

std::vector<ReverbChoice> reverbChoices(const std::vector<ReverbDefinition>& defs) {
  std::vector<ReverbChoice> choices;
  for (const ReverbDefinition& d : defs) {
    for (const ReverbSource& s : d.sources) {
      ReverbChoice c;
      c.id = d.id;
      c.name = s.name;
      c.values = s;
      reverbLevelWeights(s.P_dB, c.w1, c.w2);
      choices.push_back(c);
    }
  }
  return choices;
}

int findReverbDefinition(const std::vector<ReverbDefinition>& defs, const std::string& id) {
  for (size_t i = 0; i < defs.size(); ++i)
    if (defs[i].id == id) return static_cast<int>(i);
  return -1;
}

size_t selectReverbDefinition(const std::vector<ReverbDefinition>& defs, const std::string& id) {
  // The fallback index 0 below is valid only if the list has an entry.
  if (defs.empty()) internalError("rev/reverb_definitions.cc", 141);
  const int i = findReverbDefinition(defs, id);
  if (i >= 0) return static_cast<size_t>(i);
  warning("uybb", "Reverb id not found: %s", id.c_str());
  return 0;
}

}  // namespace vesk
