// The options dialog: a row of picture tabs over one page at a time. KvlPreferencesPanel is
// the generic tab mechanism; KvlOptionsPanel gives it the instrument's pages ("Devices",
// "MIDI", "About") and remembers the last one in the preferences.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/brovane_ui_manager.h"

namespace vesk {

class KvlPreferencesPanel : public juce::Component, private juce::Button::Listener {
 public:
  KvlPreferencesPanel();
  ~KvlPreferencesPanel() override;

  // A new page for the tab, owned by the panel from then on; null when there is none.
  virtual juce::Component* createPanelForTab(const juce::String& tabName) = 0;

  // Adds a tab button showing `picture` above the name; the first tab's page is shown.
  void addTab(const juce::String& tabName, const juce::Image& picture);
  // Shows the page of that name; the same name again does nothing.
  void selectTab(const juce::String& tabName);

  // Shows the page of the first tab whose button is on, whichever button was clicked.
  void buttonClicked(juce::Button* button) override;
  void paint(juce::Graphics& g) override;
  void resized() override;

  const juce::String& currentTabName() const { return currentTabName_; }
  juce::Component* currentPage() const { return currentPage_.get(); }
  const std::vector<std::unique_ptr<juce::Button>>& tabButtons() const { return buttons_; }
  int tabWidth() const { return tabWidth_; }
  int tabHeight() const { return tabHeight_; }

 protected:
  void setTabSize(int width, int height);
  // The separator line under the tabs.
  void paintTabLine(juce::Graphics& g);

 private:
  juce::String currentTabName_;
  std::unique_ptr<juce::Component> currentPage_;
  std::vector<std::unique_ptr<juce::Button>> buttons_;
  int tabWidth_ = 70;
  int tabHeight_ = 70;
};

class KvlOptionsPanel : public KvlPreferencesPanel, public UILink {
 public:
  static constexpr const char* kLastTabKey = "last_options_tab";

  explicit KvlOptionsPanel(UILink* link);
  // Stores the last page shown for the next opening.
  ~KvlOptionsPanel() override;

  // Switches an options panel to the named page; anything else, or an empty name, is ignored.
  static void showTab(juce::Component* component, const juce::String& tabName);

  juce::Component* createPanelForTab(const juce::String& tabName) override;
  void paint(juce::Graphics& g) override;
  bool keyPressed(const juce::KeyPress& key) override;
  void paramsChanged(const ParamGroup&) override {}

  const juce::String& lastTab() const { return lastTab_; }

 private:
  juce::String lastTab_;
  juce::Colour background_;
};

// The "Devices" page belongs to the standalone program, which tells the dialog how to build it
// (a new page owned by the dialog); an empty factory leaves the dialog without the page.
using DevicesPageFactory = std::function<juce::Component*(UILink& link)>;
void setDevicesPageFactory(DevicesPageFactory factory);

// A new options panel at the bounds of the description's "options" element; the caller owns
// it.
juce::Component* createOptionsPanel(UILink* link);

}  // namespace vesk
