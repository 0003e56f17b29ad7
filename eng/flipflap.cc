/*
 * Collects change masks in one pair while the consumer reads the other, exchanging the two
 * pointers under the mutex.
 */
#include "eng/flipflap.h"

#include <utility>

#include "bas/error.h"

namespace vesk {

FlipFlap::~FlipFlap() {
  if (useCount_ != 0) internalError("eng/flipflap.cc", 29);
}

bool FlipFlap::produce(const ParamGroup& changed, const ParamGroup& toUI) {
  if (!mutex_.tryLock()) return false;
  if (++useCount_ == 0) internalError("eng/flipflap.cc", 37);
  producer_->changed.unite(changed);
  producer_->toUI.unite(toUI);
  --useCount_;
  mutex_.unlock();
  return true;
}

const FlipFlap::Masks& FlipFlap::consume() {
  // Clearing needs no lock, as produce() writes only through producer_; the swap then hands it an
  // empty pair.
  consumer_->changed.clear();
  consumer_->toUI.clear();
  {
    MutexLock lock(mutex_);
    std::swap(producer_, consumer_);
  }
  return *consumer_;
}

}  // namespace vesk
