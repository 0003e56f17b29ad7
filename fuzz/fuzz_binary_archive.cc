// Feeds arbitrary bytes to the binary archive reader as an engine parameter file and as a block
// of reverb definitions. Reading must end with a defined result; whatever reads without error
// must write back to bytes that read again and write the same bytes, and a parameter file that
// reads must build an organ that renders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bas/env.h"
#include "bas/ustream.h"
#include "eng/param_io.h"
#include "fuzz/organ_build.h"
#include "rev/reverb_param_io.h"

namespace {

using namespace vesk;

void check(bool ok) {
  if (!ok) std::abort();
}

struct ParamFile {
  OutputParams output;
  MixParams mix;
  FactoryParams factory;
  template <typename Archive>
  void io(Archive& ar) {
    serializeParamFile(output, mix, factory, ar);
  }
};

struct ReverbBlock {
  std::vector<ReverbDefinition> defs;
  void io(BinaryArchiveReader& ar) { readReverbBlock(defs, ar); }
  void io(BinaryArchiveWriter& ar) { writeReverbBlock(defs, ar); }
};

template <typename Records>
void roundTrip(const uint8_t* data, size_t size) {
  Records first;
  MemUStream in(data, size);
  BinaryArchiveReader reader(in);
  first.io(reader);
  check(in.tell() <= static_cast<int64_t>(size));
  if (reader.failed()) return;
  DynamicMemUStream out;
  BinaryArchiveWriter writer(out);
  first.io(writer);
  check(!writer.failed());
  Records second;
  MemUStream in2(out.content().data(), out.content().size());
  BinaryArchiveReader reader2(in2);
  second.io(reader2);
  check(!reader2.failed() && in2.tell() == static_cast<int64_t>(out.content().size()));
  DynamicMemUStream out2;
  BinaryArchiveWriter writer2(out2);
  second.io(writer2);
  check(!writer2.failed() && out2.content() == out.content());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::initBaseLibrary();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  roundTrip<ParamFile>(data, size);
  roundTrip<ReverbBlock>(data, size);
  vesk::fuzz::buildsOrRefuses(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
