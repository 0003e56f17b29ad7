/*
 * Opens the packed resource container and hands out its entries as descrambled streams. A mapper
 * made by the factory supplies the bytes, the constructor reads and checks the index once, and
 * open() then only looks up an offset and a size. Holders share one instance, counted by acquire()
 * and release() under the global mutex, and get() needs at least one holder. open() builds its
 * stream on a pointer into the mapped bytes, which the last release() unmaps, so reading has to be
 * finished by then.
 */
#include "eng/presources.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "bas/env.h"
#include "bas/mac_system.h"
#include "bas/error.h"
#include "bas/memory_map.h"
#include "bas/mutex.h"
#include "bas/user_folders.h"
#include "eng/presources_key.h"

namespace vesk {

namespace {

// Exactly 16 characters with no terminator, so it is compared with memcmp over its size, after
// descrambling.
constexpr char kMagic[16] = {'V', 'e', 'l', 'm', 'o', 'r', 'a', ' ',
                             'R', 'S', 'R', 'C', '0', '1', '0', '0'};
constexpr uint32_t kMaxEntries = 10000;
constexpr uint32_t kMaxNameLength = 1000;  // exclusive
// The first guard follows the index directly; the second follows the data of the entry listed
// last.
constexpr uint32_t kGuard1 = 4660;
constexpr uint32_t kGuard2 = 39030;

PResourcesMapperFactory mapperFactory = nullptr;

// The holder of the process-wide container, under the global mutex.
int32_t holderCount = 0;
PResources* holderInstance = nullptr;

bool fail(PResourceIndexError& error, const char* tag, std::string text) {
  error.tag = tag;
  error.text = std::move(text);
  return false;
}

}  // namespace

// Each byte is combined with the same key whatever its position, so reading may start at any
// offset. Only the n bytes delivered are changed; the rest of dst is left alone after a short
// read.
uint64_t XoredMemUStream::read(void* dst, uint64_t count) {
  const uint64_t n = MemUStream::read(dst, count);
  auto* bytes = static_cast<uint8_t*>(dst);
  for (uint64_t i = 0; i < n; ++i) bytes[i] ^= kResourceScrambleKey;
  return n;
}

PResourcesBinElfMapper::PResourcesBinElfMapper(const uint8_t* data, uint64_t size) {
  if (data == nullptr || size == 0) internalError("eng/presources.cc", 71);
  data_ = data;
  size_ = size;
}

#if defined(_WIN32)

PResourcesWin32RsrcMapper::PResourcesWin32RsrcMapper() : record_(MemoryMap::create()) {}

void PResourcesWin32RsrcMapper::map() {
  // Without our own module nothing is mapped, and the reader refuses the empty container.
  void* module = ownModuleHandle();
  if (module == nullptr) return;
  MemoryMap::mapResource(record_, module, "presources.dat", "BINARY");
  if (MemoryMap::failed(record_)) fatalError("JZZE", "could not map rsrc");
  data_ = MemoryMap::data(record_);
  size_ = MemoryMap::size(record_);
}

// A null data_ means nothing is mapped, so a second call does nothing. The record itself lives on
// until the destructor.
void PResourcesWin32RsrcMapper::unmap() {
  if (data_ == nullptr) return;
  MemoryMap::unmap(record_);
  data_ = nullptr;
  size_ = 0;
}

PResourcesWin32RsrcMapper::~PResourcesWin32RsrcMapper() { MemoryMap::destroy(record_); }

#else

PResourcesFileMapper::PResourcesFileMapper(std::string resourcesFolder)
    : folder_(std::move(resourcesFolder)), record_(MemoryMap::create()) {}

void PResourcesFileMapper::map() {
  std::string path = folder_;
  // "/a/res" and "/a/res/" both lead to "/a/res/presources.dat".
  if (!path.empty() && path.back() != '/') path += '/';
  path += "presources.dat";
  MemoryMap::mapFile(record_, path);
  if (MemoryMap::failed(record_))
    fatalError("J28z", "could not map resources: %s", MemoryMap::errorText(record_).c_str());
  data_ = MemoryMap::data(record_);
  size_ = MemoryMap::size(record_);
}

void PResourcesFileMapper::unmap() {
  if (data_ == nullptr) return;
  MemoryMap::unmap(record_);
  data_ = nullptr;
  size_ = 0;
}

PResourcesFileMapper::~PResourcesFileMapper() { MemoryMap::destroy(record_); }

namespace {

// The bundle's "Resources" as the macOS build's folder kind 10 gives it; the same path logic
// runs on every system, so the bundle layout is checked where the program is tested.
std::unique_ptr<PResourcesMapper> makeBundleMapper() {
  return std::make_unique<PResourcesFileMapper>(
      bundleFolderPath(ProgramResourcesFolder, executablePath(), nullptr));
}

}  // namespace

void useBundleResources() { setPResourcesMapperFactory(&makeBundleMapper); }

#endif

// Reads the magic, the entry count, the entry records and the first guard in sequence, then jumps
// to the second guard. On failure index may already hold some entries, so it must not be used.
bool readPResourceIndex(const uint8_t* data, uint64_t size, PResourceIndex& index,
                        PResourceIndexError& error) {
  XoredMemUStream s(data, size);
  char magic[sizeof kMagic];
  if (s.read(magic, sizeof magic) != sizeof magic || memcmp(magic, kMagic, sizeof magic) != 0)
    return fail(error, "28D3", "corrupt rsrc file");
  uint32_t count = 0;
  s.readValue(count);
  if (count > kMaxEntries) {
    char text[64];
    // The count is printed in hexadecimal: 10001 appears as 2711.
    snprintf(text, sizeof text, "corrupt rsrc file (err 2 - %x)", count);
    return fail(error, "ksiE", text);
  }
  uint64_t guard2At = static_cast<uint64_t>(s.tell());
  bool entriesInside = true;
  for (uint32_t i = 0; i < count; ++i) {
    PResourceEntry entry;
    uint32_t nameLength = 0;
    bool ok = s.readValue(entry.offset) && s.readValue(entry.size) &&
              s.readBytes(entry.extra, sizeof entry.extra) && s.readValue(nameLength);
    if (ok && nameLength >= kMaxNameLength) return fail(error, "keSE", "corrupt rsrc file (err 3)");
    // After a failed read nameLength is not used, so it cannot size the allocation.
    std::string name(ok ? nameLength : 0, '\0');
    if (!ok || (nameLength > 0 && !s.readBytes(name.data(), nameLength))) {
      // A record cut short is reported by line instead of tag; the constructor turns that into an
      // internal error.
      error.internalLine = 160;
      return false;
    }
    // 64-bit sums: an entry reaching past the container would be read out of bounds.
    const uint64_t end = static_cast<uint64_t>(entry.offset) + entry.size;
    // Offset 4294967290 with size 10 ends at 4294967300; a 32-bit sum would wrap to 4 and pass.
    // The result is only noted here and refused together with the first guard.
    if (end > size) entriesInside = false;
    guard2At = end;
    // A repeated name replaces the earlier entry.
    index[name] = entry;
  }
  uint32_t guard = 0;
  // Reaching the end here is also refused, since the second guard has yet to come.
  if (!s.readValue(guard) || s.atEnd() || s.hasError() || guard != kGuard1 || !entriesInside)
    return fail(error, "izeE", "corrupt rsrc file (err 4)");
  s.seek(static_cast<int64_t>(guard2At), UStream::FromStart);
  guard = 0;
  if (!s.readValue(guard) || guard != kGuard2)
    return fail(error, "92JD", "corrupt rsrc file (err (5)");
  return true;
}

// Takes effect when the next container is created; one already held keeps its mapper.
void setPResourcesMapperFactory(PResourcesMapperFactory factory) {
  MutexLock lock(globalMutex());
  mapperFactory = factory;
}

PResources::PResources(std::unique_ptr<PResourcesMapper> mapper) : mapper_(std::move(mapper)) {
  // Mapping has to come first: the index is read from the data and size it sets.
  mapper_->map();
  PResourceIndexError error;
  if (!readPResourceIndex(mapper_->data(), mapper_->size(), index_, error)) {
    if (error.internalLine != 0) internalError("eng/presources.cc", error.internalLine);
    fatalError(error.tag, "%s", error.text.c_str());
  }
}

PResources::~PResources() { mapper_->unmap(); }

void PResources::acquire() {
  MutexLock lock(globalMutex());
  if (holderInstance == nullptr) {
    // Without a linked container the mapper gets nothing to map and refuses it.
    std::unique_ptr<PResourcesMapper> mapper = mapperFactory != nullptr ? mapperFactory() : nullptr;
    if (!mapper) mapper = std::make_unique<PResourcesBinElfMapper>(nullptr, 0);
    // Built with the mutex held, so a second thread acquiring at the same time waits and then
    // shares this instance.
    holderInstance = new PResources(std::move(mapper));
  }
  ++holderCount;
}

void PResources::release() {
  MutexLock lock(globalMutex());
  if (holderInstance == nullptr || holderCount <= 0) internalError("eng/presources.cc", 262);
  // After two acquires, the first release leaves the container mapped and the second deletes it; a
  // later acquire maps it anew.
  if (--holderCount == 0) {
    delete holderInstance;
    holderInstance = nullptr;
  }
}

PResources& PResources::get() {
  MutexLock lock(globalMutex());
  if (holderInstance == nullptr) internalError("eng/presources.cc", 253);
  // The lock ends on return, so the reference stays valid only while the caller's own hold lasts.
  return *holderInstance;
}

bool PResources::has(const std::string& name) const { return index_.count(name) != 0; }

std::unique_ptr<XoredMemUStream> PResources::open(const std::string& name) const {
  auto it = index_.find(name);
  // A missing name is fatal; ask has() first where an entry is optional.
  if (it == index_.end()) fatalError("3JDO", "missing prsrc: %s", name.c_str());
  // No range check is needed here because the index reader refused entries ending past the
  // container.
  return std::make_unique<XoredMemUStream>(mapper_->data() + it->second.offset, it->second.size);
}

}  // namespace vesk
