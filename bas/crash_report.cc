/*
 * Formats crash dump names and, on Windows, writes a dump of the running process and ends it. A
 * crash request records its reason and thread, installs an exception handler and faults on
 * purpose, which gives the handler real exception pointers to pass to the dump writer. The writer
 * builds its path in one fixed buffer, folder first and file name after it. The shared formatter
 * can fill a buffer without a terminator, so its callers here set the last byte to zero
 * themselves.
 */
#include "bas/crash_report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#include <dbghelp.h>
#else
#include <alloca.h>
#endif

#include "bas/env.h"
#include "bas/error.h"

namespace vesk {

namespace {

// Beyond this a truncated result is formatted on the heap instead of the stack.
constexpr size_t kStackLimit = 8192;

}  // namespace

int bufPrintf(char* buffer, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
#if defined(_WIN32)
  // This runtime call already has the wanted contract, so its result is passed on as it is.
  const int n = _vsnprintf(buffer, size, format, ap);
  va_end(ap);
  return n;
#else
  va_list again;
  // The first vsnprintf uses up `ap`, so the second pass needs a copy made beforehand.
  va_copy(again, ap);
  const int n = vsnprintf(buffer, size, format, ap);
  va_end(ap);
  if (n < 0) {
    va_end(again);
    return -1;
  }
  // Strictly less: the text and its terminator both fit, and the first pass is already the final
  // result.
  if (static_cast<size_t>(n) < size) {
    va_end(again);
    return n;
  }
  // vsnprintf keeps the last byte for its terminator; the legacy contract fills it with text.
  const size_t whole = static_cast<size_t>(n) + 1;
  // Up to 8192 bytes, terminator included, come from the stack. If malloc fails, the buffer keeps
  // the first pass's text, which is one character shorter and terminated; the return value is the
  // same either way.
  char* full = whole <= kStackLimit ? static_cast<char*>(alloca(whole))
                                    : static_cast<char*>(malloc(whole));
  if (full != nullptr) {
    vsnprintf(full, whole, format, again);
    // With size 4, "abcd" first came out as "abc" plus a zero; this copy makes it "abcd" with no
    // zero.
    memcpy(buffer, full, size);
    if (whole > kStackLimit) free(full);
  }
  va_end(again);
  // Text of exactly `size` characters counts as fitting. With size 4, "abcd" returns 4 and "abcde"
  // returns -1.
  return static_cast<size_t>(n) == size ? n : -1;
#endif
}

void minidumpFolderPath(char* path, const char* tempPath, const char* productFullName) {
  memset(path, 0, kMinidumpPathSize);
  bufPrintf(path, kMinidumpPathSize, "%s", tempPath);
  // A temporary path of 260 characters or more fills the buffer completely, and strlen below would
  // run past its end without this zero.
  path[kMinidumpPathSize - 1] = '\0';
  const size_t used = strlen(path);
  // `used` is at most 259, so at least one byte is left for the name.
  bufPrintf(path + used, kMinidumpPathSize - used, "%s", productFullName);
  path[kMinidumpPathSize - 1] = '\0';
}

void appendMinidumpFileName(char* path, const MinidumpNameFields& f) {
  // `path` must already hold a terminated string, as minidumpFolderPath leaves it; the name goes
  // over its terminator.
  const size_t used = strlen(path);
  bufPrintf(path + used, kMinidumpPathSize - used,
            "\\%s-v%s-%s-%04d%02d%02dT%02d%02d%02d-%ld-%ld.dmp", f.productNameWithTag,
            f.version, f.buildDate, f.year, f.month, f.day, f.hour, f.minute, f.second,
            f.processId, f.threadId);
  path[kMinidumpPathSize - 1] = '\0';
}

#if defined(_WIN32)

namespace {

// A plain counter is enough: a crash inside the dump writer re-enters on the same thread,
// and that second entry ends the process instead of writing another dump.
int minidumpEntries = 0;

const char* crashReason = nullptr;
DWORD crashThread = 0;

using MiniDumpWriteDumpFn = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                          PMINIDUMP_EXCEPTION_INFORMATION,
                                          PMINIDUMP_USER_STREAM_INFORMATION,
                                          PMINIDUMP_CALLBACK_INFORMATION);

// GCC has no structured-exception blocks: a vectored handler, installed for the one store
// below, plays the guarded block's filter.
LONG CALLBACK crashFilter(EXCEPTION_POINTERS* pointers) {
  // Acts only on an access violation raised by the thread that asked for the crash. Everything
  // else goes on to the next handler, as does every exception while no reason is set.
  if (crashReason == nullptr || GetCurrentThreadId() != crashThread ||
      pointers->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
    return EXCEPTION_CONTINUE_SEARCH;
  writeMinidump(pointers, crashReason);
  fatalError("mdmp", "oullala");
}

}  // namespace

void installCrtHandlers() { _set_invalid_parameter_handler(onCrtInvalidParameter); }

// The arguments are dropped: outside the debug runtime the strings are null anyway.
void onCrtInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int,
                           uintptr_t) {
  crashForMinidump("Invalid parameter for the C runtime");
}

