/*
 * Exchanges two parameter blocks member by member; a field added to the struct must be added here
 * too, or a swap leaves it behind.
 */
#include "eng/param.h"

#include <utility>

namespace vesk {

void Param::swap(Param& other) noexcept {
  using std::swap;
  for (int i = 0; i < 8; ++i) swap(air[i], other.air[i]);
  swap(simu, other.simu);
  swap(sources, other.sources);
  swap(organ, other.organ);
  swap(limiterGain, other.limiterGain);
  swap(limiterOrder, other.limiterOrder);
  swap(mix, other.mix);
  swap(output, other.output);
}

}  // namespace vesk
