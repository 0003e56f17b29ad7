// A small record of one read-only memory mapping: a file mapped with mmap (macOS, and any
// POSIX system), or on Windows an executable resource the system keeps mapped for us.
// Functions, not methods, because the record is handed around as an opaque pointer.
#pragma once

#include <cstdint>
#include <string>

namespace vesk {

struct MemoryMap {
  static MemoryMap* create();
  // Releases what the record maps (unless borrowed) and frees it; null is ignored.
  static void destroy(MemoryMap* m);
  // Releases the mapping and keeps the record; nothing when borrowed or not mapped.
  static void unmap(MemoryMap* m);

  static const uint8_t* data(const MemoryMap* m) { return m->data_; }
  // The low 32 bits of the length, as the record's users have always read it.
  static uint32_t size(const MemoryMap* m) { return static_cast<uint32_t>(m->size_); }
  static bool failed(const MemoryMap* m) { return !m->error_.empty(); }
  static const std::string& errorText(const MemoryMap* m) { return m->error_; }

#if defined(_WIN32)
  // 0 when the resource `name` of `type` in `module` (an HMODULE) is mapped, -1 with the
  // error text set otherwise. The data belongs to the system: the record only borrows it.
  static int mapResource(MemoryMap* m, void* module, const char* name, const char* type);
#else
  // 0 when the whole file is mapped read-only, -1 with the error text set otherwise.
  static int mapFile(MemoryMap* m, const std::string& path);
#endif

 private:
  MemoryMap() = default;
  ~MemoryMap() = default;

#if defined(_WIN32)
  void* file_ = nullptr;     // HANDLE of a mapped file
  void* mapping_ = nullptr;  // HANDLE of its file-mapping object
  bool borrowed_ = false;
#endif
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  std::string error_;
};

}  // namespace vesk
