/*
 * Shows the audio device settings and applies the user's choices to a juce::AudioDeviceManager.
 * The outer component picks the driver type and owns one settings panel, which it rebuilds when
 * the type changes. The panel fills its boxes and channel lists from the manager's current device.
 * A choice travels the other way: copy the manager's setup, change a field, hand it back, and let
 * the manager reopen the device. Since the manager holds the real state, both components register
 * with it as change listeners and must be destroyed before it. Sizes and fonts derive from one
 * static scale that the outer constructor sets before it builds any control.
 */
#include "standalone/custom_audio_device_selector.h"

#include <algorithm>

#include "bas/error.h"
#include "plugin/gui_utils.h"

namespace vesk {

namespace {

constexpr const char* kCustomAudioDeviceSelectorSource = "standalone/custom_audio_device_selector";
// Used as a combo box item id as well as a marker. JUCE reserves id 0 for "nothing selected", so
// the "none" entry needs another value that cannot clash with the device ids, which start at 1.
constexpr int kNoDevice = -1;
// Bounds the loops that convert between channel bits and pairs in flipRow; channels from 256
// upwards are not carried over.
constexpr int kMaxPairs = 128;  // 256 channels

// Truncates instead of rounding: at a scale of 1.25, 15 becomes 18.75 and then 18. The scale is
// read at each call, so a value stored earlier, such as a list's row height, does not follow a
// later change.
int scaled(float v) { return static_cast<int>(v * CustomAudioDeviceSelectorComponent::uiScale); }

juce::Font labelFont() { return juce::Font(15.0f * CustomAudioDeviceSelectorComponent::uiScale); }

}  // namespace

// Shared by all instances: the most recently constructed selector decides the scale for every one
// of them.
float CustomAudioDeviceSelectorComponent::uiScale = 1.0f;
juce::Colour CustomAudioDeviceSelectorComponent::labelColour{0xff000000u};

// ---------------------------------------------------------------------------------------------

SimpleDeviceManagerInputLevelMeter::SimpleDeviceManagerInputLevelMeter(
    juce::AudioDeviceManager& manager)
    : meter_(manager.getInputLevelGetter()) {
  // Polls 20 times a second. The getter taken in the initialiser list is reference counted, and
  // the manager measures the input level only while somebody holds it.
  startTimer(50);
}

void SimpleDeviceManagerInputLevelMeter::timerCallback() {
  const float level = static_cast<float>(meter_->getCurrentLevel());
  // Compares with the last painted level, not the last polled one, so a slow drift still shows
  // once it adds up. From 0.100, a reading of 0.103 is ignored and 0.106 repaints.
  if (std::abs(level - level_) > 0.005f) {
    level_ = level;
    repaint();
  }
}

void SimpleDeviceManagerInputLevelMeter::paint(juce::Graphics& g) {
  getLookAndFeel().drawLevelMeter(g, getWidth(), getHeight(), level_);
}

// ---------------------------------------------------------------------------------------------

CustomAudioDeviceSettingsPanel::ChannelSelectorListBox::ChannelSelectorListBox(
    const SetupDetails& setup, Kind kind, const juce::String& noItems)
    : juce::ListBox({}, nullptr), setup_(setup), kind_(kind), noItems_(noItems) {
  // The list box is its own model, so the row callbacks below arrive on this same object.
  setModel(this);
  setOutlineThickness(1);
  setRowHeight(scaled(20.0f));
}

// Rereads the channel names from the running device. Without a device the list becomes empty and
// paint() shows the noItems_ text instead. The ticks are not cached here: isRowActive asks the
// manager at each paint.
void CustomAudioDeviceSettingsPanel::ChannelSelectorListBox::refresh() {
  items_.clear();
  if (juce::AudioIODevice* device = setup_.manager->getCurrentAudioDevice()) {
    const juce::StringArray names = kind_ == Input ? device->getInputChannelNames()
                                                   : device->getOutputChannelNames();
    items_ = setup_.useStereoPairs ? stereoPairNames(names) : names;
  }
  updateContent();
  repaint();
}

bool CustomAudioDeviceSettingsPanel::ChannelSelectorListBox::isRowActive(int row) const {
  const juce::AudioDeviceManager::AudioDeviceSetup s = setup_.manager->getAudioDeviceSetup();
  const juce::BigInteger& bits = kind_ == Input ? s.inputChannels : s.outputChannels;
  if (!setup_.useStereoPairs) return bits[row];
  // A pair counts as active when either of its channels is on, the same rule flipRow uses. Row 1
  // stands for channels 2 and 3.
  return bits[2 * row] || bits[2 * row + 1];
}

void CustomAudioDeviceSettingsPanel::ChannelSelectorListBox::paintListBoxItem(
    int row, juce::Graphics& g, int width, int height, bool selected) {
  if (row < 0 || row >= items_.size()) return;
  if (selected)
    g.fillAll(findColour(juce::TextEditor::highlightColourId).withMultipliedAlpha(0.3f));
  const bool active = isRowActive(row);
  const int r = getRowHeight();
  // The tick box takes three quarters of the row height and ends at x = r + 5, where the text
  // begins. With a height of 20 it is 15 wide and spans 10 to 25.
  const int side = height - height / 4;
  getLookAndFeel().drawTickBox(g, *this, static_cast<float>(r + 5 - side),
                               static_cast<float>((height - side) / 2), static_cast<float>(side),
                               static_cast<float>(side), active, true, true, false);
  g.setFont(juce::Font(0.6f * static_cast<float>(height)));
  g.setColour(findColour(juce::ListBox::textColourId, true).withMultipliedAlpha(active ? 1.0f : 0.6f));
  g.drawText(items_[row], r + 5, 0, width - r - 7, height, juce::Justification::centredLeft, true);
}

void CustomAudioDeviceSettingsPanel::ChannelSelectorListBox::listBoxItemClicked(
    int row, const juce::MouseEvent& e) {
  selectRow(row);
  // Only a click left of the text, in the tick box column, toggles the channels; a click further
  // right merely selects the row.
  if (e.x < getRowHeight() + 5) flipRow(row);
}

// Toggles one stereo pair and submits the result to the manager. The number of active pairs is
// held between half the minimum and half the maximum channel count. The work is done on a copy of
// the setup, so nothing changes until setAudioDeviceSetup is called.
void CustomAudioDeviceSettingsPanel::ChannelSelectorListBox::flipRow(int row) {
  if (row < 0 || row >= items_.size()) return;
  juce::AudioDeviceManager::AudioDeviceSetup s = setup_.manager->getAudioDeviceSetup();
  juce::BigInteger& bits = kind_ == Input ? s.inputChannels : s.outputChannels;
  const int minChannels = kind_ == Input ? setup_.minInputChannels : setup_.minOutputChannels;
  const int maxChannels = kind_ == Input ? setup_.maxInputChannels : setup_.maxOutputChannels;
  juce::BigInteger pairs;
  // Collapses channel bits to pair bits. A half-active pair counts as whole, and is completed when
  // the bits are written back: channel 3 alone gives pair 1, which returns as channels 2 and 3.
  for (int k = 0; k < kMaxPairs; ++k) pairs.setBit(k, bits[2 * k] || bits[2 * k + 1]);
  const int active = pairs.countNumberOfSetBits();
  if (pairs[row]) {
    // With a minimum of 2 channels the last active pair cannot be switched off; the click then
    // leaves the selection as it was.
    if (active > minChannels / 2) pairs.clearBit(row);
  } else {
    // At the maximum, another pair has to give way: the lowest one if the new row lies above it,
    // otherwise the highest. With a maximum of 2 channels and pair 0 active, a click on row 2
    // clears pair 0 and sets pair 2, which gives channels 4 and 5.
    if (active >= maxChannels / 2) {
      const int lowest = pairs.findNextSetBit(0);
      pairs.clearBit(row > lowest ? lowest : pairs.getHighestBit());
    }
    pairs.setBit(row);
  }
  bits.clear();
  for (int k = 0; k < kMaxPairs; ++k) {
    if (!pairs[k]) continue;
    bits.setBit(2 * k);
    bits.setBit(2 * k + 1);
  }
  // The default flag must go off for the edited direction, because the manager ignores the channel
  // bits while it is set. The other direction keeps its flag.
  if (kind_ == Input)
    s.useDefaultInputChannels = false;
  else
    s.useDefaultOutputChannels = false;
  // A refused change leaves the device as it runs; the list shows that.
  setup_.manager->setAudioDeviceSetup(s, true);
  repaint();
}

// Height for whole rows plus the outline on both edges, showing at least two rows even when the
// list is shorter. With rows of 20, a limit of 100 and eight items, five rows fit and the result
// is 2 + 100 = 102.
int CustomAudioDeviceSettingsPanel::ChannelSelectorListBox::bestHeight(int maxHeight) const {
  const int r = getRowHeight();
  const int rows = juce::jlimit(2, std::max(2, maxHeight / r), items_.size());
  return 2 * getOutlineThickness() + r * rows;
}

void CustomAudioDeviceSettingsPanel::ChannelSelectorListBox::paint(juce::Graphics& g) {
  juce::ListBox::paint(g);
  if (!items_.isEmpty()) return;
  g.setColour(juce::Colour(0xff808080u));
  g.setFont(juce::Font(13.0f * CustomAudioDeviceSelectorComponent::uiScale));
  g.drawText(noItems_, 0, 0, getWidth(), getHeight() / 2, juce::Justification::centred, true);
}

// ---------------------------------------------------------------------------------------------

juce::StringArray CustomAudioDeviceSettingsPanel::stereoPairNames(const juce::StringArray& names) {
  // Joins neighbouring names and leaves out of the second what it shares with the first: "Output
  // 1" and "Output 2" become "Output 1 + 2". With an odd count the last name is paired with an
  // empty string and ends in " + ".
  juce::StringArray pairs;
  for (int i = 0; i < names.size(); i += 2) {
    const juce::String& first = names[i];
    const juce::String second = i + 1 < names.size() ? names[i + 1] : juce::String();
    int common = 0;
    for (int j = 0; j < first.length(); ++j)
      if (first.substring(0, j).equalsIgnoreCase(second.substring(0, j))) common = j;
    pairs.add(first.trim() + " + " + second.substring(common).trim());
  }
  return pairs;
}

// Builds pairs of buffer size and menu text, thinning out long lists. The step is passed by
// reference, so a zero step is replaced by 64 in the caller's variable too.
std::vector<std::pair<int, juce::String>> CustomAudioDeviceSettingsPanel::bufferSizeItems(
    const juce::Array<int>& sizes, int current, double rate, int& step) {
  // A device may report no rate; the substitute keeps the division for the milliseconds valid.
  if (rate == 0) rate = 48000;
  if (step == 0) step = 64;
  if (step >= 2000) internalError(kCustomAudioDeviceSelectorSource, 481);
  int multiples = 0;
  for (int bs : sizes) multiples += bs % step == 0 ? 1 : 0;
  std::vector<std::pair<int, juce::String>> items;
  for (int bs : sizes) {
    // The current size skips both filters, so the box can still show it as selected. With a step
    // of 64, the sizes 64, 100 and 128 lose 100 unless 100 is the size in use.
    if (bs != current) {
      // Filters by the step only if at least two sizes are multiples of it; otherwise the filter
      // could leave almost nothing to choose from.
      if (multiples > 1 && bs % step != 0) continue;
      // Once 33 items are listed, only the current size is still added.
      if (items.size() > 32) continue;
    }
    // For example, 512 samples at 48000 Hz read "512 samples (10.7 ms)".
    items.emplace_back(bs, juce::String(bs) + " samples (" +
                               juce::String(bs * 1000.0 * (1.0 / rate), 1) + " ms)");
  }
  return items;
}

CustomAudioDeviceSettingsPanel::CustomAudioDeviceSettingsPanel(juce::AudioIODeviceType& type,
                                                               const SetupDetails& setup,
                                                               int bufferSizeStep)
    : type_(type), setup_(setup), bufferSizeStep_(bufferSizeStep) {
  // JUCE requires a scan before a type can be asked for its device names, so this comes before
  // updateAllControls.
  type_.scanForDevices();
  setup_.manager->addChangeListener(this);
  updateAllControls();
}

CustomAudioDeviceSettingsPanel::~CustomAudioDeviceSettingsPanel() {
  setup_.manager->removeChangeListener(this);
}

std::unique_ptr<juce::Label> CustomAudioDeviceSettingsPanel::makeLabel(const juce::String& text,
                                                                      juce::Component& control) {
  auto label = std::make_unique<juce::Label>(juce::String(), text);
  label->setFont(labelFont());
  label->setColour(juce::Label::textColourId, CustomAudioDeviceSelectorComponent::labelColour);
  label->setJustificationType(juce::Justification::centredRight);
  // Attached on the left, the label follows its control when that moves, which is why resized()
  // never places labels itself.
  label->attachToComponent(&control, true);
  return label;
}

// Creates the box and its companions on the first call, then refills the names on each call. The
// output box brings the test button, the input box the level meter. It leaves nothing selected;
// showDeviceSelection must run afterwards.
void CustomAudioDeviceSettingsPanel::updateDeviceBox(std::unique_ptr<juce::ComboBox>& box,
                                                     std::unique_ptr<juce::Label>& label,
                                                     bool input) {
  if (box == nullptr) {
    box = std::make_unique<juce::ComboBox>();
    addAndMakeVisible(*box);
    box->addListener(this);
    const bool separate = type_.hasSeparateInputsAndOutputs();
    label = makeLabel(input ? "Input:" : separate ? "Output:" : "Device:", *box);
    if (!input && setup_.maxOutputChannels > 0) {
      testButton_ = std::make_unique<ZTextButton>("Test");
      addAndMakeVisible(*testButton_);
      testButton_->addListener(this);
    }
    if (input) {
      inputLevelMeter_ = std::make_unique<SimpleDeviceManagerInputLevelMeter>(*setup_.manager);
      addAndMakeVisible(*inputLevelMeter_);
    }
  }
  box->clear(juce::dontSendNotification);
  const juce::StringArray names = type_.getDeviceNames(input);
  // Item ids are the device index plus one, which showDeviceSelection relies on.
  for (int i = 0; i < names.size(); ++i) box->addItem(names[i], i + 1);
  box->addItem("<< none >>", kNoDevice);
  box->setSelectedId(0, juce::dontSendNotification);
}

void CustomAudioDeviceSettingsPanel::showDeviceSelection() {
  juce::AudioIODevice* device = setup_.manager->getCurrentAudioDevice();
  // Selects the running device's entry and returns its index, or -1 if the box is missing or the
  // device is not of this type. Index 2 selects id 3; -1 selects the "none" entry.
  const auto select = [&](juce::ComboBox* box, bool input) {
    if (box == nullptr) return -1;
    const int index = device != nullptr ? type_.getIndexOfDevice(device, input) : -1;
    box->setSelectedId(index >= 0 ? index + 1 : kNoDevice, juce::dontSendNotification);
    return index;
  };
  select(inputDeviceBox_.get(), true);
  const int output = select(outputDeviceBox_.get(), false);
  // The test sound needs an open output, so the button follows the output index alone.
  if (testButton_ != nullptr) testButton_->setEnabled(output >= 0);
}

void CustomAudioDeviceSettingsPanel::updateControlPanelButton() {
  // Rebuilt from scratch because the device may have changed, and not each device has a panel of
  // its own.
  controlPanelButton_.reset();
  juce::AudioIODevice* device = setup_.manager->getCurrentAudioDevice();
  if (device != nullptr && device->hasControlPanel()) {
    controlPanelButton_ = std::make_unique<ZTextButton>("Show this device's control panel");
    addAndMakeVisible(*controlPanelButton_);
    controlPanelButton_->addListener(this);
  }
  resized();
}

void CustomAudioDeviceSettingsPanel::updateChannelList(
    std::unique_ptr<ChannelSelectorListBox>& list, std::unique_ptr<juce::Label>& label,
    bool input, juce::AudioIODevice& device) {
  const int minChannels = input ? setup_.minInputChannels : setup_.minOutputChannels;
  const int maxChannels = input ? setup_.maxInputChannels : setup_.maxOutputChannels;
  const int available = input ? device.getInputChannelNames().size()
                              : device.getOutputChannelNames().size();
  // JACK's ports are connected outside the program: there is nothing to choose here.
  if (type_.getTypeName() != "JACK" && maxChannels > 0 && minChannels < available) {
    if (list == nullptr) {
      list = std::make_unique<ChannelSelectorListBox>(
          setup_, input ? ChannelSelectorListBox::Input : ChannelSelectorListBox::Output,
          input ? "(No audio input channels found)" : "(No audio output channels found)");
      addAndMakeVisible(*list);
      label = makeLabel(input ? "Active input channels:" : "Active output channels:", *list);
    }
    list->refresh();
  } else {
    label.reset();
    list.reset();
  }
}

// Empties an existing box, or creates it with its label. Creating it only once keeps the listener
// registration single, and clearing without notification keeps a refill from reaching
// comboBoxChanged as if the user had chosen something.
void CustomAudioDeviceSettingsPanel::emptyBox(std::unique_ptr<juce::ComboBox>& box,
                                              std::unique_ptr<juce::Label>& label,
                                              const juce::String& caption) {
  if (box != nullptr) {
    box->clear(juce::dontSendNotification);
    return;
  }
  box = std::make_unique<juce::ComboBox>();
  addAndMakeVisible(*box);
  label = makeLabel(caption, *box);
  box->addListener(this);
}

void CustomAudioDeviceSettingsPanel::updateSampleRates(juce::AudioIODevice& device) {
  emptyBox(sampleRateBox_, sampleRateLabel_, "Sample rate:");
  for (double rate : device.getAvailableSampleRates()) {
    // The rounded rate doubles as the item id, so comboBoxChanged can read the rate straight from
    // the selection. The current rate below is rounded the same way to match.
    const int r = juce::roundToInt(rate);
    sampleRateBox_->addItem(juce::String(r) + " Hz", r);
  }
  sampleRateBox_->setSelectedId(juce::roundToInt(device.getCurrentSampleRate()),
                                juce::dontSendNotification);
}

void CustomAudioDeviceSettingsPanel::updateBufferSizes(juce::AudioIODevice& device) {
  emptyBox(bufferSizeBox_, bufferSizeLabel_, "Audio buffer size:");
  const int current = device.getCurrentBufferSizeSamples();
  // The size serves as the item id. Passing bufferSizeStep_ here lets the function store its
  // default step in the member.
  for (const auto& [size, text] : bufferSizeItems(device.getAvailableBufferSizes(), current,
                                                  device.getCurrentSampleRate(), bufferSizeStep_))
    bufferSizeBox_->addItem(text, size);
  bufferSizeBox_->setSelectedId(current, juce::dontSendNotification);
}

// Brings each control in line with the manager. Device boxes are filled before a selection is made
// in them. A type without separate inputs has a single box, the output one, which stands for the
// whole device.
void CustomAudioDeviceSettingsPanel::updateAllControls() {
  const bool separate = type_.hasSeparateInputsAndOutputs();
  if (setup_.maxOutputChannels > 0 || !separate)
    updateDeviceBox(outputDeviceBox_, outputDeviceLabel_, false);
  if (setup_.maxInputChannels > 0 && separate)
    updateDeviceBox(inputDeviceBox_, inputDeviceLabel_, true);
  showDeviceSelection();
  updateControlPanelButton();

  if (juce::AudioIODevice* device = setup_.manager->getCurrentAudioDevice()) {
    updateChannelList(outputChannelList_, outputChanLabel_, false, *device);
    // Inputs are never chosen for JACK either.
    updateChannelList(inputChannelList_, inputChanLabel_, true, *device);
    updateSampleRates(*device);
    updateBufferSizes(*device);
  } else {
    // Without an open device there are no rates or buffer sizes to offer, so these boxes disappear
    // until a device is opened.
    sampleRateLabel_.reset();
    sampleRateBox_.reset();
    bufferSizeLabel_.reset();
    bufferSizeBox_.reset();
    if (outputDeviceBox_ != nullptr)
      outputDeviceBox_->setSelectedId(kNoDevice, juce::dontSendNotification);
    if (inputDeviceBox_ != nullptr)
      inputDeviceBox_->setSelectedId(kNoDevice, juce::dontSendNotification);
  }
  // The children need their final bounds before the lowest edge can be measured. The panel sets
  // its own height from that edge; the selector keeps this height and supplies only position and
  // width.
  resized();
  int bottom = 0;
  for (juce::Component* c : getChildren()) bottom = std::max(bottom, c->getBottom());
  setSize(getWidth(), bottom + 4);
}

void CustomAudioDeviceSettingsPanel::resized() {
  // Labels get the left 35 percent, controls the next 50, and the test button or meter a narrow
  // column at the right. At a width of 400 the controls span 140 to 340 and the right column 344
  // to 392.
  const float w = static_cast<float>(getWidth());
  const int x0 = static_cast<int>(0.35f * w);
  const int width = static_cast<int>(0.5f * w);
  const int h = scaled(24.0f);
  const int gap = scaled(6.0f);
  int y = 0;
  if (outputDeviceBox_ != nullptr) {
    outputDeviceBox_->setBounds(x0, y, width, h);
    if (testButton_ != nullptr)
      testButton_->setBounds(static_cast<int>(0.86f * w), y, static_cast<int>(0.12f * w), h);
    y += h + gap;
  }
  if (inputDeviceBox_ != nullptr) {
    inputDeviceBox_->setBounds(x0, y, width, h);
    if (inputLevelMeter_ != nullptr)
      inputLevelMeter_->setBounds(static_cast<int>(0.86f * w), y, static_cast<int>(0.12f * w), h);
    y += h + gap;
  }
  const int maxList = scaled(100.0f);
  if (outputChannelList_ != nullptr) {
    const int height = std::min(100, outputChannelList_->bestHeight(maxList));
    outputChannelList_->setBounds(x0, y, width, height);
    y += height + gap;
  }
  if (inputChannelList_ != nullptr) {
    const int height = inputChannelList_->bestHeight(maxList);
    inputChannelList_->setBounds(x0, y, width, height);
    y += height + gap;
  }
  y += 2 * gap;
  // Either box may be absent when no device is open; the ones that exist close up without leaving
  // a gap.
  for (juce::ComboBox* box : {sampleRateBox_.get(), bufferSizeBox_.get()}) {
    if (box == nullptr) continue;
    box->setBounds(x0, y, width, h);
    y += h + gap;
  }
  if (controlPanelButton_ != nullptr) {
    controlPanelButton_->changeWidthToFitText(h);
    controlPanelButton_->setTopLeftPosition(x0, y);
  }
}

void CustomAudioDeviceSettingsPanel::applySetup(
    const juce::AudioDeviceManager::AudioDeviceSetup& setup) {
  // The manager returns an empty string on success and a message on failure. The message box is
  // asynchronous, so this returns before the user has answered it; without a display the text goes
  // to showWarning.
  lastError_ = setup_.manager->setAudioDeviceSetup(setup, true);
  if (lastError_.isEmpty()) return;
  const juce::String title = "Error when trying to open audio device!";
  if (hasDisplay())
    juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon, title,
                                           lastError_);
  else
    showWarning(title + "\n" + lastError_);
}

