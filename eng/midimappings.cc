/*
 * Orders, prints and fingerprints a set of MIDI mappings. setMapping() only edits the list and
 * marks the digest stale, while setChannel() and setTranspose() also sort, which puts the list in
 * order and rebuilds the digest. The digest is taken over the printed text of the mappings in list
 * order, so two sets with equal content agree only once both are sorted. sameAs() therefore
 * belongs after a sort.
 */
#include "eng/midimappings.h"

#include <algorithm>
#include <cstring>

#include "bas/error.h"
#include "bas/string_utils.h"
#include "eng/archive.h"

namespace vesk {

namespace {

// Names without a rank share 100, so compare() must go on to the text to tell them apart.
int actionRank(const std::string& name) {
  if (name == "ToggleStop") return 0;
  if (name == "ToggleKeyboard") return 1;
  if (name == "SustainPedal") return 2;
  if (name == "SostenutoPedal") return 3;
  return 100;
}

// A tie gives 0, which is false, so callers can chain `if (int c = order(...))` and fall through
// to the next key.
template <class T>
int order(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Byte-wise, then by length (char_traits<char> compares as unsigned bytes).
int compareText(const std::string& a, const std::string& b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Strict order of `MidiMappings::sort`.
bool mappingBefore(const MidiMapping& x, const MidiMapping& y) {
  if (x.priority != y.priority) return x.priority;
  const MidiMsg& a = x.source;
  const MidiMsg& b = y.source;
  if (int c = order(a.kind, b.kind)) return c < 0;
  if (int c = order(a.number, b.number)) return c < 0;
  if (int c = order(a.channel, b.channel)) return c < 0;
  // As a signed byte the wildcard tag 255 becomes -1 and sorts just before tag 0, in line with the
  // -1 wildcards of number and channel.
  if (int c = order(static_cast<int8_t>(a.tag), static_cast<int8_t>(b.tag))) return c < 0;
  if (int c = order(a.bits, b.bits)) return c < 0;
  if (int c = order(a.value, b.value)) return c < 0;
  // For the same source, a mapping limited to a value range comes before one without.
  if (x.hasRange() != y.hasRange()) return x.hasRange();
  if (x.hasRange()) {
    if (int c = order(x.min, y.min)) return c < 0;
    if (int c = order(x.max, y.max)) return c < 0;
  }
  return x.target.compare(y.target) < 0;
}

// One digest stream: numbers always, strings only until an error is recorded.
struct DigestStream {
  // Must stay declared before `writer`: members are initialised in declaration order and the
  // writer is constructed from it.
  MD5 md5;
  DigestArchiveWriter writer{md5};
  bool failed = false;

  void number(uint32_t v) { writer.writeUInt32(v); }
  void text(const std::string& s) {
    if (!failed) writer.writeString(s);
  }
};

}  // namespace

// Row 0 and stop 1 give flags 4 + 8 = 12 and print as "{ToggleStop|12|0|1}", where 12 is the flags
// field and not an argument.
MidiMappingTarget MidiMappingTarget::toggleStop(uint32_t row, uint32_t stop) {
  MidiMappingTarget t;
  t.action = "ToggleStop";
  t.firstArgument = sformat("%u", row);
  t.secondArgument = sformat("%u", stop);
  t.flags = kFirstArgument | kSecondArgument;
  return t;
}

MidiMappingTarget MidiMappingTarget::sustainPedal() {
  MidiMappingTarget t;
  t.action = "SustainPedal";
  return t;
}

MidiMappingTarget MidiMappingTarget::sostenutoPedal() {
  MidiMappingTarget t;
  t.action = "SostenutoPedal";
  return t;
}

int MidiMappingTarget::compare(const MidiMappingTarget& other) const {
  if (int c = order(actionRank(action), actionRank(other.action))) return c;
  if (int c = compareText(action, other.action)) return c;
  // From here on both sides have the same flags, so testing this side's alone is enough to pick
  // the fields to compare.
  if (flags != other.flags) internalError("eng/midimappings.cc", 72);
  if (flags & kParam) {
    if (int c = param.compare(other.param)) return c;
  }
  if (flags & kFirstArgument) {
    // Arguments compare as text, not as numbers: row "10" sorts before row "2".
    if (int c = compareText(firstArgument, other.firstArgument)) return c;
  }
  if (flags & kSecondArgument) {
    if (int c = compareText(secondArgument, other.secondArgument)) return c;
  }
  if (flags & kN) {
    if (int c = order(n, other.n)) return c;
  }
  if (flags & kPair) {
    // Unordered (NaN) values compare equal.
    if (int c = order(pairFirst, other.pairFirst)) return c;
    if (int c = order(pairSecond, other.pairSecond)) return c;
  }
  return 0;
}

std::string MidiMappingTarget::toText() const {
  std::string text = "{" + action + "|" + doubleToString(16, flags);
  if (flags & kParam) text += "|" + escapeMappingText(param.name(0));
  if (flags & kPair) {
    text += "|" + doubleToString(6, pairFirst) + ":" + doubleToString(6, pairSecond);
  }
  if (flags & kFirstArgument) text += "|" + escapeMappingText(firstArgument);
  if (flags & kSecondArgument) text += "|" + escapeMappingText(secondArgument);
  if (flags & kN) text += sformat("|%d", n);
  return text + "}";
}

std::pair<std::string, std::string> MidiMapping::sourceText() const {
  std::string src = describeMidiMsg(source);
  // Both bounds are printed even when just one is set: min -1 with max 64 gives "|-1|64".
  if (hasRange()) src += sformat("|%d|%d", min, max);
  return {src, target.toText()};
}

// Doubling "%" keeps the result unambiguous: "|" turns into "%:", while a literal "%:" turns into
// "%%:".
std::string escapeMappingText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%') {
      out += "%%";
    } else if (c == '|') {
      out += "%:";
    } else {
      out += c;
    }
  }
  return out;
}

