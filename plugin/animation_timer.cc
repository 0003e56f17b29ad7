/*
 * Drives animations from one shared timer: a started animation enters the manager's list, and each
 * timer callback calls tick on the entries. The first entry starts the timer and the removal of
 * the last stops it. A reference must be acquired before an animation starts, and the animations
 * must have stopped before the last reference is released; otherwise internalError is called. The
 * list holds plain pointers and owns none of the animations.
 */
#include "plugin/animation_timer.h"

#include <algorithm>

#include "bas/error.h"

namespace vesk {

namespace {
AnimationTimerManager* theManager = nullptr;
constexpr const char* kAnimationTimerSource = "plugin/animation_timer.cc";
}  // namespace

AnimationTimerManager::AnimationTimerManager(int intervalMs) : interval_(intervalMs) {
  animations_.reserve(16);
}

AnimationTimerManager::~AnimationTimerManager() {
  checkGuard(kGuard, guard_);
  stopTimer();
}

void AnimationTimerManager::acquire(int intervalMs) {
  if (theManager != nullptr) {
    ++theManager->references_;
    return;
  }
  theManager = new AnimationTimerManager(intervalMs);
}

void AnimationTimerManager::release() {
  if (theManager == nullptr || theManager->references_ < 1)
    internalError(kAnimationTimerSource, 54);
  // The count starts at 1 on creation, so two acquires need two releases before the clock is
  // deleted.
  if (--theManager->references_ > 0) return;
  if (!theManager->animations_.empty()) internalError(kAnimationTimerSource, 56);
  delete theManager;
  theManager = nullptr;
}

AnimationTimerManager* AnimationTimerManager::instance() { return theManager; }

void AnimationTimerManager::tickAll() {
  // The length is re-read after every call: a timer started during a tick is reached in this
  // pass, and the one swapped into the slot of a timer that stopped itself waits for the next.
  for (size_t i = 0; i < animations_.size(); ++i) animations_[i]->tick();
}

void AnimationTimerManager::add(AnimationTimer* timer) {
  // Must be tested before the push, since an empty list is what marks the first animation.
  if (animations_.empty()) startTimer(interval_);
  animations_.push_back(timer);
}

void AnimationTimerManager::remove(AnimationTimer* timer) {
  for (size_t i = 0; i < animations_.size(); ++i) {
    if (animations_[i] == timer) {
      // Swapping with the last entry avoids shifting but changes the order: removing A from A, B,
      // C leaves C, B.
      std::swap(animations_[i], animations_.back());
      animations_.pop_back();
    }
  }
  if (animations_.empty()) stopTimer();
}

AnimationTimer::~AnimationTimer() {
  // Without this the list would keep a pointer to a destroyed animation and the next tick would
  // call it.
  if (running_ && theManager != nullptr) theManager->remove(this);
}

void AnimationTimer::startAnimation() {
  // Ignoring a repeated start keeps an animation from being listed, and ticked, twice.
  if (running_) return;
  if (theManager == nullptr) internalError(kAnimationTimerSource, 40);
  theManager->add(this);
  running_ = true;
}

void AnimationTimer::stopAnimation() {
  if (!running_) return;
  if (theManager == nullptr) internalError(kAnimationTimerSource, 40);
  theManager->remove(this);
  running_ = false;
}

AnimationTimerSignal::~AnimationTimerSignal() { signal.disconnectAll(); }

}  // namespace vesk