void CustomAudioDeviceSettingsPanel::comboBoxChanged(juce::ComboBox* box) {
  juce::AudioDeviceManager::AudioDeviceSetup setup = setup_.manager->getAudioDeviceSetup();
  if (box == outputDeviceBox_.get() || box == inputDeviceBox_.get()) {
    // The "none" entry has a negative id and must become an empty name, which the manager takes as
    // no device; its caption must not be passed on as a device name.
    const auto nameOf = [](juce::ComboBox* b) {
      return b == nullptr || b->getSelectedId() < 0 ? juce::String() : b->getText();
    };
    setup.outputDeviceName = nameOf(outputDeviceBox_.get());
    // A type with combined devices has no input box, so the input takes the same name as the
    // output.
    setup.inputDeviceName = type_.hasSeparateInputsAndOutputs() ? nameOf(inputDeviceBox_.get())
                                                                : setup.outputDeviceName;
    // Channel choices made for the previous device may not fit the new one, so the side that
    // changed goes back to default channels while the other keeps its own.
    if (box == outputDeviceBox_.get())
      setup.useDefaultOutputChannels = true;
    else
      setup.useDefaultInputChannels = true;
    applySetup(setup);
    // Read back from the manager, because opening may have failed and the boxes must show the
    // device that is really running.
    showDeviceSelection();
    updateControlPanelButton();
    resized();
  } else if (box == sampleRateBox_.get() && box->getSelectedId() > 0) {
    setup.sampleRate = box->getSelectedId();
    applySetup(setup);
  } else if (box == bufferSizeBox_.get() && box->getSelectedId() > 0) {
    setup.bufferSize = box->getSelectedId();
    applySetup(setup);
  }
}

