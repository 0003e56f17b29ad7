/*
 * Runs the byte streams through their shared interface: a view over memory, a buffer that grows on
 * writing, and a C file. A typical test puts known bytes in, rewinds, reads them back and compares
 * the data together with the state a stream carries along: position, end flag, error text and the
 * byte count of the last transfer. The end flag gets the closest look, because seeking leaves it
 * set and the helpers obey it while plain read does not. Calls that end the program run in a child
 * process, whose exit status and error output are then compared.
 */
#include "bas/ustream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bas/cpu_fpu.h"
#include "bas/env.h"
#include "tests/support/capture.h"

namespace vesk {
namespace {

// Streams need the host byte order, which the base-library start-up finds.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { initBaseLibrary(); }
};

// A private folder per test, removed with its files afterwards.
class TempDir {
 public:
  // mkdtemp overwrites the trailing X characters in place and expects a terminated string, so the
  // pattern is copied into a writable vector and given its zero byte by hand.
  TempDir() {
    std::string pattern = ::testing::TempDir() + "vesk_ustream_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    const char* made = mkdtemp(buf.data());
    // On failure mkdtemp returns null and path_ stays empty, the state the destructor checks so
    // that it runs no rm command.
    if (made) path_ = made;
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string bytesOf(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

void writeFile(const std::string& path, const std::string& bytes) {
  // The unnamed ofstream is destroyed at the end of this statement, which flushes and closes the
  // file. A stream opened on the same path afterwards therefore sees the complete bytes.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Copies the raw buffer, so zero bytes and line ends come through unchanged. A missing file and an
// empty file both give an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The three stream kinds over the same bytes, so one table drives all of them.
struct StreamKind {
  const char* label;
  // Returns a stream standing at the first of the given bytes. The folder matters just to the file
  // kind and must outlive the stream's use of it.
  std::function<std::unique_ptr<UStream>(const std::string& bytes, const TempDir& dir)> make;
};

std::vector<StreamKind> streamKinds() {
  return {
      {"memory",
       [](const std::string& bytes, const TempDir&) -> std::unique_ptr<UStream> {
         // The view needs the bytes to outlive it: keep a copy beside the stream.
         struct Owning : MemUStream {
           // The base class is constructed before keep exists, so it starts with a null view and
           // gets its pointer and size in the body. The object stays where make_unique put it; a
           // move could leave data_ pointing into the old string, since short strings are stored
           // inside the object.
           explicit Owning(std::string b) : MemUStream(nullptr, 0), keep(std::move(b)) {
             data_ = reinterpret_cast<const uint8_t*>(keep.data());
             size_ = keep.size();
           }
           std::string keep;
         };
         return std::make_unique<Owning>(bytes);
       }},
      {"growing",
       [](const std::string& bytes, const TempDir&) -> std::unique_ptr<UStream> {
         auto s = std::make_unique<DynamicMemUStream>();
         s->write(bytes.data(), bytes.size());
         // Writing leaves the position behind the last byte, so without this the first read would
         // find nothing.
         s->rewind();
         return s;
       }},
      {"file",
       [](const std::string& bytes, const TempDir& dir) -> std::unique_ptr<UStream> {
         const std::string path = dir.file("data.bin");
         // Each call truncates and rewrites the same file. That works because the loop using it
         // destroys one stream before it makes the next.
         writeFile(path, bytes);
         auto s = std::make_unique<CFileUStream>();
         // ASSERT_TRUE would not compile here: it expands to a plain return, and this lambda has
         // to return a stream.
         EXPECT_TRUE(s->open(path, "rb")) << s->errorText();
         return s;
       }},
  };
}

// getline returns true when a line end closed the line and false when the data ran out first, so
// the final piece of text can arrive together with false. CR, LF and a zero byte each end a line,
// and CR LF or LF CR count as one end.
TEST_F(StreamTest, GetlineSplitsEveryLineEndOnEveryStreamKind) {
  struct Line {
    std::string text;
    bool result;
  };
  struct Case {
    std::string input;
    std::vector<Line> lines;  // getline results until the first false
  };
  // Pairs are matched from the left. In "\n\r\n" the first two bytes form one end and the last LF
  // another, giving two empty lines; in "\r\r\nx" the first CR stands alone and CR LF follows. The
  // row with 0xff shows that this byte is not mistaken for the -1 that means no data, and that
  // trailing blanks are kept.
  const Case cases[] = {
      {"a\r\nb\n\rc", {{"a", true}, {"b", true}, {"c", false}}},
      {"a\rb", {{"a", true}, {"b", false}}},
      {"a\nb\n", {{"a", true}, {"b", true}, {"", false}}},
      {"a\r", {{"a", true}, {"", false}}},
      {std::string("a\0b\n", 4), {{"a", true}, {"b", true}, {"", false}}},
      {std::string("\0\0", 2), {{"", true}, {"", true}, {"", false}}},
      {"\n\n", {{"", true}, {"", true}, {"", false}}},
      {"\r\n\r\n", {{"", true}, {"", true}, {"", false}}},
      {"\n\r\n", {{"", true}, {"", true}, {"", false}}},
      {"\r\r\nx", {{"", true}, {"", true}, {"x", false}}},
      {"", {{"", false}}},
      {"last", {{"last", false}}},
      {"\xff\x80 \t\n", {{"\xff\x80 \t", true}, {"", false}}},
  };
  TempDir dir;
  for (const StreamKind& kind : streamKinds()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.label) + " input of " + std::to_string(c.input.size()) +
                   " bytes: " + c.input);
      std::unique_ptr<UStream> s = kind.make(c.input, dir);
      // The old content has to vanish even if getline finds no data at all, as with the empty
      // input.
      std::string out = "stale";
      for (const Line& want : c.lines) {
        EXPECT_EQ(s->getline(out), want.result);
        EXPECT_EQ(out, want.text);
      }
      // Past the end every call stays false with an empty line.
      EXPECT_FALSE(s->getline(out));
      EXPECT_EQ(out, "");
      EXPECT_TRUE(s->atEnd());
      EXPECT_EQ(s->errorText(), "");
    }
  }
}

TEST_F(StreamTest, GetlineAndGetcStopAtARecordedError) {
  MemUStream s("abc\ndef\n", 8);
  std::string out;
  ASSERT_TRUE(s.getline(out));
  // The last transfer inside getline moved a single byte: the look-ahead that checks whether a CR
  // follows the LF.
  EXPECT_EQ(s.lastCount(), 1);
  s.setError("disk on fire %d", 3);
  // The "d" looked ahead at the line end is still handed out; nothing is read after it.
  EXPECT_FALSE(s.getline(out));
  EXPECT_EQ(out, "d");
  EXPECT_EQ(s.getc(), -1);
  EXPECT_TRUE(s.atEnd());
  EXPECT_EQ(s.errorText(), "disk on fire 3");
  // "ef\n" is still unread, yet readAll returns nothing once an error is recorded.
  EXPECT_EQ(readAll(s), "");
}

TEST_F(StreamTest, ReadsInPiecesAndKeepsTheEndFlagAfterSeek) {
  // Same sequence over a memory view and a growing buffer holding 10 bytes.
  const char ten[] = "0123456789";
  MemUStream mem(ten, 10);
  DynamicMemUStream dyn;
  ASSERT_EQ(dyn.write(ten, 10), 10u);
  dyn.rewind();
  // The casts give both list elements one type, without which the loop's initializer list could
  // not be deduced.
  for (UStream* s : {static_cast<UStream*>(&mem), static_cast<UStream*>(&dyn)}) {
    char buf[4];
    EXPECT_EQ(s->read(buf, 4), 4u);
    EXPECT_EQ(s->read(buf, 4), 4u);
    EXPECT_EQ(s->read(buf, 4), 2u);
    EXPECT_EQ(std::string(buf, 2), "89");
    // The 10 bytes came as 4, 4 and 2. A short read that still found data leaves the flag down;
    // the next one, which finds none, raises it.
    EXPECT_FALSE(s->atEnd());
    EXPECT_EQ(s->read(buf, 4), 0u);
    EXPECT_TRUE(s->atEnd());
    EXPECT_EQ(s->tell(), 10);

    // Seeking back does not lower the flag, and read delivers data in spite of it.
    s->seek(0, UStream::FromStart);
    EXPECT_EQ(s->read(buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "012");
    EXPECT_TRUE(s->atEnd());
    EXPECT_EQ(s->getc(), -1);  // the helpers stop at the flag, read does not
    EXPECT_EQ(s->errorText(), "");
  }
}

// On the memory kinds a request for zero bytes counts as a read that found nothing, so the flag
// goes up although both bytes are still ahead and the position has not moved. A file stream
// behaves differently, as the end of the file round-trip test shows.
TEST_F(StreamTest, ReadOfZeroBytesSetsTheEndFlag) {
  MemUStream mem("xy", 2);
  DynamicMemUStream dyn;
  dyn.write("xy", 2);
  dyn.rewind();
  for (UStream* s : {static_cast<UStream*>(&mem), static_cast<UStream*>(&dyn)}) {
    char c;
    EXPECT_EQ(s->read(&c, 0), 0u);
    EXPECT_TRUE(s->atEnd());
    EXPECT_EQ(s->tell(), 0);
  }
}

// seek stores whatever position results, without clamping it to the 0 to 10 range. From 2, an
// offset of -3 gives -1, and 25 stays 25; the mistake becomes visible at the next read, which
// returns no bytes and raises the end flag.
TEST_F(StreamTest, MemorySeekOriginsAndUnclampedPositions) {
  struct Case {
    int64_t start;
    int64_t offset;
    int whence;
    int64_t position;
    int firstByte;  // what a read finds there, -1 when nothing
  };
  const Case cases[] = {
      {0, 3, UStream::FromStart, 3, '3'},      {5, 2, UStream::FromCurrent, 7, '7'},
      {5, -5, UStream::FromCurrent, 0, '0'},   {0, -1, UStream::FromEnd, 9, '9'},
      {0, 0, UStream::FromEnd, 10, -1},        {0, 25, UStream::FromStart, 25, -1},
      {2, -3, UStream::FromCurrent, -1, -1},   {0, -11, UStream::FromEnd, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << " " << c.offset << " " << c.whence);
    MemUStream s("0123456789", 10);
    // Gives the FromCurrent rows their base position; for the other origins the second seek
    // overrides it.
    s.seek(c.start, UStream::FromStart);
    s.seek(c.offset, c.whence);
    EXPECT_EQ(s.tell(), c.position);
    unsigned char b = 0;
    uint64_t n = s.read(&b, 1);
    EXPECT_EQ(n, c.firstByte < 0 ? 0u : 1u);
    if (n) {
      EXPECT_EQ(b, c.firstByte);
    }
    EXPECT_EQ(s.atEnd(), c.firstByte < 0);
  }
}

// Both calls end the process with status 1, hence the child. The expected text contains the line
// in bas/ustream.cc that raises the error, so moving code in that file means updating these
// strings.
TEST_F(StreamTest, MemoryViewRefusesWritesAndUnknownOriginsAsInternalErrors) {
  const test::ChildResult write = test::runInChild([] {
    initBaseLibrary();
    MemUStream s("abc", 3);
    s.write("x", 1);
  });
  EXPECT_TRUE(write.exited);
  EXPECT_EQ(write.exitStatus, 1);
  EXPECT_EQ(write.err,
            "Fatal error: Internal Error [bas/ustream.cc:202].\nPlease report this bug\n");

  const test::ChildResult seek = test::runInChild([] {
    initBaseLibrary();
    MemUStream s("abc", 3);
    s.seek(0, 3);
  });
  EXPECT_TRUE(seek.exited);
  EXPECT_EQ(seek.exitStatus, 1);
  EXPECT_EQ(seek.err,
            "Fatal error: Internal Error [bas/ustream.cc:214].\nPlease report this bug\n");
}

// The shape of a scrambling stream: it reuses the view's read and transforms what it got.
class XorStream : public MemUStream {
 public:
  XorStream(const void* data, uint64_t size, uint8_t key) : MemUStream(data, size), key_(key) {}
  uint64_t read(void* dst, uint64_t count) override {
    // Calls the base version by name, since a plain read would call this override again.
    uint64_t n = MemUStream::read(dst, count);
    auto* b = static_cast<uint8_t*>(dst);
    // Just the n bytes delivered are changed, leaving the rest of the caller's buffer alone on a
    // short read. The key does not depend on the position, so reading after a seek needs no extra
    // bookkeeping.
    for (uint64_t i = 0; i < n; ++i) b[i] ^= key_;
    return n;
  }

 private:
  uint8_t key_;
};

TEST_F(StreamTest, DerivedReadReusesTheViewAndEveryHelperGoesThroughIt) {
  std::string plain = "line one\r\nline two";
  std::string stored = plain;
  // A stored CR is 0x0d ^ 0x5a = 0x57, an ordinary letter. getline can find the line end only if
  // its bytes pass through the overridden read.
  for (char& c : stored) c = static_cast<char>(c ^ 0x5a);
  XorStream s(stored.data(), stored.size(), 0x5a);
  std::string out;
  EXPECT_TRUE(s.getline(out));
  EXPECT_EQ(out, "line one");
  EXPECT_FALSE(s.getline(out));
  EXPECT_EQ(out, "line two");
  EXPECT_TRUE(s.atEnd());

  s.rewind();
  // Rewinding leaves the end flag up, and readAll returns nothing while it is set, so it must be
  // cleared separately.
  s.clearEnd();
  EXPECT_EQ(readAll(s), plain);
  s.seek(5, UStream::FromStart);
  uint32_t word = 0;
  EXPECT_TRUE(s.readValue(word));
  EXPECT_EQ(word, 0x0d656e6fu);  // "one\r" little-endian
}

TEST_F(StreamTest, GrowingBufferFillsGapsWithZeros) {
  DynamicMemUStream s;
  EXPECT_EQ(s.write("abc", 3), 3u);
  // Moving past the end does not grow the buffer; the write that follows does. Bytes 3 to 9 become
  // seven zeros, and the size goes to 12.
  s.seek(10, UStream::FromStart);
  EXPECT_EQ(s.write("xy", 2), 2u);
  EXPECT_EQ(bytesOf(s.content()), std::string("abc\0\0\0\0\0\0\0xy", 12));
  EXPECT_EQ(s.tell(), 12);

  // Overwrite in the middle without growing; an unknown origin leaves the position alone.
  s.seek(-9, UStream::FromEnd);
  EXPECT_EQ(s.write("Z", 1), 1u);
  s.seek(100, 7);
  EXPECT_EQ(s.tell(), 4);
  EXPECT_EQ(bytesOf(s.content()), std::string("abcZ\0\0\0\0\0\0xy", 12));
  EXPECT_EQ(s.errorText(), "");
}

// One byte at a time forces the buffer to grow again and again; the earlier content has to survive
// each step.
TEST_F(StreamTest, GrowingBufferAppendsManySmallWrites) {
  DynamicMemUStream s;
  std::string expected;
  for (int i = 0; i < 100000; ++i) {
    char c = static_cast<char>('a' + i % 26);
    ASSERT_EQ(s.write(&c, 1), 1u);
    expected.push_back(c);
  }
  EXPECT_EQ(bytesOf(s.content()), expected);
  s.rewind();
  EXPECT_EQ(readAll(s), expected);
}

TEST_F(StreamTest, GrowingBufferRefusesAWriteWhoseEndOverflows) {
  DynamicMemUStream s;
  s.write("abc", 3);
  // Two more bytes from here would wrap the end to 1, which would look as if it fitted into the 3
  // bytes held. The write must notice the wrap and leave content and position as they were.
  s.seek(-1, UStream::FromStart);  // position 2^64 - 1
  EXPECT_EQ(s.write("xy", 2), 0u);
  EXPECT_EQ(s.errorText(), "stream too large: cannot write 2 bytes at 18446744073709551615");
  EXPECT_EQ(bytesOf(s.content()), "abc");
  EXPECT_EQ(s.tell(), -1);
}

TEST_F(StreamTest, ByteOrderDeclarationSetsTheSwapFlag) {
  ASSERT_EQ(hostIsLittleEndian, 1) << "tables below assume a little-endian host";
  DynamicMemUStream s;
  EXPECT_FALSE(s.swaps());  // data is little-endian by default
  // The order of the rows matters. 7 comes right after BigEndian, so a false result proves that an
  // unknown value switches swapping off instead of being ignored.
  const struct {
    int order;
    bool swaps;
  } cases[] = {{UStream::BigEndian, true}, {UStream::LittleEndian, false},
               {UStream::BigEndian, true}, {7, false}, {-1, false}};
  for (const auto& c : cases) {
    s.setByteOrder(c.order);
    EXPECT_EQ(s.swaps(), c.swaps) << c.order;
  }
}

// Writes one value in the given order, checks the exact bytes, reads it back.
template <typename T>
void roundTrip(int order, T value, const std::string& bytes) {
  DynamicMemUStream s;
  s.setByteOrder(order);
  // A failed ASSERT leaves just this helper; the calling test goes on with its next value.
  ASSERT_TRUE(s.writeValue(value));
  EXPECT_EQ(s.lastCount(), static_cast<int64_t>(sizeof(T)));
  // Reading back alone would miss a swap that is wrong in both directions, as the two errors
  // cancel out. The stored bytes are compared for that reason.
  EXPECT_EQ(bytesOf(s.content()), bytes);
  s.rewind();
  T back{};
  ASSERT_TRUE(s.readValue(back));
  EXPECT_EQ(back, value);
  EXPECT_EQ(s.lastCount(), static_cast<int64_t>(sizeof(T)));
  EXPECT_EQ(s.errorText(), "");
}

TEST_F(StreamTest, TypedValuesRoundTripInBothByteOrders) {
  const int B = UStream::BigEndian, L = UStream::LittleEndian;
  roundTrip<uint8_t>(B, 0xab, "\xab");
  roundTrip<uint16_t>(B, 0x1234, "\x12\x34");
  roundTrip<uint16_t>(L, 0x1234, "\x34\x12");
  roundTrip<int16_t>(B, -2, "\xff\xfe");
  // The highest byte goes first, so the number spells its tag from left to right. The
  // little-endian row below stores 0x46464952 as 52 49 46 46, which is "RIFF".
  roundTrip<uint32_t>(B, 0x4d546864, "MThd");
  roundTrip<uint32_t>(L, 0x46464952, "RIFF");
  // -1000000 is 0xfff0bdc0 in two's complement, stored lowest byte first.
  roundTrip<int32_t>(L, -1000000, std::string("\xc0\xbd\xf0\xff", 4));
  roundTrip<uint64_t>(B, 0x0102030405060708ull, "\x01\x02\x03\x04\x05\x06\x07\x08");
  roundTrip<int64_t>(L, -2, "\xfe\xff\xff\xff\xff\xff\xff\xff");
  // The length is needed because the bytes include zeros, at which a string built from the bare
  // literal would end.
  roundTrip<float>(B, 1.0f, std::string("\x3f\x80\x00\x00", 4));
  roundTrip<float>(L, -2.5f, std::string("\x00\x00\x20\xc0", 4));
  roundTrip<double>(B, 1.0, std::string("\x3f\xf0\0\0\0\0\0\0", 8));
}

TEST_F(StreamTest, TypedArraysSwapEveryValueAndLeaveTheSourceAlone) {
  std::vector<uint16_t> values(5000);
  // The largest value is 4999 * 7 + 256 = 35249, or 0x89b1, so none wraps in 16 bits. Its bytes
  // 0x89 and 0xb1 are expected at offsets 9998 and 9999.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint16_t>(i * 7 + 0x100);
  const std::vector<uint16_t> original = values;
  DynamicMemUStream s;
  s.setByteOrder(UStream::BigEndian);
  ASSERT_TRUE(s.writeArray(values.data(), values.size()));
  // Swapping must not happen in the caller's array, which would be left in the wrong order after
  // the write.
  EXPECT_EQ(values, original);
  // The count is in bytes, not values: 5000 * 2.
  EXPECT_EQ(s.lastCount(), 10000);
  ASSERT_EQ(s.content().size(), 10000u);
  EXPECT_EQ(s.content()[0], 0x01);
  EXPECT_EQ(s.content()[1], 0x00);
  EXPECT_EQ(s.content()[9998], (original[4999] >> 8) & 0xff);
  EXPECT_EQ(s.content()[9999], original[4999] & 0xff);

  s.rewind();
  std::vector<uint16_t> back(5000);
  ASSERT_TRUE(s.readArray(back.data(), back.size()));
  EXPECT_EQ(back, original);
}

TEST_F(StreamTest, ShortTypedTransfersRecordUnexpectedEnd) {
  {
    MemUStream s("\x01\x02\x03", 3);
    uint32_t v = 99;
    EXPECT_FALSE(s.readValue(v));
    // A failed single read sets the value to zero instead of leaving the 99 or the three bytes
    // that did arrive.
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(s.lastCount(), 3);
    EXPECT_EQ(s.errorText(), "unexpected end of stream");
  }
  {
    // Five bytes hold two whole values and half of a third. The third element is not checked, so
    // callers should not rely on its content.
    MemUStream s("\x00\x01\x00\x02\x00", 5);
    s.setByteOrder(UStream::BigEndian);
    uint16_t v[3] = {9, 9, 9};
    EXPECT_FALSE(s.readArray(v, 3));
    EXPECT_EQ(s.lastCount(), 5);
    EXPECT_EQ(v[0], 1);  // complete values are still in host order
    EXPECT_EQ(v[1], 2);
    EXPECT_EQ(s.errorText(), "unexpected end of stream");
  }
  {
    MemUStream s("RIF", 3);
    char id[4];
    EXPECT_FALSE(s.readBytes(id, 4));
    EXPECT_EQ(s.errorText(), "unexpected end of stream");
  }
  {
    CFileUStream closed;  // writes nothing while no file is open
    EXPECT_FALSE(closed.writeValue<uint16_t>(5));
    // A write that moves too few bytes is reported with the same text as a short read.
    EXPECT_EQ(closed.lastCount(), 0);
    EXPECT_EQ(closed.errorText(), "unexpected end of stream");
  }
}

TEST_F(StreamTest, FormattedTextIsCutAt2047Characters) {
  const std::string longText(3000, 'q');
  DynamicMemUStream s;
  s.printf("%s|%d", "n=", 42);
  EXPECT_EQ(bytesOf(s.content()), "n=|42");
  s.printf("%s", longText.c_str());
  // The first printf left the 5 bytes "n=|42", and the second adds its first 2047 characters. The
  // cut is silent: neither call reports it.
  EXPECT_EQ(s.content().size(), 5u + 2047u);
  s.setError("%s", longText.c_str());
  EXPECT_EQ(s.errorText(), longText.substr(0, 2047));
  s.setUnexpectedEnd();
  EXPECT_EQ(s.errorText(), "unexpected end of stream");
}

TEST_F(StreamTest, FileOpenFailuresGiveTheSystemMessage) {
  TempDir dir;
  const struct {
    std::string path;
    const char* mode;
    const char* message;
  } cases[] = {
      {dir.file("missing.txt"), "rb", "No such file or directory"},
      {dir.file("no/such/folder/out.bin"), "wb", "No such file or directory"},
      {dir.path(), "wb", "Is a directory"},
  };
  for (const auto& c : cases) {
    CFileUStream s;
    EXPECT_FALSE(s.open(c.path, c.mode));
    EXPECT_EQ(s.errorText(), c.message) << c.path;
    // The requested path is kept even though the open failed, so an error message can still name
    // the file.
    EXPECT_EQ(s.name(), c.path);
    char b;
    EXPECT_EQ(s.read(&b, 1), 0u);  // a stream without a file reads nothing, sets nothing
    EXPECT_FALSE(s.atEnd());
    EXPECT_EQ(s.tell(), 0);
    EXPECT_EQ(readAll(s), "");  // stops although neither end nor a new error is set
  }
}

TEST_F(StreamTest, FileReadErrorIsRecorded) {
  TempDir dir;
  CFileUStream s;
  // Read mode matters: opening the same path with "wb" already fails in open, as the test above
  // shows.
  ASSERT_TRUE(s.open(dir.path(), "rb"));  // a folder opens for reading but cannot be read
  char b[8];
  EXPECT_EQ(s.read(b, sizeof b), 0u);
  EXPECT_EQ(s.errorText(), "Is a directory");
}

TEST_F(StreamTest, FileWritesTextAndValuesAndReadsThemBack) {
  TempDir dir;
  const std::string path = dir.file("out.bin");
  {
    // The inner block ends this stream before the file is read again; until it is closed, written
    // bytes may still sit in the C library's buffer.
    CFileUStream s;
    ASSERT_TRUE(s.open(path, "wb")) << s.errorText();
    s.printf("head %d\n", 7);
    s.setByteOrder(UStream::BigEndian);
    EXPECT_TRUE(s.writeValue<uint32_t>(0x01020304));
    EXPECT_TRUE(s.writeBytes("tail", 4));
    // 7 bytes of text, 4 of the value and 4 of "tail".
    EXPECT_EQ(s.tell(), 15);
  }  // closed by the destructor
  EXPECT_EQ(readFile(path), std::string("head 7\n\x01\x02\x03\x04tail", 15));

  CFileUStream s;
  ASSERT_TRUE(s.open(path, "rb"));
  std::string line;
  EXPECT_TRUE(s.getline(line));
  EXPECT_EQ(line, "head 7");
  // 15 - 8 = 7, the first byte of the value. After it the position is 11, and skipping 2 leaves
  // the two bytes "il" for the read below.
  s.seek(-8, UStream::FromEnd);
  uint32_t v = 0;
  EXPECT_TRUE(s.readValue(v));
  EXPECT_EQ(v, 0x04030201u);  // little-endian unless declared otherwise
  s.seek(2, UStream::FromCurrent);
  char rest[8];
  EXPECT_EQ(s.read(rest, sizeof rest), 2u);
  EXPECT_FALSE(s.atEnd());
  EXPECT_EQ(s.read(rest, sizeof rest), 0u);
  EXPECT_TRUE(s.atEnd());
  // Reads that find data leave the flag alone; one that finds none takes the file's own.
  s.rewind();
  EXPECT_TRUE(s.atEnd());
  EXPECT_EQ(s.read(rest, 4), 4u);
  // Rewinding has cleared the C file's own end mark, and this empty read copies that state into
  // the stream's flag.
  EXPECT_EQ(s.read(rest, 0), 0u);
  EXPECT_FALSE(s.atEnd());
}

TEST_F(StreamTest, FileReopenClosesThePreviousFile) {
  TempDir dir;
  writeFile(dir.file("a"), "first");
  writeFile(dir.file("b"), "second");
  CFileUStream s;
  ASSERT_TRUE(s.open(dir.file("a"), "rb"));
  ASSERT_TRUE(s.open(dir.file("b"), "rb"));
  EXPECT_EQ(s.name(), dir.file("b"));
  EXPECT_EQ(readAll(s), "second");
  EXPECT_TRUE(s.atEnd());
  s.close();
  // A second close with no file open has to be harmless, and tell then gives 0.
  s.close();
  EXPECT_EQ(s.tell(), 0);
}

TEST_F(StreamTest, ReadAllCollectsSeveralChunks) {
  TempDir dir;
  std::string big(3 * 16384 + 123, '\0');
  // i * 31 alone repeats after 256 bytes. Adding i >> 9 shifts the pattern every 512 bytes, so two
  // stretches 16384 apart differ by 32 in each byte and a lost or doubled block shows up.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + (i >> 9));
  writeFile(dir.file("big"), big);
  CFileUStream s;
  ASSERT_TRUE(s.open(dir.file("big"), "rb"));
  // readAll starts at the current position, so 49175 of the 49275 bytes are expected.
  s.seek(100, UStream::FromStart);
  EXPECT_EQ(readAll(s), big.substr(100));
  EXPECT_EQ(readAll(s), "");  // the end flag is set now

  MemUStream mem(big.data(), big.size());
  EXPECT_EQ(readAll(mem), big);
}

// sox reads what the stream wrote as big-endian samples and writes them back little-endian.
TEST_F(StreamTest, BigEndianSamplesAgreeWithSox) {
  TempDir dir;
  const std::vector<int16_t> samples = {0, 1, -1, 32767, -32768, 0x1234, -0x1234, 258};
  {
    // The stream must be closed before sox opens the file, hence the block.
    CFileUStream s;
    ASSERT_TRUE(s.open(dir.file("be.raw"), "wb"));
    s.setByteOrder(UStream::BigEndian);
    ASSERT_TRUE(s.writeArray(samples.data(), samples.size()));
  }
  // Raw files have no header, so rate, encoding, width, channel count and byte order are all given
  // as options. Where sox is not installed the command fails, and so does the test.
  const std::string cmd = "sox -t raw -r 8000 -e signed -b 16 -c 1 -B '" + dir.file("be.raw") +
                          "' -t raw -e signed -b 16 -L '" + dir.file("le.raw") + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  CFileUStream s;
  ASSERT_TRUE(s.open(dir.file("le.raw"), "rb"));
  s.setByteOrder(UStream::LittleEndian);
  for (int16_t want : samples) {
    int16_t got = 0;
    ASSERT_TRUE(s.readValue(got));
    EXPECT_EQ(got, want);
  }
  int16_t extra;
  // Nothing may follow the eight samples.
  EXPECT_FALSE(s.readValue(extra));
  EXPECT_TRUE(s.atEnd());
}

}  // namespace
}  // namespace vesk
