/*
 * Reads the XML interface description and its themes, and gives widgets their geometry, texts,
 * colours and images from it. UIHierarchy owns the parsed tree, the themes and the background
 * texture, and tells its ThemeListeners when a theme or texture is applied. XUIElement is a view
 * of one node, joined with its class definition and the layout frames of the elements it was
 * reached through; attributes on the node win over those of the class. Lookups start at root and
 * go down, and getLayer or getImage ends in an XUIImageLayer that can reload itself for another
 * theme. The UIRes instance must exist before a hierarchy is made.
 */
#include "plugin/xui.h"

#include <cstdint>
#include <functional>

#include "bas/env.h"
#include "bas/error.h"
#include "bas/i18n.h"
#include "bas/string_utils.h"
#include "bas/ustream.h"
#include "eng/presources.h"
#include "plugin/gui_utils.h"
#include "plugin/look_and_feel.h"
#include "plugin/ui_res.h"

namespace vesk {

namespace {

constexpr const char* kXuiSource = "plugin/xui.cc";

// An internal error caused by the description's content: the element at fault is named first,
// so a broken description says where it is broken.
[[noreturn]] void descriptionFault(uint32_t line, const juce::String& what) {
  writeStderr("interface description", what.toRawUTF8());
  internalError(kXuiSource, line);
}

juce::String tagOf(const juce::XmlElement* element) {
  return element == nullptr ? juce::String("(none)") : element->getTagName();
}

bool matchesName(const juce::XmlElement& element, const juce::String& name) {
  return element.getStringAttribute("id").equalsIgnoreCase(name) ||
         element.getStringAttribute("name").equalsIgnoreCase(name);
}

// The element's attribute, else its class definition's (the class of `element` itself).
int intWithClass(const juce::XmlElement& element, const juce::String& name, int defaultValue,
                 const UIHierarchy& hierarchy) {
  if (element.hasAttribute(name)) return element.getIntAttribute(name, defaultValue);
  const juce::String className = element.getStringAttribute("class");
  if (className.isEmpty()) return defaultValue;
  // An unknown class is a fatal error inside the lookup, so the result needs no null check.
  return hierarchy.findInterfaceClass(className)->getIntAttribute(name, defaultValue);
}

const juce::XmlElement* firstChildWithTag(const juce::XmlElement* a, const juce::XmlElement* b,
                                          const juce::String& tag) {
  // The order of the arguments is the precedence: a matching child of the first parent hides those
  // of the second.
  for (const juce::XmlElement* parent : {a, b}) {
    if (parent == nullptr) continue;
    if (const juce::XmlElement* c = parent->getChildByName(tag)) return c;
  }
  return nullptr;
}

// Description coordinates are data: sums and products saturate instead of overflowing.
int saturate(double v) {
  // Written as a negated comparison so that NaN, which fails every ordering test, also ends here
  // and never reaches the cast.
  if (!(v > INT32_MIN)) return INT32_MIN;
  if (v > INT32_MAX) return INT32_MAX;
  return static_cast<int>(v);
}
int add(int a, int b) { return saturate(static_cast<double>(a) + b); }
int sub(int a, int b) { return saturate(static_cast<double>(a) - b); }
// Truncates towards zero: 10 at a zoom of 1.25 gives 12, and -10 gives -12.
int truncScaled(int v, float z) { return saturate(static_cast<float>(v) * z); }

// Shared by all hierarchies in the process, so the limit on warnings is not per instance.
int missingColourWarnings = 0;

}  // namespace

juce::String utf8ToString(const std::string& text, bool sanitize) {
  // Valid UTF-8 only: the framework's string overruns on what decodes shorter than it is.
  const std::string clean = sanitize ? strictUtf8(text) : text;
  return juce::String::fromUTF8(clean.data(), static_cast<int>(clean.size()));
}

void replacePlaceholder(juce::String& text, const juce::String& word, const juce::String& value) {
  if (text.contains(word)) text = text.replace(word, value);
}

// ---------------------------------------------------------------------------------------------

UIHierarchy::UIHierarchy() {
  std::string bytes;
  {
    auto stream = PResources::get().open("ui/interface.build.xml");
    bytes = readAll(*stream);
  }
  // The framework's parser reads past the end of malformed UTF-8, so it gets clean text.
  const juce::String text = utf8ToString(bytes, true);
  if (text.isEmpty())
    fatalError("kejf", "could not load xml resources description. Please reinstall");
  juce::XmlDocument document(text);
  description_ = document.getDocumentElement();
  if (description_ == nullptr)
    fatalError("lkdf", "parse error for gui def: %s", document.getLastParseError().toRawUTF8());

  const juce::XmlElement* defs = description_->getChildByName("defs");
  if (defs == nullptr) descriptionFault(101, "no <defs> under <" + tagOf(description_.get()) + ">");
  const juce::XmlElement* themes = defs->getChildByName("themes");
  if (themes == nullptr) descriptionFault(102, "no <themes> under <defs>");
  if (!UIRes::hasInstance()) internalError(kXuiSource, 103);

  for (const juce::XmlElement* e : themes->getChildWithTagNameIterator("theme")) {
    // Each theme is allocated on its own so its address stays fixed while themes_ grows; fallback
    // and current_ point straight at these objects.
    auto theme = std::make_unique<UITheme>();
    theme->path = e->getStringAttribute("path");
    const juce::String fallback = e->getStringAttribute("fallback");
    if (fallback.isNotEmpty()) {
      // Only themes listed earlier can be a fallback. This rules out cycles, so the walk along the
      // fallback chain in getColour comes to an end.
      for (const auto& earlier : themes_) {
        if (earlier->path == fallback) {
          theme->fallback = earlier.get();
          break;
        }
      }
      if (theme->fallback == nullptr)
        fatalError("93dh", "fallback theme not found: %s", fallback.toRawUTF8());
      theme->fallbackEffect = e->getStringAttribute("fallback-effect");
    }
    // A theme without a colour file is accepted; its colours then come from its fallback chain.
    if (auto colours = loadXmlResource("colors.xml", theme->path)) {
      for (const juce::XmlElement* c : colours->getChildWithTagNameIterator("color")) {
        juce::Colour colour;
        if (!parseHexColour(c->getStringAttribute("rgb"), colour))
          descriptionFault(104, "bad colour literal \"" + c->getStringAttribute("rgb") +
                                    "\" for colour \"" + c->getStringAttribute("name") +
                                    "\" of theme \"" + theme->path + "\"");
        // If a name occurs twice in the file, the later colour replaces the earlier one.
        theme->colours[c->getStringAttribute("name")] = colour;
      }
    }
    themes_.push_back(std::move(theme));
  }
  if (themes_.empty()) descriptionFault(105, "no <theme> under <themes>");

  texture_.amount = 0.0f;
  texture_.seed = 0;
  texture_.scale = zoom_ * UIRes::getInstance().getDisplayScale();
  // The first theme listed is the default. Having no theme before counts as a theme change, so it
  // is applied at once and not through the timer.
  selectTheme(themes_.front()->path, 0, 0.0f);
}

UIHierarchy::~UIHierarchy() {
  description_.reset();
  for (ThemeListener* listener : listeners_) {
    checkGuard(kGuard, guard_);
    // The link is cleared directly, because detach would erase from the set being walked. A
    // listener destroyed later then finds null and returns from detach without touching this
    // object.
    listener->hierarchy_ = nullptr;
  }
  listeners_.clear();
  checkGuard(kGuard, guard_);
  stopTimer();
}

juce::Colour UIHierarchy::getColour(const juce::String& name) const {
  juce::Colour literal;
  // A name that parses as a hex colour is taken as the colour itself, so a theme entry with such a
  // name is never looked up.
  if (parseHexColour(name, literal)) return literal;
  for (const UITheme* theme = current_; theme != nullptr; theme = theme->fallback) {
    const auto it = theme->colours.find(name);
    if (it != theme->colours.end()) return it->second;
  }
  if (missingColourWarnings < 3) {
    ++missingColourWarnings;
    showWarning("missing colour " + name);
  }
  // Opaque blue stands in for an unknown colour; warnings stop after the third, but the lookup
  // still returns.
  return juce::Colour(0xff0000ffu);
}

const juce::XmlElement* UIHierarchy::findInterfaceClass(const juce::String& id) const {
  const juce::XmlElement* defs = description_->getChildByName("defs");
  const juce::XmlElement* interface = defs == nullptr ? nullptr : defs->getChildByName("interface");
  if (interface == nullptr) descriptionFault(106, "no <interface> under <defs>");
  for (const juce::XmlElement* c : interface->getChildIterator()) {
    // Ids are compared without regard to case and the first match wins. Callers may dereference
    // the result, since a missing class does not return.
    if (c->getStringAttribute("id").equalsIgnoreCase(id)) return c;
  }
  fatalError("kliu", "missing interface class %s", id.toRawUTF8());
}

const UITheme& UIHierarchy::currentTheme() const {
  if (current_ == nullptr) internalError(kXuiSource, 107);
  return *current_;
}

void UIHierarchy::selectTheme(const juce::String& path, int textureSeed, float textureAmount) {
  bool themeChanged = false;
  if (current_ == nullptr || current_->path != path) {
    // Cleared first so that a path matching no theme is noticed after the loop.
    current_ = nullptr;
    for (const auto& theme : themes_) {
      if (theme->path == path) {
        current_ = theme.get();
        break;
      }
    }
    if (current_ == nullptr) descriptionFault(108, "no theme with the path \"" + path + "\"");
    themeChanged = true;
  }
  // A new seed makes the planes stale, while a new amount alone keeps them and drops just the
  // image. With both unchanged and something valid at hand the texture is left alone, and only a
  // new theme needs applying.
  if (textureSeed != texture_.seed) {
    texture_.planesValid = false;
  } else if (textureAmount == texture_.amount && (texture_.planesValid || texture_.imageValid)) {
    if (themeChanged) applyTheme();
    return;
  }
  texture_.seed = textureSeed;
  texture_.amount = textureAmount;
  texture_.imageValid = false;
  // A theme change goes out immediately together with any texture change. A new amount alone, say
  // 0.2 to 0.3, waits until 150 ms have passed without another one.
  if (themeChanged) {
    applyTheme();
  } else {
    // A burst of texture-only changes costs one rebuild.
    stopTimer();
    startTimer(150);
    textureChangePending_ = true;
  }
}

void UIHierarchy::timerCallback() {
  // A theme change made while the timer was running has already applied the texture and cleared
  // the flag, so this tick then just stops the timer.
  if (textureChangePending_) applyTheme();
  stopTimer();
}

void UIHierarchy::applyTheme() {
  textureChangePending_ = false;
  // Done before the look-and-feel and the listeners are told, so the image is current when they
  // run.
  if (!texture_.imageValid) texture_.rebuildImage();
  // A hierarchy made without the look-and-feel (tools, tests) keeps the framework's colours.
  if (KvlLookAndFeel::hasInstance()) KvlLookAndFeel::getInstance().applyTheme(*this);
  // Listeners may leave during the walk, so walk a copy and skip those already gone.
  const std::set<ThemeListener*> snapshot = listeners_;
  // Listeners that join during the walk are not in the copy and are not called for this change.
  for (ThemeListener* listener : snapshot) {
    if (listeners_.count(listener) != 0) listener->themeChanged();
  }
}

void UIHierarchy::setZoom(float zoom) {
  zoom_ = zoom;
  if (!UIRes::hasInstance()) internalError(kXuiSource, 103);
  const float scale = zoom * UIRes::getInstance().getDisplayScale();
  // The scale combines zoom and display scale, and the texture is rebuilt only if that product
  // changed. Listeners are not told, and elements made earlier keep the pixel scales worked out in
  // their constructor.
  if (scale == texture_.scale) return;
  texture_.scale = scale;
  texture_.planesValid = false;
  texture_.rebuildImage();
}

// ---------------------------------------------------------------------------------------------

ThemeListener::ThemeListener(UIHierarchy* hierarchy) : hierarchy_(hierarchy) {
  if (hierarchy_ == nullptr) internalError(kXuiSource, 110);
  checkGuard(UIHierarchy::kGuard, hierarchy_->guard_);
  hierarchy_->listeners_.insert(this);
}

ThemeListener::~ThemeListener() { detach(); }

void ThemeListener::detach() {
  if (hierarchy_ == nullptr) return;
  checkGuard(UIHierarchy::kGuard, hierarchy_->guard_);
  // A listener that holds a hierarchy must be in its set; finding it absent means the two sides
  // disagree.
  if (hierarchy_->listeners_.erase(this) == 0) internalError(kXuiSource, 111);
  hierarchy_ = nullptr;
}

// ---------------------------------------------------------------------------------------------

XUIChildIterator::XUIChildIterator(std::vector<const juce::XmlElement*> parents)
    : parents_(std::move(parents)) {}

const juce::XmlElement* XUIChildIterator::next() {
  if (started_ && child_ != nullptr) child_ = child_->getNextElement();
  started_ = true;
  // Null parents and parents without children are passed over. Once the parents are used up,
  // further calls go on returning null.
  while (child_ == nullptr) {
    if (parent_ >= parents_.size()) return nullptr;
    const juce::XmlElement* parent = parents_[parent_++];
    if (parent != nullptr) child_ = parent->getFirstChildElement();
  }
  return child_;
}

// ---------------------------------------------------------------------------------------------

XUIElement::XUIElement(const juce::XmlElement* element,
                       const std::vector<LayoutFrame>& parentFrames, UIHierarchy* hierarchy)
    : element_(element), hierarchy_(hierarchy) {
  if (element_ == nullptr || hierarchy_ == nullptr) internalError(kXuiSource, 120);
  const juce::String tag = element_->getTagName();
  if (tag == "section" || tag == "window" || tag == "rail" || tag == "hitarea" ||
      tag == "button_text") {
    kind_ = SectionLike;
  } else if (tag == "button") {
    kind_ = Button;
  } else if (tag == "slider") {
    kind_ = Slider;
  } else if (tag == "tessivar-ui") {
    kind_ = Root;
  } else {
    descriptionFault(121, "element <" + tag + "> \"" + element_->getStringAttribute("id") +
                              element_->getStringAttribute("name") +
                              "\" is not a section, window, rail, hitarea, button, "
                              "button_text or slider");
  }
  const juce::String className = element_->getStringAttribute("class");
  // The class is resolved before the layout, because widths, positions and anchors may come from
  // it.
  if (className.isNotEmpty()) class_ = hierarchy_->findInterfaceClass(className);
  stateCount_ = 0;
  for (const juce::XmlElement* parent : {class_, element_}) {
    if (parent == nullptr) continue;
    for (const juce::XmlElement* c : parent->getChildWithTagNameIterator("state")) {
      (void)c;
      ++stateCount_;
    }
  }
  // An element without states counts as having one unnamed state, in step with getStateNames,
  // which then returns a single empty name.
  if (stateCount_ == 0) stateCount_ = 1;
  frames_ = parentFrames;
  // These stay at the plain zoom if the element has no width or no height, as no ratio can be
  // formed then.
  scaleX_ = scaleY_ = hierarchy_->getZoom();
  computeLayout();
}

XUIElement XUIElement::root(UIHierarchy* hierarchy) {
  return XUIElement(&hierarchy->description(), {}, hierarchy);
}

// Appends this element's frame, in unscaled coordinates measured from the root, to the frames
// inherited from the parent. Children position themselves against these frames, so the list is
// also the set of names that relative-to can refer to.
void XUIElement::computeLayout() {
  LayoutFrame frame;
  frame.name = displayName();
  if (frame.name.isEmpty()) frame.name = getAttribute("name");
  frame.width = getIntAttribute("width");
  frame.height = getIntAttribute("height");

  const juce::XmlElement* rail = nullptr;
  // A slider's own rail replaces the class's rail as a whole; the two are not merged, though the
  // rail can have a class of its own.
  if (kind_ == Slider) rail = firstChildWithTag(element_, class_, "rail");
  auto railValue = [&](const char* name) {
    return rail == nullptr ? 0 : intWithClass(*rail, name, 0, *hierarchy_);
  };
  // A slider can be placed by where its rail should lie. With x-rail 100 and a rail 8 units inside
  // the slider, the slider itself starts at 92.
  if (kind_ == Slider && element_->hasAttribute("x-rail"))
    frame.x = sub(element_->getIntAttribute("x-rail"), railValue("x"));
  else
    frame.x = getIntAttribute("x");
  if (kind_ == Slider && element_->hasAttribute("y-rail"))
    frame.y = sub(element_->getIntAttribute("y-rail"), railValue("y"));
  else
    frame.y = getIntAttribute("y");
  // Keeps the margins around the rail: a slider 200 wide with a rail of 180, asked for a rail of
  // 240, becomes 240 + 200 - 180 = 260 wide.
  if (kind_ == Slider && element_->hasAttribute("width-rail"))
    frame.width = sub(add(element_->getIntAttribute("width-rail"), frame.width), railValue("width"));
  if (kind_ == Slider && element_->hasAttribute("height-rail"))
    frame.height =
        sub(add(element_->getIntAttribute("height-rail"), frame.height), railValue("height"));

  juce::String ref = getAttribute("relative-to");
  // Without relative-to, the nearest enclosing frame is the anchor: x 10 inside a parent at 50
  // gives 60.
  if (ref.isEmpty() && !frames_.empty()) ref = frames_.back().name;
  if (ref.isNotEmpty()) {
    bool found = false;
    // Searches from the innermost frame outwards, so the closest one wins if names repeat. If none
    // matches, a warning is shown and the coordinates are used as measured from the root.
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      if (it->name == ref) {
        frame.x = add(frame.x, it->x);
        frame.y = add(frame.y, it->y);
        found = true;
        break;
      }
    }
    if (!found) showWarning("missing ref_anchor: " + ref + " for " + frame.name);
  }
  // Must come before the bounds are asked for, since getAbsoluteBounds reads the last frame.
  frames_.push_back(frame);

