/*
 * Compiles a pattern into a graph of nodes and runs it over a text, which must match from its
 * first character to its last. compile() descends through parseAlternation, parseBranch and
 * parseAtom, which add nodes to program_ with emit() and join loose exits with patch(). match()
 * moves a list of threads along the text, each with a node and its own capture offsets, and
 * convert() then writes the captured groups to the caller's outputs. Matching also writes marks
 * into program_, so one object must not run two matches at once.
 */
#include "bas/mregex.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "bas/string_utils.h"

namespace vesk {

namespace {

// Classification is fixed to the "C" locale's ASCII tables so that the user's locale never
// changes what a pattern matches. Values outside 0..255 (the end of the text) are in no class.
bool isDigitC(int32_t c) { return c >= '0' && c <= '9'; }
bool isUpperC(int32_t c) { return c >= 'A' && c <= 'Z'; }
bool isLowerC(int32_t c) { return c >= 'a' && c <= 'z'; }
bool isAlphaC(int32_t c) { return isUpperC(c) || isLowerC(c); }
bool isAlnumC(int32_t c) { return isAlphaC(c) || isDigitC(c); }
bool isCntrlC(int32_t c) { return (c >= 0 && c < 32) || c == 127; }
bool isSpaceC(int32_t c) { return c == ' ' || (c >= 9 && c <= 13); }
bool isPrintC(int32_t c) { return c >= 32 && c < 127; }
bool isPunctC(int32_t c) { return c > 32 && c < 127 && !isAlnumC(c); }
bool isXDigitC(int32_t c) {
  return isDigitC(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Upper and lower case lie 32 apart in ASCII: 'K' is 75 and 'k' is 107. Anything else, -1
// included, comes back unchanged.
int32_t toLowerC(int32_t c) { return isUpperC(c) ? c + 32 : c; }
int32_t toUpperC(int32_t c) { return isLowerC(c) ? c - 32 : c; }

// Deep nesting is refused rather than risking the stack on a hostile pattern.
constexpr int32_t kMaxNesting = 256;

// strchr also finds the terminating zero, so e == 0 must be excluded first. The letters listed
// must agree with the cases in classTest, which treats any other as an internal error.
bool isEscapeClassLetter(unsigned char e) {
  return e != 0 && std::strchr("aAcCdDlpPsSuwWxX", e) != nullptr;
}

// Decimal integer of a capture: optional blanks, one optional sign, digits to the end.
bool parseInteger(const std::string& s, bool& negative, uint32_t& value) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n && isSpaceC(static_cast<unsigned char>(s[i]))) ++i;
  if (i == n) return false;
  negative = false;
  if (s[i] == '-' || s[i] == '+') {
    negative = s[i] == '-';
    ++i;
  }
  uint32_t v = 0;
  for (; i < n; ++i) {
    const int32_t c = static_cast<unsigned char>(s[i]);
    if (!isDigitC(c)) return false;
    const uint32_t d = static_cast<uint32_t>(c - '0');
    // Tests for overflow before multiplying. With v = 429496729 the digit 5 passes and gives
    // 4294967295, while for 6 the limit drops to 429496728 and the number is refused.
    if (v > (UINT32_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  value = v;
  return true;
}

}  // namespace

const MRegex::Output MRegex::Output::none;

MRegex::MRegex(const char* pattern, int flags) { compile(pattern, flags); }

void MRegex::reset() {
  error_ = 0;
  cursor_ = nullptr;
  program_.clear();
  nodeCount_ = 0;
  stamp_ = 0;
  entry_ = 0;
  groupCount_ = 0;
  listLength_ = 0;
  matched_ = false;
  atBoundary_ = false;
  currentChar_ = -1;
  results_.clear();
  caseInsensitive_ = false;
  textStart_ = textEnd_ = position_ = nullptr;
}

// Keeps the first error only, and returns false so that a parser can fail and return in one
// statement.
bool MRegex::fail(int32_t code) {
  if (error_ == 0) error_ = code;
  return false;
}

// Appends one node: its kind, the mark of its last visit (-1 for none), the index of the next node
// (-1 while loose) and, for splits and captures, an argument. A split's argument is its second way
// out and may be loose too; a capture's is its group number. The returned index stays valid as
// program_ grows, which a pointer would not.
int32_t MRegex::emit(int32_t kind, int32_t arg) {
  const bool needsArg = kind == kSplit || kind == kCaptureStart || kind == kCaptureEnd;
  const bool validKind = (kind >= 0 && kind <= 255) ||
                         (kind > kToken && kind <= kNotWordBoundary && kind != kEndOfItems);
  const int32_t minArg = kind == kSplit ? -1 : 0;
  if (!validKind || needsArg != (arg != kNoArg) || (needsArg && arg < minArg))
    internalError("bas/mregex.cc", 199);
  const int32_t index = static_cast<int32_t>(program_.size());
  program_.push_back(kind);
  program_.push_back(-1);
  program_.push_back(-1);
  if (needsArg) program_.push_back(arg);
  ++nodeCount_;
  return index;
}

int32_t MRegex::nodeSize(int32_t index) const {
  const int32_t kind = program_[index];
  if (kind == kSplit || kind == kCaptureStart || kind == kCaptureEnd) return 4;
  // Bracket items follow the three fixed fields as low/high pairs up to kEndOfItems. "[a-z_]"
  // takes 3 + 2 * 2 + 1 = 8 places.
  if (kind == kBracket || kind == kNegatedBracket) {
    int32_t i = index + 3;
    while (program_[i] != kEndOfItems) i += 2;
    return i + 1 - index;
  }
  return 3;
}

// A node counts as visited when its mark equals the current stamp, so a new stamp clears all the
// marks at once. patch() and match() draw from the same counter.
int32_t MRegex::newStamp() {
  if (stamp_ == INT32_MAX) {
    // Only reached after some two billion steps on one object: forget every old visit.
    for (size_t i = 0; i < program_.size(); i += static_cast<size_t>(nodeSize(int32_t(i))))
      program_[i + 1] = -1;
    stamp_ = 0;
  }
  return ++stamp_;
}

// Follows every path from `from` and points each loose exit at `target`, which must already have
// been emitted. The marks stop the walk in loops: for "a*" it goes from the split to "a", returns
// to the split and ends there, with only the split's exit changed.
void MRegex::patch(int32_t from, int32_t target) {
  if (target < 0 || target >= static_cast<int32_t>(program_.size()))
    internalError("bas/mregex.cc", 214);
  if (from < 0) return;
  const int32_t s = newStamp();
  std::vector<int32_t> pending{from};
  while (!pending.empty()) {
    const int32_t n = pending.back();
    pending.pop_back();
    if (program_[n + 1] == s) continue;
    program_[n + 1] = s;
    int32_t& next = program_[n + 2];
    if (next == -1)
      next = target;
    else
      pending.push_back(next);
    if (program_[n] == kSplit) {
      int32_t& second = splitSecond(n);
      if (second == -1)
        second = target;
      else
        pending.push_back(second);
    }
  }
}

bool MRegex::compile(const char* pattern, int flags) {
  reset();
  caseInsensitive_ = (flags & kCaseInsensitive) != 0;
  if (pattern == nullptr) return fail(kSyntaxError);
  program_.reserve(4 * std::strlen(pattern) + 16);
  cursor_ = pattern;
  // Group 0 is the whole match, so groups in the pattern count from 1.
  groupCount_ = 1;
  entry_ = emit(kCaptureStart, 0);
  Fragment body{-1};
  if (!parseAlternation(body, 0)) return false;
  if (*cursor_ != 0) return fail(kSyntaxError);  // an unmatched ")"
  if (body.start < 0) return fail(kSyntaxError);
  const int32_t accept = emit(kCaptureEnd, 0);
  // The entry's link is set by hand because the body's start was unknown when the entry was
  // emitted. The accepting node keeps a loose exit, since match() stops there.
  program_[entry_ + 2] = body.start;
  patch(body.start, accept);
  return true;
}

bool MRegex::parseAlternation(Fragment& out, int32_t depth) {
  std::vector<Fragment> branches;
  Fragment branch{-1};
  if (!parseBranch(branch, depth)) return false;
  branches.push_back(branch);
  while (*cursor_ == '|') {
    ++cursor_;
    if (!parseBranch(branch, depth)) return false;
    branches.push_back(branch);
  }
  // A | B | C becomes split(A, split(B, C)); an empty branch leaves that choice loose.
  Fragment rest = branches.back();
  // Built from the last branch backwards so that each split can refer to the one after it. The
  // earlier branch goes into the field that match() follows at once. With a single branch no split
  // is made.
  for (size_t i = branches.size() - 1; i-- > 0;) {
    const int32_t split = emit(kSplit, rest.start);
    program_[split + 2] = branches[i].start;
    rest.start = split;
  }
  out = rest;
  return true;
}

bool MRegex::parseBranch(Fragment& out, int32_t depth) {
  out.start = -1;
  // A branch may be empty only in front of "|" or ")". "(a|)" compiles, but in "a|" the second
  // branch reaches the end of the pattern and fails in readChar.
  if (*cursor_ == '|' || *cursor_ == ')') return true;
  int32_t last = -1;
  // Links the atoms in order, each one's loose exits to the start of the next. An atom takes one
  // quantifier at most, so in "a**" the second "*" is read as a literal character.
  do {
    Fragment atom{-1};
    if (!parseAtom(atom, depth)) return false;
    const char q = *cursor_;
    if (q == '*' || q == '+' || q == '?') {
      ++cursor_;
      bool lazy = false;
      if (*cursor_ == '?') {
        lazy = true;
        ++cursor_;
      }
      // match() follows a split's next at once and queues its second. A greedy split keeps the way
      // out in next, a lazy one in second, where threads already past the loop get ahead of it. On
      // "aa", "(a*)(a*)" therefore gives "aa" to group 1, and "(a*?)(a*)" gives it nothing.
      const int32_t a = atom.start;
      if (q == '*') {
        const int32_t split = emit(kSplit, lazy ? -1 : a);
        if (lazy) program_[split + 2] = a;
        patch(a, split);
        atom.start = split;
      } else if (q == '+') {
        const int32_t split = emit(kSplit, lazy ? -1 : a);
        if (lazy) program_[split + 2] = a;
        // The atom's start stays the fragment's start, so the body runs once before the split is
        // reached.
        patch(a, split);
      } else {
        const int32_t split = emit(kSplit, lazy ? -1 : a);
        if (lazy) program_[split + 2] = a;
        // The atom is not looped back: its own exits and the split's skip stay loose, and the next
        // patch joins them to the same target.
        atom.start = split;
      }
    }
    if (last < 0)
      out.start = atom.start;
    else
      patch(last, atom.start);
    last = atom.start;
  } while (*cursor_ != 0 && *cursor_ != '|' && *cursor_ != ')');
  return true;
}

bool MRegex::parseAtom(Fragment& out, int32_t depth) {
  const char c = *cursor_;
  if (c == '(') {
    ++cursor_;
    // The outermost group has depth 0, so 256 nested groups are accepted and the 257th is refused.
    if (depth >= kMaxNesting) return fail(kSyntaxError);
    bool capturing = true;
    if (*cursor_ == '?') {
      if (cursor_[1] != ':') return fail(kSyntaxError);
      cursor_ += 2;
      capturing = false;
    }
    int32_t open = -1;
    int32_t group = 0;
    if (capturing) {
      // Numbers follow the opening parentheses: in "((a)b)" the outer group is 1 and the inner one
      // 2. The number is taken before the body is parsed for that reason.
      group = groupCount_++;
      open = emit(kCaptureStart, group);
    }
    Fragment body{-1};
    if (!parseAlternation(body, depth + 1)) return false;
    if (*cursor_ != ')') return fail(kSyntaxError);
    ++cursor_;
    if (!capturing) {
      // An empty non-capturing group has no node to stand for it; refusing it keeps every
      // exit of the program connected.
      if (body.start < 0) return fail(kSyntaxError);
      out = body;
      return true;
    }
    const int32_t close = emit(kCaptureEnd, group);
    if (body.start < 0) {
      program_[open + 2] = close;
    } else {
      program_[open + 2] = body.start;
      patch(body.start, close);
    }
    out.start = open;
    return true;
  }
  if (c == '[') return parseBracket(out);
  if (c == '^') {
    ++cursor_;
    out.start = emit(kStartAnchor, kNoArg);
    return true;
  }
  if (c == '$') {
    ++cursor_;
    out.start = emit(kEndAnchor, kNoArg);
    return true;
  }
  int32_t kind = 0;
  if (!readChar(kind, false)) return false;
  out.start = emit(kind, kNoArg);
  return true;
}

bool MRegex::parseBracket(Fragment& out) {
  ++cursor_;
  int32_t kind = kBracket;
  if (*cursor_ == '^') {
    kind = kNegatedBracket;
    ++cursor_;
  }
  // The items must directly follow this node in program_; readChar emits nothing, so no other node
  // can come between. After a failure the list lacks its end mark, but error_ then keeps match()
  // from reading it.
  out.start = emit(kind, kNoArg);
  // The first item is always read, so a "]" there is a member.
  do {
    int32_t low = 0;
    if (!readChar(low, true)) return false;
    int32_t high = low;
    if (*cursor_ == '-') {
      ++cursor_;
      if (!readChar(high, true)) return false;
      // A class such as \d has no single code, so it cannot be either end of a range.
      if (low >= kToken || high >= kToken) return fail(kClassRangeError);
    }
    // A single character is stored as a range from itself to itself.
    program_.push_back(low);
    program_.push_back(high);
  } while (*cursor_ != ']');
  ++cursor_;
  program_.push_back(kEndOfItems);
  return true;
}

// Reads one character or escape into a node kind: 0 to 255 for a literal byte, a larger value for
// a class or boundary. An unescaped byte must be printable ASCII, so tabs and UTF-8 bytes are
// refused. The unsigned cast keeps bytes above 127 from turning negative.
bool MRegex::readChar(int32_t& kind, bool inBracket) {
  const unsigned char b = static_cast<unsigned char>(*cursor_);
  if (!isPrintC(b)) return fail(kSyntaxError);  // the end of the pattern included
  ++cursor_;
  if (b == '.') {
    kind = kAnyChar;
    return true;
  }
  if (b != '\\') {
    kind = b;
    return true;
  }
  const unsigned char e = static_cast<unsigned char>(*cursor_);
  if (e == 0) {
    // A trailing backslash stands for the zero byte, which no text contains; the cursor
    // stays on the terminator.
    kind = 0;
    return true;
  }
  ++cursor_;
  if (isEscapeClassLetter(e)) {
    kind = kEscapeBase + e;
    return true;
  }
  switch (e) {
    case 'f': kind = 12; break;
    case 'n': kind = 10; break;
    case 'r': kind = 13; break;
    case 't': kind = 9; break;
    case 'v': kind = 11; break;
    // A boundary is a position, not a character, so inside brackets these escapes mean the plain
    // letters.
    case 'b': kind = inBracket ? int32_t('b') : kWordBoundary; break;
    case 'B': kind = inBracket ? int32_t('B') : kNotWordBoundary; break;
    default: kind = e; break;
  }
  return true;
}

// At the end of the text c is -1, which "." refuses but negated classes such as \D accept. That
// does no harm: it is the last step, and the threads it queues are never run.
bool MRegex::classTest(int32_t kind, int32_t c) const {
  if (kind == kAnyChar) return c >= 0;
  switch (kind - kEscapeBase) {
    case 'a': return isAlphaC(c);
    case 'A': return !isAlphaC(c);
    case 'c': return isCntrlC(c);
    case 'C': return !isCntrlC(c);
    case 'd': return isDigitC(c);
    case 'D': return !isDigitC(c);
    case 'l': return isLowerC(c);
    case 'u': return isUpperC(c);
    case 'p': return isPunctC(c);
    case 'P': return !isPunctC(c);
    case 's': return isSpaceC(c);
    case 'S': return !isSpaceC(c);
    case 'w': return isAlnumC(c) || c == '_';
    case 'W': return !(isAlnumC(c) || c == '_');
    case 'x': return isXDigitC(c);
    case 'X': return !isXDigitC(c);
    default: internalError("bas/mregex.cc", 409);
  }
}

bool MRegex::literalTest(int32_t lit, int32_t c) const {
  if (c < 0) return false;
  if (c == lit) return true;
  // Folds the text's character, not the pattern's, so both cases are tried: for a pattern "K" and
  // a text "k" the upper-case form matches.
  return caseInsensitive_ && (toLowerC(c) == lit || toUpperC(c) == lit);
}

bool MRegex::bracketTest(int32_t node, int32_t c) const {
  for (int32_t i = node + 3; program_[i] != kEndOfItems; i += 2) {
    const int32_t low = program_[i];
    const int32_t high = program_[i + 1];
    if (low >= kToken) {
      if (classTest(low, c)) return true;
      continue;
    }
    // The end of the text lies in no range; only class items can accept it.
    if (c < 0) continue;
    if (low <= c && c <= high) return true;
    if (caseInsensitive_) {
      const int32_t lc = toLowerC(c);
      const int32_t uc = toUpperC(c);
      if ((low <= lc && lc <= high) || (low <= uc && uc <= high)) return true;
    }
  }
  return false;
}

void MRegex::pushThread(std::vector<int32_t>& list, int32_t& length, int32_t node,
                        const int32_t* offsets) {
  const int32_t size = 1 + 2 * groupCount_;
  if (static_cast<size_t>(length) + size > list.size()) {
    // The storage is sized for the worst case, so this is only a safety net.
    if (list.size() > static_cast<size_t>(INT32_MAX / 2)) internalError("bas/mregex.cc", 455);
    list.resize(list.size() * 2 + size);
  }
  int32_t* t = list.data() + length;
  t[0] = node;
  std::memmove(t + 1, offsets, sizeof(int32_t) * static_cast<size_t>(size - 1));
  length += size;
}

bool MRegex::match(const char* text, const Output& o1, const Output& o2, const Output& o3,
                   const Output& o4, const Output& o5, const Output& o6) {
  // An empty text never matches, even for a pattern such as "a*" that could match nothing.
  if (error_ != 0 || program_.empty() || text == nullptr || *text == 0) return false;
  const size_t fullLength = std::strlen(text);
  // Offsets are 32-bit; a longer text cannot be described by the results.
  if (fullLength >= static_cast<size_t>(INT32_MAX)) return false;
  const int32_t n = static_cast<int32_t>(fullLength);
  textStart_ = text;
  textEnd_ = text + n;

  // A thread takes one place for its node and two for each group's start and end. With two groups
  // in the pattern groupCount_ is 3 and a thread takes 7.
  const int32_t size = 1 + 2 * groupCount_;
  results_.assign(static_cast<size_t>(groupCount_), {0, 0});
  // Each node runs at most once per step and queues at most one thread, so a list holds no more
  // than nodeCount_ threads from the step before and as many from splits. "ab" has 4 nodes and no
  // groups of its own, which gives 4 * 2 * 3 = 24 places.
  const size_t capacity = static_cast<size_t>(nodeCount_) * 2 * static_cast<size_t>(size);
  if (threads_.size() < capacity) threads_.resize(capacity);
  if (nextThreads_.size() < capacity) nextThreads_.resize(capacity);

  // All offsets start at 0, so a group that takes no part in the match comes out empty.
  std::fill(threads_.begin(), threads_.begin() + size, 0);
  threads_[0] = entry_;
  int32_t length = size;
  matched_ = false;

  // Runs once more at p == n, with no character left, so that anchors, splits and the accepting
  // node can still be reached after the last one.
  for (int32_t p = 0; p <= n; ++p) {
    position_ = text + p;
    currentChar_ = p < n ? static_cast<unsigned char>(text[p]) : -1;
    const bool wordBefore = p > 0 && isAlnumC(static_cast<unsigned char>(text[p - 1]));
    // Only letters and digits count here, unlike \w, which also takes "_". In "a_b" there is a
    // boundary on both sides of the "_".
    atBoundary_ = wordBefore != isAlnumC(currentChar_);
    const int32_t c = currentChar_;
    const int32_t s = newStamp();
    int32_t nextLength = 0;

    for (int32_t i = 0; i < length; i += size) {
      int32_t node = threads_[static_cast<size_t>(i)];
      for (;;) {
        // The first thread to reach a node in a step keeps it and later ones are dropped, which
        // decides between competing captures. It also ends loops that consume nothing, as in
        // "(a*)*".
        if (program_[node + 1] == s) break;
        program_[node + 1] = s;
        const int32_t kind = program_[node];
        const int32_t next = program_[node + 2];
        bool consumes = false;
        if (kind < kToken) {
          consumes = literalTest(kind, c);
        } else if (kind == kSplit) {
          // The copy may move the storage: offsets are re-read through the index.
          const int32_t second = splitSecond(node);
          if (static_cast<size_t>(length) + size > threads_.size()) {
            std::vector<int32_t> copy(threads_.begin() + i + 1, threads_.begin() + i + size);
            pushThread(threads_, length, second, copy.data());
          } else {
            pushThread(threads_, length, second, threads_.data() + i + 1);
          }
          node = next;
          continue;
        } else if (kind == kCaptureStart) {
          // Group g keeps its start at i + 1 + 2g and its end one place later, so a group inside a
          // loop is left with its last round.
          threads_[static_cast<size_t>(i + 1 + 2 * program_[node + 3])] = p;
          node = next;
          continue;
        } else if (kind == kCaptureEnd) {
          const int32_t g = program_[node + 3];
          threads_[static_cast<size_t>(i + 2 + 2 * g)] = p;
          if (g != 0) {
            node = next;
            continue;
          }
          matched_ = true;
          for (int32_t k = 0; k < groupCount_; ++k) {
            const int32_t start = threads_[static_cast<size_t>(i + 1 + 2 * k)];
            const int32_t end = threads_[static_cast<size_t>(i + 2 + 2 * k)];
            // Stored as start and length, the form convert() expects.
            results_[static_cast<size_t>(k)] = {start, end - start};
          }
          break;
        } else if (kind == kStartAnchor || kind == kEndAnchor || kind == kWordBoundary ||
                   kind == kNotWordBoundary) {
          const bool pass = kind == kStartAnchor  ? p == 0
                            : kind == kEndAnchor  ? p == n
                            : kind == kWordBoundary ? atBoundary_
                                                    : !atBoundary_;
          if (!pass) break;
          node = next;
          continue;
        } else if (kind == kBracket) {
          consumes = bracketTest(node, c);
        } else if (kind == kNegatedBracket) {
          consumes = !bracketTest(node, c);
        } else {
          consumes = classTest(kind, c);
        }
        if (consumes)
          pushThread(nextThreads_, nextLength, next, threads_.data() + i + 1);
        break;
      }
    }
    listLength_ = length;
    // Reaching the accepting node counts only at the end of the text. "ab" on "abc" accepts at p =
    // 2, but that match is dropped and no thread is left to go on.
    if (matched_ && p == n) break;
    matched_ = false;
    threads_.swap(nextThreads_);
    length = nextLength;
    if (length == 0) break;
  }
  if (!matched_) return false;

  const Output* outputs[] = {&o1, &o2, &o3, &o4, &o5, &o6};
  int32_t given = 0;
  for (const Output* o : outputs)
    if (o->kind != Output::None) ++given;
  // groupCount_ includes group 0, so there may be at most groupCount_ - 1 outputs. Asking for
  // fewer than the pattern has is fine.
  if (given >= groupCount_) return false;
  int32_t group = 1;
  for (const Output* o : outputs) {
    if (o->kind == Output::None) continue;
    // Outputs are written in order, so when a later conversion fails the earlier ones have already
    // changed.
    if (!convert(*o, group)) return false;
    ++group;
  }
  return true;
}

bool MRegex::convert(const Output& out, int32_t group) const {
  const auto& r = results_[static_cast<size_t>(group)];
  std::string text;
  const int32_t n = static_cast<int32_t>(textEnd_ - textStart_);
  if (r.first >= 0 && r.second > 0 && r.first <= n && r.second <= n - r.first)
    text.assign(textStart_ + r.first, static_cast<size_t>(r.second));
  switch (out.kind) {
    case Output::Text:
      *static_cast<std::string*>(out.address) = text;
      return true;
    case Output::Int32:
    case Output::UInt32: {
      bool negative = false;
      uint32_t value = 0;
      if (!parseInteger(text, negative, value)) return false;
      if (out.kind == Output::UInt32) {
        // A minus sign is refused whatever the digits, so "-0" fails too.
        if (negative) return false;
        *static_cast<uint32_t*>(out.address) = value;
        return true;
      }
      // Checked before the sign is applied, so negating cannot overflow; the lowest value accepted
      // is -2147483647.
      if (value > static_cast<uint32_t>(INT32_MAX)) return false;
      const int32_t v = static_cast<int32_t>(value);
      *static_cast<int32_t*>(out.address) = negative ? -v : v;
      return true;
    }
    case Output::Float:
    case Output::Double: {
      int32_t used = 0;
      const double value = parseDouble(text, used);
      // The number must fill the whole capture; anything left over makes the match fail.
      if (used != static_cast<int32_t>(text.size())) return false;
      if (out.kind == Output::Double) {
        *static_cast<double*>(out.address) = value;
      } else if (value > FLT_MAX || value < -FLT_MAX) {
        // Out of float range: take the infinity that IEEE rounding would give.
        *static_cast<float*>(out.address) = value > 0 ? HUGE_VALF : -HUGE_VALF;
      } else {
        *static_cast<float*>(out.address) = static_cast<float>(value);
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace vesk
