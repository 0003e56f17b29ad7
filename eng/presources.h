// The packed resource container: everything the program needs besides its code (built-in
// parameters, interface description, pages) in one scrambled block. The index is read once,
// kept for the life of the process and shared by reference count; entries open as streams
// that unscramble what they read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "bas/ustream.h"

namespace vesk {

struct MemoryMap;

// A memory stream that unscrambles every byte it reads; the key does not depend on the
// position, so seeking anywhere and reading gives the same bytes.
class XoredMemUStream : public MemUStream {
 public:
  XoredMemUStream(const void* data, uint64_t size) : MemUStream(data, size) {}
  uint64_t read(void* dst, uint64_t count) override;
};

// Makes the container's bytes reachable for as long as it lives.
class PResourcesMapper {
 public:
  PResourcesMapper() = default;
  PResourcesMapper(const PResourcesMapper&) = delete;
  PResourcesMapper& operator=(const PResourcesMapper&) = delete;
  virtual void map() {}
  virtual void unmap() {}
  virtual ~PResourcesMapper() = default;

  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

 protected:
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

// The container as a block linked into the program's read-only data (or any block that
// outlives the mapper). An empty block is refused.
class PResourcesBinElfMapper : public PResourcesMapper {
 public:
  PResourcesBinElfMapper(const uint8_t* data, uint64_t size);
};

#if defined(_WIN32)
// The container as the program's own executable resource "presources.dat" of type "BINARY".
// The system keeps it mapped for the life of the process; a missing resource is fatal.
class PResourcesWin32RsrcMapper : public PResourcesMapper {
 public:
  PResourcesWin32RsrcMapper();
  void map() override;
  void unmap() override;
  ~PResourcesWin32RsrcMapper() override;

 private:
  MemoryMap* record_;
};
#else
// The container as the file "presources.dat" in a folder (in the macOS build, the
// application bundle's "Resources"), mapped read-only; a file that cannot be mapped is fatal.
class PResourcesFileMapper : public PResourcesMapper {
 public:
  explicit PResourcesFileMapper(std::string resourcesFolder);
  void map() override;
  void unmap() override;
  ~PResourcesFileMapper() override;

 private:
  std::string folder_;
  MemoryMap* record_;
};

// The macOS build's container: "presources.dat" in the application bundle's "Resources"
// folder, found from the executable's own path. Call before the first acquire.
void useBundleResources();
#endif

struct PResourceEntry {
  uint32_t offset = 0;
  uint32_t size = 0;
  uint8_t extra[16] = {};
};

using PResourceIndex = std::map<std::string, PResourceEntry>;

// Why an index could not be read. `internalLine` is set (and `tag`/`text` empty) when the
// data ran out inside the index.
struct PResourceIndexError {
  const char* tag = nullptr;
  std::string text;
  uint32_t internalLine = 0;
};

// Reads and checks the container's index. False with `error` filled on the first violation;
// `index` then holds what was read so far. Never stops the process, so that a checker can
// run it on any bytes.
bool readPResourceIndex(const uint8_t* data, uint64_t size, PResourceIndex& index,
                        PResourceIndexError& error);

// Gives the mapper of the program's container; set once by the program before the first
// acquire (the shell installs the container linked into it).
using PResourcesMapperFactory = std::unique_ptr<PResourcesMapper> (*)();
void setPResourcesMapperFactory(PResourcesMapperFactory factory);

class PResources {
 public:
  // First acquire loads the container; any violation of its format stops the program.
  static void acquire();
  static void release();
  static PResources& get();

  bool has(const std::string& name) const;
  // A stream over the entry, valid while the container stays acquired; a missing name stops
  // the program (callers that can do without an entry ask has() first).
  std::unique_ptr<XoredMemUStream> open(const std::string& name) const;

  ~PResources();

 private:
  explicit PResources(std::unique_ptr<PResourcesMapper> mapper);

  std::unique_ptr<PResourcesMapper> mapper_;
  PResourceIndex index_;
};

}  // namespace vesk
