/*
 * Checks library start-up, the terminate handler and the text of backtraces. Cases that change
 * process-wide state or abort run their body in runInChild and judge it by exit status, signal and
 * captured output, so the test process keeps its own handler and environment. The backtrace cases
 * only build strings and run in place.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <regex>
#include <string>

#include "bas/cpu_fpu.h"
#include "bas/debug_utils.h"
#include "bas/env.h"
#include "tests/support/capture.h"

namespace vesk {
namespace {

TEST(InitBaseLibrary, RunsOnceAndPassesItsSelfTests) {
  const auto r = test::runInChild([] {
    setenv("VESK_AVX", "0", 1);
    const auto before = std::get_terminate();
    initBaseLibrary();
    const auto installed = std::get_terminate();
    // With the old handler put back, a second installation would show up as get_terminate()
    // differing from `before`.
    std::set_terminate(before);
    initBaseLibrary();  // must neither print again nor reinstall the handler
    printf("%d %d %d %d", installed != before, std::get_terminate() == before,
           hostIsLittleEndian, (cpuFeatures & CpuFeature::AVX) != 0);
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 0);
  // In order: a handler was installed, the second call left it alone, the host is little-endian,
  // and AVX is masked off by VESK_AVX=0.
  EXPECT_EQ(r.out, "1 1 1 0");
  EXPECT_EQ(r.err, "AVX disabled\n");
}

TEST(InitBaseLibrary, QuietWithAvxAllowed) {
  const auto r = test::runInChild([] {
    unsetenv("VESK_AVX");
    initBaseLibrary();
    printf("%d", (cpuFeatures & CpuFeature::SSE2) != 0);
  });
  EXPECT_EQ(r.out, "1");
  EXPECT_EQ(r.err, "");
}

TEST(TerminateHandler, PrintsBacktraceAndAborts) {
  const auto r = test::runInChild([] {
    installTerminateHandler();
    std::terminate();
  });
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGABRT);
  // The head runs into the first frame's number, so a dump without any frame fails here too.
  const std::string head = "terminate handler!\nBacktrace dump follows:\n 0 : ";
  EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
  // Programs export their symbols, so the dump names our own frames, demangled.
  EXPECT_NE(r.err.find("vesk::test::runInChild("), std::string::npos) << r.err;
}

TEST(DumpBacktrace, OneNumberedLinePerFrame) {
  std::string trace;
  dumpBacktrace(trace);
  ASSERT_EQ(trace.rfind("Backtrace dump follows:\n", 0), 0u);
  // Frame numbers are padded to two characters, as in " 3 : " and "12 : ", hence the class of
  // blanks and digits.
  const std::regex line(R"(^[ 0-9]{2,} : .*$)");
  // Scanning starts behind the header line; each frame must end in a newline, the last one
  // included.
  size_t at = trace.find('\n') + 1, frames = 0;
  while (at < trace.size()) {
    const size_t end = trace.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(trace.substr(at, end - at), line)) << trace.substr(at, end - at);
    at = end + 1;
    ++frames;
  }
  EXPECT_GE(frames, 3u);
}

TEST(DumpBacktrace, FormatsSymbolTexts) {
  const struct {
    int index;
    std::string symbol;
    std::string expected;
  } cases[] = {
      {3, "/lib/x.so(_ZN4vesk3fooEv+0x12) [0x1234]",
       " 3 : /lib/x.so(_ZN4vesk3fooEv+0x12) [0x1234]  vesk::foo()\n"},
      {12, "./prog(main+0x5) [0x401000]", "12 : ./prog(main+0x5) [0x401000]  \n"},
      {0, "/lib/x.so(+0x12) [0x1234]", " 0 : /lib/x.so(+0x12) [0x1234]  \n"},
      // A stripped frame without "(", or with "(" but no "+", is printed whole.
      {1, "/lib/stripped.so [0xabc]", " 1 : /lib/stripped.so [0xabc]\n"},
      {2, "./prog() [0x1]", " 2 : ./prog() [0x1]\n"},
      // Cut at 255 characters before it is split.
      {4, std::string(300, 'x'), " 4 : " + std::string(255, 'x') + "\n"},
  };
  // A symbol that splits at "(" and "+" gets two blanks and the demangled name, which is empty for
  // "main" and for "(+0x12)"; the others end right after the symbol.
  for (const auto& c : cases)
    EXPECT_EQ(formatBacktraceLine(c.index, c.symbol.c_str()), c.expected) << c.symbol;
}

}  // namespace
}  // namespace vesk
