// Crash reports of the Windows build: a failed parameter check of the C runtime, or any call
// of crashForMinidump, writes a minidump of the process under the temporary folder and ends
// the program with a message naming the file. The formatting helpers are portable.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk {

// The runtime's legacy _vsnprintf contract: the number of characters written, or -1 when
// they do not fit (the buffer is then filled to its size without a terminating zero) or the
// format fails. Safe to call from a crash handler: it never allocates for small buffers.
int bufPrintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The dump path buffer's length, the system's path limit.
constexpr size_t kMinidumpPathSize = 260;

struct MinidumpNameFields {
  const char* productNameWithTag;
  const char* version;
  const char* buildDate;
  int year, month, day, hour, minute, second;
  long processId;
  long threadId;
};

// `path` (kMinidumpPathSize bytes) := the temporary folder (ending with a separator) followed
// by the product's full name: the folder the dumps go to.
void minidumpFolderPath(char* path, const char* tempPath, const char* productFullName);
// Appends "\<name>-v<version>-<date>-YYYYMMDDThhmmss-<pid>-<tid>.dmp" to the folder in
// `path`. A name that does not fit is cut: the last byte of the buffer is always zero.
void appendMinidumpFileName(char* path, const MinidumpNameFields& f);

#if defined(_WIN32)
// Makes the C runtime's invalid-parameter check end in a minidump; called first by the base
// library's start-up.
void installCrtHandlers();
void onCrtInvalidParameter(const wchar_t* expression, const wchar_t* function,
                           const wchar_t* file, unsigned int line, uintptr_t reserved);
// Raises an access violation whose handler writes the minidump; never returns.
[[noreturn]] void crashForMinidump(const char* reason);
// The handler: writes the dump and ends the process. Returns only if the process were to go
// on, with the value that runs the guarded block's handler.
int writeMinidump(void* exceptionPointers, const char* reason);
#endif

}  // namespace vesk