  const juce::Rectangle<int> pixels = getAbsoluteBounds();
  if (frame.width != 0 && frame.height != 0) {
    // Uses the truncated pixel size and not the zoom, so images fit the real bounds: 10 units at
    // position 0 and zoom 1.25 are 12 pixels, a scale of 1.2.
    scaleX_ = static_cast<float>(pixels.getWidth()) / static_cast<float>(frame.width);
    scaleY_ = static_cast<float>(pixels.getHeight()) / static_cast<float>(frame.height);
  }
}

// Looks only at the node's own descendants, not at its class's children, and returns an empty
// element if nothing matches. The result inherits this element's frames alone: elements passed on
// the way down add none, so a deep match is placed relative to this one.
XUIElement XUIElement::find(const juce::String& name, bool recursive) const {
  if (element_ == nullptr) internalError(kXuiSource, 130);
  // Depth first: a child that does not match has its subtree searched before its next sibling.
  std::function<const juce::XmlElement*(const juce::XmlElement*)> search =
      [&](const juce::XmlElement* parent) -> const juce::XmlElement* {
    for (const juce::XmlElement* c : parent->getChildIterator()) {
      // The tag is not looked at here. A match with a tag that the XUIElement constructor does not
      // accept ends in a description fault.
      if (matchesName(*c, name)) return c;
      if (recursive) {
        if (const juce::XmlElement* found = search(c)) return found;
      }
    }
    return nullptr;
  };
  const juce::XmlElement* found = search(element_);
  if (found == nullptr) return XUIElement();
  return XUIElement(found, frames_, hierarchy_);
}

