// The playlist panel: the transport's list of MIDI files (and the built-in recorded sequence)
// as a list the musician selects, double-clicks to play, reorders by dragging, empties with
// Delete and fills by dropping files, with a menu to load, save, clear and reopen playlists.
#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "bas/sigslot.h"
#include "plugin/brovane_ui_manager.h"
#include "plugin/xui_widgets.h"

namespace vesk {

class PlaylistManager;
class Transport;

class PlaylistComponent : public XUISection,
                          public UILink,
                          public juce::ListBoxModel,
                          public juce::FileDragAndDropTarget,
                          public juce::DragAndDropTarget,
                          public juce::DragAndDropContainer,
                          public juce::Button::Listener,
                          public sigslot::HasSlots {
 public:
  static constexpr const char* kRecentKey = "RecentPlaylist";
  static constexpr const char* kDragDescription = "drag_playlist";
  static constexpr int kMaxRecent = 30;

  PlaylistComponent(Transport* transport, UILink* link, const XUIElement& element);
  ~PlaylistComponent() override;

  int getNumRows() override;
  void paintListBoxItem(int row, juce::Graphics& g, int width, int height,
                        bool selected) override;
  void selectedRowsChanged(int lastRowSelected) override;
  void listBoxItemDoubleClicked(int row, const juce::MouseEvent&) override;
  void deleteKeyPressed(int lastRowSelected) override;
  juce::var getDragSourceDescription(const juce::SparseSet<int>& rows) override;

  bool isInterestedInFileDrag(const juce::StringArray&) override { return true; }
  void filesDropped(const juce::StringArray& paths, int x, int y) override;
  bool isInterestedInDragSource(const SourceDetails&) override { return true; }
  void itemDropped(const SourceDetails& details) override;

  void buttonClicked(juce::Button* button) override;
  void buttonStateChanged(juce::Button*) override {}
  void paint(juce::Graphics& g) override;
  void resized() override;
  void paramsChanged(const ParamGroup&) override {}

  void onPlaylistChanged();
  // The menu's items: 1 load, 2 save, 3 clear, 4 forget the recent playlists, 5 + i recent i.
  juce::PopupMenu createMenu() const;
  void onMenuResult(int result);
  // What the choosers lead to once the user picked the files or the target.
  void loadPlaylistFiles(const juce::StringArray& paths);
  void savePlaylistAs(juce::File target);
  void rememberPlaylistFile();
  // Adds the MIDI files among `paths` to the recent MIDI files.
  void rememberMidiFiles(const juce::StringArray& paths);

  juce::ListBox& listBox() { return *listBox_; }
  XUIButton& menuButton() { return *menuButton_; }
  juce::Label& hint() { return *hint_; }
  // The recent playlists, most recent first, at most kMaxRecent.
  juce::StringArray recentPlaylists() const;
  // What a row shows: the entry's file name, "Builtin MIDI Sequence" for the built-in one.
  juce::String rowText(int row) const;

 private:
  void postError(const juce::String& text);
  void selectCurrent();
  juce::File chooserStart() const;

  Transport* transport_;
  PlaylistManager* playlist_;
  std::unique_ptr<juce::ListBox> listBox_;
  std::unique_ptr<XUIButton> menuButton_;
  std::unique_ptr<juce::Label> hint_;
  std::unique_ptr<juce::FileChooser> chooser_;
  juce::Font font_;
  float zoom_ = 1.0f;
};

// The main window's recent MIDI files, stored under "RecentMidi": `files` go on top, the first
// one first, at most kMaxRecentMidiFiles kept.
constexpr int kMaxRecentMidiFiles = 30;
constexpr const char* kRecentMidiKey = "RecentMidi";
void addRecentMidiFiles(juce::PropertiesFile& prefs, const juce::StringArray& files);

}  // namespace vesk
