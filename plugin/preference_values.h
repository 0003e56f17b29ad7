// Preference values read back in every form the properties file holds them. The framework's
// own integer and truth readers stop at the first character that is not a digit, so a number
// it wrote itself in floating-point notation ("3.1536e7") would read back as 3.
#pragma once

#include <juce_core/juce_core.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "bas/string_utils.h"

namespace vesk {

// The whole of `text` (surrounding blanks aside) as a finite number in the "C" locale:
// "31536000", "3.1536e7", "3.1536e+07", "+1", "1.0"; nothing for any other text.
inline std::optional<double> parsePreferenceNumber(const std::string& text) {
  std::string t = trim(text);
  const bool plus = !t.empty() && t[0] == '+';
  if (plus) t.erase(0, 1);
  if (t.empty()) return std::nullopt;
  const char c = t[0];
  if (!((c >= '0' && c <= '9') || c == '.' || (c == '-' && !plus))) return std::nullopt;
  int32_t used = 0;
  const double value = parseDouble(t, used);
  if (used <= 0 || static_cast<size_t>(used) != t.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// The stored text of `key`; nothing when the key is absent.
inline std::optional<std::string> preferenceText(const juce::PropertySet& p, juce::StringRef key) {
  if (!p.containsKey(key)) return std::nullopt;
  return p.getValue(key).toStdString();
}

// `key` as a finite number; nothing when it is absent or holds no number.
inline std::optional<double> preferenceNumber(const juce::PropertySet& p, juce::StringRef key) {
  const std::optional<std::string> text = preferenceText(p, key);
  if (!text) return std::nullopt;
  return parsePreferenceNumber(*text);
}

// `key` as an integer, rounded to the nearest; `fallback` when it is absent, no number or
// beyond the range of int.
inline int preferenceInt(const juce::PropertySet& p, juce::StringRef key, int fallback) {
  const std::optional<double> v = preferenceNumber(p, key);
  if (!v) return fallback;
  const double r = std::round(*v);
  if (r < static_cast<double>(INT_MIN) || r > static_cast<double>(INT_MAX)) return fallback;
  return static_cast<int>(r);
}

// `key` as a truth value: "true" or "false" in any case, or a number (any but 0 is true).
// The empty value reads false, as the framework reads it: the program stores it on purpose.
// `fallback` when the key is absent or holds other text.
inline bool preferenceBool(const juce::PropertySet& p, juce::StringRef key, bool fallback) {
  const std::optional<std::string> text = preferenceText(p, key);
  if (!text) return fallback;
  const std::string t = trim(*text);
  if (t.empty() || equalsIgnoreCase(t, "false")) return false;
  if (equalsIgnoreCase(t, "true")) return true;
  const std::optional<double> v = parsePreferenceNumber(t);
  return v ? *v != 0.0 : fallback;
}

}  // namespace vesk
