/*
 * Carries values both ways between the panel's widgets and the instrument. A slider move is
 * written to the user parameters under an edit lock and then announced by group number, while
 * paramsChanged brings announced groups back to the sliders. The knob sends a stop change when
 * clicked. Both it and the panel also poll the engine status on their own timers and skip a status
 * whose changeCount they have already seen. Slider positions are loaded at the end of the panel's
 * construction and saved at the start of its destruction.
 */
#include "plugin/front_panel.h"

#include <cmath>

#include "plugin/midi_state_tracker.h"
#include "plugin/outside_xml.h"
#include "plugin/persistent_config.h"
#include "plugin/preference_values.h"

namespace vesk {

namespace {

// Group numbers shared by sliderValueChanged, which announces them, and paramsChanged, which tests
// for them; the two must agree or a change would not reach its slider.
constexpr int32_t kVolumeGroup = 12;
constexpr int32_t kMixGroup = 11;
constexpr int kRefreshMs = 100;
constexpr const char* kStateKey = "v0_state";

}  // namespace

BrovaneXUISlider::BrovaneXUISlider(const XUIElement& element, const std::string& unit)
    : XUISlider(element) {
  // The unit becomes part of a printf-style format, so a literal percent sign has to be passed
  // doubled, as the mix slider does: 50 then reads as "50 %".
  valueFormat = "%2.0f " + unit;
}

// ---------------------------------------------------------------------------------------------

uint16_t KeyboardUILink::heldChannels(int note) const {
  return getMidiStateTracker().keyMask(note);
}

GraphicalKeyboardState& KeyboardUILink::getKeyboardState() {
  return *UILink::getKeyboardState();
}

bool KeyboardUILink::colouredKeys() const {
  PersistentConfig* config = getConfig();
  return config == nullptr || preferenceBool(config->getPropertiesFile(), "ColouredKeys", true);
}

// ---------------------------------------------------------------------------------------------

StopKnobButton::StopKnobButton(const XUIElement& element, UILink* link, int keyboard, int stop,
                               bool inverted)
    : XUIButton(element), UILink(link), keyboard_(keyboard), stop_(stop), inverted_(inverted) {
  addListener(this);
  juce::Timer::startTimer(kRefreshMs);
}

StopKnobButton::~StopKnobButton() {
  juce::Timer::stopTimer();
  stopAnimation();
  removeListener(this);
}

uint32_t StopKnobButton::onState() const {
  // With 8 states the last one is 7, so on is 7 and off is 0, or the reverse when inverted. The
  // max keeps a count of 0 from wrapping round to a huge unsigned number.
  const uint32_t last = static_cast<uint32_t>(std::max(element().stateCount(), 1) - 1);
  return inverted_ ? 0 : last;
}

uint32_t StopKnobButton::offState() const {
  const uint32_t last = static_cast<uint32_t>(std::max(element().stateCount(), 1) - 1);
  return inverted_ ? last : 0;
}

// Moves one frame towards the target and leaves the rest to tick: from state 0 to target 3 it
// shows 1 at once and the clock brings 2 and 3. At the target it changes nothing.
void StopKnobButton::stepOnce() {
  const uint32_t cur = static_cast<uint32_t>(getState());
  if (cur > target_) {
    setState(static_cast<int>(cur - 1));
  } else if (cur < target_) {
    setState(static_cast<int>(cur + 1));
  }
  if (static_cast<uint32_t>(getState()) != target_) startAnimation();
}

void StopKnobButton::buttonClicked(juce::Button* button) {
  if (button != this) return;
  // The choice goes by the target and not by the frame on show, so a click in mid-turn reverses
  // the knob.
  const bool on = target_ != onState();
  target_ = on ? onState() : offState();
  stepOnce();
  sendEngineEvent(EngineEvent::stopChange(keyboard_, stop_, on, 0));
}

void StopKnobButton::tick() {
  // timerCallback or a click may have finished the turn since the last tick, which leaves just the
  // clock to stop.
  if (static_cast<uint32_t>(getState()) == target_) {
    stopAnimation();
    return;
  }
  stepOnce();
  if (static_cast<uint32_t>(getState()) == target_) stopAnimation();
}

void StopKnobButton::timerCallback() {
  const bool shown = target_ == onState();
  // Starts as the current target, so a keyboard or stop number the engine does not have leaves the
  // knob as it is.
  bool on = shown;
  {
    // The lock is held only while the status is read; the knob is turned after its release.
    AllUserParams& params = getUIParams();
    AllUserParams::Lock lock(params, AllUserParams::kPartRuntime);
    const EngineStatus& s = params.status();
    if (s.changeCount == lastStatusVersion_) return;
    lastStatusVersion_ = s.changeCount;
    if (keyboard_ >= 0 && static_cast<size_t>(keyboard_) < s.stops.size() && stop_ >= 0 &&
        static_cast<size_t>(stop_) < s.stops[keyboard_].size()) {
      on = s.stops[keyboard_][stop_];
    }
  }
  if (on == shown) return;
  target_ = on ? onState() : offState();
  stepOnce();
}

// ---------------------------------------------------------------------------------------------

V0Component::V0Component(const XUIElement& element, UILink* link)
    : XUISection(element), UILink(link) {
  // Added without being shown; timerCallback decides its visibility from the stop state.
  stopLamp_ = std::make_unique<XUISection>(element.findSection("prestant_display"));
  addChildComponent(stopLamp_.get());

  const XUIElement keys = element.findSection("keyboard");
  keyboardArea_ = keys.getBounds();
  // The keyboard is given a reference to this link, so the link is made first.
  keyboardLink_ = std::make_unique<KeyboardUILink>(this);
  keyboard_ = std::make_unique<PianoKeyboardComponent>(*keyboardLink_, keys);
  keyboard_->setBounds(keyboardArea_);
  addAndMakeVisible(keyboard_.get());

  meter_ = std::make_unique<VUMeter>(element.findSection("vumeter"), this);
  addAndMakeVisible(meter_.get());

  panicButton_ = std::make_unique<XUIButton>(element.findButton("bt_panic"));
  panicButton_->opaqueHitTest = true;
  addAndMakeVisible(panicButton_.get());
  panicButton_->addListener(this);

  stopKnob_ = std::make_unique<StopKnobButton>(element.findButton("bt_prestant"), this, 0, 1,
                                               false);
  addAndMakeVisible(stopKnob_.get());

  settingsButton_ = std::make_unique<XUIButton>(element.findButton("bt_settings"));
  addAndMakeVisible(settingsButton_.get());
  settingsButton_->addListener(this);

  volumeSlider_ = std::make_unique<BrovaneXUISlider>(element.findSlider("volume_slider"), "dB");
  volumeSlider_->setName("Volume");
  volumeSlider_->minimum = kVolumeMin;
  volumeSlider_->maximum = kVolumeMax;
  volumeSlider_->addListener(this);
  addAndMakeVisible(volumeSlider_.get());

  mixSlider_ = std::make_unique<BrovaneXUISlider>(element.findSlider("mix_slider"), "%%");
  mixSlider_->setName("Mix");
  mixSlider_->maximum = kMixMax;
  mixSlider_->minimum = kMixMin;
  mixSlider_->addListener(this);
  addAndMakeVisible(mixSlider_.get());

  // Needs both sliders in place; polling starts last, once the widgets exist.
  loadState();
  startTimer(kRefreshMs);
}

V0Component::~V0Component() {
  // Saving reads the sliders, so it has to come before they are reset. The keyboard then goes
  // before the link it sends through.
  saveState();
  keyboard_.reset();
  keyboardLink_.reset();
  meter_.reset();
  panicButton_->removeListener(this);
  settingsButton_->removeListener(this);
  panicButton_.reset();
  stopKnob_.reset();
  settingsButton_.reset();
  volumeSlider_.reset();
  mixSlider_.reset();
  stopLamp_.reset();
  stopTimer();
  UILink::detach();
}

void V0Component::sliderValueChanged(CustomSlider* slider) {
  int32_t group;
  {
    AllUserParams& params = getUIParams();
    AllUserParams::EditLock lock(params, AllUserParams::kPartUser);
    const float value = static_cast<float>(slider->getSliderValue());
    if (slider == volumeSlider_.get()) {
      params.mix().mixage_volume_db = value;
      group = kVolumeGroup;
    } else if (slider == mixSlider_.get()) {
      params.mix().mixage_reverb_pc = value;
      group = kMixGroup;
    } else {
      // An unknown slider has written nothing, so the edit is not to count as a new version of the
      // parameters, and no group is announced.
      lock.setChangesVersion(false);
      return;
    }
  }
  // Sent after the lock's block has ended, because a receiver such as paramsChanged locks the same
  // part.
  notifyGroupChanged(true, group);
}

void V0Component::paramsChanged(const ParamGroup& changed) {
  AllUserParams& params = getUIParams();
  if (changed.test(kVolumeGroup)) {
    AllUserParams::Lock lock(params, AllUserParams::kPartUser);
    volumeSlider_->setSliderValue(true, params.mix().mixage_volume_db);
  }
  if (changed.test(kMixGroup)) {
    AllUserParams::Lock lock(params, AllUserParams::kPartUser);
    mixSlider_->setSliderValue(true, params.mix().mixage_reverb_pc);
  }
}

void V0Component::buttonClicked(juce::Button* button) {
  if (button == panicButton_.get()) {
    getPanicSignal().emit(panicButton_->isLongPress() ? 1 : 0);
  } else if (button == settingsButton_.get()) {
    showOptionsDialog(2, {});
  }
}

void V0Component::timerCallback() {
  AllUserParams& params = getUIParams();
  AllUserParams::Lock lock(params, AllUserParams::kPartRuntime);
  const EngineStatus& s = params.status();
  if (s.changeCount == lastStatusVersion_) return;
  lastStatusVersion_ = s.changeCount;
  // The lamp shows stop 1 of the first keyboard; an organ with fewer stops leaves it alone.
  if (!s.stops.empty() && s.stops[0].size() > 1) {
    const bool drawn = s.stops[0][1];
    if (drawn != stopLamp_->isVisible()) stopLamp_->setVisible(drawn);
  }
}

// Restores the sliders and the user parameters together; with no config or no stored state both
// keep what they have.
void V0Component::loadState() {
  PersistentConfig* config = getConfig();
  if (config == nullptr) return;
  std::unique_ptr<juce::XmlElement> xml = storedXmlValue(config->getPropertiesFile(), kStateKey);
  if (xml == nullptr) return;
  float reverb = static_cast<float>(xml->getDoubleAttribute("slider_reverb", 50.0));
  float volume = static_cast<float>(xml->getDoubleAttribute("slider_volume", 0.0));
  // A hand-edited file must not take the engine outside what the sliders can reach.
  if (!std::isfinite(volume)) volume = 0.0f;
  // A NaN fails every comparison and would pass through jlimit unchanged, so non-finite values get
  // their defaults first. After that a volume of 40 becomes 12 and a mix of -5 becomes 0.
  if (!std::isfinite(reverb)) reverb = 50.0f;
  volume = juce::jlimit(static_cast<float>(kVolumeMin), static_cast<float>(kVolumeMax), volume);
  reverb = juce::jlimit(static_cast<float>(kMixMin), static_cast<float>(kMixMax), reverb);
  volumeSlider_->setSliderValue(true, volume);
  mixSlider_->setSliderValue(true, reverb);
  AllUserParams& params = getUIParams();
  AllUserParams::EditLock lock(params, AllUserParams::kPartUser);
  params.mix().mixage_volume_db = volume;
  params.mix().mixage_reverb_pc = reverb;
}

// Stores the sliders' own values under the attribute names loadState reads; the key doubles as the
// tag name.
void V0Component::saveState() {
  PersistentConfig* config = getConfig();
  if (config == nullptr) return;
  juce::XmlElement xml(kStateKey);
  xml.setAttribute("slider_volume", volumeSlider_->getSliderValue());
  xml.setAttribute("slider_reverb", mixSlider_->getSliderValue());
  config->getPropertiesFile().setValue(kStateKey, &xml);
}

}  // namespace vesk
