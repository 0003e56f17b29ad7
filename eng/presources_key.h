// The byte every stored byte of the packed resource container is combined with, shared by the
// program and the packer. It only keeps the resources from being read as plain text in the
// program file: it protects nothing and proves nothing, so nothing secret goes into the
// container.
#pragma once

#include <cstdint>

namespace vesk {

constexpr uint8_t kResourceScrambleKey = 0xA7;

}  // namespace vesk
