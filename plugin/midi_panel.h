// The "MIDI" page of the options dialog: the list of the latest MIDI messages the instrument
// received (with its filter and clear mark) and the two buttons that set which channel plays
// the organ and how far notes are transposed.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "eng/all_user_params.h"
#include "plugin/brovane_ui_manager.h"
#include "plugin/uiparam_change_listener.h"
#include "plugin/xui_widgets.h"

namespace vesk {

// What one row of the events list shows.
struct MidiEventRowTexts {
  std::string time;
  std::string channel;
  std::string description;
  std::string value;
  juce::Colour descriptionColour;
};

MidiEventRowTexts midiEventRowTexts(const MidiEventRecord& entry, double clearTime);

// The four columns of a row (x, width) at a zoom, in whole pixels.
struct MidiEventColumns {
  int x[4];
  int width[4];
};
MidiEventColumns midiEventColumns(float zoom);

// What the events list shows of the latest messages.
enum MidiEventFilter { ShowAllEvents = 0, ShowNoteOns = 1, ShowNoteOnsAndOffs = 2 };

// Hides messages before `clearTime` and those up to `clearedThrough` (the newest message
// when the list was cleared, which may lie after the last one shown).
std::vector<MidiEventRecord> filterMidiEvents(const std::vector<MidiEventRecord>& latest,
                                              int filter, double clearTime,
                                              double clearedThrough = -HUGE_VAL);

using MenuItems = std::vector<std::pair<int, juce::String>>;

// The events list's menu: item ids 1 to 3 choose the filter, 4 clears the list.
MenuItems latestEventsMenuItems();
// Item 17 for any channel, then 1 to 16.
MenuItems channelMenuItems();
// Ids t + 1000 for t = -36 to +36 semitones.
MenuItems transposeMenuItems();

juce::String channelButtonText(int32_t channel);
juce::String transposeButtonText(int32_t semitones);

// Stores a chosen channel or transposition in the MIDI mappings under an edit lock; the
// caller tells the listeners afterwards.
void applyChannelMenuResult(AllUserParams& params, int result);
void applyTransposeMenuResult(AllUserParams& params, int result);

// The latest messages the manager received, as a list with a filter and a clear mark; a
// click anywhere in it opens the menu of both.
class LatestMidiEventsComponent : public XUISection, public UILink, public juce::ListBoxModel {
 public:
  LatestMidiEventsComponent(UILink* link, const XUIElement& element);
  ~LatestMidiEventsComponent() override;

  void paramsChanged(const ParamGroup&) override {}
  void midiEventsReceived(const std::vector<MidiEventRecord>& events) override;

  int getNumRows() override;
  void listBoxItemClicked(int row, const juce::MouseEvent& e) override;
  void backgroundClicked(const juce::MouseEvent& e) override;
  void paintListBoxItem(int row, juce::Graphics& g, int width, int height,
                        bool selected) override;
  void resized() override;

  // What a choice of the menu does (ids of latestEventsMenuItems); the rows are rebuilt.
  void menuResult(int result);
  void rebuildRows();

  const std::vector<MidiEventRecord>& entries() const { return entries_; }
  int filter() const { return filter_; }
  double clearTime() const { return clearTime_; }
  juce::ListBox& listBox() { return *listBox_; }

 private:
  void showMenu();

  std::vector<MidiEventRecord> entries_;
  juce::Font font_;
  std::unique_ptr<juce::ListBox> listBox_;
  int filter_ = ShowAllEvents;
  double clearTime_ = 0.0;
  double clearedThrough_ = -HUGE_VAL;
};

class MidiPanel : public juce::Component, public juce::Button::Listener, public UILink {
 public:
  explicit MidiPanel(UILink* link);
  ~MidiPanel() override;

  void paint(juce::Graphics& g) override;
  void buttonClicked(juce::Button* button) override;
  void paramsChanged(const ParamGroup& changed) override;

  // What a choice of either menu does (0, a dismissed menu, never arrives here).
  void channelMenuResult(int result);
  void transposeMenuResult(int result);

  LatestMidiEventsComponent& eventsList() { return *events_; }
  XUIButton& channelButton() { return *channelButton_; }
  XUIButton& transposeButton() { return *transposeButton_; }
  juce::Label& channelLabel() { return *channelLabel_; }
  juce::Label& transposeLabel() { return *transposeLabel_; }

 private:
  std::unique_ptr<XUIButton> makeButton(const XUIElement& panel, const char* name,
                                        const juce::Font& font);
  std::unique_ptr<juce::Label> makeLabel(const juce::String& text, const juce::Font& font,
                                         XUIButton& button);
  void updateButtonTexts();

  std::unique_ptr<LatestMidiEventsComponent> events_;
  std::unique_ptr<XUIButton> channelButton_;
  std::unique_ptr<XUIButton> transposeButton_;
  std::unique_ptr<juce::Label> channelLabel_;
  std::unique_ptr<juce::Label> transposeLabel_;
};

}  // namespace vesk
