/*
 * Builds the about page out of the interface description: AboutPanel finds the elements below
 * "options" and "about_options_panel", creates a child component for each area and draws titled
 * frames behind the two sub-panels. Within the product sub-panel the value labels are placed
 * first, because a caption takes its position, height and parent from the label it describes.
 * Fonts and colours of the child components are fixed at construction, while paint reads the zoom
 * again on each call. The licence text is read whole from the program's resources and handed on to
 * the scrolling view.
 */
#include "plugin/about_panel.h"

#include "bas/env.h"
#include "bas/i18n.h"
#include "bas/user_folders.h"
#include "bas/ustream.h"
#include "eng/presources.h"
#include "plugin/gui_utils.h"
#include "plugin/look_and_feel.h"
#include "plugin/xui.h"

namespace vesk {

namespace {

juce::String fromUtf8(const std::string& text) { return juce::String::fromUTF8(text.c_str()); }

// Taken off the top and bottom of the licence area in unzoomed pixels: an area 200 high leaves a
// view 196 high.
constexpr int kLicenceInset = 2;
constexpr int kCaptionGap = 10;

}  // namespace

std::string legalNotice(const std::string& languageCode) {
  // Placeholder wording until the maker supplies the final notice and address.
  std::string text = "Copyright (c) 2017 " + vendorName() + ". All rights reserved.\n" +
                     productName() + " is a trademark of " + vendorName() + ".\n" +
                     vendorName() + ", 1 Example Road, 00000 Example Town";
  // Only the exact code "ja" adds a line; an empty or different code gives the three lines above
  // alone.
  if (languageCode == "ja") {
    text += "\n" + translate("@QUIL$\tST$\tProtected by a patent of the maker (placeholder).");
  }
  return text;
}

// `value` must already have its bounds and its parent. A value at x 120 gets a caption from x 0 to
// 110. If there is no parent, the caption is returned without being added to a component. The
// caller owns the label in both cases and must keep it as long as it is to be shown.
std::unique_ptr<juce::Label> addCaptionLabel(juce::Label& value, const juce::String& caption,
                                             float zoom, juce::Colour windowBackground) {
  auto label = std::make_unique<juce::Label>(juce::String(), caption);
  label->setFont(juce::Font(13.0f * zoom));
  label->setColour(juce::Label::textColourId, windowBackground.darker(1.2f));
  label->setJustificationType(juce::Justification::centredRight);
  label->setBounds(0, value.getY(), value.getX() - kCaptionGap, value.getHeight());
  if (auto* parent = value.getParentComponent()) parent->addAndMakeVisible(*label);
  return label;
}

VersionSubPanel::VersionSubPanel(const XUIElement& element) : XUISection(element) {
  const float zoom = element.hierarchy()->getZoom();
  const juce::Colour background = element.hierarchy()->getColour("clear_window_background");
  product_ = makeValue("product", fromUtf8(productNameWithVariant() + ", 64-bit"),
                       juce::Font(15.0f * zoom, juce::Font::bold));
  productCaption_ = addCaptionLabel(*product_, tr("Name"), zoom, background);
  version_ = makeValue("version", "1.0.0/20171215", juce::Font(15.0f * zoom));
  versionCaption_ = addCaptionLabel(*version_, tr("Version"), zoom, background);
  path_ = makeValue("path", fromUtf8(userFolder(ProgramFile)), juce::Font(14.0f * zoom));
  pathCaption_ = addCaptionLabel(*path_, tr("Installation path"), zoom, background);
  // The vesk:: prefix is needed: the member function legalNotice() hides the free function of that
  // name here.
  copyright_ = makeValue("copyright", fromUtf8(vesk::legalNotice(currentLanguage().code)),
                         juce::Font(12.0f * zoom));
}

// `name` serves both as the component name and as the section whose bounds the label takes. The
// label is added to this panel before it is returned, so that addCaptionLabel finds a parent.
std::unique_ptr<juce::Label> VersionSubPanel::makeValue(const char* name, const juce::String& text,
                                                        const juce::Font& font) {
  auto label = std::make_unique<juce::Label>(juce::String(name), text);
  label->setFont(font);
  label->setBorderSize({});
  label->setJustificationType(juce::Justification::centredLeft);
  // A scale of 1 keeps JUCE from squeezing the letters of a long text, such as a deep installation
  // path.
  label->setMinimumHorizontalScale(1.0f);
  label->setBounds(element().findSection(name).getBounds());
  addAndMakeVisible(*label);
  return label;
}

void LicenceText::paint(juce::Graphics& g) {
  g.drawMultiLineText(fromUtf8(text_), 10, 20, 480);
}

SorvantaEmberLicence::SorvantaEmberLicence(std::string text) {
  // The true hands the page over to the viewport, which deletes it.
  setViewedComponent(new LicenceText(std::move(text)), true);
}

void SorvantaEmberLicence::resized() {
  juce::Viewport::resized();
  if (auto* page = getViewedComponent()) {
    // Leaving out the scroll bar's width keeps the page from needing a horizontal bar: a view 500
    // wide with a bar of 8 gives a page of 492. Position 0, 0 also scrolls back to the top.
    page->setBounds(0, 0, getWidth() - getLookAndFeel().getDefaultScrollbarWidth(),
                    LicenceText::kPageHeight);
  }
}

SupportLink::SupportLink(const juce::String& address)
    : juce::HyperlinkButton(address, juce::URL(address)) {}

// Replaces the base class handler, which would launch the address itself.
void SupportLink::clicked() { openUrl(getURL().toString(false).toStdString()); }

AboutPanel::AboutPanel(UILink* link) : UILink(link) {
  const XUIElement about = XUIElement::root(getUIHierarchy())
                               .findSection("options")
                               .findSection("about_options_panel");
  version_ = std::make_unique<VersionSubPanel>(about.findSection("version_sub_panel"));
  addAndMakeVisible(*version_);
  const XUIElement licenceArea = about.findSection("license_sub_panel");
  licence_ = std::make_unique<LicenseSubPanel>(licenceArea);
  addAndMakeVisible(*licence_);

  std::string text;
  {
    std::unique_ptr<XoredMemUStream> stream = PResources::get().open("licence_sorvanta_ember.html");
    text = readAll(*stream);
  }
  // The view is a sibling of the licence sub-panel, not its child, so it uses this panel's
  // coordinates; being added later, it lies in front.
  licenceView_ = std::make_unique<SorvantaEmberLicence>(std::move(text));
  addAndMakeVisible(*licenceView_);
  licenceView_->setBounds(
      licenceArea.getBounds().withTrimmedTop(kLicenceInset).withTrimmedBottom(kLicenceInset));

  support_ = std::make_unique<SupportLink>(fromUtf8(bugReportAddress()));
  support_->setColour(juce::HyperlinkButton::textColourId,
                      getUIHierarchy()->getColour("menu_fg"));
  support_->setBounds(about.findSection("support").getBounds());
  addAndMakeVisible(*support_);
}

void AboutPanel::paint(juce::Graphics& g) {
  const float zoom = getUIHierarchy()->getZoom();
  const juce::Font font(13.0f * zoom, juce::Font::bold);
  KvlLookAndFeel& lf = KvlLookAndFeel::getInstance();
  lf.drawTitledPanel(g, version_->getBounds(), font, tr("Product info"),
                     KvlLookAndFeel::panelFillColour(), KvlLookAndFeel::panelOutlineColour());
  lf.drawTitledPanel(g, licence_->getBounds(), font, tr("Licence info"),
                     KvlLookAndFeel::panelFillColour(), KvlLookAndFeel::panelOutlineColour());
}

}  // namespace vesk
