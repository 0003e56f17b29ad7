/*
 * Builds the product's two folder paths once per instance and shares them through a counted
 * singleton. Callers pair acquire() with release() and use get() in between. The global mutex
 * guards the instance pointer, the instance's own mutex the count and folder reads; where both are
 * held, the global one is taken first.
 */
#include "eng/user_folder_manager.h"

#include "bas/env.h"
#include "bas/error.h"
#include "bas/user_folders.h"

namespace vesk {

namespace {

UserFolderManager* instance = nullptr;  // under the global mutex

Path productFolder(uint32_t kind) {
  switch (kind) {
    case UserFolderManager::kUserFolder:
      return Path(Path(UserDataFolder, vendorName(), false), productName(), false);
    case UserFolderManager::kSharedFolder:
      return Path(Path(SharedDataFolder, vendorName(), false), productName(), false);
    default: internalError("eng/user_folder_manager.cc", 60);
  }
}

}  // namespace

UserFolderManager::UserFolderManager() {
  folders_[0] = productFolder(kUserFolder);
  folders_[1] = productFolder(kSharedFolder);
  valid_ = true;
}

void UserFolderManager::acquire() {
  MutexLock lock(globalMutex());
  if (instance == nullptr) instance = new UserFolderManager();
  if (instance == nullptr) internalError("eng/user_folder_manager.cc", 94);
  MutexLock own(instance->mutex_);
  ++instance->refCount_;
}

void UserFolderManager::release() {
  MutexLock lock(globalMutex());
  if (instance == nullptr) internalError("eng/user_folder_manager.cc", 102);
  if (instance->refCount_ == 0) internalError("eng/user_folder_manager.cc", 103);
  // Two acquires need two releases: the count goes 2, 1, 0, and the last one deletes. The mutex is
  // a member, so it is unlocked before the delete.
  instance->mutex_.lock();
  const bool last = --instance->refCount_ == 0;
  instance->mutex_.unlock();
  if (last) {
    delete instance;
    instance = nullptr;
  }
}

UserFolderManager& UserFolderManager::get() {
  MutexLock lock(globalMutex());
  if (instance == nullptr) internalError("eng/user_folder_manager.cc", 83);
  // The reference outlives this lock and stays valid only while some acquire() is unreleased.
  return *instance;
}

Path UserFolderManager::getFolder(uint32_t kind) {
  if (!valid_) internalError("eng/user_folder_manager.cc", 66);
  // As kind is unsigned, this one test keeps it inside the two-entry array.
  if (kind > kSharedFolder) internalError("eng/user_folder_manager.cc", 60);
  MutexLock lock(mutex_);
  return folders_[kind];
}

Path UserFolderManager::getArchiveFolder() {
  if (!valid_) internalError("eng/user_folder_manager.cc", 31);
  MutexLock lock(mutex_);
  return Path(folders_[0], "Archive", false);
}

}  // namespace vesk
