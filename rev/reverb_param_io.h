// Stored form of the reverb definitions: the binary block the program carries (outer version,
// list version, the definitions) with its readers, plus a text form and a binary writer so
// that the block can be authored as text and generated.
#pragma once

#include <vector>

#include "eng/archive.h"
#include "rev/reverb_definition.h"

namespace vesk {

// The list: its version (at most 1), then the counted definitions.
void readReverbList(std::vector<ReverbDefinition>& defs, BinaryArchiveReader& ar);
// The whole block: the outer version (at most 1), then the list.
void readReverbBlock(std::vector<ReverbDefinition>& defs, BinaryArchiveReader& ar);
void writeReverbBlock(std::vector<ReverbDefinition>& defs, BinaryArchiveWriter& ar);
// Both directions of the text form of the block.
void readReverbBlockText(std::vector<ReverbDefinition>& defs, TextArchiveReader& ar);

// One definition in the text form (both directions) and the binary writer.
void readText(ReverbDefinition& def, TextArchiveReader& ar);
void writeBinary(ReverbDefinition& def, BinaryArchiveWriter& ar);

}  // namespace vesk
