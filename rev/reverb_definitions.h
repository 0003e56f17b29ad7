// The built-in list of reverb definitions the program carries as a block of constant bytes,
// its reading, and the choice of one definition by id.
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

// The index of the first definition whose id is `id`, or -1.
int findReverbDefinition(const std::vector<ReverbDefinition>& defs, const std::string& id);

// The index to use for `id`: its own, or 0 with the warning "Reverb id not found: %s" when no
// definition has it. The list must not be empty.
size_t selectReverbDefinition(const std::vector<ReverbDefinition>& defs, const std::string& id);

}  // namespace vesk