XUIElement XUIElement::findSection(const juce::String& name, bool recursive,
                                   bool allowMissing) const {
  XUIElement e = find(name, recursive);
  if (e.isEmpty()) {
    if (allowMissing) return e;
    fatalError("2SDA", "missing section (recursive_search=%d) %s in %s", recursive ? 1 : 0,
               name.toRawUTF8(), displayName().toRawUTF8());
  }
  // A name that exists but belongs to another kind is a fault even with allowMissing, which covers
  // absence only.
  if (e.kind_ != SectionLike)
    descriptionFault(131, "\"" + name + "\" is a <" + tagOf(e.element_) + ">, not a section");
  return e;
}

XUIElement XUIElement::findButton(const juce::String& name, bool recursive) const {
  XUIElement e = find(name, recursive);
  if (e.isEmpty())
    fatalError("SLFO", "missing button (recursive_search=%d) %s", recursive ? 1 : 0,
               name.toRawUTF8());
  if (e.kind_ != Button)
    descriptionFault(132, "\"" + name + "\" is a <" + tagOf(e.element_) + ">, not a button");
  return e;
}

XUIElement XUIElement::findSlider(const juce::String& name, bool recursive) const {
  XUIElement e = find(name, recursive);
  if (e.isEmpty())
    fatalError("03PW", "missing slider (recursive_search=%d) %s", recursive ? 1 : 0,
               name.toRawUTF8());
  if (e.kind_ != Slider)
    descriptionFault(133, "\"" + name + "\" is a <" + tagOf(e.element_) + ">, not a slider");
  return e;
}