void CustomAudioDeviceSettingsPanel::buttonClicked(juce::Button* button) {
  if (button == testButton_.get()) {
    setup_.manager->playTestSound();
  } else if (button == controlPanelButton_.get()) {
    juce::AudioIODevice* device = setup_.manager->getCurrentAudioDevice();
    if (device == nullptr) return;
    // The device's own panel runs its own loop; an empty window keeps the program's windows
    // from taking input meanwhile.
    juce::Component blocker;
    if (hasDisplay()) {
      blocker.setOpaque(true);
      blocker.addToDesktop(0);
      blocker.enterModalState(false);
    }
    // True means that settings were changed and the device has to be reopened to use them. Closing
    // destroys the device object, so the pointer must not be used after closeAudioDevice.
    const bool changed = device->showControlPanel();
    if (changed) {
      setup_.manager->closeAudioDevice();
      setup_.manager->restartLastAudioDevice();
      if (juce::Component* top = getTopLevelComponent()) top->toFront(true);
    }
  }
}

// ---------------------------------------------------------------------------------------------

CustomAudioDeviceSelectorComponent::CustomAudioDeviceSelectorComponent(
    juce::AudioDeviceManager& manager, int minInputChannels, int maxInputChannels,
    int minOutputChannels, int maxOutputChannels, float scale, int bufferSizeStep)
    : manager_(manager),
      minOutputChannels_(minOutputChannels),
      maxOutputChannels_(maxOutputChannels),
      minInputChannels_(minInputChannels),
      maxInputChannels_(maxInputChannels),
      bufferSizeStep_(bufferSizeStep) {
  uiScale = scale;
  const juce::OwnedArray<juce::AudioIODeviceType>& types = manager_.getAvailableDeviceTypes();
  // With a single driver type there is nothing to pick, so the box stays null and the other
  // methods check for that.
  if (types.size() > 1) {
    deviceTypeBox_ = std::make_unique<juce::ComboBox>();
    for (int i = 0; i < types.size(); ++i) deviceTypeBox_->addItem(types[i]->getTypeName(), i + 1);
    addAndMakeVisible(*deviceTypeBox_);
    deviceTypeBox_->addListener(this);
    deviceTypeLabel_ = std::make_unique<juce::Label>(juce::String(), "Audio device type:");
    deviceTypeLabel_->setJustificationType(juce::Justification::centredRight);
    deviceTypeLabel_->setFont(labelFont());
    deviceTypeLabel_->setColour(juce::Label::textColourId, labelColour);
    deviceTypeLabel_->attachToComponent(deviceTypeBox_.get(), true);
  }
  // Registered before the first update; the destructor has to undo it, since the manager lives on.
  manager_.addChangeListener(this);
  updateAllControls();
}

