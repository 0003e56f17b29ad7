// The end of an asynchronous pop-up menu: hands a chosen item to a member function of the
// component that opened it, unless the menu was dismissed or the component has gone.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace vesk {
namespace MenuCallback {

template <class Base, class Panel>
class Callback0 : public juce::ModalComponentManager::Callback {
 public:
  using Member = void (Panel::*)(int);

  Callback0(Panel* panel, Member member) : panel_(static_cast<Base*>(panel)), member_(member) {}

  void modalStateFinished(int result) override {
    // The menu can outlive the page that opened it (the dialog closed meanwhile).
    if (result == 0) return;
    Base* base = panel_.get();
    if (base == nullptr) return;
    (static_cast<Panel*>(base)->*member_)(result);
  }

 private:
  juce::WeakReference<Base> panel_;
  Member member_;
};

}  // namespace MenuCallback
}  // namespace vesk
