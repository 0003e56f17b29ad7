// Drives line reading, typed reads and seeks of the memory streams with arbitrary bytes: every
// call must end, stay inside the data and never put a line end into a line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bas/env.h"
#include "bas/ustream.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void readLines(vesk::UStream& s, size_t size) {
  std::string line;
  size_t total = 0;
  size_t calls = 0;
  for (;;) {
    check(++calls <= size + 2);
    bool more = s.getline(line);
    check(line.find_first_of("\r\n") == std::string::npos);
    total += line.size();
    check(total <= size);
    if (!more) break;
  }
  check(s.getc() == -1);
}

// The first bytes pick typed reads and seeks before the lines are read from where they left.
void mixedOps(vesk::UStream& s, const uint8_t* ops, size_t nops) {
  for (size_t i = 0; i < nops; ++i) {
    uint8_t op = ops[i];
    s.setByteOrder(op & 1);
    switch ((op >> 1) & 7) {
      case 0: { uint16_t v; s.readValue(v); break; }
      case 1: { uint32_t v; s.readValue(v); break; }
      case 2: { double v; s.readValue(v); break; }
      case 3: { int16_t v[3]; s.readArray(v, 3); break; }
      case 4: s.seek(static_cast<int64_t>(op >> 4) - 4, vesk::UStream::FromCurrent); break;
      case 5: s.seek(-static_cast<int64_t>(op >> 4), vesk::UStream::FromEnd); break;
      case 6: s.rewind(); break;
      default: s.getc(); break;
    }
    check(s.lastCount() >= 0 && static_cast<uint64_t>(s.lastCount()) <= 8 * 3);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::initBaseLibrary();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t nops = size ? data[0] % 8 : 0;
  if (nops + 1 > size) nops = 0;
  const uint8_t* ops = data + (size ? 1 : 0);
  const uint8_t* body = size ? data + 1 + nops : data;
  const size_t bodySize = size ? size - 1 - nops : 0;

  {
    vesk::MemUStream s(body, bodySize);
    readLines(s, bodySize);
  }
  {
    vesk::MemUStream s(body, bodySize);
    mixedOps(s, ops, nops);
    s.clearEnd();
    readLines(s, bodySize);
  }
  {
    vesk::DynamicMemUStream s;
    check(s.write(body, bodySize) == bodySize);
    s.rewind();
    mixedOps(s, ops, nops);
    s.clearEnd();
    readLines(s, bodySize);
    check(s.content().size() == bodySize);
  }
  return 0;
}
