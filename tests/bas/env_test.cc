/*
 * Tests the helpers around the process environment: flags and variables, aligned memory, the build
 * date, the user's language, and the escaping and opening of URLs. Simple variables are set and
 * removed in the test process itself, while the language cases and the opening of URLs run in
 * children. The URL tests put a script in place of the desktop's handler. They compare what it
 * recorded with what the child wrote to its output and error streams.
 */
#include "bas/env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/capture.h"

namespace vesk {
namespace {

TEST(EnvFlag, TrueWordsInAnyCase) {
  // The default counts only when the variable is unset. A value that is not a true word gives
  // false even where the default is true, and that includes the empty string and "true " with its
  // trailing space.
  const struct {
    const char* value;  // null: unset
    bool defaultValue;
    bool expected;
  } cases[] = {
      {nullptr, true, true}, {nullptr, false, false}, {"1", false, true},   {"y", false, true},
      {"Y", false, true},    {"On", false, true},     {"tRuE", false, true}, {"0", true, false},
      {"yes", true, false},  {"", true, false},       {"off", true, false},  {"true ", true, false},
  };
  for (const auto& c : cases) {
    if (c.value != nullptr)
      setenv("VESK_TEST_FLAG", c.value, 1);
    else
      unsetenv("VESK_TEST_FLAG");
    EXPECT_EQ(envFlag("VESK_TEST_FLAG", c.defaultValue), c.expected)
        << (c.value ? c.value : "(unset)") << " default " << c.defaultValue;
  }
  // Removed again, as the variable would otherwise stay set for the rest of the test process.
  unsetenv("VESK_TEST_FLAG");
}

TEST(GetenvOr, ValueOrFallback) {
  unsetenv("VESK_TEST_VAR");
  EXPECT_EQ(getenvOr("VESK_TEST_VAR", "fallback"), "fallback");
  setenv("VESK_TEST_VAR", "", 1);
  EXPECT_EQ(getenvOr("VESK_TEST_VAR", "fallback"), "");  // set but empty is still set
  setenv("VESK_TEST_VAR", "value", 1);
  EXPECT_EQ(getenvOr("VESK_TEST_VAR", "fallback"), "value");
  unsetenv("VESK_TEST_VAR");
}

TEST(AlignedAlloc, AlignsOrGivesNull) {
  for (const size_t alignment : {16u, 32u, 64u, 4096u}) {
    void* p = alignedAlloc(1000, alignment);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
    alignedFree(p);
  }
  EXPECT_EQ(alignedAlloc(64, 24), nullptr);  // not a power of two
  // Must be accepted and do nothing, so that callers need no check of their own.
  alignedFree(nullptr);
}

TEST(BuildDate, EightDigits) {
  const std::string d = buildDate();
  ASSERT_EQ(d.size(), 8u);
  EXPECT_EQ(d.find_first_not_of("0123456789"), std::string::npos);
  // Both strings have eight digits with the year first, so their text order is their date order.
  EXPECT_GE(d, "20240101");
}

TEST(EnvironmentLanguage, FromLocaleVariables) {
  // LC_ALL goes before LC_MESSAGES, and that before LANG. The first one that is set decides, even
  // when empty: an empty LC_ALL gives "en" although LANG names German. A bare "de" without a
  // territory also falls back to "en".
  const struct {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, "de_DE.UTF-8", "de"}, {nullptr, nullptr, "de", "en"},
      {nullptr, nullptr, nullptr, "en"},       {nullptr, "fr_FR.UTF-8", "de_DE", "fr"},
      {"it_IT", "fr_FR", "de_DE", "it"},       {"", nullptr, "de_DE", "en"},
      {nullptr, nullptr, "POSIX", "en"},       {nullptr, nullptr, "pt_BR", "pt"},
      {nullptr, nullptr, "de_D", "en"},  // four characters: too short to hold a territory
  };
  for (const auto& c : cases) {
    // The test program never calls setlocale, so its message locale is "C".
    const auto r = test::runInChild([&] {
      // Null removes the variable, so that the locale of whoever runs the tests cannot leak into a
      // case.
      const auto set = [](const char* name, const char* value) {
        if (value != nullptr)
          setenv(name, value, 1);
        else
          unsetenv(name);
      };
      set("LC_ALL", c.lcAll);
      set("LC_MESSAGES", c.lcMessages);
      set("LANG", c.lang);
      printf("%s", environmentLanguage().c_str());
    });
    EXPECT_EQ(r.out, c.expected) << (c.lang ? c.lang : "(unset)");
  }
}

TEST(EscapeUrl, PercentEncodesAllButPlainBytes) {
  // Letters, digits and the characters : / . _ stay as they are. Control bytes below the space are
  // dropped, and the rest becomes % with two lowercase hex digits, byte by byte: the two UTF-8
  // bytes of an accented letter give %c3%a9. A percent sign is escaped too, so escaping twice
  // would change the URL.
  const struct {
    std::string url;
    std::string expected;
  } cases[] = {
      {"file:///home/u/My Takes#2", "file:///home/u/My%20Takes%232"},
      {"https://a.example/x_y.html", "https://a.example/x_y.html"},
      {"http://a/?q=1&r=$;@+-%", "http://a/%3fq%3d1%26r%3d%24%3b%40%2b%2d%25"},
      {"file:///a'b\"c`d$(e)|f\\g", "file:///a%27b%22c%60d%24%28e%29%7cf%5cg"},
      {std::string("file:///\x01\n\ttab\x7f\xc3\xa9"), "file:///tab%7f%c3%a9"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeUrl(c.url), c.expected) << c.url;

  const std::string base = "https://a/";
  // 4095 bytes is the longest result; one more gives an empty string. The limit holds for the
  // escaped length: 10 + 2000 * 3 = 6010.
  EXPECT_EQ(escapeUrl(base + std::string(4095 - base.size(), 'x')).size(), 4095u);
  EXPECT_EQ(escapeUrl(base + std::string(4096 - base.size(), 'x')), "");
  EXPECT_EQ(escapeUrl(base + std::string(2000, ' ')), "");  // 6010 bytes once escaped
}

// A fake desktop handler, first on PATH, that records its arguments and exits with the
// status in $FAKE_STATUS.
class OpenUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vesk_openurl_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream script(dir_ + "/xdg-open");
    // The script writes the number of arguments and then each one in brackets, so that split or
    // empty arguments show. It fills a temporary file and renames it, so whoever waits for the
    // args file finds it complete.
    script << "#!/bin/sh\n"
              "out=\"$(dirname \"$0\")/args\"\n"
              "printf '%s\\n' \"$#\" > \"$out.tmp\"\n"
              "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$out.tmp\"; done\n"
              "mv \"$out.tmp\" \"$out\"\n"
              "exit \"${FAKE_STATUS:-0}\"\n";
    script.close();
    // Without the execute bit the search along PATH would not run the script.
    chmod((dir_ + "/xdg-open").c_str(), 0755);
  }
  void TearDown() override {
    // rmdir removes only an empty folder, so each file a test may have left goes first. Those that
    // do not exist are passed over.
    for (const char* f : {"/xdg-open", "/args", "/args.tmp", "/pwned"}) unlink((dir_ + f).c_str());
    rmdir(dir_.c_str());
  }

