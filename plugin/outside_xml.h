// XML from outside the program (the preferences file and the XML values stored in it) as the
// framework's parser may take it. The parser recurses once per nested element and expands
// the entities a document type declares, elements included, with no bound: deep nesting runs
// it out of stack. Such text is refused as damaged before it reaches the parser.
#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <memory>

namespace vesk {

// Deeper than any XML this program writes, far shallower than what exhausts a stack.
constexpr int kMaxOutsideXmlDepth = 256;

// True when the text nests elements deeper than kMaxOutsideXmlDepth or declares a document
// type (whose entities could nest more). The scan does not recurse.
bool outsideXmlRefused(const char* text, size_t size);

// The file's XML text is refused as above.
bool outsideXmlFileRefused(const juce::File& file);

// The parsed element, or null when the text is refused or not XML.
std::unique_ptr<juce::XmlElement> parseOutsideXml(const juce::String& text);

// A stored XML value (juce::PropertySet::getXmlValue), parsed only when it is not refused.
std::unique_ptr<juce::XmlElement> storedXmlValue(const juce::PropertySet& set,
                                                 juce::StringRef key);

}  // namespace vesk
