/*
 * Builds and runs the export form: stored choices fill the controls, the user edits them, and
 * submit() turns them into a request for the callback given at construction. The controls
 * themselves hold the current state; choices() reads them afresh, so no second copy has to be kept
 * in step. A timer, the format box and the playlist tick box all lead to refresh(), which updates
 * the subject text and the depth row. The subject then travels inside the request, so that a
 * playlist that has moved on can be noticed before rendering.
 */
#include "standalone/export_dialog.h"

namespace vesk {

namespace {

void fill(juce::ComboBox& box, const juce::StringArray& names, int selected) {
  // Item ids start at 1 because a juce::ComboBox keeps id 0 for "nothing selected"; the code
  // elsewhere works with indices, which start at 0.
  box.addItemList(names, 1);
  box.setSelectedItemIndex(selected, juce::dontSendNotification);
}

}  // namespace

ExportDialog::ExportDialog(juce::PropertiesFile& preferences, Submit onSubmit, Describe describe)
    : preferences_(preferences), submit_(std::move(onSubmit)), describe_(std::move(describe)) {
  const ExportChoices stored = ExportChoices::read(preferences_);
  fill(format, ExportChoices::formatNames(), stored.format);
  fill(rate, ExportChoices::rateNames(), stored.rate);
  fill(depth, ExportChoices::depthNames(), stored.depth);
  highQuality.setButtonText(ExportChoices::kHighQualitySettings);
  highQuality.setToggleState(stored.highQuality, juce::dontSendNotification);
  normalize.setButtonText(ExportChoices::kNormalize);
  normalize.setToggleState(stored.normalize, juce::dontSendNotification);
  wholePlaylist.setButtonText(ExportChoices::kWholePlaylist);
  // The false here and in chooseTarget() keeps the editor from sending a text change message for a
  // text the program sets.
  target.setText(stored.target, false);
  target.setTextToShowWhenEmpty("a file, or a folder for the playlist", juce::Colours::grey);

  subjectLabel_.setText("Renders", juce::dontSendNotification);
  subject.setMinimumHorizontalScale(0.7f);
  formatLabel_.setText("Format", juce::dontSendNotification);
  rateLabel_.setText("Sample rate", juce::dontSendNotification);
  depthLabel_.setText("Bit depth", juce::dontSendNotification);
  targetLabel_.setText("Export to", juce::dontSendNotification);
  choose.setButtonText(juce::String::fromUTF8("Choose\xe2\x80\xa6"));
  exportButton.setButtonText("Export");
  cancel.setButtonText("Cancel");

  choose.onClick = [this] { chooseTarget(); };
  format.onChange = [this] { refresh(); };
  wholePlaylist.onClick = [this] { refresh(); };
  exportButton.onClick = [this] { submit(); };
  cancel.onClick = [this] {
    if (onCancel) onCancel();
  };
  for (juce::Component* c : std::initializer_list<juce::Component*>{
           &subjectLabel_, &subject, &formatLabel_, &format, &rateLabel_, &rate, &depthLabel_,
           &depth, &highQuality, &normalize, &wholePlaylist, &targetLabel_, &target, &choose,
           &exportButton, &cancel})
    addAndMakeVisible(c);
  // Inside the 16 pixel margin this leaves 428 by 300. The rows down to the target take 232 of the
  // height with the depth row shown, and the buttons 28 at the bottom, so a further row of 32
  // still fits.
  setSize(460, 332);
  // Comes after addAndMakeVisible, which would show the depth row again if a stored MP3 choice had
  // hidden it earlier.
  refresh();
  // The playlist moves on while the form is open: what it names follows.
  if (describe_) startTimer(kRefreshMilliseconds);
}

// Stopped here because the members that refresh() uses are destroyed before the Timer base class
// is.
ExportDialog::~ExportDialog() { stopTimer(); }

void ExportDialog::refresh() {
  // MP3 is always encoded from 24 bits: there is no depth to choose.
  const bool depthShown =
      format.getSelectedItemIndex() != DoBounceMessage::kMp3 - DoBounceMessage::kWav;
  // Laid out again only when the visibility changes, not at each timer tick. A hidden depth box
  // keeps its selection, so going from MP3 back to WAV shows the earlier depth.
  if (depth.isVisible() != depthShown) {
    depth.setVisible(depthShown);
    depthLabel_.setVisible(depthShown);
    resized();
  }
  // Without a describer the subject stays empty, which staleExportWarning() takes as nothing to
  // compare.
  const juce::String text = describe_ ? describe_(wholePlaylist.getToggleState()) : juce::String();
  if (text != subject.getText()) subject.setText(text, juce::dontSendNotification);
}

ExportChoices ExportDialog::choices() const {
  ExportChoices c;
  // An index is -1 when a box has no selection; ExportChoices maps that to the first choice when
  // it stores or makes the request.
  c.format = format.getSelectedItemIndex();
  c.rate = rate.getSelectedItemIndex();
  c.depth = depth.getSelectedItemIndex();
  c.highQuality = highQuality.getToggleState();
  c.normalize = normalize.getToggleState();
  c.wholePlaylist = wholePlaylist.getToggleState();
  c.target = target.getText().trim();
  return c;
}

bool ExportDialog::submit() {
  const ExportChoices c = choices();
  // choices() has trimmed the target, so one of blanks alone counts as missing too. The return
  // comes before store(), which leaves the remembered choices as they were.
  if (c.target.isEmpty()) {
    target.setColour(juce::TextEditor::outlineColourId, juce::Colours::red);
    target.repaint();
    return false;
  }
  c.store(preferences_);
  // The text shown can be a timer interval old; it is renewed so that the request names what would
  // render at the moment of the click.
  refresh();
  std::unique_ptr<DoBounceMessage> request = c.request();
  request->subject = subject.getText();
  if (submit_) submit_(std::move(request));
  return true;
}

void ExportDialog::chooseTarget() {
  const bool folder = wholePlaylist.getToggleState();
  const juce::File start = target.getText().trim().isNotEmpty()
                               ? juce::File(target.getText().trim())
                               : juce::File::getSpecialLocation(juce::File::userMusicDirectory);
  // Held in a member because the chooser must outlive this call: launchAsync returns at once and
  // the answer comes later.
  chooser_ = std::make_unique<juce::FileChooser>(
      folder ? "Folder for the exported files" : "Export the sequence to", start);
  const int flags = juce::FileBrowserComponent::saveMode |
                    (folder ? juce::FileBrowserComponent::canSelectDirectories
                            : juce::FileBrowserComponent::canSelectFiles);
  chooser_->launchAsync(flags, [this](const juce::FileChooser& chooser) {
    const juce::File chosen = chooser.getResult();
    // A cancelled chooser gives an empty File, and the target typed before is kept.
    if (chosen != juce::File()) target.setText(chosen.getFullPathName(), false);
  });
}

void ExportDialog::resized() {
  auto area = getLocalBounds().reduced(16);
  // Each row takes 32 pixels off the top of the area: 26 for the line and 6 for the gap. Call
  // order is therefore the order on screen.
  const auto row = [&](juce::Label& label, juce::Component& field) {
    auto line = area.removeFromTop(26);
    label.setBounds(line.removeFromLeft(110));
    field.setBounds(line);
    area.removeFromTop(6);
  };
  row(subjectLabel_, subject);
  row(formatLabel_, format);
  row(rateLabel_, rate);
  // Skipping the hidden row moves everything below it up by 32 pixels; the buttons stay, being cut
  // from the bottom.
  if (depth.isVisible()) row(depthLabel_, depth);
  highQuality.setBounds(area.removeFromTop(24));
  normalize.setBounds(area.removeFromTop(24));
  wholePlaylist.setBounds(area.removeFromTop(24));
  area.removeFromTop(6);
  auto line = area.removeFromTop(26);
  targetLabel_.setBounds(line.removeFromLeft(110));
  // Cut from the right before the target gets the rest: 428 less 110, 90 and 6 leaves 222 pixels
  // for the path.
  choose.setBounds(line.removeFromRight(90));
  line.removeFromRight(6);
  target.setBounds(line);
  auto buttons = area.removeFromBottom(28);
  cancel.setBounds(buttons.removeFromRight(100));
  buttons.removeFromRight(8);
  exportButton.setBounds(buttons.removeFromRight(100));
}

void ExportDialog::setColours(juce::Colour ground, juce::Colour text) {
  ground_ = ground;
  for (juce::Label* label : {&subjectLabel_, &subject, &formatLabel_, &rateLabel_, &depthLabel_,
                             &targetLabel_})
    label->setColour(juce::Label::textColourId, text);
  for (juce::ToggleButton* toggle : {&highQuality, &normalize, &wholePlaylist})
    toggle->setColour(juce::ToggleButton::textColourId, text);
  repaint();
}

void ExportDialog::paint(juce::Graphics& g) { g.fillAll(ground_); }

}  // namespace vesk
