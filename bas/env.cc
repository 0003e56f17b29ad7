/*
 * Holds the program's identity, prepares the process at start-up and wraps a few system services.
 * The setters fill one shared ProgramIdentity without a lock and the getters return copies, so the
 * setters must be done before other threads start reading. initBaseLibrary does its work for the
 * first caller only, and a self-test that fails there goes to internalError. openUrl checks the
 * scheme first; on Linux it then escapes the URL and starts the desktop handler as a child process
 * that a detached thread waits for.
 */
#include "bas/env.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <clocale>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#include <malloc.h>
#include <shellapi.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "bas/chrono.h"
#include "bas/cpu_fpu.h"
#include "bas/crypto/md5.h"
#include "bas/debug_utils.h"
#include "bas/error.h"
#include "bas/mutex.h"
#include "bas/string_utils.h"
#if defined(__APPLE__)
#include "bas/mac_system.h"
#endif

#if !defined(_WIN32)
// POSIX leaves this declaration to the program; openUrl passes it on so that the handler inherits
// the environment.
extern char** environ;
#endif

// Set by the build at configure time.
#ifndef VESK_BUILD_DATE
#define VESK_BUILD_DATE "00000000"
#endif

namespace vesk {

namespace {

// Known answer of the start-up self-test (RFC 1321 test suite).
constexpr char kMd5SelfTestPhrase[] = "message digest";
// Upper case, because hexDigest writes upper case and the comparison is exact.
constexpr char kMd5SelfTestDigest[] = "F96B697D7CB7938D525A2F31AAF161D0";
static_assert(sizeof kMd5SelfTestPhrase - 1 == 14, "the self-test phrase has 14 bytes");

// Start-ups so far; guarded by globalMutex().
int32_t startupCount = 0;

// The argument is built in a 4096-byte buffer; a URL that would fill it is refused.
constexpr size_t kUrlLimit = 4096;

// Only `s` is folded, so `prefix` must be given in lower case. Folding covers ASCII letters and
// does not depend on the locale.
bool startsWithNoCase(const std::string& s, const char* prefix) {
  const size_t n = strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool equalsNoCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  // At least one text has ended here, so they are equal only if both have: "on" against "one"
  // compares the terminator with "e" and fails.
  return *a == *b;
}

bool hasAllowedScheme(const std::string& url) {
  return startsWithNoCase(url, "file://") || startsWithNoCase(url, "http://") ||
         startsWithNoCase(url, "https://") || startsWithNoCase(url, "mailto:");
}

// Built on first use, so it also works when called during the static initialisation of another
// source file.
ProgramIdentity& identity() {
  static ProgramIdentity instance;
  return instance;
}

// Constructing a std::string from null is undefined, so the setters pass their arguments through
// here and null becomes empty.
std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

}  // namespace

std::string productName() { return identity().productName; }

// Without a product name the result is empty rather than a lone edition. The parts are joined
// without a separator, so an edition needs its own leading space.
std::string productFullName() {
  const auto& id = identity();
  return id.productName.empty() ? std::string() : id.productName + id.edition;
}

std::string productNameWithVariant() {
  const auto& id = identity();
  return id.productName.empty() ? std::string() : id.productName + id.edition + id.variant;
}

std::string productNameWithTag() {
  const auto& id = identity();
  return id.productName.empty() ? std::string() : id.productName + id.edition + id.tag;
}

std::string productTitle() {
  const auto& id = identity();
  return id.productName.empty() ? std::string()
                                : id.productName + id.edition + " " + id.shortVersion + id.tag;
}

std::string vendorName() { return identity().vendorName; }
std::string productHomepage() { return identity().homepage; }
std::string bugReportAddress() { return identity().bugReportAddress; }

// The date is the one given to setVersionInfo, not the value of buildDate(). If either part is
// empty, the version stands alone, without a slash.
std::string versionString(bool withDate) {
  const auto& id = identity();
  if (withDate && !id.fullVersion.empty() && !id.buildDate.empty())
    return id.fullVersion + "/" + id.buildDate;
  return id.fullVersion;
}

void setProductNames(const char* vendor, const char* product, const char* edition) {
  auto& id = identity();
  id.vendorName = text(vendor);
  id.productName = text(product);
  id.edition = text(edition);
}

void setVersionInfo(const char* fullVersion, const char* shortVersion, const char* buildDate,
                    const char* variant, const char* tag) {
  auto& id = identity();
  id.fullVersion = text(fullVersion);
  id.shortVersion = text(shortVersion);
  id.buildDate = text(buildDate);
  id.variant = text(variant);
  id.tag = text(tag);
}

void setWebAddresses(const char* homepage, const char* bugReport) {
  auto& id = identity();
  id.homepage = text(homepage);
  id.bugReportAddress = text(bugReport);
}

std::string buildDate() { return VESK_BUILD_DATE; }

#if defined(_WIN32)
void* ownModuleHandle() {
  HMODULE module = nullptr;
  // Looking up this function's own address finds the module that contains it, a DLL included. The
  // reference count is left alone, so the caller must not free the handle.
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&ownModuleHandle), &module))
    return nullptr;
  return module;
}
#endif