XUIElement XUIElement::findChild(const juce::String& tag) const {
  if (element_ == nullptr) internalError(kXuiSource, 130);
  // Matches by tag where find matches by name, and also falls back to the class's children.
  const juce::XmlElement* c = firstChildWithTag(element_, class_, tag);
  return c == nullptr ? XUIElement() : XUIElement(c, frames_, hierarchy_);
}

juce::Rectangle<int> XUIElement::scaled(int x, int y, int w, int h) const {
  // Each edge is truncated on its own so that neighbours share edges at any zoom.
  const float z = hierarchy_->getZoom();
  // At zoom 1.25, neighbours of width 10 at 0 and 10 cover 0 to 12 and 12 to 25. Their widths
  // differ by a pixel, but there is no gap between them.
  const int left = truncScaled(x, z);
  const int top = truncScaled(y, z);
  return {left, top, sub(truncScaled(add(x, w), z), left), sub(truncScaled(add(y, h), z), top)};
}

juce::Rectangle<int> XUIElement::getBounds() const {
  if (element_ == nullptr || frames_.empty()) internalError(kXuiSource, 134);
  const LayoutFrame& f = frames_.back();
  int x = f.x, y = f.y;
  // Frames hold positions from the root, so the parent's is taken off to give bounds for a child
  // component. This also holds if relative-to named some other frame.
  if (frames_.size() > 1) {
    x = sub(x, frames_[frames_.size() - 2].x);
    y = sub(y, frames_[frames_.size() - 2].y);
  }
  return scaled(x, y, f.width, f.height);
}

