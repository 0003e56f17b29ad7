/*
 * Turns marked strings into the text to show and reports the language in use. The single I18n
 * object is built on the first call to instance(), and its constructor picks the current language
 * from the environment. translate() cuts a lookup key and a fallback out of the marked string,
 * prefers a string of the current language and otherwise returns the fallback.
 */
#include "bas/i18n.h"

#include "bas/env.h"
#include "bas/error.h"
#include "bas/string_utils.h"

namespace vesk {

namespace {
const std::string kPrefix = "@QUIL$\t";
const std::string kIdMarker = "$\tID$\t";
const std::string kTextMarker = "$\tST$\t";
}  // namespace

I18n& I18n::instance() {
  static I18n i18n;
  return i18n;
}

I18n::I18n() : placeholder_("??i18n?") {
  languages_.push_back({"en", "English", false, {}});
  const std::string code = environmentLanguage();
  if (!code.empty()) {
    currentCode_ = code;
    // A code that matches no entry leaves currentIndex_ at 0, the English entry, so the at() calls
    // elsewhere stay in range.
    for (size_t i = 0; i < languages_.size(); ++i) {
      if (equalsIgnoreCase(languages_[i].code, code)) currentIndex_ = i;
    }
  }
}

std::string I18n::translate(const std::string& text) const {
  std::string key = text;
  std::string missResult = placeholder_;
  if (startsWith(text, kPrefix)) {
    // Markers are searched from the very start: the prefix's own "$\t" begins the "ST"
    // marker of the common form "@QUIL$\tST$\t<text>".
    size_t s = text.find(kTextMarker);
    size_t i = text.find(kIdMarker);
    // In "@QUIL$\tST$\tCancel" the marker is found at 5, inside the prefix, and s becomes 5 + 6 =
    // 11, where "Cancel" starts.
    if (s != std::string::npos) s += kTextMarker.size();
    if (i != std::string::npos) i += kIdMarker.size();
    if (i != std::string::npos && s != std::string::npos) {
      // An English part before the identifier leaves the key running to the end.
      key = s >= i ? text.substr(i, s - i) : text.substr(i);
      missResult = text.substr(s);
    } else if (i != std::string::npos) {
      key = text.substr(i);
    } else if (s != std::string::npos) {
      key = text.substr(s);
      missResult = key;
    } else {
      internalError("bas/i18n.cc", 259);
    }
  }
  const auto hit = keys_.find(hashString(key));
  if (hit != keys_.end()) {
    const std::vector<std::string>& strings = languages_.at(currentIndex_).strings;
    // An index beyond this language's strings falls through to missResult.
    if (hit->second < strings.size()) return strings[hit->second];
  }
  return missResult;
}

LanguageInfo I18n::currentLanguage() const {
  const Language& l = languages_.at(currentIndex_);
  return {l.code, l.displayName, l.japaneseFonts};
}

std::string translate(const std::string& text) { return I18n::instance().translate(text); }

LanguageInfo currentLanguage() { return I18n::instance().currentLanguage(); }

}  // namespace vesk
