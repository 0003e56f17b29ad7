// The resource container linked into the program, packed from resources/ by the build.
#pragma once

#include <cstdint>

namespace vesk {

const uint8_t* embeddedResourceContainer();
uint64_t embeddedResourceContainerSize();

// Makes PResources read the linked container; call before its first acquire.
void useEmbeddedResources();

}  // namespace vesk