juce::Rectangle<int> XUIElement::getAbsoluteBounds() const {
  if (element_ == nullptr || frames_.empty()) internalError(kXuiSource, 134);
  const LayoutFrame& f = frames_.back();
  return scaled(f.x, f.y, f.width, f.height);
}

int XUIElement::getIntAttribute(const juce::String& name, int defaultValue) const {
  if (element_ != nullptr && element_->hasAttribute(name))
    return element_->getIntAttribute(name, defaultValue);
  return getClassIntAttribute(name, defaultValue);
}

juce::String XUIElement::getAttribute(const juce::String& name) const {
  // Presence decides, not content: an empty attribute on the element still hides the class's
  // value.
  if (element_ != nullptr && element_->hasAttribute(name)) return element_->getStringAttribute(name);
  return class_ == nullptr ? juce::String() : class_->getStringAttribute(name);
}

int XUIElement::getClassIntAttribute(const juce::String& name, int defaultValue) const {
  return class_ == nullptr ? defaultValue : class_->getIntAttribute(name, defaultValue);
}

juce::Font XUIElement::getFont() const {
  double size = 0.0;
  if (element_ != nullptr && element_->hasAttribute("font-size"))
    size = element_->getDoubleAttribute("font-size");
  else if (class_ != nullptr)
    size = class_->getDoubleAttribute("font-size");
  // The negated test sends zero, negative and NaN sizes to the default of 16, which is then zoomed
  // like the others.
  if (!(size > 0.0)) size = 16.0;
  return juce::Font(static_cast<float>(size) * hierarchy_->getZoom());
}

