// The export dialog's form: what it renders (the open sequence by name, or the whole playlist),
// format, rate, depth, quality, normalisation and the target file. "Export" stores the choices
// and hands the request on; the export itself runs in the main window.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

#include "standalone/export_settings.h"

namespace vesk {

class ExportDialog : public juce::Component, private juce::Timer {
 public:
  using Submit = std::function<void(std::unique_ptr<DoBounceMessage>)>;
  // What an export renders, in words: the whole playlist, or the open sequence.
  using Describe = std::function<juce::String(bool wholePlaylist)>;
  static constexpr int kRefreshMilliseconds = 250;

  ExportDialog(juce::PropertiesFile& preferences, Submit onSubmit, Describe describe = {});
  ~ExportDialog() override;

  // The choices the form shows now.
  ExportChoices choices() const;
  // Stores the choices and submits the request, which carries the subject shown; false (and
  // nothing stored) without a target.
  bool submit();
  // Shows what an export would render now, and the depth only for formats that have one.
  void refresh();

  // The console's colours: the dialog's ground and its texts.
  void setColours(juce::Colour ground, juce::Colour text);

  void resized() override;
  void paint(juce::Graphics& g) override;

  std::function<void()> onCancel;

  juce::ComboBox format, rate, depth;
  juce::ToggleButton highQuality, normalize, wholePlaylist;
  juce::TextEditor target;
  juce::TextButton choose, exportButton, cancel;
  juce::Label subject;

 private:
  void chooseTarget();
  void timerCallback() override { refresh(); }

  juce::Colour ground_ = juce::Colour(0xff2b2f36);
  juce::PropertiesFile& preferences_;
  Submit submit_;
  Describe describe_;
  juce::Label subjectLabel_, formatLabel_, rateLabel_, depthLabel_, targetLabel_;
  std::unique_ptr<juce::FileChooser> chooser_;
};

}  // namespace vesk
