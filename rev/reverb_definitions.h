// The built-in list of reverb definitions the program carries as a block of constant bytes,
// its reading, the list of choices it offers, and the choice of one definition by id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rev/reverb_definition.h"

namespace vesk {

// The block as linked into the program (generated at build time).
const uint8_t* builtinReverbBlock();
size_t builtinReverbBlockSize();

// Reads `size` bytes of a block into `defs`. False on an archive error (its text in `error`,
// `defs` left empty); `consumed` is the number of bytes the reading took.
bool readReverbDefinitions(const uint8_t* data, size_t size, std::vector<ReverbDefinition>& defs,
                           std::string* error = nullptr, size_t* consumed = nullptr);

// One choice the reverb offers: a named settings entry of a definition, with its level
// turned into two weights that sum to 1 (w1 = a / (a + 1), w2 = 1 / (a + 1), a the level as
// an amplitude).
struct ReverbChoice {
  std::string id;    // of the definition
  std::string name;  // of the named settings
  ReverbSource values;
  float w1 = 0.5f;
  float w2 = 0.5f;
};

// The two weights of a level in dB: 0 and 1 at -95 dB and below, one half each at 0 dB.
void reverbLevelWeights(float levelDb, float& w1, float& w2);

// Every named settings entry of every definition, in stored order.
std::vector<ReverbChoice> reverbChoices(const std::vector<ReverbDefinition>& defs);

// The index of the first definition whose id is `id`, or -1.
int findReverbDefinition(const std::vector<ReverbDefinition>& defs, const std::string& id);

// The index to use for `id`: its own, or 0 with the warning "Reverb id not found: %s" when no
// definition has it. The list must not be empty.
size_t selectReverbDefinition(const std::vector<ReverbDefinition>& defs, const std::string& id);

}  // namespace vesk