void initBaseLibrary() {
  {
    MutexLock lock(globalMutex());
    // The old value decides: the first caller gets 0 and goes on, later ones get 1 or more and
    // leave.
    const int32_t calls = startupCount++;
    if (calls != 0) return;
  }
  // Comes first, so that an exception escaping from a later step already meets the handler.
  installTerminateHandler();
  initClocks();
  initCpuFpu();
  initFpuExceptions();

  if (doubleToString(16, 2.1) != "2.1") internalError("bas/env.cc", 402);
  int32_t used = 0;
  // Parsing must stop at the comma: one blank and the three characters of "2.1" make 4 used.
  const double parsed = parseDouble(" 2.1,3", used);
  // Written as a negated "less than" so that a NaN result fails too.
  if (!(std::fabs(parsed - 2.1) < 1e-12)) internalError("bas/env.cc", 404);
  if (used != 4) internalError("bas/env.cc", 405);
  fflush(stdout);

  MD5 md5;
  md5.process(kMd5SelfTestPhrase, sizeof kMd5SelfTestPhrase - 1);
  if (md5.hexDigest() != kMd5SelfTestDigest) internalError("bas/env.cc", 380);
}

// A variable that is set overrides the default whatever it holds: an empty value, "0" or "yes"
// gives false even if the default is true.
bool envFlag(const char* name, bool defaultValue) {
  const char* value = getenv(name);
  if (value == nullptr) return defaultValue;
  for (const char* yes : {"1", "y", "on", "true"})
    if (equalsNoCase(value, yes)) return true;
  return false;
}

// A variable that is set but empty returns the empty text, not the fallback.
std::string getenvOr(const char* name, const std::string& fallback) {
  const char* value = getenv(name);
  return value != nullptr ? std::string(value) : fallback;
}

// The alignment must be a power of two and at least the size of a pointer. The bit test shows the
// first: 64 & 63 is 0 and passes, 48 & 47 is 32 and is refused with null.
void* alignedAlloc(size_t size, size_t alignment) {
#if defined(_WIN32)
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return nullptr;
  return _aligned_malloc(size, alignment);
#else
  // posix_memalign refuses these too; checked first so no allocator sees a bad request.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return nullptr;
  void* block = nullptr;
  // Reports failure through its return value, not through errno.
  if (posix_memalign(&block, alignment, size) != 0) return nullptr;
  return block;
#endif
}

// Blocks from _aligned_malloc must not go to free, so memory from alignedAlloc has to come back
// through here.
void alignedFree(void* block) {
#if defined(_WIN32)
  _aligned_free(block);
#else
  free(block);
#endif
}

