// Outside text (file and device names, folders, messages read from files) as the framework's
// text. It is made valid UTF-8 first: the framework sizes its copy by the characters it
// decodes, and a malformed sequence such as C0 80 ends the decoding early while the copy takes
// every byte.
#pragma once

#include <juce_core/juce_core.h>

#include <string>

#include "bas/string_utils.h"

namespace vesk {

inline juce::String textFromBytes(const std::string& bytes) {
  return juce::String::fromUTF8(strictUtf8(bytes).c_str());
}

}  // namespace vesk
