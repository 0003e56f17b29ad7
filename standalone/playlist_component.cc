/*
 * Shows the playlist as a list box with a menu button and a drop hint, and turns clicks, keys,
 * drops and menu choices into changes of the playlist manager that the transport owns. An edit
 * sets the entries, then the current index, then announces the change; onPlaylistChanged recounts
 * the rows and selects the current one. A new selection in turn runs selectedRowsChanged, which
 * loads that entry. The menu and the file choosers answer through callbacks, after the call that
 * opened them has returned. Recent playlists and MIDI files are kept in the configuration's
 * properties file.
 */
#include "standalone/playlist_component.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <juce_gui_extra/juce_gui_extra.h>

#include "bas/i18n.h"
#include "plugin/gui_utils.h"
#include "plugin/juce_text.h"
#include "plugin/look_and_feel.h"
#include "plugin/menu_callback.h"
#include "plugin/notifications.h"
#include "plugin/persistent_config.h"
#include "plugin/xui.h"
#include "standalone/playlist_manager.h"
#include "standalone/transport.h"

namespace vesk {

namespace {

juce::String pathText(const Path& p) { return textFromBytes(p.str(true)); }

}  // namespace

PlaylistComponent::PlaylistComponent(Transport* transport, UILink* link,
                                     const XUIElement& element)
    : XUISection(element),
      UILink(link),
      transport_(transport),
      playlist_(transport->playlist.get()),
      zoom_(element.hierarchy()->getZoom()) {
  font_ = juce::Font(12.0f * zoom_);

  listBox_ = std::make_unique<juce::ListBox>("playlist", this);
  listBox_->setMultipleSelectionEnabled(true);
  listBox_->setRowHeight(nearest(16.0f * zoom_));
  // The panel draws the list's white ground itself, with its outline around the button.
  listBox_->setColour(juce::ListBox::backgroundColourId, juce::Colours::transparentBlack);
  addAndMakeVisible(*listBox_);

  menuButton_ = std::make_unique<XUIButton>(element.findButton("bt_menu"));
  menuButton_->setButtonText(tr("Playlist"));
  menuButton_->arrowKind = 3;
  if (menuButton_->font() != font_) menuButton_->setFont(font_);
  menuButton_->addListener(this);
  addAndMakeVisible(*menuButton_);

  hint_ = std::make_unique<juce::Label>(
      juce::String(), tr("Drag and drop MIDI files, M3U playlists, or folders containing MIDI files"));
  hint_->setFont(font_);
  hint_->setAlpha(0.7f);
  // The hint lies outside the list's white frame, on the light ground of the panel's window.
  hint_->setColour(juce::Label::textColourId, juce::Colours::black);
  hint_->setMinimumHorizontalScale(0.8f);
  addAndMakeVisible(*hint_);

  // Lays out again now that the list, button and hint exist; resized returns early while one of
  // them is missing.
  resized();
  playlist_->changed.connect(this, &PlaylistComponent::onPlaylistChanged);
  listBox_->updateContent();
  selectCurrent();
}

PlaylistComponent::~PlaylistComponent() {
  menuButton_->removeListener(this);
  playlist_->changed.slotDisconnect(this);
  // The list box has this object as its model, so it is deleted while the model can still answer.
  listBox_.reset();
}

juce::String PlaylistComponent::rowText(int row) const {
  if (row < 0 || static_cast<uint64_t>(row) >= playlist_->entryCount())
    return tr("Drag & drop MIDI files here");
  const Path& entry = playlist_->entryAt(static_cast<uint64_t>(row));
  if (entry.isEmpty() || PlaylistManager::isBuiltin(entry)) return "Builtin MIDI Sequence";
  return textFromBytes(entry.componentFromEnd(0));
}

int PlaylistComponent::getNumRows() { return static_cast<int>(playlist_->entryCount()); }

void PlaylistComponent::paintListBoxItem(int row, juce::Graphics& g, int width, int height,
                                         bool selected) {
  g.setFont(font_);
  // The framework also asks for the empty rows below the last entry; there rowText returns the
  // drop hint, drawn centred and faint.
  if (row < 0 || row >= getNumRows()) {
    g.setColour(juce::Colours::black.withAlpha(0.4f));
    g.drawText(rowText(row), 5, 0, width - 10, height, juce::Justification::centred, true);
    return;
  }
  if (selected) drawListRowHighlight(g, *listBox_, 0, height);
  const bool current = static_cast<uint64_t>(row) == playlist_->currentIndex;
  g.setColour(current ? juce::Colours::black : juce::Colours::black.withAlpha(0.4f));
  const int x = nearest(5.0f * zoom_);
  g.drawText(rowText(row), x, 0, width - x, height, juce::Justification::centredLeft, true);
}

void PlaylistComponent::postError(const juce::String& text) {
  // loadCurrent's text goes straight in here; an empty one means there is nothing to report.
  if (text.isEmpty()) return;
  NotificationMessage m;
  m.text = text.toStdString();
  postNotification(m);
}

void PlaylistComponent::selectedRowsChanged(int) {
  if (listBox_->getNumSelectedRows() > 0) {
    const uint64_t last = playlist_->entryCount() - 1;
    // With several rows selected, the topmost becomes current: rows 2 and 5 give index 2. The
    // entry is loaded, but playback is not started here.
    const uint64_t first = static_cast<uint64_t>(std::max(0, listBox_->getSelectedRow(0)));
    playlist_->setCurrentIndex(std::min(first, last));
    postError(playlist_->loadCurrent());
  }
  listBox_->repaint();
}

void PlaylistComponent::listBoxItemDoubleClicked(int row, const juce::MouseEvent&) {
  // The list paints rows past the last entry too; a double click there plays nothing.
  if (row < 0 || row >= getNumRows()) return;
  playlist_->setCurrentIndex(static_cast<uint64_t>(row));
  postError(playlist_->loadCurrent());
  transport_->setPlaying(true, false);
}

void PlaylistComponent::deleteKeyPressed(int) {
  // A copy, because the announcement at the end makes the list box change its own selection.
  const juce::SparseSet<int> selected = listBox_->getSelectedRows();
  if (selected.isEmpty()) return;
  std::vector<Path> kept;
  for (uint64_t i = 0; i < playlist_->entryCount(); ++i)
    if (!selected.contains(static_cast<int>(i))) kept.push_back(playlist_->entries[i]);
  // An emptied list keeps one empty Path, which rowText shows as the builtin sequence, so there is
  // still an entry to select and load.
  if (kept.empty()) kept.assign(1, Path());
  const uint64_t first = static_cast<uint64_t>(std::max(0, selected[0]));
  playlist_->setEntries(kept);
  // The entry that moved up into the first deleted place becomes current, or the last one if none
  // did. Deleting rows 1 and 3 of A B C D leaves A C with index 1, which is C; deleting just row 3
  // gives index 2.
  playlist_->setCurrentIndex(std::min<uint64_t>(first, kept.size() - 1));
  playlist_->loadCurrent();
  playlist_->notifyChanged();
}

juce::var PlaylistComponent::getDragSourceDescription(const juce::SparseSet<int>&) {
  // itemDropped compares the drag's description with this same string and ignores drags that carry
  // another.
  return kDragDescription;
}

void PlaylistComponent::filesDropped(const juce::StringArray& paths, int x, int y) {
  const juce::Point<int> at = listBox_->getLocalPoint(this, juce::Point<int>(x, y));
  // The list box answers -1 for a position to the left or right of it; the limit turns that into
  // 0, so such a drop lands at the top.
  const int index = juce::jlimit(0, getNumRows(),
                                 listBox_->getInsertionIndexForPosition(at.x, at.y));
  playlist_->load(paths, false, index);
  playlist_->notifyChanged();
  // Comes after load because it records the manager's source as it stands then.
  rememberPlaylistFile();
  rememberMidiFiles(paths);
  transport_->stop();
}

void PlaylistComponent::itemDropped(const SourceDetails& details) {
  // Both the component and the description must match, so a drag from another list is not taken
  // for a move of this one's rows.
  if (details.sourceComponent.get() != listBox_.get() ||
      details.description.toString() != kDragDescription)
    return;
  const juce::SparseSet<int> selected = listBox_->getSelectedRows();
  // The selection can change while the drag is under way: then there is nothing to move.
  if (selected.isEmpty()) return;
  const juce::Point<int> at = listBox_->getLocalPoint(this, details.localPosition);
  const int insertion =
      juce::jlimit(0, getNumRows(), listBox_->getInsertionIndexForPosition(at.x, at.y));
  // The insertion row counts the moved entries too, so each selected row above it takes one off.
  // Moving rows 1 and 3 of A B C D E to insertion row 4 gives 4 - 2 = 2 among A C E, hence A C B D
  // E.
  int index = insertion;
  std::vector<Path> moved, others;
  for (uint64_t i = 0; i < playlist_->entryCount(); ++i) {
    const int row = static_cast<int>(i);
    if (selected.contains(row)) {
      moved.push_back(playlist_->entries[i]);
      if (row < insertion) index = std::max(0, index - 1);
    } else {
      others.push_back(playlist_->entries[i]);
    }
  }
  index = std::min(index, static_cast<int>(others.size()));
  others.insert(others.begin() + index, moved.begin(), moved.end());
  playlist_->setEntries(others);
  // The first moved entry becomes current, whichever entry was current before the move.
  playlist_->setCurrentIndex(static_cast<uint64_t>(index));
  playlist_->notifyChanged();
}

void PlaylistComponent::onPlaylistChanged() {
  // The list box selects among the rows it last counted, so the count must be renewed before
  // selectCurrent can reach an added row.
  listBox_->updateContent();
  selectCurrent();
}

void PlaylistComponent::selectCurrent() {
  // When this changes the selection, the list box calls selectedRowsChanged, which sets the same
  // index again and loads the entry.
  listBox_->selectRow(static_cast<int>(playlist_->currentIndex), false, true);
  // Needed even when the selection stays as it was: the row drawn in full black follows
  // currentIndex, not the selection.
  listBox_->repaint();
}

juce::StringArray PlaylistComponent::recentPlaylists() const {
  // One full path a line, as the framework's recent-files lists store themselves.
  juce::StringArray list;
  list.addLines(getConfig()->getPropertiesFile().getValue(kRecentKey));
  list.removeEmptyStrings();
  // The range is clipped to the list's end, so a list of kMaxRecent lines or fewer stays whole.
  list.removeRange(kMaxRecent, list.size());
  return list;
}

juce::PopupMenu PlaylistComponent::createMenu() const {
  juce::PopupMenu menu;
  menu.addItem(1, tr("Load playlist (m3u/mid/folder)"));
  menu.addItem(2, tr("Save playlist"));
  menu.addItem(3, tr("Clear playlist"));
  const juce::StringArray recent = recentPlaylists();
  if (!recent.isEmpty()) {
    menu.addSectionHeader(tr("Recent playlists"));
    // The id carries the position in the unfiltered list, so a file that no longer exists leaves a
    // gap instead of shifting the rest. With three recent lists and the second gone, the ids are 5
    // and 7, and onMenuResult turns 7 back into index 2.
    for (int i = 0; i < recent.size(); ++i)
      if (juce::File(recent[i]).exists()) menu.addItem(5 + i, recent[i]);
    menu.addSeparator();
    menu.addItem(4, tr("Clear menu"));
  }
  return menu;
}

void PlaylistComponent::buttonClicked(juce::Button* button) {
  if (button != menuButton_.get()) return;
  createMenu().showMenuAsync(
      juce::PopupMenu::Options().withTargetComponent(button),
      new MenuCallback::Callback0<juce::Component, PlaylistComponent>(
          this, &PlaylistComponent::onMenuResult));
}

juce::File PlaylistComponent::chooserStart() const {
  const juce::StringArray recent = recentPlaylists();
  // The most recent playlist sets the starting place; without one the chooser opens in the user's
  // documents folder.
  if (!recent.isEmpty()) return juce::File(recent[0]);
  return juce::File::getSpecialLocation(juce::File::userDocumentsDirectory);
}

void PlaylistComponent::onMenuResult(int result) {
  // The choosers below answer later, when this panel may be gone; the safe pointer is null by
  // then, and their callbacks return. A dismissed menu gives 0, which matches no branch.
  juce::Component::SafePointer<PlaylistComponent> self(this);
  if (result == 1) {
    // Held in a member because an asynchronous chooser must outlive this method until its callback
    // has run.
    chooser_ = std::make_unique<juce::FileChooser>(tr("Load playlist (m3u/mid/folder)"),
                                                   chooserStart(), "*.m3u;*.mid;*.midi", true);
    chooser_->launchAsync(juce::FileBrowserComponent::openMode |
                              juce::FileBrowserComponent::canSelectFiles |
                              juce::FileBrowserComponent::canSelectDirectories |
                              juce::FileBrowserComponent::canSelectMultipleItems,
                          [self](const juce::FileChooser& chooser) {
                            // Cancelling the chooser gives no results, and the playlist stays as
                            // it is.
                            if (self == nullptr || chooser.getResults().isEmpty()) return;
                            juce::StringArray paths;
                            for (const juce::File& f : chooser.getResults())
                              paths.add(f.getFullPathName());
                            self->loadPlaylistFiles(paths);
                          });
  } else if (result == 2) {
    chooser_ = std::make_unique<juce::FileChooser>(tr("Save playlist"), chooserStart(), "*.m3u",
                                                   true);
    chooser_->launchAsync(
        juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles,
        [self](const juce::FileChooser& chooser) {
          // A cancelled save comes back as a default File, which must not reach savePlaylistAs.
          if (self == nullptr || chooser.getResult() == juce::File()) return;
          self->savePlaylistAs(chooser.getResult());
        });
  } else if (result == 3) {
    // Clearing leaves a single empty Path, as deleting the last entries does, so index 0 below
    // stays valid.
    playlist_->setEntries(std::vector<Path>(1, Path()));
    playlist_->setCurrentIndex(0);
    playlist_->loadCurrent();
    playlist_->notifyChanged();
  } else if (result == 4) {
    getConfig()->getPropertiesFile().removeValue(kRecentKey);
  } else if (result >= 5 && result <= 10000) {
    const juce::StringArray recent = recentPlaylists();
    const int i = result - 5;
    // The list is read again after the menu closed and may have become shorter, hence the check of
    // the index.
    if (i < recent.size()) loadPlaylistFiles({recent[i]});
  }
}

void PlaylistComponent::loadPlaylistFiles(const juce::StringArray& paths) {
  // Passes -1 where filesDropped passes a row, since a choice from the menu has no drop position.
  playlist_->load(paths, false, -1);
  playlist_->notifyChanged();
  rememberPlaylistFile();
  rememberMidiFiles(paths);
  transport_->stop();
}

void PlaylistComponent::rememberMidiFiles(const juce::StringArray& paths) {
  // MIDI files opened here are offered again under the main window's recent files, as those
  // opened there are.
  juce::StringArray midi;
  for (const juce::String& p : paths) {
    const juce::File f(p);
    // Folders and playlist files among the paths are passed over; the extension test ignores case,
    // so SONG.MID counts.
    if (f.existsAsFile() && (f.hasFileExtension("mid") || f.hasFileExtension("midi")))
      midi.add(f.getFullPathName());
  }
  if (!midi.isEmpty()) addRecentMidiFiles(getConfig()->getPropertiesFile(), midi);
}

void addRecentMidiFiles(juce::PropertiesFile& prefs, const juce::StringArray& files) {
  // Adding a file that is already listed moves it to the top instead of listing it twice.
  juce::RecentlyOpenedFilesList recent;
  recent.setMaxNumberOfItems(kMaxRecentMidiFiles);
  recent.restoreFromString(prefs.getValue(kRecentMidiKey, ""));
  // The list puts each added file first; the first of `files` ends up on top.
  for (int i = files.size(); --i >= 0;) recent.addFile(juce::File(files[i]));
  prefs.setValue(kRecentMidiKey, recent.toString());
}

void PlaylistComponent::savePlaylistAs(juce::File target) {
  // Comes before the overwrite question, so that the question is about the file really written:
  // set.txt is saved as set.m3u.
  target = target.withFileExtension("m3u");
  if (!confirmOverwriteIfExists(target)) return;
  const Path path(target.getFullPathName().toStdString(), true);
  // A list that could not be written is neither the playlist's file nor a recent playlist.
  if (!playlist_->writeM3u(path)) {
    postError(tr("The playlist could not be saved as FLNM").replace("FLNM",
                                                                    target.getFullPathName()));
    return;
  }
  playlist_->source = path;
  rememberPlaylistFile();
}

void PlaylistComponent::rememberPlaylistFile() {
  // Without a source file there is no path to offer again.
  if (playlist_->source.isEmpty()) return;
  juce::StringArray recent = recentPlaylists();
  const juce::String path = pathText(playlist_->source);
  // Taken out first so that a known path moves to the front without a duplicate: with a, b, c
  // stored, c gives c, a, b. The length is cut after the insertion, so the oldest path drops out.
  recent.removeString(path);
  recent.insert(0, path);
  recent.removeRange(kMaxRecent, recent.size());
  getConfig()->getPropertiesFile().setValue(kRecentKey, recent.joinIntoString("\n"));
}

void PlaylistComponent::paint(juce::Graphics& g) {
  const float f = 2.5f * zoom_;
  const juce::Rectangle<float> list = listBox_->getBounds().toFloat();
  const juce::Rectangle<float> button = menuButton_->getBounds().toFloat();
  juce::Path outline;
  // Runs clockwise round the list, steps in at the button's right edge and goes down round the
  // button, which makes one L-shaped ground and leaves the hint outside it. The margin of 2.5 per
  // zoom unit is smaller than the gap of 6 in resized, so the outline stays within the panel.
  outline.startNewSubPath(list.getX() - f, list.getY() - f);
  outline.lineTo(list.getRight() + f, list.getY() - f);
  outline.lineTo(list.getRight() + f, list.getBottom() + f);
  outline.lineTo(button.getRight() + f, list.getBottom() + f);
  outline.lineTo(button.getRight() + f, button.getBottom() + f);
  outline.lineTo(list.getX() - f, button.getBottom() + f);
  outline.closeSubPath();
  const juce::Path rounded = outline.createPathWithRoundedCorners(6.5f * zoom_);
  g.setColour(KvlLookAndFeel::panelFillColour());
  g.fillPath(rounded);
  g.setColour(KvlLookAndFeel::panelOutlineColour());
  g.strokePath(rounded, juce::PathStrokeType(0.4f * KvlLookAndFeel::getInstance().scale));
}

void PlaylistComponent::resized() {
  if (listBox_ == nullptr || menuButton_ == nullptr || hint_ == nullptr) return;
  const int m = nearest(6.0f * zoom_);
  // Here b is the list's bottom edge, with a gap of m left above and below the button. At zoom 1,
  // a height of 200 and a button of 20 give b = 200 - 12 - 20 = 168: the list spans 6 to 168 and
  // the button 174 to 194.
  const int b = getHeight() - 2 * m - menuButton_->getHeight();
  listBox_->setBounds(m, m, getWidth() - 2 * m, b - m);
  menuButton_->setTopLeftPosition(m, b + m);
  const int right = menuButton_->getRight();
  // Starts two gaps right of the button and ends one gap before the panel's edge, hence three gaps
  // off the width.
  hint_->setBounds(right + 2 * m, b + m, getWidth() - right - 3 * m, getHeight() - b - 2 * m);
}

}  // namespace vesk
