// A small regular-expression engine: a pattern compiles into a flat program of nodes that is
// run over the whole text in one pass with all alternatives live at once, so matching never
// backtracks and grows linearly with the text. Captures convert straight into typed variables.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bas/error.h"

namespace vesk {

class MRegex {
 public:
  // A typed reference to one caller variable that receives a captured group.
  struct Output {
    enum Kind : int32_t { None = 0, Text = 1, Int32 = 2, UInt32 = 3, Float = 4, Double = 5 };

    Output(std::string& v) : address(&v), kind(Text) {}
    Output(int32_t& v) : address(&v), kind(Int32) {}
    Output(uint32_t& v) : address(&v), kind(UInt32) {}
    Output(float& v) : address(&v), kind(Float) {}
    Output(double& v) : address(&v), kind(Double) {}

    void* address;
    int32_t kind;

    // The one "no output" value; it takes no group.
    static const Output none;

   private:
    Output() : address(nullptr), kind(None) {}
  };

  // Error codes kept after a failed compile.
  static constexpr int32_t kSyntaxError = 1;
  static constexpr int32_t kClassRangeError = 5;

  // Bit 0 of the flags makes matching case-insensitive for literals and byte ranges.
  static constexpr int kCaseInsensitive = 1;

  explicit MRegex(const char* pattern, int flags = 0);
  ~MRegex() = default;
  MRegex(const MRegex&) = delete;
  MRegex& operator=(const MRegex&) = delete;

  bool compile(const char* pattern, int flags = 0);

  // True when the whole text matches and every given output converts. The outputs given are
  // bound in order to groups 1, 2, ...; `Output::none` takes no group.
  bool match(const char* text, const Output& o1 = Output::none, const Output& o2 = Output::none,
             const Output& o3 = Output::none, const Output& o4 = Output::none,
             const Output& o5 = Output::none, const Output& o6 = Output::none);

  int32_t error() const { return error_; }
  // Groups including group 0, the whole match.
  int32_t groupCount() const { return groupCount_; }
  // (start, length) per group as left by the last accepting thread.
  const std::vector<std::pair<int32_t, int32_t>>& results() const { return results_; }

 private:
  // Fragment under construction: index of its first node, or -1 for an empty branch.
  struct Fragment {
    int32_t start;
  };

  void reset();
  int32_t emit(int32_t kind, int32_t arg);
  int32_t nodeSize(int32_t index) const;
  int32_t newStamp();
  void patch(int32_t from, int32_t target);

  bool parseAlternation(Fragment& out, int32_t depth);
  bool parseBranch(Fragment& out, int32_t depth);
  bool parseAtom(Fragment& out, int32_t depth);
  bool parseBracket(Fragment& out);
  bool readChar(int32_t& kind, bool inBracket);
  bool fail(int32_t code);

  bool classTest(int32_t kind, int32_t c) const;
  bool bracketTest(int32_t node, int32_t c) const;
  bool literalTest(int32_t lit, int32_t c) const;
  void pushThread(std::vector<int32_t>& list, int32_t& length, int32_t node,
                  const int32_t* offsets);
  bool convert(const Output& out, int32_t group) const;

  // The second choice of a split node.
  int32_t& splitSecond(int32_t node) {
    if (program_[node] != kSplit) internalError("bas/mregex.h", 234);
    return program_[node + 3];
  }

  static constexpr int32_t kToken = 1 << 24;
  static constexpr int32_t kSplit = kToken + 1;
  static constexpr int32_t kCaptureStart = kToken + 2;
  static constexpr int32_t kCaptureEnd = kToken + 3;
  static constexpr int32_t kEndAnchor = kToken + 4;
  static constexpr int32_t kStartAnchor = kToken + 5;
  static constexpr int32_t kEscapeBase = kToken + 6;
  static constexpr int32_t kAnyChar = kEscapeBase + '.';
  static constexpr int32_t kBracket = kToken + 263;
  static constexpr int32_t kNegatedBracket = kToken + 264;
  static constexpr int32_t kEndOfItems = kToken + 265;
  static constexpr int32_t kWordBoundary = kToken + 266;
  static constexpr int32_t kNotWordBoundary = kToken + 267;
  static constexpr int32_t kNoArg = INT32_MIN;

  int32_t error_ = 0;
  const char* cursor_ = nullptr;
  std::vector<int32_t> program_;
  int32_t nodeCount_ = 0;
  int32_t stamp_ = 0;
  int32_t entry_ = 0;
  int32_t groupCount_ = 0;
  std::vector<int32_t> threads_;
  int32_t listLength_ = 0;
  bool matched_ = false;
  bool atBoundary_ = false;
  int32_t currentChar_ = -1;
  std::vector<std::pair<int32_t, int32_t>> results_;
  bool caseInsensitive_ = false;
  const char* textStart_ = nullptr;
  const char* textEnd_ = nullptr;
  const char* position_ = nullptr;
  // The list being built for the next text position; swapped with `threads_` after each step.
  std::vector<int32_t> nextThreads_;
};

}  // namespace vesk
