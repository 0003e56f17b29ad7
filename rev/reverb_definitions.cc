#include "rev/reverb_definitions.h"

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
  if (consumed != nullptr) *consumed = static_cast<size_t>(stream.tell());
  if (ar.failed()) {
    if (error != nullptr) *error = ar.message();
    defs.clear();
    return false;
  }
  return true;
}

int findReverbDefinition(const std::vector<ReverbDefinition>& defs, const std::string& id) {
  for (size_t i = 0; i < defs.size(); ++i)
    if (defs[i].id == id) return static_cast<int>(i);
  return -1;
}

size_t selectReverbDefinition(const std::vector<ReverbDefinition>& defs, const std::string& id) {
  if (defs.empty()) internalError("rev/reverb_definitions.cc", 141);
  const int i = findReverbDefinition(defs, id);
  if (i >= 0) return static_cast<size_t>(i);
  warning("uybb", "Reverb id not found: %s", id.c_str());
  return 0;
}

}  // namespace vesk
