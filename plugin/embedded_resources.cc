/*
 * Points resource loading at the container linked into the program, by installing a factory that
 * builds a mapper over that memory block.
 */
#include "plugin/embedded_resources.h"

#include <memory>

#include "eng/presources.h"

namespace vesk {

namespace {

std::unique_ptr<PResourcesMapper> makeEmbeddedMapper() {
  return std::make_unique<PResourcesBinElfMapper>(embeddedResourceContainer(),
                                                  embeddedResourceContainerSize());
}

}  // namespace

void useEmbeddedResources() { setPResourcesMapperFactory(&makeEmbeddedMapper); }

}  // namespace vesk
