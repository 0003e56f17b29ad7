// The export dialog's form: format, rate, depth, quality, normalisation, the whole playlist or
// the open sequence, and the target file. "Export" stores the choices and hands the request
// on; the export itself runs in the main window.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

#include "standalone/export_settings.h"

namespace vesk {

class ExportDialog : public juce::Component {
 public:
  using Submit = std::function<void(std::unique_ptr<DoBounceMessage>)>;

  ExportDialog(juce::PropertiesFile& preferences, Submit onSubmit);

  // The choices the form shows now.
  ExportChoices choices() const;
  // Stores the choices and submits the request; false (and nothing stored) without a target.
  bool submit();

  // The console's colours: the dialog's ground and its texts.
  void setColours(juce::Colour ground, juce::Colour text);

  void resized() override;
  void paint(juce::Graphics& g) override;

  std::function<void()> onCancel;

  juce::ComboBox format, rate, depth;
  juce::ToggleButton highQuality, normalize, wholePlaylist;
  juce::TextEditor target;
  juce::TextButton choose, exportButton, cancel;

 private:
  void chooseTarget();

  juce::Colour ground_ = juce::Colour(0xff2b2f36);
  juce::PropertiesFile& preferences_;
  Submit submit_;
  juce::Label formatLabel_, rateLabel_, depthLabel_, targetLabel_;
  std::unique_ptr<juce::FileChooser> chooser_;
};

}  // namespace vesk
