/*
 * Switching tabs destroys the page on show and builds the next through the virtual
 * createPanelForTab, so at most one page exists at a time. The options constructor adds its tabs,
 * which already selects a page, and then switches to the name stored in the preferences. Each page
 * request is noted in lastTab_, and the destructor writes that name back. The factory for the
 * "Devices" page is process-wide and is consulted both when the tabs are added and when that page
 * is built.
 */
#include "plugin/options_panel.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "plugin/about_panel.h"
#include "plugin/midi_panel.h"
#include "plugin/persistent_config.h"
#include "plugin/xui.h"

namespace vesk {

namespace {
constexpr int kTabRadioGroup = 1;
constexpr int kPageGap = 5;
constexpr int kLineOffset = 2;

DevicesPageFactory& devicesPageFactory() {
  static DevicesPageFactory factory;
  return factory;
}
}  // namespace

// Must run before the options panel is constructed: the constructor decides once whether to add
// the "Devices" tab, and a factory set later adds none to an open panel.
void setDevicesPageFactory(DevicesPageFactory factory) {
  devicesPageFactory() = std::move(factory);
}

KvlPreferencesPanel::KvlPreferencesPanel() = default;

KvlPreferencesPanel::~KvlPreferencesPanel() {
  while (!buttons_.empty()) buttons_.pop_back();
  currentPage_.reset();
}

void KvlPreferencesPanel::setTabSize(int width, int height) {
  tabWidth_ = width;
  tabHeight_ = height;
  resized();
}

void KvlPreferencesPanel::addTab(const juce::String& tabName, const juce::Image& picture) {
  auto button =
      std::make_unique<juce::DrawableButton>(tabName, juce::DrawableButton::ImageAboveTextLabel);
  juce::DrawableImage normal(picture);
  juce::DrawableImage over(picture);
  over.setOverlayColour(juce::Colours::white.withAlpha(0.5f));
  juce::DrawableImage down(picture);
  down.setOverlayColour(juce::Colours::white.withAlpha(0.25f));
  // setImages keeps its own copies, so these local drawables may end with the function.
  button->setImages(&normal, &over, &down);
  button->setClickingTogglesState(true);
  button->setRadioGroupId(kTabRadioGroup);
  button->addListener(this);
  button->setWantsKeyboardFocus(false);
  button->setMouseClickGrabsKeyboardFocus(false);
  // The selected tab shows a faint background.
  button->setColour(juce::DrawableButton::backgroundOnColourId,
                    getLookAndFeel().findColour(juce::TextButton::buttonColourId).withAlpha(0.3f));
  addAndMakeVisible(*button);
  // The button has to be in the list before selectTab runs, since that looks it up by name to
  // switch it on.
  buttons_.push_back(std::move(button));
  resized();
  // Tests the page, not the tab count: if the first tab's factory returns null, the next tab added
  // is selected instead.
  if (currentPage_ == nullptr) selectTab(tabName);
}

void KvlPreferencesPanel::selectTab(const juce::String& tabName) {
  if (tabName == currentTabName_) return;
  // The name is recorded before the page is made, so asking again for a tab that has no page does
  // nothing.
  currentTabName_ = tabName;
  if (currentPage_ != nullptr) removeChildComponent(currentPage_.get());
  currentPage_.reset();
  currentPage_.reset(createPanelForTab(tabName));
  if (currentPage_ != nullptr) {
    addAndMakeVisible(*currentPage_);
    currentPage_->toBack();  // behind the tab buttons
    resized();
  }
  for (auto& button : buttons_) {
    if (button->getName() == tabName) {
      // The toggle only follows the selection here; without a notification it does not come back
      // through buttonClicked.
      button->setToggleState(true, juce::dontSendNotification);
      break;
    }
  }
}

void KvlPreferencesPanel::buttonClicked(juce::Button* /*button*/) {
  for (auto& button : buttons_) {
    if (button->getToggleState()) {
      selectTab(button->getName());
      return;
    }
  }
}

void KvlPreferencesPanel::paintTabLine(juce::Graphics& g) {
  g.setColour(juce::Colour(0xff808080u));
  // The line falls in the gap between tabs and page: with tabs 70 high it is at y 72 and the page
  // starts at 75.
  g.fillRect(0, tabHeight_ + kLineOffset, getWidth(), 1);
}

void KvlPreferencesPanel::paint(juce::Graphics& g) { paintTabLine(g); }

void KvlPreferencesPanel::resized() {
  for (size_t i = 0; i < buttons_.size(); ++i) {
    buttons_[i]->setBounds(static_cast<int>(i) * tabWidth_, 0, tabWidth_, tabHeight_);
  }
  if (currentPage_ != nullptr) {
    // The height stops at 0 when the panel is lower than the tabs and the gap; a panel 300 high
    // with tabs of 70 leaves 225.
    currentPage_->setBounds(0, tabHeight_ + kPageGap, getWidth(),
                            std::max(0, getHeight() - tabHeight_ - kPageGap));
  }
}

KvlOptionsPanel::KvlOptionsPanel(UILink* link) : UILink(link) {
  setOpaque(true);
  UIHierarchy* hierarchy = getUIHierarchy();
  const float zoom = hierarchy->getZoom();
  // Sizes follow the zoom, rounded to whole pixels: a zoom of 1.25 gives tabs of 100 by 88.
  setTabSize(static_cast<int>(std::lround(80.0f * zoom)),
             static_cast<int>(std::lround(70.0f * zoom)));
  const XUIElement pictures = XUIElement::root(hierarchy).findSection("unsorted_stuff", true);
  const auto picture = [&](const char* name) { return pictures.getImage(name, {}, true).image; };
  if (getStandaloneGUI() != nullptr || devicesPageFactory())
    addTab("Devices", picture("options_tab_devices"));
  addTab("MIDI", picture("options_tab_midi"));
  addTab("About", picture("options_tab_about"));
  // Tab names in the theme's text colour, readable on the dialog's background.
  const juce::Colour text = hierarchy->getColour("menu_fg");
  for (const auto& button : tabButtons()) {
    button->setColour(juce::DrawableButton::textColourId, text);
    button->setColour(juce::DrawableButton::textColourOnId, text);
  }
  const juce::String stored =
      getConfig()->getPropertiesFile().getValue(kLastTabKey, "About");
  // An empty stored value keeps the page that adding the tabs selected; a missing one counts as
  // "About".
  if (stored.isNotEmpty() && stored != currentTabName()) selectTab(stored);
  // Clicks on the panel's bare area pass through it, while its children still receive theirs.
  setInterceptsMouseClicks(false, true);
  // Balloons opened by the pages stay inside the dialog.
  getProperties().set("IsBalloonContainer", true);
  background_ = hierarchy->getColour("clear_window_background");
}

KvlOptionsPanel::~KvlOptionsPanel() {
  getConfig()->getPropertiesFile().setValue(kLastTabKey, lastTab_);
  detach();
}

void KvlOptionsPanel::showTab(juce::Component* component, const juce::String& tabName) {
  auto* panel = dynamic_cast<KvlOptionsPanel*>(component);
  if (panel == nullptr || tabName.isEmpty()) return;
  panel->selectTab(tabName);
}

juce::Component* KvlOptionsPanel::createPanelForTab(const juce::String& tabName) {
  // Noted before any page is built, so the name is remembered even when the result is null.
  lastTab_ = tabName;
  if (tabName == "Devices") {
    if (devicesPageFactory()) return devicesPageFactory()(*this);
    // Without the program's device page the tab stays empty.
    if (getStandaloneGUI() == nullptr) return nullptr;
    return new juce::Component("devices_page");
  }
  if (tabName == "MIDI") return new MidiPanel(this);
  if (tabName == "About") return new AboutPanel(this);
  return nullptr;
}

void KvlOptionsPanel::paint(juce::Graphics& g) {
  g.fillAll(background_);
  paintTabLine(g);
}

bool KvlOptionsPanel::keyPressed(const juce::KeyPress& key) {
  // Returning false leaves other keys to the parent components.
  if (key.getKeyCode() != juce::KeyPress::escapeKey) return false;
  showOptionsDialog(1, {});  // 1 closes the options window
  return true;
}

juce::Component* createOptionsPanel(UILink* link) {
  const XUIElement options =
      XUIElement::root(link->getUIHierarchy()).findSection("options", true);
  auto* panel = new KvlOptionsPanel(link);
  panel->setBounds(options.getBounds());
  return panel;
}

}  // namespace vesk