juce::String XUIElement::displayName() const {
  if (element_ == nullptr) return {};
  if (kind_ == Root) return "ROOT";
  const juce::String id = element_->getStringAttribute("id");
  return id.isNotEmpty() ? id : element_->getStringAttribute("name");
}

void XUIElement::getStateNames(juce::StringArray& names) const {
  names.clear();
  // States of the class come before the element's own, so the class's states keep their positions
  // when an element adds more.
  for (const juce::XmlElement* parent : {class_, element_}) {
    if (parent == nullptr) continue;
    for (const juce::XmlElement* s : parent->getChildWithTagNameIterator("state"))
      names.add(s->getStringAttribute("name"));
  }
  if (names.isEmpty()) names.add({});
}

XUIChildIterator XUIElement::stateChildren(const juce::String& stateName) const {
  std::vector<const juce::XmlElement*> states;
  bool anyState = false;
  // The element comes first here, unlike in getStateNames, so a search that stops at the first
  // match prefers the element's own state over the class's state of the same name.
  for (const juce::XmlElement* parent : {element_, class_}) {
    if (parent == nullptr) continue;
    for (const juce::XmlElement* s : parent->getChildWithTagNameIterator("state")) {
      anyState = true;
      // An empty name selects the children of all states, one state after the other.
      if (stateName.isEmpty() || s->getStringAttribute("name") == stateName) states.push_back(s);
    }
  }
  // Without any states, the children stand directly under the element and its class, and asking
  // for a named state is a fault. If states exist but none has the name, the iterator is simply
  // empty.
  if (!anyState) {
    if (stateName.isNotEmpty())
      descriptionFault(135, "\"" + displayName() + "\" has no state \"" + stateName + "\"");
    return XUIChildIterator({element_, class_});
  }
  return XUIChildIterator(states);
}