  // Runs openUrl in a child with the fake handler first on PATH and waits (bounded) until
  // the handler has run and, when it fails, until the report has been written.
  test::ChildResult open(const std::string& url, int status, bool onlyFakeOnPath = false) {
    const std::string dir = dir_;
    return test::runInChild([&, dir] {
      // The script needs dirname and mv from the usual PATH. A test that deletes the script must
      // leave that PATH out, or a real xdg-open on the machine would be found instead.
      const std::string path = onlyFakeOnPath ? dir : dir + ":" + getenvOr("PATH", "/bin");
      setenv("PATH", path.c_str(), 1);
      setenv("FAKE_STATUS", std::to_string(status).c_str(), 1);
      // Whether a handler was started, for the caller to tell its user when none was.
      std::printf("%s", openUrl(url) ? "started" : "not started");
      std::fflush(stdout);
      struct stat st;
      // At most 1000 rounds of 10 ms, about ten seconds, so a handler that never runs cannot hang
      // the test.
      for (int i = 0; i < 1000; ++i) {
        const bool ran = stat((dir + "/args").c_str(), &st) == 0;
        // The child's error stream is captured in a file, so a size above zero means that a report
        // was written.
        const bool reported = fstat(STDERR_FILENO, &st) == 0 && st.st_size > 0;
        if (ran && (status == 0 || reported)) break;
        if (!ran && reported) break;  // refused
        usleep(10000);
      }
      if (status == 0) usleep(50000);  // a report, were one to come, would be late
    });
  }

