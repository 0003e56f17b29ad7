// Feeds arbitrary bytes to the resource container's index reader. The input is the plain
// container, scrambled here, so that the fuzzer's comparisons guide it past the magic. Reading must
// end with a defined result; an index that reads without error must name only entries inside the
// container, and every entry must read back through its stream to its full size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bas/env.h"
#include "eng/presources.h"
#include "eng/presources_key.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::initBaseLibrary();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* plain, size_t size) {
  std::vector<uint8_t> stored(plain, plain + size);
  for (uint8_t& b : stored) b ^= vesk::kResourceScrambleKey;
  const uint8_t* data = stored.data();
  vesk::PResourceIndex index;
  vesk::PResourceIndexError error;
  if (!vesk::readPResourceIndex(data, size, index, error)) {
    if (error.internalLine == 0 && (error.tag == nullptr || error.text.empty())) std::abort();
    return 0;
  }
  std::vector<uint8_t> buffer;
  for (const auto& [name, entry] : index) {
    if (static_cast<uint64_t>(entry.offset) + entry.size > size) std::abort();
    vesk::XoredMemUStream s(data + entry.offset, entry.size);
    buffer.resize(entry.size);
    if (s.read(buffer.data(), entry.size) != entry.size) std::abort();
  }
  return 0;
}
