/*
 * Maps a file, or on Windows an executable's resource, into memory and keeps its address, length
 * and last error in a MemoryMap record. destroy() goes through unmap(), which clears the fields it
 * releases so that a repeated call does nothing. A successful mapping clears the error text, which
 * is what failed() tests.
 */
#include "bas/memory_map.h"

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vesk {

MemoryMap* MemoryMap::create() { return new MemoryMap; }

void MemoryMap::destroy(MemoryMap* m) {
  if (m == nullptr) return;
  unmap(m);
  delete m;
}

#if defined(_WIN32)

void MemoryMap::unmap(MemoryMap* m) {
  if (m->borrowed_) return;
  // Released from the view outwards: the view, then the mapping object, then the file.
  if (m->data_ != nullptr) UnmapViewOfFile(m->data_);
  m->data_ = nullptr;
  m->size_ = 0;
  if (m->mapping_ != nullptr) CloseHandle(m->mapping_);
  m->mapping_ = nullptr;
  if (m->file_ != nullptr && m->file_ != INVALID_HANDLE_VALUE) CloseHandle(m->file_);
  m->file_ = nullptr;
}

int MemoryMap::mapResource(MemoryMap* m, void* module, const char* name, const char* type) {
  // Set before the lookup, so unmap() leaves the record alone even when the lookup fails.
  m->borrowed_ = true;
  const auto mod = static_cast<HMODULE>(module);
  HRSRC found = FindResourceA(mod, name, type);
  if (found == nullptr) {
    m->error_ = "resource not found";
    return -1;
  }
  const DWORD size = SizeofResource(mod, found);
  HGLOBAL loaded = LoadResource(mod, found);
  if (loaded == nullptr) {
    m->error_ = "cannot load res";
    return -1;
  }
  m->data_ = static_cast<uint8_t*>(LockResource(loaded));
  m->size_ = size;
  m->error_.clear();
  return 0;
}

#else

void MemoryMap::unmap(MemoryMap* m) {
  if (m->data_ == nullptr) return;
  munmap(m->data_, static_cast<size_t>(m->size_));
  m->data_ = nullptr;
  m->size_ = 0;
}

int MemoryMap::mapFile(MemoryMap* m, const std::string& path) {
  unmap(m);  // a second mapping must not leak the first
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    m->error_ = "could not open " + path;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // errno is read before close(), which may overwrite it.
    m->error_ = std::string("could not stat ") + strerror(errno);
    close(fd);
    return -1;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  // mmap refuses a length of 0, so an empty file ends in the "mapping failed" branch.
  void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) {
    m->error_ = std::string("mapping failed: ") + strerror(errno);
    close(fd);
    return -1;
  }
  close(fd);  // the mapping stays valid without the descriptor
  m->data_ = static_cast<uint8_t*>(p);
  m->size_ = size;
  m->error_.clear();
  return 0;
}

#endif

}  // namespace vesk
