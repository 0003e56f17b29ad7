// The on-screen keyboard of the front panel: all 128 MIDI notes as piano keys, a window of
// them from note 40, keys lit while the organ or MIDI input holds them, keys that trigger a
// MIDI mapping marked, and notes played with the mouse.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "eng/all_user_params.h"
#include "eng/engine_event.h"
#include "eng/midimsg.h"
#include "plugin/animation_timer.h"
#include "plugin/gui_utils.h"
#include "plugin/xui_widgets.h"

namespace vesk {

// The keyboard's geometry, shared through the interface manager with whoever draws along it.
class GraphicalKeyboardState {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void keyboardStateChanged() = 0;
  };

  GraphicalKeyboardState() = default;
  // Every listener must have left.
  ~GraphicalKeyboardState();
  GraphicalKeyboardState(const GraphicalKeyboardState&) = delete;
  GraphicalKeyboardState& operator=(const GraphicalKeyboardState&) = delete;

  bool hasListener(const Listener* listener) const;
  void addListener(Listener* listener);
  void removeListener(Listener* listener);
  // Tells every listener but `except`.
  void notifyListeners(const Listener* except);

  bool present = false;
  int margin = 0;
  int visibleWidth = 0;
  int scrollOffset = 0;
  int whiteKeyWidth = 0;
  int highlightFirst = 60;
  int highlightCount = 0;
  std::vector<int> markedNotes;

 private:
  std::vector<Listener*> listeners_;
};

// What the keyboard asks of the interface manager's link to the instrument. The manager's
// UILink answers it: engine events and MIDI go where the link sends them, held channels come
// from its MIDI state tracker, the preference from its configuration.
class KeyboardLink {
 public:
  virtual ~KeyboardLink() = default;
  virtual void sendEngineEvent(const EngineEvent& event) = 0;
  virtual void sendMidiMessage(const MidiMsg& msg) = 0;
  // Bit c set: MIDI input holds `note` on channel c (the MIDI state tracker's key mask).
  virtual uint16_t heldChannels(int note) const = 0;
  virtual AllUserParams& getUIParams() = 0;
  virtual GraphicalKeyboardState& getKeyboardState() = 0;
  // The "ColouredKeys" preference; true when unset.
  virtual bool colouredKeys() const = 0;
};

class PianoKeyboardComponent : public XUISection,
                               public AnimationTimer,
                               public juce::Button::Listener,
                               public GraphicalKeyboardState::Listener {
 public:
  static constexpr int kKeys = 128;
  static constexpr int kLooks = 6;
  static constexpr int kColours = 12;
  static constexpr int kFirstShownKey = 40;
  static constexpr int kLastFittingKey = 89;
  static constexpr int kQuickClickMs = 30;
  static constexpr int kQuickClickTicks = 8;

  struct KeyInfo {
    bool lit = false;
    bool notPlayable = true;
    bool hasOrganKey = true;
    bool shown = false;
    int32_t mappingIndex = -1;
    int32_t note = 0;
    juce::Time pressTime;
    int32_t pressY = 0;
    bool isBlack = false;
    int32_t x = 0, y = 0, w = 0, h = 0;
    int32_t leftNotch = 0, rightNotch = 0, notchDepth = 0;
    int32_t colour = 0, look = 0;
    int32_t releaseTicks = 0;
    bool pendingRelease = false;
    KeyInfo* previous = nullptr;
    KeyInfo* next = nullptr;
    // What the last press sent, so that its release answers exactly that.
    bool sentKeyDown = false;
    bool sentTrigger = false;
    MidiMsg trigger;
  };

  PianoKeyboardComponent(KeyboardLink& link, const XUIElement& element);
  ~PianoKeyboardComponent() override;

  void mouseExit(const juce::MouseEvent& event) override;
  void mouseDown(const juce::MouseEvent& event) override;
  void mouseDrag(const juce::MouseEvent& event) override;
  void mouseUp(const juce::MouseEvent& event) override;
  void mouseWheelMove(const juce::MouseEvent& event, const juce::MouseWheelDetails& wheel) override;
  void paint(juce::Graphics& g) override;

  void tick() override;
  void buttonClicked(juce::Button* button) override;
  void keyboardStateChanged() override;

  // Looks and colours of every key from its state; returns how many changed.
  int updateKeyLooks();
  // Takes the organ's keys and the mappings when the status changed; true when any key did.
  bool refreshFromParams();

  const KeyInfo& key(int note) const { return keys_[static_cast<size_t>(note)]; }
  int currentKey() const { return currentKey_; }
  int margin() const { return margin_; }
  int scroll() const { return scroll_; }
  // The shown key under a point of the component (black keys first), -1 for none.
  int keyAt(juce::Point<int> point) const;
  bool scrollButtonVisible(bool left) const;
  const juce::Image& keyImage(int look, int colour) const;
  static bool imagesBuilt();

 private:
  struct CachedImage {
    juce::Image image;
    float scale = 1.0f;
  };

  int n(float v) const;
  void layOutKeys();
  void buildImageCache();
  void updateScrollButtons();
  void press(KeyInfo& key, const juce::MouseEvent& event);
  void release(KeyInfo& key);
  void sendKeyUp(KeyInfo& key);
  void changed();

  KeyboardLink& link_;
  std::array<KeyInfo, kKeys> keys_;
  int margin_ = 0;
  int scroll_ = 0;
  int currentKey_ = -1;
  int eventChannel_ = 0;
  bool coloured_ = false;
  uint64_t lastStatusVersion_ = 0;
  bool refreshedOnce_ = false;
  float zoom_ = 1.0f;
  XUIImageLayer keysImage_, keysReversed_, keysBlack_, keysBlackMask_, keysWhiteMask_;
  CachedImage cache_[kLooks][13];
  std::unique_ptr<XUIButton> scrollLeft_, scrollRight_;
  WheelStepState wheel_;
  GraphicalKeyboardState& state_;
};

}  // namespace vesk
