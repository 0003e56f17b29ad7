/*
 * Checks how marked strings become display text and which language the program reports. A marked
 * string starts with a fixed prefix and can hold an identifier part, an English part or both;
 * translating returns the bytes after the first English marker. Cases that end the process or
 * change its environment run in a child and are judged by its output.
 */
#include "bas/i18n.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bas/env.h"
#include "tests/support/capture.h"

namespace vesk {
namespace {

using test::ChildResult;
using test::runInChild;

TEST(I18n, MarkedStringsShowTheirEnglishPart) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"plain marked", "@QUIL$\tST$\tCancel", "Cancel"},
      {"empty English part", "@QUIL$\tST$\t", ""},
      {"placeholders untouched", "@QUIL$\tST$\tThe MIDI file %{FILENAME} is invalid",
       "The MIDI file %{FILENAME} is invalid"},
      {"identifier and English", "@QUIL$\t$\tID$\tbtn.cancel$\tST$\tCancel", "Cancel"},
      {"identifier sharing the prefix", "@QUIL$\tID$\tbtn.cancel$\tST$\tClear list",
       "Clear list"},
      {"identifier alone", "@QUIL$\t$\tID$\tbtn.cancel", "??i18n?"},
      {"empty identifier alone", "@QUIL$\tID$\t", "??i18n?"},
      {"first English marker wins", "@QUIL$\tST$\ta$\tST$\tb", "a$\tST$\tb"},
      {"English before identifier", "@QUIL$\tST$\tabc$\tID$\tx", "abc$\tID$\tx"},
      {"not marked", "Cancel", "??i18n?"},
      {"empty text", "", "??i18n?"},
      {"prefix not at the start", " @QUIL$\tST$\tCancel", "??i18n?"},
      {"bytes kept", "@QUIL$\tST$\t\xc3\x89tat\t\n", "\xc3\x89tat\t\n"},
  };
  for (const Case& c : cases) {
    // Compared after the call to show that translating leaves its argument as it was.
    const std::string before = c.text;
    EXPECT_EQ(translate(c.text), c.expected) << c.name;
    EXPECT_EQ(c.text, before) << c.name;
  }
}

TEST(I18n, MarkedStringWithoutEitherMarkerIsAnInternalError) {
  // The markers are matched exactly: ST without its $ is none, and neither is a lower-case id.
  for (const char* text : {"@QUIL$\t", "@QUIL$\tCancel", "@QUIL$\tST\tCancel",
                           "@QUIL$\t$\tid$\tx"}) {
    const ChildResult r = runInChild([&] { translate(text); });
    EXPECT_TRUE(r.exited) << text;
    EXPECT_EQ(r.exitStatus, 1) << text;
    EXPECT_EQ(r.err, "Fatal error: Internal Error [bas/i18n.cc:259].\nPlease report this bug\n")
        << text;
  }
}

// The table is built on first use; under ctest every test runs in a fresh process, so the
// environment set in the child is the one the table sees.
TEST(I18n, OnlyEnglishWhateverTheEnvironmentLanguage) {
  for (const char* lang : {"fr_FR.UTF-8", "de", "EN_us", "ja_JP.UTF-8"}) {
    const ChildResult r = runInChild([&] {
      // LC_ALL and LC_MESSAGES take precedence over LANG, so they are cleared to let LANG alone
      // decide.
      setlocale(LC_MESSAGES, "C");
      unsetenv("LC_ALL");
      unsetenv("LC_MESSAGES");
      setenv("LANG", lang, 1);
      const LanguageInfo info = currentLanguage();
      printf("%s|%s|%s|%d|%s", environmentLanguage().c_str(), info.code.c_str(),
             info.displayName.c_str(), info.japaneseFonts ? 1 : 0,
             translate("@QUIL$\tST$\tCancel").c_str());
    });
    // Names longer than four characters give their first two as written, so EN_us gives EN; the
    // short "de" gives en. The reported language stays English in each case.
    const std::string env = std::string(lang).size() > 4 ? std::string(lang, 2) : "en";
    EXPECT_EQ(r.out, env + "|en|English|0|Cancel") << lang;
    EXPECT_EQ(r.err, "") << lang;
  }
}

}  // namespace
}  // namespace vesk
