/*
 * Builds the devices page: a tickable list of MIDI inputs above the audio device selector, both
 * inside a scrolling viewport. A click in the list changes the MIDI manager's wanted names or its
 * listen-to-all flag, has the manager rescan and apply them, and then refreshes the rows from its
 * entries. On the audio side a timer rescans the current device type and broadcasts a change
 * through the framework's manager when the names differ. The panel repeats its layout on a timer,
 * because its height follows the controls the audio selector currently shows.
 */
#include "standalone/devices_panel.h"

#include <algorithm>
#include <cmath>

#include "bas/i18n.h"
#include "plugin/gui_utils.h"
#include "plugin/xui.h"
#include "standalone/device_manager.h"
#include "standalone/midi_device_manager.h"

namespace vesk {

// ---------------------------------------------------------------------------------------------

MidiInputSelector::MidiInputSelector(MidiDeviceManager& midi, float zoom)
    : juce::ListBox({}, nullptr), midi_(midi), zoom_(zoom) {
  setModel(this);
  setOutlineThickness(1);
  setRowHeight(nearest(20.0f * zoom_));
  // The inputs are scanned and opened before the names are copied, so the list starts filled
  // without waiting for a change message.
  midi_.rescanDeviceList();
  midi_.applyInputStates();
  copyNames();
  midi_.addChangeListener(this);
  midi_.addTimerUser();
}

// Undoes the constructor's two registrations; the MIDI manager must therefore outlive this list.
MidiInputSelector::~MidiInputSelector() {
  midi_.removeTimerUser();
  midi_.removeChangeListener(this);
}

// Takes a snapshot of the names, so that row numbers keep their meaning between refreshes even if
// the manager's entries change.
void MidiInputSelector::copyNames() {
  names_.clear();
  for (const MidiDeviceManager::Entry& e : midi_.entries()) names_.add(e.name);
  updateContent();
  repaint();
}

void MidiInputSelector::changeListenerCallback(juce::ChangeBroadcaster*) { copyNames(); }

// A device row is ticked when its input is really open, not when its name is merely wanted. A name
// that has left the entries since the last copy counts as unticked.
bool MidiInputSelector::isRowTicked(int row) const {
  if (row == 0) return midi_.listenAll;
  for (const MidiDeviceManager::Entry& e : midi_.entries())
    if (e.name == names_[row - 1]) return e.input != nullptr;
  return false;
}

bool MidiInputSelector::isRowEnabled(int row) const { return row == 0 || !midi_.listenAll; }

void MidiInputSelector::paintListBoxItem(int row, juce::Graphics& g, int width, int height,
                                         bool selected) {
  // Row 0 is the listen-to-all row and row n shows names_[n - 1], so a row equal to the size is
  // still valid.
  if (row < 0 || row > names_.size()) return;
  const bool enabled = isRowEnabled(row);
  if (selected)
    g.fillAll(findColour(juce::TextEditor::highlightColourId).withMultipliedAlpha(0.3f));
  const int r = getRowHeight();
  const int side = height - height / 4;
  // With row and height both 20 the box is 15 wide at x = 10, y = 2, and so ends at 25, just where
  // the text starts.
  getLookAndFeel().drawTickBox(g, *this, static_cast<float>(r + height / 4 - height + 5),
                               static_cast<float>(height / 8), static_cast<float>(side),
                               static_cast<float>(side), isRowTicked(row), enabled, true, false);
  g.setFont(juce::Font(0.6f * static_cast<float>(height)));
  g.setColour(findColour(juce::ListBox::textColourId, true)
                  .withMultipliedAlpha(enabled ? 1.0f : 0.6f));
  const juce::String text = row == 0 ? tr("Listen to all MIDI inputs") : names_[row - 1];
  g.drawText(text, r + 5, 0, width - r - 7, height, juce::Justification::centredLeft, true);
}

void MidiInputSelector::listBoxItemClicked(int row, const juce::MouseEvent&) {
  selectRow(row, false, true);
  toggleRow(row);
}

// An unticked row whose name is already wanted, such as a device that could not be opened, drops
// the name instead of adding it twice. New names go to the front, because saving cuts the list
// from its end.
void MidiInputSelector::toggleRow(int row) {
  if (row < 0 || row > names_.size()) return;
  if (row == 0) {
    midi_.listenAll = !midi_.listenAll;
  } else {
    const juce::String name = names_[row - 1];
    if (isRowTicked(row)) {
      midi_.enabledNames.removeString(name);
    } else if (!midi_.enabledNames.contains(name)) {
      midi_.enabledNames.insert(0, name);
    } else {
      midi_.enabledNames.removeString(name);
    }
  }
  midi_.rescanDeviceList();
  midi_.applyInputStates();
  midi_.sendChangeMessage();
  // Change messages are delivered later, so the rows are refreshed here at once.
  copyNames();
}

void MidiInputSelector::paint(juce::Graphics& g) {
  juce::ListBox::paint(g);
  if (!names_.isEmpty()) return;
  g.setColour(juce::Colour(0xff808080u));
  g.setFont(juce::Font(13.0f * zoom_));
  // The notice starts at 24 zoomed units, just below the listen-to-all row, which is 20 high.
  g.drawText("(" + tr("no MIDI inputs available") + ")", 0, nearest(24.0f * zoom_), getWidth(),
             getHeight() / 2, juce::Justification::centred, true);
}

// ---------------------------------------------------------------------------------------------

void DevicesSelectorPanel::AutoRescanDeviceList::timerCallback() {
  juce::AudioIODeviceType* type = manager_.getCurrentDeviceTypeObject();
  if (type == nullptr) return;
  type->scanForDevices();
  const juce::StringArray names = type->getDeviceNames(false);
  // The first tick only records the names, as there is nothing yet to compare them with.
  if (seen_ && names != names_) manager_.sendChangeMessage();
  names_ = names;
  seen_ = true;
}

DevicesSelectorPanel::DevicesSelectorPanel(UILink* link, AudioAndMidiDeviceManager& devices)
    : UILink(link),
      devices_(devices),
      frameworkManager_(devices.audioDeviceManager()),
      zoom_(getUIHierarchy()->getZoom()) {
  frameworkManager_.addChangeListener(this);
  rescanner_ = std::make_unique<AutoRescanDeviceList>(frameworkManager_);
  rescanner_->startTimer(1000);
  const juce::Colour text = getUIHierarchy()->getColour("menu_fg");
  // Set before the selector is made, so that its captions can take the colour during construction.
  CustomAudioDeviceSelectorComponent::labelColour = text;
  // No inputs, one to four output channels, and a buffer size step of 64.
  audioSelector_ = std::make_unique<CustomAudioDeviceSelectorComponent>(frameworkManager_, 0, 0,
                                                                        1, 4, zoom_, 64);
  addAndMakeVisible(*audioSelector_);
  midiSelector_ = std::make_unique<MidiInputSelector>(devices_.midiDeviceManager(), zoom_);
  addAndMakeVisible(*midiSelector_);
  midiLabel_ = std::make_unique<juce::Label>(juce::String(), "Active midi inputs:");
  midiLabel_->setJustificationType(juce::Justification::topRight);
  midiLabel_->setFont(juce::Font(15.0f * zoom_));
  midiLabel_->setColour(juce::Label::textColourId, text);
  addAndMakeVisible(*midiLabel_);
  startTimer(100);
}

DevicesSelectorPanel::~DevicesSelectorPanel() {
  frameworkManager_.removeChangeListener(this);
  midiLabel_.reset();
  rescanner_.reset();
  audioSelector_.reset();
  midiSelector_.reset();
}

void DevicesSelectorPanel::timerCallback() {
  // Nothing is laid out until the viewport has given the panel a width; the flag keeps a tick from
  // entering a layout under way.
  if (getWidth() != 0 && !layoutInProgress_) layout(getWidth());
}

void DevicesSelectorPanel::layout(int width) {
  layoutInProgress_ = true;
  setSize(width, getHeight());
  // A provisional height lets the selector place its children; the lowest child's bottom edge then
  // gives the real height, plus a margin.
  audioSelector_->setBounds(0, 0, width, nearest(500.0f * zoom_));
  int bottom = 0;
  for (juce::Component* c : audioSelector_->getChildren()) bottom = std::max(bottom, c->getBottom());
  audioSelector_->setSize(width, nearest(15.0f * zoom_) + bottom);

  const int t = 2 * midiSelector_->getOutlineThickness();
  const int r = midiSelector_->getRowHeight();
  const int n = midiSelector_->getNumRows();
  // Room for the rows and two spare ones, capped at 100 zoomed units but never below two rows. At
  // zoom 1 with an outline of 1, two rows give 2 + 20 * 4 = 82, while three would give 102 and are
  // cut to 100.
  const int h = std::max(std::min(nearest(100.0f * zoom_), t + r * (n + 2)), t + 2 * r);
  const int top = nearest(8.0f * zoom_);
  const float w = static_cast<float>(width);
  midiLabel_->setBounds(0, top, static_cast<int>(0.35f * w), h);
  midiSelector_->setBounds(static_cast<int>(0.35f * w), top, static_cast<int>(0.55f * w), h);
  audioSelector_->setTopLeftPosition(0, h + top);
  // The panel takes its full content height, which is what the viewport scrolls over.
  setSize(width, audioSelector_->getBottom());
  layoutInProgress_ = false;
}

void DevicesSelectorPanelViewport::resized() {
  juce::Viewport::resized();
  auto* panel = dynamic_cast<DevicesSelectorPanel*>(getViewedComponent());
  if (panel != nullptr)
    panel->layout(getWidth() - getLookAndFeel().getDefaultScrollbarWidth());
}

DevicesSelectorPanelViewport* createDevicesPanel(UILink* link,
                                                 AudioAndMidiDeviceManager& devices) {
  auto* panel = new DevicesSelectorPanel(link, devices);
  auto* viewport = new DevicesSelectorPanelViewport();
  // The viewport owns the panel from here on and deletes it; the caller has only the viewport to
  // look after.
  viewport->setViewedComponent(panel, true);
  return viewport;
}

}  // namespace vesk
