// The macOS build's system services: special folders from the system's folder lookup and
// the application bundle, user notices, URLs through Launch Services, the locale's language
// and bringing the application to the front. The bundle logic is portable and tested
// everywhere; the rest compiles only against Apple's frameworks.
#pragma once

#include <cstdint>
#include <string>

namespace vesk {

// Folder kinds 7 to 11 for the program file `executable` (absolute, normalised): its folder,
// itself, its bundle, the bundle's "Resources" and the temporary folder (`tmpdir`, or "/tmp"
// when null). Folders end with "/"; other kinds give the empty text.
std::string bundleFolderPath(uint32_t kind, const std::string& executable, const char* tmpdir);

#if defined(__APPLE__)
// Every kind: 0 to 6 from the system's folder lookup (created when missing; empty when it
// fails), the others as bundleFolderPath.
std::string specialFolderPath(uint32_t kind);
// The system folder of `type` in `domain`; empty when it cannot be found or created.
std::string findFolder(int16_t domain, uint32_t type);
// A caution alert with no time-out; text outside ASCII cannot be shown and is left out.
void showUserNotice(const char* title, const char* message);
// Hands the URL to Launch Services as it is; nothing when no URL can be made of it.
void openUrlWithLaunchServices(const std::string& url);
std::string systemLocaleCode();
void activateApplication();
#endif

}  // namespace vesk
