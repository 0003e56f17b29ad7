// Where the program keeps the user's files: the user's data folder of the product, the
// system-wide one, and the MIDI archive folder under the first. One process-wide instance,
// shared by reference count; it creates nothing on disk.
#pragma once

#include <cstdint>

#include "bas/mutex.h"
#include "bas/path.h"

namespace vesk {

class UserFolderManager {
 public:
  static constexpr uint32_t kUserFolder = 0;
  static constexpr uint32_t kSharedFolder = 1;

  // The first acquire computes both folders from the program identity set at that moment.
  static void acquire();
  static void release();
  static UserFolderManager& get();

  // The folders hold spaces ("Sorvanta Ember"): pass them on as single arguments, never
  // through a shell.
  Path getFolder(uint32_t kind);
  Path getArchiveFolder();

 private:
  UserFolderManager();

  Mutex mutex_{true};
  int32_t refCount_ = 0;
  Path folders_[2];
  bool valid_ = false;
};

}  // namespace vesk