CustomAudioDeviceSelectorComponent::~CustomAudioDeviceSelectorComponent() {
  manager_.removeChangeListener(this);
}

void CustomAudioDeviceSelectorComponent::updateAllControls() {
  // Choosing the entry by its text also sets the selected id, from which the index below is
  // derived.
  if (deviceTypeBox_ != nullptr)
    deviceTypeBox_->setText(manager_.getCurrentAudioDeviceType(), juce::dontSendNotification);
  // Keeps the panel as long as the driver type is the same, and replaces it otherwise.
  if (settingsPanel_ == nullptr || settingsPanelType_ != manager_.getCurrentAudioDeviceType()) {
    settingsPanelType_ = manager_.getCurrentAudioDeviceType();
    settingsPanel_.reset();
    const juce::OwnedArray<juce::AudioIODeviceType>& types = manager_.getAvailableDeviceTypes();
    const int index = deviceTypeBox_ != nullptr ? deviceTypeBox_->getSelectedId() - 1 : 0;
    // OwnedArray returns null for an index out of range, so an empty type list or an unmatched
    // name simply leaves no panel.
    if (juce::AudioIODeviceType* type = types[index]) {
      CustomAudioDeviceSettingsPanel::SetupDetails details;
      details.manager = &manager_;
      details.minInputChannels = minInputChannels_;
      details.maxInputChannels = maxInputChannels_;
      details.minOutputChannels = minOutputChannels_;
      details.maxOutputChannels = maxOutputChannels_;
      settingsPanel_ =
          std::make_unique<CustomAudioDeviceSettingsPanel>(*type, details, bufferSizeStep_);
      addAndMakeVisible(*settingsPanel_);
    }
  }
  resized();
}

void CustomAudioDeviceSelectorComponent::resized() {
  const float w = static_cast<float>(getWidth());
  const int top = scaled(15.0f);
  int y = top;
  if (deviceTypeBox_ != nullptr) {
    deviceTypeBox_->setBounds(static_cast<int>(0.35f * w), top, static_cast<int>(0.4f * w),
                              scaled(24.0f));
    y = top + scaled(24.0f) + 3 * scaled(6.0f);
  }
  if (settingsPanel_ != nullptr)
    settingsPanel_->setBounds(0, y, getWidth(), settingsPanel_->getHeight());
}

void CustomAudioDeviceSelectorComponent::comboBoxChanged(juce::ComboBox* box) {
  if (box != deviceTypeBox_.get()) return;
  const juce::OwnedArray<juce::AudioIODeviceType>& types = manager_.getAvailableDeviceTypes();
  juce::AudioIODeviceType* type = types[box->getSelectedId() - 1];
  if (type == nullptr) return;
  // The panel refers to the old type and listens to the manager, so it goes before the switch. Its
  // absence then makes updateAllControls build one for the new type.
  settingsPanel_.reset();
  manager_.setCurrentAudioDeviceType(type->getTypeName(), true);
  updateAllControls();
}

}  // namespace vesk
