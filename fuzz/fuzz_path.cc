// Path parsing, joining and normalisation on arbitrary bytes: nothing may crash, and the
// value invariants (clean components, text round trip, idempotent normalisation, a
// consistent order) must hold for every input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bas/path.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void checkComponents(const vesk::Path& p) {
  for (const std::string& c : p.components()) {
    check(c.find('/') == std::string::npos);
    check(c.find('\0') == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // The first 0x01 byte splits the input into a base and a path to join onto it.
  const size_t split = rest.find('\x01');
  const std::string first = rest.substr(0, split);
  const std::string second = split == std::string::npos ? std::string() : rest.substr(split + 1);

  vesk::Path a(first, (flags & 1) != 0);
  const vesk::Path b(second, (flags & 2) != 0);
  checkComponents(a);
  for (const std::string& c : a.components()) check(!c.empty());
  check(a.isValid() || a.str().empty());

  if (a.isValid() && !a.isEmpty()) {
    const vesk::Path again(a.str(), !a.isDirectory());
    check(again == a);
    check(again.compare(a) == 0);
  }

  check(a.contains(a));
  const int ab = a.compare(b);
  const int ba = b.compare(a);
  check((ab < 0 && ba > 0) || (ab > 0 && ba < 0) || (ab == 0 && ba == 0));
  check((ab == 0) == (a == b));

  vesk::Path joined = a;
  joined.append(b);
  checkComponents(joined);
  if (joined.isValid() && !b.isAbsolute()) check(a.contains(joined));

  vesk::Path norm = joined;
  norm.normalize();
  vesk::Path twice = norm;
  twice.normalize();
  check(twice == norm);
  if (norm.isAbsolute()) {
    for (const std::string& c : norm.components()) check(c != ".." && c != ".");
  }

  (void)joined.extension();
  (void)joined.stemFromEnd(flags >> 4);
  (void)joined.hasExtension(second);
  vesk::Path named = a;
  named.setFileName(second);
  checkComponents(named);
  if (!second.empty() && second[0] != '.') named.addExtension(second);
  named.removeExtension();
  named.toParent();
  check(named.isDirectory() || named.components().empty());
  return 0;
}
