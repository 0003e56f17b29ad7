/*
 * Walks XML text once with a depth counter and decides whether the parser may have it. Files and
 * stored values both come to the same scan, and parsing follows only when it raises no objection.
 * It is no validity check: malformed or unfinished text passes and is left for the parser to
 * reject.
 */
#include "plugin/outside_xml.h"

#include <cstring>

namespace vesk {

namespace {

// The position just past `end` from `from`, or `size` when it never comes.
size_t skipPast(const char* text, size_t size, size_t from, const char* end) {
  const size_t n = std::strlen(end);
  for (size_t i = from; i + n <= size; ++i)
    if (std::memcmp(text + i, end, n) == 0) return i + n;
  // Returning the size ends the caller's loop, so an unterminated comment or section is not
  // refused here.
  return size;
}

bool startsWith(const char* text, size_t size, size_t at, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return at + n <= size && std::memcmp(text + at, prefix, n) == 0;
}

}  // namespace

bool outsideXmlRefused(const char* text, size_t size) {
  int depth = 0;
  size_t i = 0;
  while (i < size) {
    if (text[i] != '<') {
      ++i;
      continue;
    }
    // The longer prefixes come first, because "<!" would also match comments and CDATA sections
    // and refuse them.
    if (startsWith(text, size, i, "<!--")) {
      i = skipPast(text, size, i + 4, "-->");
    } else if (startsWith(text, size, i, "<![CDATA[")) {
      i = skipPast(text, size, i + 9, "]]>");
    } else if (startsWith(text, size, i, "<?")) {
      i = skipPast(text, size, i + 2, "?>");
    } else if (startsWith(text, size, i, "<!")) {
      return true;  // a document type declaration: the program writes none
    } else if (startsWith(text, size, i, "</")) {
      // Held at 0 so that stray end tags cannot earn extra depth for later elements.
      if (depth > 0) --depth;
      i = skipPast(text, size, i + 2, ">");
    } else {
      // A start tag: its attribute values may hold '>' and "/>".
      char quote = 0;
      size_t j = i + 1;
      for (; j < size; ++j) {
        const char c = text[j];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (j >= size) return false;  // unfinished: the parser says so
      // A self-closing tag leaves the depth alone: "<a><b/></a>" goes 1, 1, 0. The 257th open
      // element is refused.
      if (text[j - 1] != '/' && ++depth > kMaxOutsideXmlDepth) return true;
      i = j + 1;
    }
  }
  return false;
}

bool outsideXmlFileRefused(const juce::File& file) {
  juce::MemoryBlock bytes;
  if (!file.loadFileAsData(bytes)) return false;  // the parser finds it unreadable too
  return outsideXmlRefused(static_cast<const char*>(bytes.getData()), bytes.getSize());
}

std::unique_ptr<juce::XmlElement> parseOutsideXml(const juce::String& text) {
  const char* utf8 = text.toRawUTF8();
  if (outsideXmlRefused(utf8, std::strlen(utf8))) return nullptr;
  return juce::parseXML(text);
}

std::unique_ptr<juce::XmlElement> storedXmlValue(const juce::PropertySet& set,
                                                 juce::StringRef key) {
  return parseOutsideXml(set.getValue(key));
}

}  // namespace vesk
