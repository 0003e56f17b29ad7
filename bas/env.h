// Program identity (names, versions, web addresses read by messages, titles and archive
// headers) and the base library's small environment services.
#pragma once

#include <cstddef>
#include <string>

namespace vesk {

// Ten texts; filled once by the instrument shell, read from any thread afterwards.
struct ProgramIdentity {
  std::string productName;
  std::string vendorName;
  std::string edition;
  std::string shortVersion = "1.0";
  std::string fullVersion = "1.0.0";
  std::string buildDate;
  std::string tag;
  std::string variant;
  std::string homepage;
  std::string bugReportAddress;
};

std::string productName();
std::string productFullName();
std::string productNameWithVariant();
std::string productNameWithTag();
std::string productTitle();
std::string vendorName();
std::string productHomepage();
std::string bugReportAddress();
std::string versionString(bool withDate);

void setProductNames(const char* vendor, const char* product, const char* edition);
void setVersionInfo(const char* fullVersion, const char* shortVersion, const char* buildDate,
                    const char* variant, const char* tag);
void setWebAddresses(const char* homepage, const char* bugReport);

// The date this library was configured, "YYYYMMDD".
std::string buildDate();

#if defined(_WIN32)
// The HMODULE of the module holding the program's own code; null when it cannot be told.
void* ownModuleHandle();
#endif

// Prepares the process once (terminate handler, clocks, processor and floating-point set-up,
// self-tests of formatting, parsing and MD5); later calls return at once. A failing
// self-test ends the process.
void initBaseLibrary();

// The default when `name` is unset; otherwise true exactly for "1", "y", "on" or "true" in
// any letter case.
bool envFlag(const char* name, bool defaultValue);
std::string getenvOr(const char* name, const std::string& fallback);

// posix_memalign; null when the size or alignment cannot be served. Release with alignedFree.
void* alignedAlloc(size_t size, size_t alignment);
void alignedFree(void* block);

// Two-letter code of the user's message language, "en" when none can be told.
std::string environmentLanguage();

// Opens a "file://", "http://", "https://" or "mailto:" URL with the desktop's handler.
// Returns at once; a failing handler is reported on stderr when it ends. False when the URL
// was refused or no handler could be started (none installed), so the caller can say so.
bool openUrl(const std::string& url);

// The argument openUrl hands to the desktop handler: control bytes dropped, everything but
// letters, digits and ".", "/", ":", "_" percent-encoded. Empty when the result would not
// stay below 4096 bytes.
std::string escapeUrl(const std::string& url);

}  // namespace vesk
