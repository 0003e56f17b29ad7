// Feeds arbitrary bytes to the WAV/AIFF header and sample readers: every call must end, report
// a defined result and, when it claims success, deliver the announced number of samples.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bas/env.h"
#include "bas/ustream.h"
#include "dsp/simd_vector.h"
#include "dsp/wavio.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::initBaseLibrary();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk::MemUStream s(data, size);
  vesk::AudioFileInfo info;
  const int header = info.read(s);
  check(header == 0 || header == 3);
  if (header != 3) return 0;
  check(info.dataOffset <= 100000000);
  vesk::SimdVector samples;
  const int result = vesk::readAudioData(s, info, samples);
  check(result == 1 || result == 2 || result == 3);
  if (result == 3) {
    check(samples.size() == static_cast<uint64_t>(info.channels) * info.frames);
    for (size_t i = 0; i < samples.size(); ++i)
      if (info.format == vesk::kAudioFormatPcm) check(samples[i] >= -1.0f && samples[i] <= 1.0f);
  }
  return 0;
}
