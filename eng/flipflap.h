// Hands the groups each parameter merge changed from the organ worker to the user interface's
// timer: two mask pairs swapped under a mutex that the worker only ever tries, so it never
// waits for the message thread.
#pragma once

#include <cstdint>

#include "bas/mutex.h"
#include "eng/param_group.h"

namespace vesk {

class FlipFlap {
 public:
  struct Masks {
    ParamGroup changed;
    ParamGroup toUI;
  };

  FlipFlap() = default;
  // Still in use here is an internal error.
  ~FlipFlap();
  FlipFlap(const FlipFlap&) = delete;
  FlipFlap& operator=(const FlipFlap&) = delete;

  // Producer: adds the masks unless the consumer holds the mutex; false when they were lost.
  bool produce(const ParamGroup& changed, const ParamGroup& toUI);
  // Consumer: everything produced since its last call (valid until the next call).
  const Masks& consume();

 private:
  Masks pairs_[2];
  Masks* producer_ = &pairs_[0];
  Masks* consumer_ = &pairs_[1];
  Mutex mutex_{false};
  int32_t useCount_ = 0;
};

}  // namespace vesk
