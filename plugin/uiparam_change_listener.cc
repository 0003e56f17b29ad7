/*
 * Keeps a registry's listener pointers and calls them in joining order when one of them announces
 * a parameter change, MIDI events or an engine event. Listeners join through attach, or by taking
 * over another listener's registry at construction, and leave through detach, which their
 * destructor also runs. Leaving during a walk only empties the slot, so positions hold until the
 * outermost walk ends. Parameter changes also need the registry's parameter set to be in place
 * first.
 */
#include "plugin/uiparam_change_listener.h"

#include <algorithm>

#include "bas/error.h"

namespace vesk {

namespace {
constexpr const char* kUiparamChangeListenerSource = "plugin/uiparam_change_listener.cc";
}

UIParamRegistry::~UIParamRegistry() {
  if (listenerCount() != 0) internalError(kUiparamChangeListenerSource, 57);
}

void UIParamRegistry::init() {
  params_ = nullptr;
  listeners_.clear();
}

size_t UIParamRegistry::listenerCount() const {
  return static_cast<size_t>(
      std::count_if(listeners_.begin(), listeners_.end(), [](auto* l) { return l != nullptr; }));
}

bool UIParamRegistry::contains(const UIParamChangeListener* listener) const {
  return std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end();
}

void UIParamRegistry::add(UIParamChangeListener* listener) {
  // A listener that leaves and rejoins during a walk gets a new slot at the end, since its old one
  // is empty, and so can be called again in the same walk.
  if (!contains(listener)) listeners_.push_back(listener);
}

template <class F>
void UIParamRegistry::walk(F call) {
  // This is a depth and not a flag, because a called listener may announce something itself and
  // start a nested walk.
  ++walking_;
  // The length is re-read after every call, so a listener joining during the walk is reached.
  for (size_t i = 0; i < listeners_.size(); ++i) {
    if (listeners_[i] != nullptr) call(listeners_[i]);
  }
  // Compacting in a nested walk would shift entries under the outer loop's index and skip
  // listeners.
  if (--walking_ == 0) {
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), nullptr), listeners_.end());
  }
}

UIParamChangeListener::UIParamChangeListener(UIParamChangeListener* source) {
  if (source != nullptr && source->registry_ != nullptr) {
    registry_ = source->registry_;
    registry_->add(this);
  }
}

UIParamChangeListener::~UIParamChangeListener() { detach(); }

void UIParamChangeListener::attach(UIParamRegistry* registry) {
  // Moving to another registry needs a detach first; attaching null leaves the listener detached.
  if (registry_ != nullptr) internalError(kUiparamChangeListenerSource, 99);
  registry_ = registry;
  if (registry_ != nullptr) registry_->add(this);
}

void UIParamChangeListener::detach() {
  if (registry_ == nullptr) return;
  auto& list = registry_->listeners_;
  if (!registry_->contains(this)) internalError(kUiparamChangeListenerSource, 32);
  if (registry_->walking_ > 0) {
    std::replace(list.begin(), list.end(), static_cast<UIParamChangeListener*>(this),
                 static_cast<UIParamChangeListener*>(nullptr));
  } else {
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  registry_ = nullptr;
}

UIParamRegistry& UIParamChangeListener::attachedRegistry() const {
  if (registry_ == nullptr) internalError(kUiparamChangeListenerSource, 120);
  return *registry_;
}

void UIParamChangeListener::notifyGroupChanged(bool excludeSelf, int32_t groupId) {
  ParamGroup changed;
  changed.clear();
  changed.set(groupId, 1);
  notifyParamsChanged(excludeSelf, changed);
}

void UIParamChangeListener::notifyParamsChanged(bool excludeSelf, const ParamGroup& changed) {
  UIParamRegistry& registry = attachedRegistry();
  if (registry.params_ == nullptr) internalError(kUiparamChangeListenerSource, 121);
  // Taking and releasing the edit guard of part 1 is what counts the change.
  { AllUserParams::EditLock bump(*registry.params_, AllUserParams::kPartUser); }
  // The edit guard's scope has ended here, so listeners are not called while this lock is held.
  registry.walk([&](UIParamChangeListener* listener) {
    if (!(excludeSelf && listener == this)) listener->paramsChanged(changed);
  });
}

void UIParamChangeListener::notifyMidiEvents(const std::vector<MidiEventRecord>& events,
                                             bool includeSelf) {
  attachedRegistry().walk([&](UIParamChangeListener* listener) {
    if (includeSelf || listener != this) listener->midiEventsReceived(events);
  });
}

// Unlike the other announcements, this one has no way to leave out the sender.
void UIParamChangeListener::notifyEngineEvent(const EngineEvent& event) {
  attachedRegistry().walk(
      [&](UIParamChangeListener* listener) { listener->engineEventSent(event); });
}

}  // namespace vesk
