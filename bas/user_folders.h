// Where the program's files live: the user's, the system's and the program's own folders,
// answered from the environment and the platform's conventions, and the absolute path of the
// running program file.
#pragma once

#include <cstdint>
#include <string>

namespace vesk {

// Folder kinds; the numbers are fixed (callers and stored settings use them).
enum UserFolder : uint32_t {
  HomeFolder = 0,
  DocumentsFolder = 1,
  DesktopFolder = 2,
  UserDataFolder = 3,
  ConfigFolder = 4,
  UserDataFolder2 = 5,  // on macOS the music-applications folder
  SharedDataFolder = 6,
  ProgramFolder = 7,
  ProgramFile = 8,  // a file path
  ProgramFolder2 = 9,
  ProgramResourcesFolder = 10,
  TempFolder = 11,
};

// The folder's text; "" for an unknown kind. Reads the environment on every call.
std::string userFolder(uint32_t kind);

// Absolute, normalised path of the running program file; computed once, safe on any thread.
std::string executablePath();

}  // namespace vesk