void crashForMinidump(const char* reason) {
  // Reason and thread must be stored before the fault, because the filter compares against them.
  crashReason = reason;
  crashThread = GetCurrentThreadId();
  // The first argument puts the filter ahead of the vectored handlers already installed.
  AddVectoredExceptionHandler(1, crashFilter);
  *static_cast<volatile int*>(nullptr) = 0;
  // Reached only if execution goes on after the fault; it keeps the promise not to return.
  fatalError("mdmp", "oullala");
}

int writeMinidump(void* exceptionPointers, const char* reason) {
  if (minidumpEntries++ != 0) fatalError("mdmp", "%s. Minidump recursion.. too bad", reason);

  HMODULE dbghelp = LoadLibraryA("DBGHELP.DLL");
  if (dbghelp == nullptr)
    fatalError("mdmp", "%s. Cannot save minidump: dbghelp not found", reason);
  auto write = reinterpret_cast<MiniDumpWriteDumpFn>(
      reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")));
  if (write == nullptr)
    fatalError("mdmp", "%s. Cannot save minidump: dbghelp has no MiniDumpWriteDump", reason);

  char temp[kMinidumpPathSize] = {};
  // The path comes back with a trailing backslash, so the folder name can follow directly.
  GetTempPathA(kMinidumpPathSize, temp);
  char path[kMinidumpPathSize];
  minidumpFolderPath(path, temp, productFullName().c_str());
  CreateDirectoryA(path, nullptr);  // it may exist already

  SYSTEMTIME now;
  GetLocalTime(&now);
  const std::string nameWithTag = productNameWithTag();
  const std::string version = versionString(false);
  // The identity's build date, the one versions are shown with.
  const std::string withDate = versionString(true);
  // The longer string is taken to be the version, one separator and the date: for a 5-character
  // version the date starts at index 6. If it is no longer than the plain version, the date is
  // empty.
  const std::string date =
      withDate.size() > version.size() ? withDate.substr(version.size() + 1) : std::string();
  const MinidumpNameFields fields = {nameWithTag.c_str(), version.c_str(), date.c_str(),
                                     now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                                     now.wSecond, static_cast<long>(GetCurrentProcessId()),
                                     static_cast<long>(GetCurrentThreadId())};
  appendMinidumpFileName(path, fields);

  // Share mode 0 keeps other processes from opening the dump while it is written, and
  // CREATE_ALWAYS replaces a file of the same name.
  HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    fatalError("mdmp", "%s. Minidump FAILED: Could not create minidump file", reason);

  MINIDUMP_EXCEPTION_INFORMATION info;
  info.ThreadId = GetCurrentThreadId();
  info.ExceptionPointers = static_cast<EXCEPTION_POINTERS*>(exceptionPointers);
  info.ClientPointers = TRUE;
  if (!write(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &info, nullptr,
             nullptr)) {
    // An unsigned long has 32 bits on Windows, so at most 10 digits have to fit.
    char error[32];
    bufPrintf(error, sizeof error, "%lu", static_cast<unsigned long>(GetLastError()));
    error[sizeof error - 1] = '\0';
    fatalError("mdmp", "%s.\nCould not write the minidump to '%s' : %s", reason, path, error);
  }
  fprintf(stderr, "Minidump created.\n%s\n", path);
  // Flushed here because the process ends in the message call below.
  fflush(stderr);
  CloseHandle(file);

  char message[2048];
  bufPrintf(message, sizeof message, "%s.\nA minidump file has been saved in %s.", reason, path);
  message[sizeof message - 1] = '\0';
  FatalAppExitA(0, message);

  // Reached only if FatalAppExitA returns; the counter is put back so that a later crash can still
  // be dumped.
  --minidumpEntries;
  return 1;
}

#endif

}  // namespace vesk
