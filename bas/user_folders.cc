#include "bas/user_folders.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <shlobj.h>
#else
#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>
#endif

#include "bas/env.h"
#include "bas/error.h"
#include "bas/path.h"

#if defined(__APPLE__)
#include "bas/mac_system.h"
#endif
#if defined(_WIN32)
#include "bas/utftools.h"
#endif

namespace vesk {

namespace {

// The folder holding the program file, with its trailing separator.
[[maybe_unused]] std::string programFolder() {  // unused where the system answers every kind
  Path folder(executablePath(), false);
  folder.toParent();
  return folder.str();
}

}  // namespace

#if defined(_WIN32)

namespace {

// The shell's special folder; empty when the query fails.
std::string shellFolder(int csidl) {
  wchar_t buf[MAX_PATH + 1] = {};
  if (!SHGetSpecialFolderPathW(nullptr, buf, csidl, FALSE)) return std::string();
  return wideToUtf8(buf);
}

std::string computeExecutablePath() {
  std::vector<wchar_t> buf(8192, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return std::string();
  Path p(wideToUtf8(std::wstring(buf.data(), n)), true);
  p.normalize();
  return p.str();
}

}  // namespace

std::string userFolder(uint32_t kind) {
  switch (kind) {
    case HomeFolder:
    case DocumentsFolder:
      return shellFolder(CSIDL_PERSONAL);
    case UserDataFolder:
    case ConfigFolder:
    case UserDataFolder2:
      return shellFolder(CSIDL_APPDATA);
    case SharedDataFolder:
      return shellFolder(CSIDL_COMMON_APPDATA);
    case ProgramFolder:
    case ProgramFolder2:
    case ProgramResourcesFolder:
      return programFolder();
    case ProgramFile:
      return executablePath();
    case TempFolder: {
      wchar_t buf[515] = {};
      const DWORD n = GetTempPathW(515, buf);
      if (n == 0 || n >= 515) internalError("bas/user_folders.cc", 100);
      return wideToUtf8(buf);
    }
    case DesktopFolder:
    default:
      return shellFolder(CSIDL_DESKTOPDIRECTORY);
  }
}

#else

namespace {

constexpr size_t kMaxNameBytes = 2047;

// A folder text without its trailing separator, repeated separators collapsed.
std::string folderText(const std::string& text) { return Path(text, false).str(true); }

// The home folder; false when neither HOME nor the user database knows it. Never a shared
// folder such as /tmp: files written below the home folder must stay the user's own.
bool homeFolder(std::string& home) {
  if (const char* env = getenv("HOME")) {
    home = folderText(env);
    return true;
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<size_t>(size));
  for (;;) {
    passwd pw;
    passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return false;
    home = folderText(found->pw_dir);
    return true;
  }
}

// An unknown home folder leaves the folders below it unknown too, rather than "/suffix".
std::string belowHome(const char* suffix) {
  std::string home;
  if (!homeFolder(home)) return std::string();
  return home + suffix;
}

std::string fromEnvironment(const char* name, const char* homeSuffix) {
  if (const char* env = getenv(name)) return env;
  return belowHome(homeSuffix);
}

std::string computeExecutablePath() {
  std::string name = productFullName();
  if (name.size() > kMaxNameBytes) name.resize(kMaxNameBytes);

  // The kernel's answer resolves relative starts and PATH look-ups; the loader's answer
  // for the main program can be just what the caller typed.
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) break;
    if (static_cast<size_t>(n) < buf.size()) {
      name.assign(buf.data(), static_cast<size_t>(n));
      Path p(name, true);
      p.normalize();
      return p.str();
    }
    if (buf.size() >= (1u << 20)) break;
    buf.resize(buf.size() * 2);
  }

  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&executablePath), &info) != 0 && info.dli_fname != nullptr) {
    name = info.dli_fname;
    if (name.size() > kMaxNameBytes) name.resize(kMaxNameBytes);
  }
  Path p(name, true);
  p.makeAbsolute();
  p.normalize();
  return p.str();
}

}  // namespace

std::string userFolder(uint32_t kind) {
#if defined(__APPLE__)
  return specialFolderPath(kind);
#else
  switch (kind) {
    case HomeFolder: {
      std::string home;
      homeFolder(home);
      return home;
    }
    case DocumentsFolder:
      return belowHome("/Documents");
    case DesktopFolder:
      return belowHome("/Desktop");
    case UserDataFolder:
    case UserDataFolder2:
      return fromEnvironment("XDG_DATA_HOME", "/.local/share");
    case ConfigFolder:
      return fromEnvironment("XDG_CONFIG_HOME", "/.config");
    case SharedDataFolder:
      return "/usr/local/share";
    case ProgramFolder:
    case ProgramFolder2:
    case ProgramResourcesFolder:
      return programFolder();
    case ProgramFile:
      return executablePath();
    case TempFolder: {
      const char* env = getenv("TMPDIR");
      return env != nullptr ? env : "/tmp";
    }
    default:
      return std::string();
  }
#endif
}

#endif

std::string executablePath() {
  static const std::string path = computeExecutablePath();
  return path;
}

Path::Path(UserFolder kind) : Path(userFolder(kind), kind == ProgramFile) {}

Path::Path(UserFolder kind, const std::string& relative, bool isFile)
    : Path(userFolder(kind), relative, isFile) {}

Path::Path(UserFolder kind, const std::string& subFolder, const std::string& name, bool isFile)
    : Path(userFolder(kind), subFolder, name, isFile) {}

}  // namespace vesk
