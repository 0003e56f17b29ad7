// Compiles an arbitrary pattern and matches it against an arbitrary text, both cut from the
// fuzz data, with typed outputs: compiling and matching must end without a crash, and a
// successful match must describe groups that lie inside the text and cover all of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bas/mregex.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Keeps the per-match storage (nodes x groups) small enough for quick runs.
constexpr size_t kMaxPattern = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Byte 0: bit 0 the compile flags, bits 1..6 three output kinds of two bits each.
  const uint8_t control = data[0];
  const char* rest = reinterpret_cast<const char*>(data + 1);
  const size_t restSize = size - 1;
  const char* zero = static_cast<const char*>(std::memchr(rest, 0, restSize));
  const size_t patternSize = zero ? static_cast<size_t>(zero - rest) : restSize;
  if (patternSize > kMaxPattern) return 0;
  const std::string pattern(rest, patternSize);
  const std::string text = zero ? std::string(zero + 1, rest + restSize - (zero + 1)) : "";
  const std::string textCut = text.substr(0, text.find('\0'));

  vesk::MRegex re(pattern.c_str(), control & 1);
  std::string s;
  int32_t i = 0;
  uint32_t u = 0;
  double d = 0;
  float f = 0;
  auto pick = [&](int k) -> vesk::MRegex::Output {
    switch ((control >> (1 + 2 * k)) & 3) {
      case 0: return s;
      case 1: return i;
      case 2: return u;
      default: return k == 2 ? vesk::MRegex::Output(f) : vesk::MRegex::Output(d);
    }
  };
  const bool plain = re.match(textCut.c_str());
  const bool typed = re.match(textCut.c_str(), pick(0), pick(1), pick(2));
  if (re.error() != 0) {
    check(!plain && !typed);
    return 0;
  }
  check(!typed || plain);
  if (plain) {
    const auto& r = re.results();
    check(static_cast<int32_t>(r.size()) == re.groupCount());
    check(r[0].first == 0 && r[0].second == static_cast<int32_t>(textCut.size()));
    for (const auto& g : r) {
      check(g.first >= 0 && g.second >= 0);
      check(static_cast<size_t>(g.first) + static_cast<size_t>(g.second) <= textCut.size());
    }
  }
  // Matching again on the same object gives the same answer (stamps and buffers are reused).
  check(re.match(textCut.c_str()) == plain);
  return 0;
}
