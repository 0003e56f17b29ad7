// The audio half of the devices page: a device-type box over a settings panel with the output
// device, a test button, the active output channels as stereo pairs, the sample rate and a
// thinned-out list of buffer sizes, every size following the interface's zoom. It works on the
// framework's device manager and follows its change messages only.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "bas/noncopyable.h"
#include "plugin/z_text_button.h"

namespace vesk {

// The device's input level, measured while the meter exists.
class SimpleDeviceManagerInputLevelMeter : public juce::Component, private juce::Timer {
 public:
  explicit SimpleDeviceManagerInputLevelMeter(juce::AudioDeviceManager& manager);
  void paint(juce::Graphics& g) override;

 private:
  void timerCallback() override;
  juce::AudioDeviceManager::LevelMeter::Ptr meter_;
  float level_ = 0.0f;
};

class CustomAudioDeviceSettingsPanel : public juce::Component,
                                       public juce::ComboBox::Listener,
                                       public juce::ChangeListener,
                                       public juce::Button::Listener {
 public:
  struct SetupDetails {
    juce::AudioDeviceManager* manager = nullptr;
    int minInputChannels = 0, maxInputChannels = 0;
    int minOutputChannels = 0, maxOutputChannels = 0;
    bool useStereoPairs = true;
  };

  // The active channels of one side as stereo pairs, one row per pair.
  class ChannelSelectorListBox : public juce::ListBox, public juce::ListBoxModel {
   public:
    enum Kind { Input = 0, Output = 1 };
    ChannelSelectorListBox(const SetupDetails& setup, Kind kind, const juce::String& noItems);

    void refresh();
    int getNumRows() override { return items_.size(); }
    void paintListBoxItem(int row, juce::Graphics& g, int width, int height,
                          bool selected) override;
    void listBoxItemClicked(int row, const juce::MouseEvent& e) override;
    void listBoxItemDoubleClicked(int row, const juce::MouseEvent&) override { flipRow(row); }
    void returnKeyPressed(int row) override { flipRow(row); }
    void paint(juce::Graphics& g) override;

    // Switches the pair of the row on or off, keeping between min / 2 and max / 2 pairs on.
    void flipRow(int row);
    bool isRowActive(int row) const;
    // The height the panel gives the list for its rows.
    int bestHeight(int maxHeight) const;
    const juce::StringArray& items() const { return items_; }

   private:
    SetupDetails setup_;
    Kind kind_;
    juce::String noItems_;
    juce::StringArray items_;
  };

  // "A + B" for each pair of channel names, the second without the prefix both share; a last
  // odd channel is paired with nothing.
  static juce::StringArray stereoPairNames(const juce::StringArray& names);
  // The buffer-size box's items (id = size, text) for the device's sizes.
  static std::vector<std::pair<int, juce::String>> bufferSizeItems(
      const juce::Array<int>& sizes, int current, double rate, int& step);

  CustomAudioDeviceSettingsPanel(juce::AudioIODeviceType& type, const SetupDetails& setup,
                                 int bufferSizeStep);
  ~CustomAudioDeviceSettingsPanel() override;

  void updateAllControls();
  void resized() override;
  void comboBoxChanged(juce::ComboBox* box) override;
  void buttonClicked(juce::Button* button) override;
  void changeListenerCallback(juce::ChangeBroadcaster*) override { updateAllControls(); }

  juce::ComboBox* outputDeviceBox() const { return outputDeviceBox_.get(); }
  juce::ComboBox* sampleRateBox() const { return sampleRateBox_.get(); }
  juce::ComboBox* bufferSizeBox() const { return bufferSizeBox_.get(); }
  ChannelSelectorListBox* outputChannelList() const { return outputChannelList_.get(); }
  juce::Label* outputDeviceLabel() const { return outputDeviceLabel_.get(); }
  juce::Button* testButton() const { return testButton_.get(); }
  // The framework's text of the last set-up that failed to open (empty after a success).
  const juce::String& lastError() const { return lastError_; }

 private:
  void updateDeviceBox(std::unique_ptr<juce::ComboBox>& box, std::unique_ptr<juce::Label>& label,
                       bool input);
  void updateChannelList(std::unique_ptr<ChannelSelectorListBox>& list,
                         std::unique_ptr<juce::Label>& label, bool input,
                         juce::AudioIODevice& device);
  // Makes the box with its caption the first time, else empties it.
  void emptyBox(std::unique_ptr<juce::ComboBox>& box, std::unique_ptr<juce::Label>& label,
                const juce::String& caption);
  void updateSampleRates(juce::AudioIODevice& device);
  void updateBufferSizes(juce::AudioIODevice& device);
  void showDeviceSelection();
  void updateControlPanelButton();
  void applySetup(const juce::AudioDeviceManager::AudioDeviceSetup& setup);
  std::unique_ptr<juce::Label> makeLabel(const juce::String& text, juce::Component& control);

  juce::AudioIODeviceType& type_;
  SetupDetails setup_;
  int bufferSizeStep_;
  std::unique_ptr<juce::ComboBox> outputDeviceBox_, inputDeviceBox_, sampleRateBox_,
      bufferSizeBox_;
  std::unique_ptr<juce::Label> outputDeviceLabel_, inputDeviceLabel_, sampleRateLabel_,
      bufferSizeLabel_, outputChanLabel_, inputChanLabel_;
  std::unique_ptr<ZTextButton> testButton_;
  std::unique_ptr<SimpleDeviceManagerInputLevelMeter> inputLevelMeter_;
  std::unique_ptr<ZTextButton> controlPanelButton_;
  std::unique_ptr<ChannelSelectorListBox> inputChannelList_, outputChannelList_;
  juce::String lastError_;
};

class CustomAudioDeviceSelectorComponent : public juce::Component,
                                           public juce::ComboBox::Listener,
                                           public juce::Button::Listener,
                                           public juce::ChangeListener,
                                           private NonCopyable {
 public:
  // Every size of the selector and its panel is multiplied by this; the last selector made
  // sets it.
  static float uiScale;
  // The colour of the selector's captions, which lie on the page's ground.
  static juce::Colour labelColour;

  CustomAudioDeviceSelectorComponent(juce::AudioDeviceManager& manager, int minInputChannels,
                                     int maxInputChannels, int minOutputChannels,
                                     int maxOutputChannels, float scale, int bufferSizeStep);
  ~CustomAudioDeviceSelectorComponent() override;

  void updateAllControls();
  void resized() override;
  void comboBoxChanged(juce::ComboBox* box) override;
  void buttonClicked(juce::Button*) override {}
  void changeListenerCallback(juce::ChangeBroadcaster*) override { updateAllControls(); }

  juce::ComboBox* deviceTypeBox() const { return deviceTypeBox_.get(); }
  CustomAudioDeviceSettingsPanel* settingsPanel() const { return settingsPanel_.get(); }

 private:
  juce::AudioDeviceManager& manager_;
  std::unique_ptr<juce::ComboBox> deviceTypeBox_;
  std::unique_ptr<juce::Label> deviceTypeLabel_;
  std::unique_ptr<CustomAudioDeviceSettingsPanel> settingsPanel_;
  juce::String settingsPanelType_;
  int minOutputChannels_, maxOutputChannels_, minInputChannels_, maxInputChannels_;
  int bufferSizeStep_;
};

}  // namespace vesk