std::string environmentLanguage() {
#if defined(_WIN32)
  char name[16] = {};
  if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SISO639LANGNAME, name, sizeof name) == 0)
    return "en";
  return name;
#elif defined(__APPLE__)
  const std::string code = systemLocaleCode();
  return code.empty() ? std::string("en") : code;
#else
  // A null locale only asks. The answer is "C" until the process calls setlocale, and then the
  // environment variables decide, the first one that is set winning.
  const char* current = setlocale(LC_MESSAGES, nullptr);
  std::string l = current != nullptr ? current : "C";
  if (l == "C") {
    const char* v = getenv("LC_ALL");
    if (v == nullptr) v = getenv("LC_MESSAGES");
    if (v == nullptr) v = getenv("LANG");
    if (v != nullptr) l = v;
  }
  // "de_DE.UTF-8" gives "de"; "C.UTF-8" or a bare "de" gives "en". The size test comes first so
  // that l[2] exists.
  if (l.size() > 4 && l[2] == '_') return l.substr(0, 2);
  return "en";
#endif
}

std::string escapeUrl(const std::string& url) {
  static const char kHex[] = "0123456789abcdef";
  std::string e;
  for (const char ch : url) {
    // Bytes from 128 up would be negative in a signed char and break the range tests and the
    // shift. 0xC3 becomes "%c3": 0xC3 >> 4 is 12, 0xC3 & 15 is 3.
    const auto b = static_cast<unsigned char>(ch);
    if (b < 32) continue;
    const bool plain = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') ||
                       (b >= 'a' && b <= 'z') || b == '.' || b == '/' || b == ':' || b == '_';
    if (plain) {
      e += static_cast<char>(b);
    } else {
      e += '%';
      e += kHex[b >> 4];
      e += kHex[b & 15];
    }
    // Tested after each byte, so an oversized URL stops early: 4095 bytes pass, 4096 do not.
    if (e.size() >= kUrlLimit) return std::string();
  }
  return e;
}

bool openUrl(const std::string& url) {
  // Only links: a bare program name or an option must never reach the desktop handler.
  if (!hasAllowedScheme(url)) {
    fputs("openUrl: refused a URL that is not file://, http://, https:// or mailto:\n", stderr);
    return false;
  }
#if defined(_WIN32)
  // Above 32 means the shell started a handler.
  return reinterpret_cast<intptr_t>(
             ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOW)) > 32;
#elif defined(__APPLE__)
  openUrlWithLaunchServices(url);
  return true;
#else
  std::string arg = escapeUrl(url);
  // The accepted scheme leaves some characters behind, so an empty result here can only mean too
  // long.
  if (arg.empty()) {
    fputs("openUrl: refused a URL longer than 4095 bytes once escaped\n", stderr);
    return false;
  }
  const std::string command = "xdg-open " + arg;
  // No shell: the URL is one argument whatever it holds.
  char program[] = "xdg-open";
  char* argv[] = {program, &arg[0], nullptr};
  pid_t pid = 0;
  // Returns an error number instead of setting errno. The printed 127 << 8 is 32512, the wait
  // status of exit code 127.
  if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) {
    // What a shell reports for a command it cannot run.
    fprintf(stderr, "%s returned %d\n", command.c_str(), 127 << 8);
    return false;
  }
  // Captures copies, since it may run after openUrl has returned. Without the waitpid the ended
  // child would remain a zombie. The status is printed raw: exit code 3 shows as 768.
  auto reap = [pid, command] {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && status != 0)
      fprintf(stderr, "%s returned %d\n", command.c_str(), status);
  };
  // The desktop handler may take its time; the caller (the message thread) must not wait.
  try {
    std::thread(reap).detach();
  } catch (const std::system_error&) {
    // No thread could be started, so the child is awaited here and this one call blocks until the
    // handler ends.
    reap();
  }
  return true;
#endif
}

}  // namespace vesk
