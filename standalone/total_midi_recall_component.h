// The dialog of the automatic MIDI archive: what the archive does, recording on or off, how
// long takes are kept, how many files the archive holds, the archive folder on the desktop,
// and the removal of archived takes by age.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/brovane_ui_manager.h"
#include "plugin/xui_widgets.h"

namespace vesk {

class PicoHtmlComponent;
class TotalMidiRecall;

class TotalMidiRecallComponent : public XUISection,
                                 public UILink,
                                 public juce::Button::Listener {
 public:
  struct RetentionChoice {
    int seconds;
    juce::String label;
  };
  // The ages a musician can keep takes for, shortest first.
  static std::vector<RetentionChoice> retentionChoices();
  // The choice whose seconds lie nearest to `seconds`; ties go to the earlier one.
  static int nearestChoice(double seconds);
  // The count label's text for a number of files and their total size.
  static juce::String countText(int files, int64_t bytes);
  // The ages [from, to] item 2..8 of the clear menu removes, at `sinceMidnight` seconds past
  // local midnight; `to` is TotalMidiRecall::kNoAgeLimit for no upper bound.
  static std::pair<double, double> clearBounds(int item, int sinceMidnight);

  // Asks a menu to show itself; the menu calls back with its result.
  static constexpr int kShowMenu = -666;

  TotalMidiRecallComponent(TotalMidiRecall* archive, UILink* link, const XUIElement& element);
  ~TotalMidiRecallComponent() override;

  void buttonClicked(juce::Button* button) override;
  void paint(juce::Graphics& g) override;
  bool keyPressed(const juce::KeyPress& key) override;
  void paramsChanged(const ParamGroup&) override {}

  void updateArchiveStats();
  void updateEnableState();
  void showRetentionMenu(int result);
  void showClearMenu(int result);

  XUIButton& enableButton() { return *enableButton_; }
  XUIButton& retentionButton() { return *retentionButton_; }
  XUIButton& browseButton() { return *browseButton_; }
  XUIButton& clearButton() { return *clearButton_; }
  XUIButton& closeButton() { return *closeButton_; }
  juce::Label& statusLabel() { return *statusLabel_; }
  juce::Label& retentionLabel() { return *retentionLabel_; }
  juce::Label& countLabel() { return *countLabel_; }
  PicoHtmlComponent& description() { return *description_; }
  int fileCount() const { return fileCount_; }
  int64_t byteCount() const { return byteCount_; }

 private:
  std::unique_ptr<XUIButton> makeButton(const XUIElement& element, const char* name,
                                        const juce::String& text);
  std::unique_ptr<juce::Label> makeLabel(XUIButton& button, const juce::String& text);

  TotalMidiRecall* archive_;
  float zoom_;
  std::unique_ptr<PicoHtmlComponent> description_;
  std::unique_ptr<XUIButton> enableButton_;
  std::unique_ptr<XUIButton> retentionButton_;
  std::unique_ptr<XUIButton> browseButton_;
  std::unique_ptr<XUIButton> clearButton_;
  std::unique_ptr<XUIButton> closeButton_;
  std::unique_ptr<juce::Label> statusLabel_;
  std::unique_ptr<juce::Label> retentionLabel_;
  std::unique_ptr<juce::Label> countLabel_;
  juce::Colour textColour_;
  int fileCount_ = -1;
  int64_t byteCount_ = -1;
};

}  // namespace vesk
