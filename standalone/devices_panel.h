// The "Devices" page of the options dialog: the MIDI inputs with a tick box each ("Listen to
// all MIDI inputs" first) above the audio device selector, in a scrollable view. The page
// keeps its layout while the selector changes size and its lists current while it is shown.
#pragma once

#include <memory>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/brovane_ui_manager.h"
#include "plugin/pico_html_component.h"
#include "standalone/custom_audio_device_selector.h"

namespace vesk {

class AudioAndMidiDeviceManager;
class MidiDeviceManager;

// The MIDI inputs as rows with a tick box; row 0 listens to all of them.
class MidiInputSelector : public juce::ListBox,
                          public juce::ListBoxModel,
                          public juce::ChangeListener {
 public:
  MidiInputSelector(MidiDeviceManager& midi, float zoom);
  ~MidiInputSelector() override;

  int getNumRows() override { return names_.size() + 1; }
  void paintListBoxItem(int row, juce::Graphics& g, int width, int height,
                        bool selected) override;
  void listBoxItemClicked(int row, const juce::MouseEvent&) override;
  void listBoxItemDoubleClicked(int row, const juce::MouseEvent&) override { toggleRow(row); }
  void returnKeyPressed(int row) override { toggleRow(row); }
  void changeListenerCallback(juce::ChangeBroadcaster*) override;
  void paint(juce::Graphics& g) override;

  void toggleRow(int row);
  // Whether the row's tick box is ticked and whether the row can be changed.
  bool isRowTicked(int row) const;
  bool isRowEnabled(int row) const;
  const juce::StringArray& names() const { return names_; }

 private:
  void copyNames();

  MidiDeviceManager& midi_;
  float zoom_;
  juce::StringArray names_;
};

class DevicesSelectorPanel : public juce::Component,
                             public juce::Timer,
                             public PicoHtmlComponent::URLHandler,
                             public UILink,
                             public juce::ChangeListener {
 public:
  // Broadcasts a change of the framework manager when the output devices come or go.
  class AutoRescanDeviceList : public juce::Timer {
   public:
    explicit AutoRescanDeviceList(juce::AudioDeviceManager& manager) : manager_(manager) {}
    void timerCallback() override;

   private:
    juce::AudioDeviceManager& manager_;
    juce::StringArray names_;
    bool seen_ = false;
  };

  DevicesSelectorPanel(UILink* link, AudioAndMidiDeviceManager& devices);
  ~DevicesSelectorPanel() override;

  // Lays the page out for the width: the MIDI list over the audio selector.
  void layout(int width);
  void timerCallback() override;
  bool handleUrl(const juce::URL&) override { return true; }
  void changeListenerCallback(juce::ChangeBroadcaster*) override {}
  void paramsChanged(const ParamGroup&) override {}

  MidiInputSelector& midiSelector() { return *midiSelector_; }
  CustomAudioDeviceSelectorComponent& audioSelector() { return *audioSelector_; }
  AutoRescanDeviceList& rescanner() { return *rescanner_; }
  juce::Label& midiLabel() { return *midiLabel_; }

 private:
  AudioAndMidiDeviceManager& devices_;
  juce::AudioDeviceManager& frameworkManager_;
  float zoom_;
  std::unique_ptr<AutoRescanDeviceList> rescanner_;
  std::unique_ptr<CustomAudioDeviceSelectorComponent> audioSelector_;
  std::unique_ptr<MidiInputSelector> midiSelector_;
  std::unique_ptr<juce::Label> midiLabel_;
  bool layoutInProgress_ = false;
};

class DevicesSelectorPanelViewport : public juce::Viewport {
 public:
  void resized() override;
};

// The page for the options dialog, owned by the caller.
DevicesSelectorPanelViewport* createDevicesPanel(UILink* link, AudioAndMidiDeviceManager& devices);

}  // namespace vesk
