// Feeds interface descriptions (and a colour file after the first NUL byte) to the description
// loader, then builds a handle for every element of the tree and asks it for everything a
// widget would: bounds, font, states, tooltip and layers. A description may be refused with
// its designed error (turned into an exception here so the run goes on), never crash.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "bas/env.h"
#include "bas/error.h"
#include "eng/presources.h"
#include "eng/presources_key.h"
#include "plugin/ui_res.h"
#include "plugin/xui.h"

namespace {

struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void throwingHandler(int kind, const char*, const char* text) {
  if (kind == vesk::ErrorKind::Internal || kind == vesk::ErrorKind::Fatal) throw Refused(text);
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The container layout the packer writes: magic, count, index, guard, contents, guard.
std::string pack(const std::vector<std::pair<std::string, std::string>>& entries) {
  uint64_t offset = 16 + 4 + 4;
  for (const auto& e : entries) offset += 28 + e.first.size();
  std::string out("Velmora RSRC0100");
  put32(out, static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    put32(out, static_cast<uint32_t>(offset));
    put32(out, static_cast<uint32_t>(e.second.size()));
    out.append(16, '\0');
    put32(out, static_cast<uint32_t>(e.first.size()));
    out += e.first;
    offset += e.second.size();
  }
  put32(out, 4660);
  for (const auto& e : entries) out += e.second;
  put32(out, 39030);
  for (char& c : out) c = static_cast<char>(static_cast<uint8_t>(c) ^ vesk::kResourceScrambleKey);
  return out;
}

std::string& containerBytes() {
  static std::string bytes;
  return bytes;
}

std::unique_ptr<vesk::PResourcesMapper> mapper() {
  return std::make_unique<vesk::PResourcesBinElfMapper>(
      reinterpret_cast<const uint8_t*>(containerBytes().data()), containerBytes().size());
}

struct ContainerScope {
  ContainerScope() { vesk::PResources::acquire(); }
  ~ContainerScope() { vesk::PResources::release(); }
};

void exercise(const vesk::XUIElement& e, int depth) {
  (void)e.getBounds();
  (void)e.getAbsoluteBounds();
  (void)e.getFont();
  (void)e.getTooltipText();
  juce::StringArray states;
  e.getStateNames(states);
  for (const juce::String& state : states) {
    (void)e.findLayer("background", "standard", state);
    (void)e.findLayer("option", "", state);
  }
  (void)e.getImage("keys", "", false);
  if (depth > 8) return;
  for (const juce::XmlElement* c : e.xml()->getChildIterator()) {
    const juce::String tag = c->getTagName();
    if (tag == "section" || tag == "window" || tag == "rail" || tag == "hitarea" ||
        tag == "button" || tag == "button_text" || tag == "slider")
      exercise(vesk::XUIElement(c, e.frames(), e.hierarchy()), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::initBaseLibrary();
  // Left alive: shutting the framework down from an exit handler would free its shutdown
  // list after that list's own static destruction.
  static auto* gui = new juce::ScopedJuceInitialiser_GUI();
  (void)gui;
  vesk::errorHandler = throwingHandler;
  vesk::UIRes::createInstance();
  vesk::setPResourcesMapperFactory(&mapper);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string description = input.substr(0, split);
  const std::string colours = split == std::string::npos ? "" : input.substr(split + 1);
  containerBytes() = pack({{"ui/interface.build.xml", description},
                           {"colors.xml", colours},
                           {"ui/a/colors.xml", colours}});
  try {
    ContainerScope container;
    vesk::UIHierarchy ui;
    (void)ui.getColour("accent");
    ui.setZoom(1.5f);
    exercise(vesk::XUIElement::root(&ui), 0);
  } catch (const Refused&) {
  }
  return 0;
}