juce::String XUIElement::getTooltipText() const {
  const UITheme& theme = hierarchy_->currentTheme();
  juce::String text;
  // A text without a theme is taken only while none is set, so the class's comes before the
  // element's. A text that lists the current theme replaces whatever is there, and the last such
  // one wins.
  for (const juce::XmlElement* parent : {class_, element_}) {
    if (parent == nullptr) continue;
    for (const juce::XmlElement* t : parent->getChildWithTagNameIterator("tooltip")) {
      const juce::String themes = t->getStringAttribute("theme");
      if (themes.isEmpty()) {
        if (text.isEmpty()) text = t->getAllSubText();
      } else if (themes.contains(theme.path)) {
        text = t->getAllSubText();
      }
    }
  }
  // Translated before the placeholders are filled in, so that translated texts can contain them
  // too.
  if (text.startsWith("tooltip_")) text = utf8ToString(translate(text.toStdString()), false);
  const bool mallet = theme.path == "vibra" || theme.path == "xylo" || theme.path == "celeste";
  const juce::String tool =
      utf8ToString(translate(mallet ? "@QUIL$\tST$\tmallet" : "@QUIL$\tST$\thammer"), false);
  // The closing brace is part of each word, so the shorter names do not match inside the longer
  // ones. A value put in here is itself searched for the placeholders that follow.
  replacePlaceholder(text, "%{PRODUCT_NAME_FT}", utf8ToString(productNameWithTag(), false));
  replacePlaceholder(text, "%{PRODUCT_NAME_F}", utf8ToString(productFullName(), false));
  replacePlaceholder(text, "%{PRODUCT_NAME}", utf8ToString(productName(), false));
  replacePlaceholder(text, "%{VENDOR_NAME}", utf8ToString(vendorName(), false));
  replacePlaceholder(text, "%{PRODUCT_HOMEPAGE}", utf8ToString(productHomepage(), false));
  replacePlaceholder(text, "%{VERSION}", utf8ToString(versionString(false), false));
  replacePlaceholder(text, "%{MALLET_OR_HAMMER}", tool);
  return text;
}

// ---------------------------------------------------------------------------------------------

XUIImageLayer XUIElement::getLayer(const juce::String& tag, const juce::String& mode,
                                   const juce::String& state, bool required) const {
  if (element_ == nullptr) internalError(kXuiSource, 140);
  const juce::XmlElement* found = nullptr;
  XUIChildIterator it = stateChildren(state);
  while (const juce::XmlElement* c = it.next()) {
    if (c->getTagName() != tag) continue;
    // An empty mode asks for a layer without a mode attribute; it does not mean any mode.
    const bool passes = mode.isEmpty() ? !c->hasAttribute("mode")
                                       : c->getStringAttribute("mode").equalsIgnoreCase(mode);
    if (passes) {
      found = c;
      break;
    }
  }
  if (found == nullptr && required)
    fatalError("MPS2", "Missing layer in %s: %s:%s:%s", displayName().toRawUTF8(),
               tag.toRawUTF8(), mode.toRawUTF8(), state.toRawUTF8());
  // An optional layer that was not found is still built, from null: it has no source and no image,
  // but carries the theme and scales.
  XUIImageLayer layer = buildLayer(found, {});
  if (required && layer.image.isNull())
    fatalError("ldI2", "Missing image file in %s: %s:%s:%s", displayName().toRawUTF8(),
               tag.toRawUTF8(), mode.toRawUTF8(), state.toRawUTF8());
  return layer;
}

