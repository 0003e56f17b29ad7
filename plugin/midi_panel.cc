/*
 * Shows the latest MIDI messages as a four-column list and offers two buttons whose pop-up menus
 * set the channel and transposition of notes. The list keeps its own filtered copy of the received
 * records, rebuilt on each arrival or menu choice, and turns a record into texts only when its row
 * is painted. Each menu is a table of ids and captions, and the id chosen comes back later through
 * a callback to a function that undoes the id's offset. Button choices are written to the
 * parameters under an edit lock and then announced, while the captions are read back from the
 * parameters.
 */
#include "plugin/midi_panel.h"

#include <cmath>

#include "bas/i18n.h"
#include "bas/string_utils.h"
#include "eng/midimsg.h"
#include "plugin/gui_utils.h"
#include "plugin/look_and_feel.h"
#include "plugin/menu_callback.h"
#include "plugin/xui.h"

namespace vesk {

namespace {

// A value on the 0..128 scale, whole numbers without decimals.
std::string scaledNumber(const MidiMsg& msg) {
  // Scaling by the message's own bit width makes resolutions comparable: 64 in 7 bits and 8192 in
  // 14 bits both give 64, while 8193 in 14 bits gives 64.008.
  const double v = msg.value / std::ldexp(1.0, msg.bits) * 128.0;
  const double whole = std::round(v);
  if (std::fabs(v - whole) <= 0.001) return sformat("%2d", static_cast<int>(whole));
  return sformat("%6.3f", v);
}

// Kinds not listed give an empty text, which leaves the value column blank.
std::string valueText(const MidiMsg& msg) {
  switch (msg.kind) {
    case MidiMsg::Controller:
    case MidiMsg::NrpnController:
    case MidiMsg::RpnController:
    case MidiMsg::Aftertouch:
    case MidiMsg::NoteAftertouch:
    case MidiMsg::DamperPosition:
    case MidiMsg::DamperVelocity:
      return "value: " + scaledNumber(msg);
    case MidiMsg::PitchBend:
      // Shown as a signed distance from the 14-bit centre: 8192 prints 0, 0 prints -8192 and 16383
      // prints 8191.
      return sformat("value: %d", msg.value - 8192);
    case MidiMsg::NoteOn:
    case MidiMsg::NoteOff:
      return "veloc: " + scaledNumber(msg);
    case MidiMsg::NoteTuning: {
      // All bits set is the "no change" value of a tuning message.
      const double t = msg.value == 0x1FFFFF ? -1.0 : msg.value / std::ldexp(1.0, msg.bits);
      // With t in semitones, the distance from the message's note number times 100 is in cents: t
      // = 60.5 for note 60 prints +50.
      return sformat("%+5.0f cents", (t - msg.number) * 100.0);
    }
    default:
      return {};
  }
}

}  // namespace

// Times are relative to `clearTime`, so the list restarts near zero after a clear.
MidiEventRowTexts midiEventRowTexts(const MidiEventRecord& entry, double clearTime) {
  const MidiMsg& msg = entry.msg;
  MidiEventRowTexts texts;
  texts.time = sformat("%8.3f", entry.time - clearTime);
  // Channels are stored from 0 and shown from 1; a negative channel means none and leaves the
  // column empty.
  if (msg.channel >= 0) texts.channel = sformat("ch %d", msg.channel + 1);
  MidiMsg withoutChannel = msg;
  withoutChannel.channel = -1;  // the channel has its own column
  texts.description = msg.kind <= MidiMsg::kLastKind ? describeMidiMsg(withoutChannel) : "";
  if (msg.kind == MidiMsg::NoteOn) texts.description += ' ';  // lines "On" up with "Off"
  // This range test relies on the order of the kind constants: every kind between the two ends
  // gets a note name, so a kind inserted there must carry a note in `number`.
  if (msg.kind >= MidiMsg::NoteOn && msg.kind <= MidiMsg::DamperVelocity) {
    texts.description += sformat(" (%s)", midiNoteName(msg.number).c_str());
  }
  texts.value = valueText(msg);
  texts.descriptionColour = msg.kind == MidiMsg::NoteOn    ? juce::Colour(0xff556b2fu)
                            : msg.kind == MidiMsg::NoteOff ? juce::Colour(0xff8b0000u)
                                                           : juce::Colours::black;
  return texts;
}

// Each width is rounded before it is added, so columns meet without gaps or overlaps. At zoom 1
// they start at 5, 55, 88 and 215; at zoom 1.5 at 8, 83, 133 and 324.
MidiEventColumns midiEventColumns(float zoom) {
  const int widths[4] = {50, 33, 127, 80};
  MidiEventColumns columns{};
  int x = static_cast<int>(std::lround(5.0f * zoom));
  for (int i = 0; i < 4; ++i) {
    columns.x[i] = x;
    columns.width[i] = static_cast<int>(std::lround(widths[i] * zoom));
    x += columns.width[i];
  }
  return columns;
}

// Keeps the order of `latest`. A filter value other than the two tested below lets every kind
// through.
std::vector<MidiEventRecord> filterMidiEvents(const std::vector<MidiEventRecord>& latest,
                                              int filter, double clearTime,
                                              double clearedThrough) {
  std::vector<MidiEventRecord> kept;
  for (const MidiEventRecord& e : latest) {
    // The second test includes equality because `clearedThrough` is the time of a message that was
    // itself cleared.
    if (e.time < clearTime || e.time <= clearedThrough) continue;
    if (filter == ShowNoteOns && e.msg.kind != MidiMsg::NoteOn) continue;
    if (filter == ShowNoteOnsAndOffs && e.msg.kind != MidiMsg::NoteOn &&
        e.msg.kind != MidiMsg::NoteOff) {
      continue;
    }
    kept.push_back(e);
  }
  return kept;
}

// menuResult turns ids 1 to 3 into filter values by subtracting 1, so the order of these items
// must match the filter constants.
MenuItems latestEventsMenuItems() {
  return {{1, tr("Show all events")},
          {2, tr("Show only note-on events")},
          {3, tr("Show note-on and note-off events")},
          {4, tr("Clear list")}};
}

// Ids start at 1 because a result of 0 means the menu was dismissed; "Any channel" therefore takes
// 17, the first id after the channels.
MenuItems channelMenuItems() {
  MenuItems items{{17, tr("Any channel")}};
  for (int c = 1; c <= 16; ++c) items.emplace_back(c, tr("Channel") + " " + juce::String(c));
  return items;
}

// The offset of 1000 keeps every id positive, from 964 for -36 to 1036 for 36. Without it,
// choosing 0 could not be told from dismissing the menu.
MenuItems transposeMenuItems() {
  MenuItems items;
  for (int t = -36; t <= 36; ++t) {
    items.emplace_back(t + 1000, t == 0 ? tr("0 (do not transpose)") : juce::String(t));
  }
  return items;
}

juce::String channelButtonText(int32_t channel) {
  return channel >= 0 && channel <= 15 ? juce::String(channel + 1) : tr("Any");
}

juce::String transposeButtonText(int32_t semitones) { return juce::String(semitones); }

// Undoes the ids of channelMenuItems: 1 becomes channel 0, 16 becomes 15, and 17 becomes -1 for
// any channel.
void applyChannelMenuResult(AllUserParams& params, int result) {
  AllUserParams::EditLock lock(params, AllUserParams::kPartMappings);
  params.mappings().setChannel(result - 1 < 16 ? result - 1 : -1);
}

// Expects an id from transposeMenuItems, such as 988 for -12; the range is not checked here.
void applyTransposeMenuResult(AllUserParams& params, int result) {
  AllUserParams::EditLock lock(params, AllUserParams::kPartMappings);
  params.mappings().setTranspose(result - 1000);
}

namespace {

constexpr int32_t kPanelMappingsGroup = 34;

juce::PopupMenu menuOf(const MenuItems& items) {
  juce::PopupMenu menu;
  for (const auto& item : items) menu.addItem(item.first, item.second);
  return menu;
}

// The plain juce::String constructor expects ASCII, so UTF-8 text has to be decoded explicitly.
juce::String toString(const std::string& utf8) { return juce::String::fromUTF8(utf8.c_str()); }

}  // namespace

LatestMidiEventsComponent::LatestMidiEventsComponent(UILink* link, const XUIElement& element)
    : XUISection(element), UILink(link) {
  const float zoom = element.hierarchy()->getZoom();
  font_ = juce::Font(11.0f * zoom);
  listBox_ = std::make_unique<juce::ListBox>("latest_events_lb", this);
  listBox_->setBounds(getLocalBounds());
  // A very small zoom would round the height to 0, hence the minimum of one pixel.
  listBox_->setRowHeight(std::max(1, static_cast<int>(std::lround(15.0f * zoom))));
  // The page draws the panel behind the list.
  listBox_->setColour(juce::ListBox::backgroundColourId, juce::Colours::transparentBlack);
  // The rows must be in place before updateContent, which asks getNumRows for their count. No
  // filter or clear time applies yet.
  entries_ = getLatestMidiEvents();
  listBox_->updateContent();
  addAndMakeVisible(*listBox_);
}

LatestMidiEventsComponent::~LatestMidiEventsComponent() {
  // The list box must not reach this model while both go.
  listBox_->setModel(nullptr);
}

void LatestMidiEventsComponent::resized() { listBox_->setBounds(getLocalBounds()); }

// The new messages themselves are not used: the rows are rebuilt from the whole latest record, so
// the filter and clear marks apply to old and new alike.
void LatestMidiEventsComponent::midiEventsReceived(const std::vector<MidiEventRecord>&) {
  rebuildRows();
}

void LatestMidiEventsComponent::rebuildRows() {
  entries_ = filterMidiEvents(getLatestMidiEvents(), filter_, clearTime_, clearedThrough_);
  listBox_->updateContent();
  listBox_->scrollToEnsureRowIsOnscreen(static_cast<int>(entries_.size()));
  // The contents can change while the row count stays the same, so the repaint is requested
  // explicitly.
  listBox_->repaint();
}

int LatestMidiEventsComponent::getNumRows() {
  // The empty list keeps one row for its hint.
  return std::max(1, static_cast<int>(entries_.size()));
}

void LatestMidiEventsComponent::listBoxItemClicked(int, const juce::MouseEvent&) { showMenu(); }

void LatestMidiEventsComponent::backgroundClicked(const juce::MouseEvent&) { showMenu(); }

void LatestMidiEventsComponent::showMenu() {
  const juce::Point<int> at = juce::Desktop::getMousePosition();
  // The framework takes ownership of the callback object and deletes it after the menu closes.
  menuOf(latestEventsMenuItems())
      .showMenuAsync(
          juce::PopupMenu::Options().withTargetScreenArea({at.x, at.y, 1, 1}),
          new MenuCallback::Callback0<juce::Component, LatestMidiEventsComponent>(
              this, &LatestMidiEventsComponent::menuResult));
}

void LatestMidiEventsComponent::menuResult(int result) {
  if (result >= 1 && result <= 3) {
    filter_ = result - 1;
  } else if (result == 4 && !entries_.empty()) {
    // Times count from the last message shown; everything received so far is hidden, the
    // messages the filter hides included, even those after the last one shown.
    clearTime_ = entries_.back().time + 0.000001;
    const std::vector<MidiEventRecord>& latest = getLatestMidiEvents();
    // Example: the last row shown is at 10.0 and a hidden controller message came at 10.5. The
    // clear time becomes 10.000001 and this mark 10.5, so switching to all events does not bring
    // the controller back. Taking the maximum keeps the mark from moving backwards.
    if (!latest.empty()) clearedThrough_ = std::max(clearedThrough_, latest.back().time);
  }
  rebuildRows();
}

void LatestMidiEventsComponent::paintListBoxItem(int row, juce::Graphics& g, int width,
                                                 int height, bool selected) {
  g.setFont(font_);
  // Row 0 of an empty list lands here and draws the hint; the negative test must come before the
  // cast to an unsigned type.
  if (row < 0 || static_cast<size_t>(row) >= entries_.size()) {
    g.setColour(juce::Colours::black.brighter(0.4f));
    g.drawFittedText(tr("The latest MIDI messages received will appear here"), 5, 0, width - 10,
                     height, juce::Justification::centred, 1);
    return;
  }
  if (selected) drawListRowHighlight(g, *listBox_, 0, height);
  const MidiEventRowTexts texts = midiEventRowTexts(entries_[static_cast<size_t>(row)], clearTime_);
  const MidiEventColumns columns = midiEventColumns(hierarchy()->getZoom());
  const std::string* column[4] = {&texts.time, &texts.channel, &texts.description, &texts.value};
  const juce::Colour colours[4] = {juce::Colours::black.brighter(0.4f), juce::Colours::black,
                                   texts.descriptionColour, juce::Colours::black};
  for (int i = 0; i < 4; ++i) {
    g.setColour(colours[i]);
    g.drawFittedText(toString(*column[i]), columns.x[i], 0, columns.width[i], height,
                     juce::Justification::centredLeft, 1);
  }
}

// The buttons come before their labels, which take their position from them, and the texts come
// last because updateButtonTexts uses both buttons.
MidiPanel::MidiPanel(UILink* link) : UILink(link) {
  const XUIElement panel =
      XUIElement::root(getUIHierarchy()).findSection("options").findSection("midi_options_panel");
  events_ = std::make_unique<LatestMidiEventsComponent>(this,
                                                        panel.findSection("latest_midi_events"));
  addAndMakeVisible(*events_);
  const juce::Font font = panel.getFont();
  channelButton_ = makeButton(panel, "channels_filter", font);
  channelLabel_ = makeLabel(tr("Notes Channel"), font, *channelButton_);
  transposeButton_ = makeButton(panel, "transpose", font);
  transposeLabel_ = makeLabel(tr("Notes Transposition"), font, *transposeButton_);
  updateButtonTexts();
}

MidiPanel::~MidiPanel() {
  channelButton_->removeListener(this);
  transposeButton_->removeListener(this);
}

// The panel becomes both parent and listener, but the caller owns the button and must keep it.
std::unique_ptr<XUIButton> MidiPanel::makeButton(const XUIElement& panel, const char* name,
                                                 const juce::Font& font) {
  auto button = std::make_unique<XUIButton>(panel.findButton(name));
  button->addListener(this);
  if (button->font() != font) button->setFont(font);
  addAndMakeVisible(*button);
  return button;
}

std::unique_ptr<juce::Label> MidiPanel::makeLabel(const juce::String& text,
                                                  const juce::Font& font, XUIButton& button) {
  auto label = std::make_unique<juce::Label>(juce::String(), text);
  label->setFont(font);
  label->setColour(juce::Label::textColourId, getUIHierarchy()->getColour("menu_fg"));
  label->setJustificationType(juce::Justification::centredRight);
  // Attaching on the left makes the label follow the button when it moves; it also positions the
  // label at once, so the bounds below have to be set afterwards.
  label->attachToComponent(&button, true);
  // Wide enough for the caption, ending where the button starts.
  const int width = font.getStringWidth(text) + 10;
  // A caption 90 pixels wide beside a button at x = 200 gets a label 100 wide starting at x = 100.
  label->setBounds(button.getX() - width, button.getY(), width, button.getHeight());
  addAndMakeVisible(*label);
  return label;
}

// A component paints before its children, so the panel lies beneath the list rows.
void MidiPanel::paint(juce::Graphics& g) {
  KvlLookAndFeel::getInstance().drawPanel(g, events_->getBounds(),
                                          KvlLookAndFeel::panelFillColour(),
                                          KvlLookAndFeel::panelOutlineColour());
}

void MidiPanel::buttonClicked(juce::Button* button) {
  if (button == channelButton_.get()) {
    menuOf(channelMenuItems())
        .showMenuAsync(juce::PopupMenu::Options().withTargetComponent(button),
                       new MenuCallback::Callback0<juce::Component, MidiPanel>(
                           this, &MidiPanel::channelMenuResult));
  } else if (button == transposeButton_.get()) {
    menuOf(transposeMenuItems())
        .showMenuAsync(juce::PopupMenu::Options().withTargetComponent(button),
                       new MenuCallback::Callback0<juce::Component, MidiPanel>(
                           this, &MidiPanel::transposeMenuResult));
  }
}

// A dismissed menu never gets here, as the callback drops result 0. The edit lock is released when
// the apply function returns, so the notification runs outside it.
void MidiPanel::channelMenuResult(int result) {
  applyChannelMenuResult(*registry()->params(), result);
  notifyGroupChanged(false, kPanelMappingsGroup);
}

void MidiPanel::transposeMenuResult(int result) {
  applyTransposeMenuResult(*registry()->params(), result);
  notifyGroupChanged(false, kPanelMappingsGroup);
}

// Refreshes on a change to any group, since the group is not examined.
void MidiPanel::paramsChanged(const ParamGroup&) { updateButtonTexts(); }

void MidiPanel::updateButtonTexts() {
  AllUserParams& params = *registry()->params();
  int32_t channel = 0;
  int32_t transposition = 0;
  {
    // Both values are copied under one lock, so they belong together, and the lock is gone before
    // the buttons are touched.
    AllUserParams::Lock lock(params, AllUserParams::kAllParts);
    channel = params.mappings().channel();
    transposition = params.mappings().transposition();
  }
  channelButton_->setButtonText(channelButtonText(channel));
  transposeButton_->setButtonText(transposeButtonText(transposition));
}

}  // namespace vesk
