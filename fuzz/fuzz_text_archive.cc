// Feeds arbitrary text to the text archive reader as an engine parameter file and as a block of
// reverb definitions. Reading must end with a defined result; whatever reads without error must
// write back to text that reads again and writes the same text, and a parameter file that reads
// must build an organ that renders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bas/env.h"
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
  void io(TextArchiveReader& ar) { serializeParamFile(output, mix, factory, ar); }
};

struct ReverbBlock {
  std::vector<ReverbDefinition> defs;
  void io(TextArchiveReader& ar) { readReverbBlockText(defs, ar); }
};

template <typename Records>
void roundTrip(const std::string& text) {
  Records first;
  std::istringstream in(text);
  TextArchiveReader reader(in);
  first.io(reader);
  if (reader.failed()) return;
  std::ostringstream out;
  TextArchiveReader writer(out);
  first.io(writer);
  if (writer.failed()) return;  // e.g. an infinite number, which text cannot hold
  Records second;
  std::istringstream in2(out.str());
  TextArchiveReader reader2(in2);
  second.io(reader2);
  check(!reader2.failed());
  std::ostringstream out2;
  TextArchiveReader writer2(out2);
  second.io(writer2);
  check(!writer2.failed() && out2.str() == out.str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::initBaseLibrary();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  roundTrip<ParamFile>(text);
  roundTrip<ReverbBlock>(text);
  vesk::fuzz::buildsOrRefuses(text);
  return 0;
}
