// The "About" page of the options dialog: what is installed (product, version, path, legal
// notice), the licence terms in a scrollable view, and the bug-report address as a link.
#pragma once

#include <memory>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/brovane_ui_manager.h"
#include "plugin/xui_widgets.h"

namespace vesk {

// The maker's legal notice; the "ja" language adds the patent line.
std::string legalNotice(const std::string& languageCode);

// A caption right-justified in the space left of `value` (in the value's parent), ending 10
// pixels before it.
std::unique_ptr<juce::Label> addCaptionLabel(juce::Label& value, const juce::String& caption,
                                             float zoom, juce::Colour windowBackground);

class VersionSubPanel : public XUISection {
 public:
  explicit VersionSubPanel(const XUIElement& element);

  juce::Label& product() { return *product_; }
  juce::Label& version() { return *version_; }
  juce::Label& path() { return *path_; }
  juce::Label& legalNotice() { return *copyright_; }
  juce::Label& productCaption() { return *productCaption_; }
  juce::Label& versionCaption() { return *versionCaption_; }
  juce::Label& pathCaption() { return *pathCaption_; }

 private:
  std::unique_ptr<juce::Label> makeValue(const char* element, const juce::String& text,
                                         const juce::Font& font);

  std::unique_ptr<juce::Label> product_, productCaption_, version_, versionCaption_,
      copyright_, path_, pathCaption_;
};

// Marks where the licence terms go.
class LicenseSubPanel : public XUISection {
 public:
  using XUISection::XUISection;
};

// The licence terms shown as plain text on a page of fixed height.
class LicenceText : public juce::Component {
 public:
  static constexpr int kPageHeight = 1020;
  explicit LicenceText(std::string text) : text_(std::move(text)) {}
  void paint(juce::Graphics& g) override;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

class SorvantaEmberLicence : public juce::Viewport {
 public:
  explicit SorvantaEmberLicence(std::string text);
  void resized() override;
};

// The bug-report link; the address goes to the desktop's handler through the program's own
// launcher, which takes web and mail addresses only and never a shell.
class SupportLink : public juce::HyperlinkButton {
 public:
  explicit SupportLink(const juce::String& address);

 protected:
  void clicked() override;
};

class AboutPanel : public juce::Component, public UILink {
 public:
  explicit AboutPanel(UILink* link);

  void paint(juce::Graphics& g) override;
  void paramsChanged(const ParamGroup&) override {}

  VersionSubPanel& versionSubPanel() { return *version_; }
  LicenseSubPanel& licenseSubPanel() { return *licence_; }
  SorvantaEmberLicence& licenceView() { return *licenceView_; }
  SupportLink& supportLink() { return *support_; }

 private:
  std::unique_ptr<VersionSubPanel> version_;
  std::unique_ptr<LicenseSubPanel> licence_;
  std::unique_ptr<SupportLink> support_;
  std::unique_ptr<SorvantaEmberLicence> licenceView_;
};

}  // namespace vesk
