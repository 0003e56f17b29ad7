// The smallest organ the facade plays: one keyboard of six keys from middle C with its unison
// coupler and one rank, output configured, no reverb.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bas/ustream.h"
#include "eng/archive.h"
#include "eng/param.h"
#include "eng/param_file.h"
#include "eng/param_io.h"
#include "tests/eng/organ_fixture.h"

namespace vesk::test {

inline Param tinyOrgan(float volumeDb = -1.0f, uint32_t ending = 0) {
  Param p;
  std::string error;
  EXPECT_TRUE(readParamFile(VESK_FIXTURES_DIR "/structural_param.txt", p, error)) << error;
  auto& kb = p.organ.keyboards.at(0);
  kb.notes = {60, 61, 62, 63, 64, 65};
  kb.extent = 0;
  kb.ranks.at(0) = testRank(ending, ending == 0 ? "Principal 8" : "Bourdon 8");
  ParamCoupler unison;
  unison.midiMin = 60;
  unison.midiMax = 65;
  kb.couplers = {unison};
  p.output.all_coupler_switch = {{true}};
  p.organ.ambientNoisePos.resize(2, p.organ.ambientNoisePos.at(0));
  p.mix.mixage_volume_db = volumeDb;
  p.mix.reverb.enabled = 0;
  return p;
}

// `p` as the bytes of a binary parameter file.
inline std::string binaryParamFile(Param& p) {
  DynamicMemUStream bytes;
  BinaryArchiveWriter writer(bytes);
  serializeParamFile(p.output, p.mix, p, writer);
  EXPECT_FALSE(writer.failed()) << writer.error();
  const std::vector<uint8_t>& b = bytes.content();
  return std::string(b.begin(), b.end());
}

}  // namespace vesk::test