  std::string args() const {
    // If no handler has run, the file does not open and the result is an empty string.
    std::ifstream in(dir_ + "/args");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
};

TEST_F(OpenUrl, PassesTheEscapedUrlAsOneArgumentWithoutAShell) {
  // A shell would end the command at the semicolon and create the file that is looked for below.
  const std::string url = "file:///tmp/a b;touch " + dir_ + "/pwned #x";
  const auto r = open(url, 0);
  EXPECT_EQ(args(), "1\n[" + escapeUrl(url) + "]\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "started");
  EXPECT_NE(access((dir_ + "/pwned").c_str(), F_OK), 0);
}

TEST_F(OpenUrl, ReportsAFailingHandler) {
  const auto r = open("https://sorvanta.example/bug_report", 3);
  EXPECT_EQ(args(), "1\n[https://sorvanta.example/bug_report]\n");
  // The number is the raw wait status, with the exit code in its high byte: 3 * 256 = 768.
  EXPECT_EQ(r.err, "xdg-open https://sorvanta.example/bug_report returned 768\n");
  EXPECT_EQ(r.out, "started") << "the handler ran; its own failure is its to show";
}

TEST_F(OpenUrl, ReportsAMissingHandlerAsTheShellWould) {
  unlink((dir_ + "/xdg-open").c_str());
  const auto r = open("https://a.example", 0, true);
  // 127 is the shell's exit code for a command not found, and 127 * 256 = 32512.
  EXPECT_EQ(r.err, "xdg-open https://a.example returned 32512\n");
  EXPECT_EQ(r.out, "not started");
}

TEST_F(OpenUrl, RefusesOtherSchemes) {
  // "file:/x" fails for want of the second slash, and "-h" would reach the handler as an option.
  for (const char* url : {"javascript:alert(1)", "ftp://a/b", "/etc/passwd", "-h", "file:/x", ""}) {
    const auto r = open(url, 0);
    EXPECT_EQ(args(), "") << url;
    EXPECT_EQ(r.err, "openUrl: refused a URL that is not file://, http://, https:// or mailto:\n")
        << url;
    EXPECT_EQ(r.out, "not started") << url;
  }
  // The scheme is matched in any case, and mailto: needs no slashes.
  for (const char* url : {"FILE:///tmp", "mailto:someone@sorvanta.example", "HTTPS://a"}) {
    const auto r = open(url, 0);
    EXPECT_EQ(args(), "1\n[" + escapeUrl(url) + "]\n") << url;
    // A file left from this round would end the wait of the next one before its handler had run.
    unlink((dir_ + "/args").c_str());
  }
}

TEST_F(OpenUrl, RefusesOverlongUrls) {
  const auto r = open("https://a/" + std::string(5000, 'x'), 0);
  EXPECT_EQ(args(), "");
  EXPECT_EQ(r.err, "openUrl: refused a URL longer than 4095 bytes once escaped\n");
}

}  // namespace
}  // namespace vesk