MidiMappings::MidiMappings() { updateDigest(); }

void MidiMappings::setMapping(const MidiMapping& mapping, bool replace) {
  digestValid_ = false;
  if (replace) {
    const MidiMsg& s = mapping.source;
    // Wildcards count only in the new source. A new mapping with channel -1 overwrites an entry on
    // channel 3, but a new one on channel 3 does not overwrite an entry whose channel is -1. Bits,
    // value and range play no part in the match.
    for (MidiMapping& m : entries_) {
      if (m.source.kind == s.kind && (s.channel == -1 || m.source.channel == s.channel) &&
          (s.tag == 255 || m.source.tag == s.tag) &&
          (s.number == -1 || m.source.number == s.number)) {
        m = mapping;
        return;
      }
    }
  }
  entries_.push_back(mapping);
}

void MidiMappings::sort() {
  std::sort(entries_.begin(), entries_.end(), mappingBefore);
  updateDigest();
}

void MidiMappings::setChannel(int32_t channel) {
  channel_ = channel;
  digestValid_ = false;
  sort();
}

void MidiMappings::setTranspose(int32_t semitones) {
  transposition_ = semitones;
  digestValid_ = false;
  sort();
}

// Priority mappings are hashed apart from the rest, and the two hashes are XORed into the digest
// that sameAs() compares. Channel and transposition enter the main stream only.
void MidiMappings::updateDigest() {
  DigestStream mainStream;
  DigestStream priorityStream;
  mainStream.number(1);
  mainStream.number(static_cast<uint32_t>(channel_));
  // Out-of-range values end the stream's strings but still leave a valid digest.
  if (static_cast<uint32_t>(channel_) + 1u > 16u) {
    // Channels -1 to 15 pass: -1 wraps to 0 after the addition, and 16 gives 17, which is too
    // large. The transposition is then not written either.
    mainStream.failed = true;
  } else {
    mainStream.number(static_cast<uint32_t>(transposition_));
    // Accepts -127 to 127, which the addition maps to 0 to 254.
    if (static_cast<uint32_t>(transposition_) + 127u > 254u) mainStream.failed = true;
  }
  for (const MidiMapping& m : entries_) {
    // Only the main stream can be marked failed, so priority mappings keep their texts in the hash
    // even when channel or transposition is out of range.
    DigestStream& s = m.priority ? priorityStream : mainStream;
    const std::pair<std::string, std::string> texts = m.sourceText();
    s.number(1);
    s.text(texts.first);
    s.text(texts.second);
  }
  mainStream.md5.finalize(mainDigest_);
  priorityStream.md5.finalize(priorityDigest_);
  for (size_t i = 0; i < MD5::kDigestSize; ++i) digest_[i] = mainDigest_[i] ^ priorityDigest_[i];
  digestValid_ = true;
}

bool MidiMappings::sameAs(const MidiMappings& other) const {
  if (!digestValid_ || !other.digestValid_) internalError("eng/midimappings.cc", 315);
  // The name is not part of the digest, so it is compared separately and setName() need not
  // invalidate anything.
  return std::memcmp(digest_, other.digest_, MD5::kDigestSize) == 0 && name_ == other.name_;
}

const MidiMapping& MidiMappings::at(uint32_t index) const {
  if (index >= entries_.size()) internalError("eng/midimappings.cc", 418);
  return entries_[index];
}

}  // namespace vesk
