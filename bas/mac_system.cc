/*
 * Finds special folders, shows notices, opens URLs and reads the locale's language on macOS. The
 * path functions before the __APPLE__ block work on text alone, without touching the disk.
 * specialFolderPath asks findFolder for kinds 0 to 6 and hands the others to bundleFolderPath.
 * Each Core Foundation object made here by a Create or Copy call is released in the same function.
 */
#include "bas/mac_system.h"

#include <vector>

#if defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#include <CoreServices/CoreServices.h>

#include "bas/user_folders.h"
#endif

namespace vesk {

namespace {

// "/a/b/c" -> {"a", "b", "c"}.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Empty pieces are skipped, so leading, doubled and trailing slashes add nothing. For "/a/b"
  // start goes 0, 1, 3, 5 and the loop ends once it passes the size, 4.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string folderOf(const std::vector<std::string>& parts, size_t count) {
  // A count of 0 gives the root, "/".
  std::string folder = "/";
  for (size_t i = 0; i < count && i < parts.size(); ++i) folder += parts[i] + "/";
  return folder;
}

}  // namespace

std::string bundleFolderPath(uint32_t kind, const std::string& executable, const char* tmpdir) {
  const std::vector<std::string> parts = components(executable);
  const size_t folderDepth = parts.empty() ? 0 : parts.size() - 1;  // the executable's folder
  switch (kind) {
    case 7:
      return folderOf(parts, folderDepth);
    case 8:
      return executable;
    case 9:
      // .../Name.app/Contents/MacOS/Name: the bundle is the folder holding "Contents".
      if (folderDepth >= 3 && parts[folderDepth - 2] == "Contents")
        return folderOf(parts, folderDepth - 2);
      return folderOf(parts, folderDepth);
    case 10:
      // Swaps the executable's folder for its sibling: ".../Contents/MacOS/" becomes
      // ".../Contents/Resources/".
      return folderOf(parts, folderDepth >= 1 ? folderDepth - 1 : 0) + "Resources/";
    case 11:
      return tmpdir != nullptr ? tmpdir : "/tmp";
    default:
      return std::string();
  }
}

#if defined(__APPLE__)

namespace {

constexpr int16_t kLocalDomain = -32765;  // kLocalDomain
constexpr int16_t kUserDomain = -32763;   // kUserDomain

std::string copyAscii(CFStringRef s, size_t capacity) {
  // The capacity includes the closing zero, so 128 leaves room for 127 characters. A longer or
  // non-ASCII string makes the conversion fail and gives the empty text, not a shortened one.
  std::vector<char> buffer(capacity, '\0');
  if (s == nullptr ||
      !CFStringGetCString(s, buffer.data(), static_cast<CFIndex>(capacity), kCFStringEncodingASCII))
    return std::string();
  return buffer.data();
}

}  // namespace

std::string findFolder(int16_t domain, uint32_t type) {
  FSRef ref;
  if (FSFindFolder(domain, type, kCreateFolder, &ref) != noErr) return std::string();
  UInt8 path[2048] = {};
  if (FSRefMakePath(&ref, path, sizeof path) != noErr) return std::string();
  return reinterpret_cast<const char*>(path);
}

std::string specialFolderPath(uint32_t kind) {
  switch (kind) {
    case 0: return findFolder(kLocalDomain, 'cusr');
    case 1: return findFolder(kUserDomain, 'docs');
    case 2: return findFolder(kUserDomain, 'desk');
    case 3: return findFolder(kUserDomain, 'asup');
    case 4: return findFolder(kUserDomain, 'pref');
    case 5: {
      // Written as a number because "µ" takes two bytes in UTF-8 source, which would make the
      // literal longer than four bytes.
      const std::string music = findFolder(kUserDomain, 0xB5646F63u);  // 'µdoc'
      // A failed lookup must stay empty; appending to it would name a folder at the root of the
      // disk.
      return music.empty() ? music : music + "/Audio Music Apps";
    }
    case 6: return findFolder(kLocalDomain, 'asup');
    default: return bundleFolderPath(kind, executablePath(), getenv("TMPDIR"));
  }
}

void showUserNotice(const char* title, const char* message) {
  CFStringRef header = CFStringCreateWithCString(nullptr, title, kCFStringEncodingASCII);
  CFStringRef text = CFStringCreateWithCString(nullptr, message, kCFStringEncodingASCII);
  CFUserNotificationDisplayNotice(0, kCFUserNotificationCautionAlertLevel, nullptr, nullptr,
                                  nullptr, header, text, nullptr);
  // Creation returns null for text that is not ASCII, and CFRelease must not be given null.
  if (header != nullptr) CFRelease(header);
  if (text != nullptr) CFRelease(text);
}

void openUrlWithLaunchServices(const std::string& url) {
  CFURLRef ref = CFURLCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(url.data()),
                                      static_cast<CFIndex>(url.size()), kCFStringEncodingUTF8,
                                      nullptr);
  if (ref == nullptr) return;
  LSOpenCFURLRef(ref, nullptr);
  CFRelease(ref);
}

std::string systemLocaleCode() {
  CFLocaleRef locale = CFLocaleCopyCurrent();
  if (locale == nullptr) return std::string();
  // The code string belongs to the locale, so it has to be copied before the locale is released.
  const auto code = static_cast<CFStringRef>(CFLocaleGetValue(locale, kCFLocaleLanguageCode));
  std::string result = copyAscii(code, 128);
  CFRelease(locale);
  return result;
}

#endif

}  // namespace vesk
