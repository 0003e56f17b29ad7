/*
 * Shows the archive dialog and turns its clicks into changes of the TotalMidiRecall it points to.
 * That object holds the settings: updateEnableState copies them into the widgets, and
 * updateArchiveStats counts the files on disk. Clicks arrive in buttonClicked; the retention and
 * clear buttons open menus whose method runs twice, first with kShowMenu to open the menu and
 * later with the chosen item. The retention items follow the archive's table by position and the
 * clear items follow the cases of clearBounds, so an order must change in both places.
 */
#include "standalone/total_midi_recall_component.h"

#include <cmath>
#include <ctime>
#include <iterator>

#include "bas/chrono.h"
#include "bas/env.h"
#include "bas/fstools.h"
#include "bas/i18n.h"
#include "plugin/gui_utils.h"
#include "plugin/juce_text.h"
#include "plugin/look_and_feel.h"
#include "plugin/menu_callback.h"
#include "plugin/pico_html_component.h"
#include "plugin/xui.h"
#include "standalone/total_midi_recall.h"

namespace vesk {

namespace {

constexpr int kMaxCountedFiles = 100001;
constexpr int kOneYear = 31536000;
constexpr int kSixMonths = 16070400;
constexpr int kOneMonth = 2678400;
// Exactly 7 days, while the retention labelled one week is 691200 seconds, 8 days: the clear menu
// gives no slack.
constexpr int kOneWeek = 604800;

}  // namespace

std::vector<TotalMidiRecallComponent::RetentionChoice>
TotalMidiRecallComponent::retentionChoices() {
  // A day and a week carry some slack, so the take of last Monday evening is still there on
  // Monday morning.
  const juce::String labels[] = {tr("One hour"),   tr("One day"),    tr("One week"),
                                 tr("One month"),  tr("Six months"), tr("One year"),
                                 tr("A billion years")};
  static_assert(std::size(labels) == std::size(TotalMidiRecall::kRetentions));
  std::vector<RetentionChoice> choices;
  // Label and seconds are paired by index. The largest value, 1576800000, still fits a 32-bit int.
  for (size_t i = 0; i < std::size(labels); ++i)
    choices.push_back({static_cast<int>(TotalMidiRecall::kRetentions[i]), labels[i]});
  return choices;
}

int TotalMidiRecallComponent::nearestChoice(double seconds) {
  return TotalMidiRecall::nearestRetention(seconds);
}

juce::String TotalMidiRecallComponent::countText(int files, int64_t bytes) {
  if (files <= 0) return tr("No MIDI files are currently archived");
  juce::String text = tr("%{COUNT} files are currently archived (%{NBBYTES} kB)");
  text = text.replace("%{COUNT}", juce::String(files));
  // Rounds up, so 1 byte shows as 1 kB and 1025 bytes as 2.
  return text.replace("%{NBBYTES}", juce::String((bytes + 1023) / 1024));
}

std::pair<double, double> TotalMidiRecallComponent::clearBounds(int item, int sinceMidnight) {
  // Ages count back from now, so at 10:00 sinceMidnight is 36000: today's files have ages 0 to
  // 36000 and item 7 takes 36000 and more. Item 1 falls to the default, whose lower bound makes
  // deleteArchivedFiles return without deleting.
  const double none = TotalMidiRecall::kNoAgeLimit;
  switch (item) {
    case 2: return {0, sinceMidnight};
    case 3: return {kOneYear, none};
    case 4: return {kSixMonths, none};
    case 5: return {kOneMonth, none};
    case 6: return {kOneWeek, none};
    case 7: return {sinceMidnight, none};
    case 8: return {0, none};
    default: return {none, none};
  }
}

TotalMidiRecallComponent::TotalMidiRecallComponent(TotalMidiRecall* archive, UILink* link,
                                                   const XUIElement& element)
    : XUISection(element), UILink(link), archive_(archive), zoom_(element.hierarchy()->getZoom()) {
  textColour_ = getUIHierarchy()->getColour("menu_fg");

  description_ = std::make_unique<PicoHtmlComponent>();
  description_->setBounds(element.findSection("description").getBounds());
  description_->setDefaultFont(juce::Font(13.0f * zoom_));
  description_->setJustification(juce::Justification::horizontallyJustified |
                                 juce::Justification::top);
  const float margin = 8.0f * zoom_;
  description_->setMargins(margin, margin, margin, margin);
  juce::String text = tr(
      "This standalone version of %{PRODUCT_NAME} can record everything you play on your MIDI "
      "keyboard. The recorded sequences are saved as MIDI files in the 'Archive' folder.");
  text = text.replace("%{PRODUCT_NAME}", juce::String::fromUTF8(productName().c_str()));
  if (text != description_->getText()) {
    description_->setText(text);
    description_->repaint();
  }
  addAndMakeVisible(*description_);

  // Buttons come before labels, because makeLabel places a label by its button's bounds. Empty
  // texts given here are filled by the two update calls at the end.
  enableButton_ = makeButton(element, "archive_enable_bt", {});
  retentionButton_ = makeButton(element, "archive_duration_bt", {});
  retentionButton_->arrowKind = 3;
  browseButton_ = makeButton(element, "archive_browse_bt", tr("Browse..."));
  clearButton_ = makeButton(element, "archive_clear_bt", tr("Clear"));
  clearButton_->arrowKind = 3;
  closeButton_ = makeButton(element, "close_bt", tr("Close"));

  statusLabel_ = makeLabel(*enableButton_, {});
  retentionLabel_ = makeLabel(*retentionButton_, tr("Retention period of archived MIDI recordings"));
  retentionLabel_->setMinimumHorizontalScale(0.95f);
  countLabel_ = makeLabel(*browseButton_, {});

  updateArchiveStats();
  updateEnableState();
}

TotalMidiRecallComponent::~TotalMidiRecallComponent() {
  // The buttons are members and are destroyed after this body, so the listener is taken off while
  // they still exist.
  for (XUIButton* b : {enableButton_.get(), retentionButton_.get(), browseButton_.get(),
                       clearButton_.get(), closeButton_.get()})
    b->removeListener(this);
}

std::unique_ptr<XUIButton> TotalMidiRecallComponent::makeButton(const XUIElement& element,
                                                                const char* name,
                                                                const juce::String& text) {
  auto button = std::make_unique<XUIButton>(element.findButton(name));
  button->setFont(juce::Font(13.0f * zoom_));
  // An empty text leaves the button's own text alone; updateEnableState sets it later for the
  // enable and retention buttons.
  if (text.isNotEmpty()) button->setButtonText(text);
  button->addListener(this);
  addAndMakeVisible(*button);
  return button;
}

std::unique_ptr<juce::Label> TotalMidiRecallComponent::makeLabel(XUIButton& button,
                                                                 const juce::String& text) {
  // The label fills the space left of its button. At zoom 1 q is 10; a button at x 200, y 40 with
  // height 20 gets a label at 10, 35 of size 180 by 30, which ends 10 before the button and shares
  // its centre line.
  const int q = nearest(10.0f * zoom_);
  auto label = std::make_unique<juce::Label>(juce::String(), text);
  label->setBounds(q, button.getY() - q / 2, button.getX() - 2 * q, button.getHeight() + q);
  label->setJustificationType(juce::Justification::centredRight);
  label->setFont(juce::Font(13.0f * zoom_));
  label->setColour(juce::Label::textColourId, textColour_);
  addAndMakeVisible(*label);
  return label;
}

void TotalMidiRecallComponent::paint(juce::Graphics& g) {
  KvlLookAndFeel& lf = KvlLookAndFeel::getInstance();
  // The frame covers the whole area and so comes first. JUCE paints children after their parent,
  // so the description's text lands on the inset.
  lf.drawDialogFrame(g, getLocalBounds());
  // The explanation reads as the other pages' texts do: dark on a white inset.
  lf.drawPanel(g, description_->getBounds(), KvlLookAndFeel::panelFillColour(),
               KvlLookAndFeel::panelOutlineColour());
  g.setColour(textColour_);
  g.setFont(juce::Font(16.0f * zoom_, juce::Font::bold));
  g.drawText(tr("MIDI Archiver"), 0, 0, getWidth(), nearest(50.0f * zoom_),
             juce::Justification::centred, false);
}

bool TotalMidiRecallComponent::keyPressed(const juce::KeyPress& key) {
  if (key.getKeyCode() != juce::KeyPress::escapeKey) return false;
  setVisible(false);
  return true;
}

void TotalMidiRecallComponent::updateEnableState() {
  const std::vector<RetentionChoice> choices = retentionChoices();
  // Shows the nearest offered period without changing the stored one: 86400 seconds reads "One
  // day", whose value is 108000, and the archive still purges by 86400.
  retentionButton_->setButtonText(choices[nearestChoice(archive_->maxSeconds)].label);
  enableButton_->setButtonText(archive_->enabled ? tr("Disable") : tr("Enable"));
  if (archive_->enabled) {
    statusLabel_->setColour(juce::Label::textColourId, textColour_);
    statusLabel_->setText(tr("Automatic recording is enabled"), juce::dontSendNotification);
  } else {
    statusLabel_->setColour(juce::Label::textColourId, juce::Colour(0xffc00000u));
    statusLabel_->setText(tr("Automatic recording is disabled !"), juce::dontSendNotification);
  }
}

void TotalMidiRecallComponent::updateArchiveStats() {
  DirectoryWalker walker;
  // Files lie below a year and a month folder, hence 3 here, where the archive adds single month
  // folders with 1.
  walker.addRoot(archive_->root(), 3, 0);
  walker.rewind();
  int files = 0;
  int64_t bytes = 0;
  DirectoryWalker::Entry entry;
  while (files < kMaxCountedFiles && walker.next(entry)) {
    if (entry.path.isDirectory() || entry.status == DirectoryWalker::Removed) continue;
    // Counts by extension alone, so a foreign .mid file is included although deletion by age
    // leaves it in place.
    if (!entry.path.hasExtension("mid")) continue;
    ++files;
    bytes += static_cast<int64_t>(entry.size);
  }
  // The counts start at -1, so the first call sets the label even for an empty archive.
  if (files == fileCount_ && bytes == byteCount_) return;
  fileCount_ = files;
  byteCount_ = bytes;
  countLabel_->setText(countText(files, bytes), juce::dontSendNotification);
}

void TotalMidiRecallComponent::buttonClicked(juce::Button* button) {
  if (button == closeButton_.get()) {
    setVisible(false);  // the holder closes and deletes the panel
  } else if (button == enableButton_.get()) {
    // setEnabled rescans at once, so turning recording off also empties the list of recent takes;
    // the files stay.
    archive_->setEnabled(!archive_->enabled);
    updateEnableState();
  } else if (button == retentionButton_.get()) {
    showRetentionMenu(kShowMenu);
  } else if (button == browseButton_.get()) {
    if (!revealInFileManager(archive_->root(), true)) {
      // Without a desktop handler nothing would open: the musician is told where the files are.
      const juce::String where = textFromBytes(archive_->root().str(true));
      juce::AlertWindow::showMessageBoxAsync(
          juce::MessageBoxIconType::InfoIcon, tr("MIDI Archiver"),
          tr("No file manager could be opened (the desktop's \"xdg-open\" is missing). The "
             "archived MIDI files are in:") +
              "\n\n" + where,
          tr("OK"), this);
    }
  } else if (button == clearButton_.get()) {
    showClearMenu(kShowMenu);
  }
}

void TotalMidiRecallComponent::showRetentionMenu(int result) {
  const std::vector<RetentionChoice> choices = retentionChoices();
  if (result == kShowMenu) {
    juce::PopupMenu menu;
    const int ticked = nearestChoice(archive_->maxSeconds);
    // Ids start at 1 because JUCE reports 0 for a menu closed without a choice; item n is
    // therefore choices[n - 1].
    for (size_t i = 0; i < choices.size(); ++i)
      menu.addItem(static_cast<int>(i) + 1, choices[i].label, true,
                   static_cast<int>(i) == ticked);
    menu.showMenuAsync(juce::PopupMenu::Options().withTargetComponent(retentionButton_.get()),
                       new MenuCallback::Callback0<juce::Component, TotalMidiRecallComponent>(
                           this, &TotalMidiRecallComponent::showRetentionMenu));
  } else if (result >= 1 && result <= static_cast<int>(choices.size())) {
    // Nothing is deleted here: the archive applies the new period in its destructor, so a shorter
    // choice can still be taken back.
    archive_->maxSeconds = choices[static_cast<size_t>(result - 1)].seconds;
  }
  updateEnableState();
}

void TotalMidiRecallComponent::showClearMenu(int result) {
  if (result == kShowMenu) {
    juce::PopupMenu menu;
    const char* const items[] = {"Remove the most recent entry",
                                 "Remove today's archives",
                                 "Remove entries older than one year",
                                 "Remove entries older than six months",
                                 "Remove entries older than one month",
                                 "Remove entries older than one week",
                                 "Remove entries from yesterday or older",
                                 "Remove ALL entries"};
    for (int i = 0; i < 8; ++i) menu.addItem(i + 1, tr(items[i]));
    menu.showMenuAsync(juce::PopupMenu::Options().withTargetComponent(clearButton_.get()),
                       new MenuCallback::Callback0<juce::Component, TotalMidiRecallComponent>(
                           this, &TotalMidiRecallComponent::showClearMenu));
    return;
  }
  if (result < 1 || result > 8) return;
  std::tm t{};
  timeToTm(static_cast<int64_t>(archive_->now()), t, true);
  // At 10:30:05 this is 37805. The time comes from the archive's own clock, the one
  // deleteArchivedFiles measures ages with.
  const int sinceMidnight = t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
  // `recent` has the newest start first, so its front is the most recent entry. An empty path
  // means there is no file to remove.
  if (result == 1 && !archive_->recent.empty() && !archive_->recent.front().path.isEmpty()) {
    archive_->recent.front().path.remove();
    // The list would offer the deleted take otherwise.
    archive_->recent.erase(archive_->recent.begin());
    ++archive_->changeCount;
  }
  const std::pair<double, double> bounds = clearBounds(result, sinceMidnight);
  // For item 1 the bounds select nothing. False means that takes of the playlist are deleted too,
  // unlike in the purge of the archive's destructor.
  archive_->deleteArchivedFiles(false, bounds.first, bounds.second);
  updateArchiveStats();
}

}  // namespace vesk
