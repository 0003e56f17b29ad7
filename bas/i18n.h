// Translation of marked user-visible strings ("@QUIL$\tST$\tCancel") and the language the
// user interface shows. The table holds one built-in language, English, so every marked
// string shows its English text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vesk {

struct LanguageInfo {
  std::string code;
  std::string displayName;
  bool japaneseFonts = false;  // the look-and-feel picks its Japanese fonts when set
};

// Built once per process on first use; read-only afterwards, so any thread may read it.
class I18n {
 public:
  static I18n& instance();

  I18n(const I18n&) = delete;
  I18n& operator=(const I18n&) = delete;

  std::string translate(const std::string& text) const;
  LanguageInfo currentLanguage() const;

 private:
  I18n();

  struct Language {
    std::string code;
    std::string displayName;
    bool japaneseFonts;
    std::vector<std::string> strings;
  };

  std::vector<Language> languages_;
  std::map<uint32_t, size_t> keys_;  // hashString of a key -> index into Language::strings
  std::string placeholder_;
  std::string currentCode_;
  uint64_t currentIndex_ = 0;
};

// The text to show for a marked string: its English part, or "??i18n?" when it has none or
// is not marked at all. A marked string without "$\tID$\t" or "$\tST$\t" is an internal error.
std::string translate(const std::string& text);

LanguageInfo currentLanguage();

}  // namespace vesk
