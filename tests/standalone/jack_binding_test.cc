// The JACK binding: the library opened at load time or switched off, and the answers and
// messages of entry points that cannot be resolved.

#include "standalone/jack_binding.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "standalone/jack_session.h"
#include "tests/support/capture.h"

namespace vesk {
namespace {

// Checks the binding mostly from outside: since the library is looked up once at load time, a test
// sets the environment first, then starts this probe program and compares what it printed. Further
// tests read the binding's globals in the test process, ask for an unknown symbol in a child, and
// compare restart command lines as plain text.
const std::string kProbe = VESK_BINARY_DIR "/tests/standalone/vesk_jack_binding_probe";

TEST(JackBinding, SwitchedOffAnswersNeutrallyAndSaysSoOnEveryCall) {
  // The empty value counts too: it is the variable being set that switches the library off.
  for (const char* value : {"", "1"}) {
    SCOPED_TRACE(std::string("SKIP_LIBJACK=") + value);
    setenv("SKIP_LIBJACK", value, 1);
    const test::ChildResult r = test::runProgram(kProbe, {});
    // Cleared before the first ASSERT, which would return early and leave the variable set for
    // later tests.
    unsetenv("SKIP_LIBJACK");
    ASSERT_TRUE(r.exited);
    // A debug build of the framework announces its version first.
    std::string err = r.err;
    // Drops the text up to and including the first newline; without a newline, npos + 1 wraps to 0
    // and nothing is erased.
    if (err.rfind("JUCE v", 0) == 0) err.erase(0, err.find('\n') + 1);
    // 12345 is the probe's own starting value, so the unresolved open left status untouched.
    EXPECT_EQ(r.out, "present 0, session 0, type none\nrates 0 0, client 0, status 12345\n");
    const std::string line = "libjack not found, so do not try to load jack_get_sample_rate ffs !\n";
    EXPECT_EQ(err, line + line +
                         "libjack not found, so do not try to load jack_client_open ffs !\n");
  }
}

TEST(JackBinding, FindsTheInstalledLibraryAndItsSessionApi) {
  const test::ChildResult r = test::runProgram(kProbe, {});
  ASSERT_TRUE(r.exited);
  // Only the first line is compared, as the rates and client on the second depend on whether a
  // server is running.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "present 1, session 1, type offered");
  EXPECT_EQ(jackLibraryPresent, 1);
  EXPECT_EQ(jackSessionApiPresent, 1);
}

TEST(JackBinding, ALibraryWithoutSessionsIsStillOfferedAndNamesWhatItLacks) {
  setenv("LD_LIBRARY_PATH", VESK_BINARY_DIR "/tests/standalone/jack_stub", 1);
  const test::ChildResult r = test::runProgram(kProbe, {});
  unsetenv("LD_LIBRARY_PATH");
  ASSERT_TRUE(r.exited);
  // Status 17 in place of the probe's 12345 shows that the open call did reach the stub library.
  EXPECT_EQ(r.out, "present 1, session 0, type offered\nrates 0 0, client 0, status 17\n");
  // Looked up again, and named again, at every call.
  size_t named = 0;
  for (size_t at = r.err.find("could not dlsym(0x"); at != std::string::npos;
       at = r.err.find("could not dlsym(0x", at + 1))
    ++named;
  // The probe asks for the sample rate twice, which makes two messages.
  EXPECT_EQ(named, 2u) << r.err;
  EXPECT_NE(r.err.find("jack_get_sample_rate"), std::string::npos) << r.err;
}

TEST(JackBinding, AMissingEntryPointIsNamedWithTheLoadersError) {
  const test::ChildResult r = test::runInChild([] {
    // An abort keeps the child from exiting normally, so an unexpected symbol fails the check on
    // r.exited.
    if (jackSymbol("jack_no_such_entry") != nullptr) std::abort();
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err.rfind("could not dlsym(0x", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("), "), std::string::npos);
  EXPECT_NE(r.err.find("jack_no_such_entry"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
}

TEST(JackRestartCommand, QuotesEveryLiteralWordAndLeavesTheSessionFolderToTheShell) {
  struct Case {
    const char* exe;
    const char* uuid;
    const char* line;
  };
  // A quote inside a word closes the quoting, adds an escaped quote and opens it again: 1'2
  // becomes '1'\''2'. SESSION_DIR stands in double quotes, so the shell expands it yet keeps a
  // folder with spaces as one argument.
  const Case cases[] = {
      {"/usr/bin/sorvanta", "42", "'/usr/bin/sorvanta' --jack-uuid '42' --jack-session \"${SESSION_DIR}\""},
      {"/opt/it's mine/a b", "7", "'/opt/it'\\''s mine/a b' --jack-uuid '7' --jack-session \"${SESSION_DIR}\""},
      {"/x/$(rm -rf ~);`id`&", "1'2", "'/x/$(rm -rf ~);`id`&' --jack-uuid '1'\\''2' --jack-session \"${SESSION_DIR}\""},
  };
  for (const Case& c : cases) EXPECT_EQ(jackRestartCommand(c.exe, c.uuid), c.line);
}

}  // namespace
}  // namespace vesk