XUIImageLayer XUIElement::findLayer(const juce::String& tag, const juce::String& mode,
                                    const juce::String& state) const {
  return getLayer(tag, mode, state, false);
}

XUIImageLayer XUIElement::getImage(const juce::String& name, const juce::String& extraEffect,
                                   bool required) const {
  if (element_ == nullptr) internalError(kXuiSource, 140);
  const juce::XmlElement* found = nullptr;
  for (const juce::XmlElement* parent : {element_, class_}) {
    // The class's images are considered only if the element has none of that name. Images inside
    // states are not searched.
    if (parent == nullptr || found != nullptr) continue;
    for (const juce::XmlElement* c : parent->getChildWithTagNameIterator("image")) {
      if (c->getStringAttribute("name") == name) {
        found = c;
        break;
      }
    }
  }
  if (found == nullptr && required)
    fatalError("0deK", "Missing image %s in %s", name.toRawUTF8(), displayName().toRawUTF8());
  XUIImageLayer layer = buildLayer(found, extraEffect);
  if (required && layer.image.isNull())
    fatalError("l2JK", "Missing image file in %s/%s", displayName().toRawUTF8(),
               name.toRawUTF8());
  return layer;
}

XUIImageLayer XUIElement::buildLayer(const juce::XmlElement* from,
                                     const juce::String& extraEffect) const {
  if (frames_.empty()) internalError(kXuiSource, 141);
  XUIImageLayer layer;
  juce::String stretch;
  if (from != nullptr) {
    layer.source = from->getStringAttribute("img-src");
    layer.effect = from->getStringAttribute("img-effect");
    stretch = from->getStringAttribute("stretch-to-fit");
  }
  auto append = [&](const juce::String& item) {
    if (layer.effect.isNotEmpty()) layer.effect << ";";
    layer.effect << item;
  };
  // Effects are joined in a fixed order: the description's, the stretch to the frame, then the
  // caller's. A frame of 40 by 20 adds "stretch(-1:-1,40x20)", and any non-empty attribute value
  // turns it on.
  if (stretch.isNotEmpty())
    append("stretch(-1:-1," + juce::String(frames_.back().width) + "x" +
           juce::String(frames_.back().height) + ")");
  if (extraEffect.isNotEmpty()) append(extraEffect);
  // Both coordinates are needed; with only one of them the offset is taken from the image size
  // instead.
  const bool anchored = from != nullptr && from->hasAttribute("x") && from->hasAttribute("y");

  if (!UIRes::hasInstance()) internalError(kXuiSource, 103);
  const float displayScale = UIRes::getInstance().getDisplayScale();
  const UITheme& theme = hierarchy_->currentTheme();
  if (layer.source.isNotEmpty())
    layer.image = UIRes::getInstance().getImage(layer.source, theme, layer.effect,
                                                scaleX_ * displayScale, scaleY_ * displayScale,
                                                true);
  layer.themePath = theme.path;
  layer.requestScaleX = scaleX_;
  layer.requestScaleY = scaleY_;
  layer.imageScale = displayScale;
  if (anchored) {
    const float z = hierarchy_->getZoom();
    layer.offsetX = truncScaled(from->getIntAttribute("x"), z);
    layer.offsetY = truncScaled(from->getIntAttribute("y"), z);
  } else if (layer.image.isValid() && layer.imageScale >= 1.0f) {
    const auto half = [&](int pixels) {
      // Rounds the image to component pixels, then halves it to find its centre: 45 pixels at a
      // scale of 2 become 23, and the offset is 11.
      return static_cast<int>(static_cast<float>(pixels) / layer.imageScale + 0.5f) / 2;
    };
    layer.offsetX = half(layer.image.getWidth());
    layer.offsetY = half(layer.image.getHeight());
  }
  return layer;
}

void XUIImageLayer::reloadForTheme(const UITheme& theme) {
  // A layer without a source has nothing to load, and one already in this theme keeps its image.
  if (source.isEmpty() || theme.path == themePath) return;
  themePath = theme.path;
  // Repeats the request with the scales stored when the layer was built. The offsets are not
  // worked out again, and a zoom changed since then has no effect here.
  image = UIRes::getInstance().getImage(source, theme, effect, requestScaleX * imageScale,
                                        requestScaleY * imageScale, true);
}

}  // namespace vesk
