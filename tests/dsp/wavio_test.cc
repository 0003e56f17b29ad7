/*
 * Lays out WAV and AIFF files as byte strings, reads them from memory and checks the header
 * fields, the samples and the error texts. AudioFileInfo::read() comes first and returns 3 on
 * success or 0 on refusal; only then does readAudioData() turn the data into floats, returning 3
 * on success, 1 for a sample format it can't convert and 2 for a stream that ends early. The
 * helpers nest: Bytes appends fields, the chunk functions add a name and size, riff() or form()
 * wraps the chunks, and parse() runs both read steps. The last group converts files with the sox
 * command and compares the samples with sox's own float output.
 */
#include "dsp/wavio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "bas/env.h"

namespace vesk {
namespace {

// Has to match the reader's message word for word. The format argument is the reader's own code
// and not the number stored in the file: 0 for PCM, 1 for float, and 4242666 for the tags and
// compression names the tests expect it not to convert.
std::string unsupportedText(int channels, int format, int bits) {
  char buf[256];
  snprintf(buf, sizeof buf,
           "only 16/24/32 bits PCM or FLOAT32, mono/stereo/.. files handled (got %d channels, "
           "fmt=%d, bps=%d)",
           channels, format, bits);
  return buf;
}

// Little helpers to lay out byte fixtures.
struct Bytes {
  std::string s;
  // Takes exactly four characters, so shorter names need their trailing space, as in "fmt ".
  Bytes& id(const char* four) {
    s.append(four, 4);
    return *this;
  }
  // Only the low 16 bits are stored; le32() relies on this and passes its two halves separately,
  // low half first, so 0x00010002 becomes 02 00 01 00.
  Bytes& le16(uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
    return *this;
  }
  Bytes& le32(uint32_t v) { return le16(v & 0xFFFF).le16(v >> 16); }
  Bytes& be16(uint32_t v) {
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
    s.push_back(static_cast<char>(v & 0xFF));
    return *this;
  }
  // High half first, the mirror image of le32(): 0x00010002 becomes 00 01 00 02.
  Bytes& be32(uint32_t v) { return be16(v >> 16).be16(v & 0xFFFF); }
  // Takes a std::string and not a C string, so zero bytes inside a body survive.
  Bytes& raw(const std::string& t) {
    s += t;
    return *this;
  }
  Bytes& zeros(size_t n) {
    s.append(n, '\0');
    return *this;
  }
};

// The stored size is the body's length without the pad byte: "abcde" stores 5 and takes 14 bytes
// in all, 8 for the header, 5 for the body and 1 for the pad. With pad false an odd body leaves
// the next chunk at an odd offset.
std::string wavChunk(const char* id, const std::string& body, bool pad = true) {
  Bytes b;
  b.id(id).le32(static_cast<uint32_t>(body.size())).raw(body);
  if (pad && body.size() % 2 == 1) b.zeros(1);
  return b.s;
}

// Gives the plain 16-byte body. The sample rate is fixed at 44100, but blockAlign is stored as
// passed and need not agree with channels and bits, which lets tests write contradictory headers.
std::string fmtBody(uint32_t tag, uint32_t channels, uint32_t bits, uint32_t blockAlign) {
  Bytes b;
  b.le16(tag).le16(channels).le32(44100).le32(44100 * blockAlign).le16(blockAlign).le16(bits);
  return b.s;
}

// RIFF/WAVE around the chunks; sizeDelta shifts the stored RIFF size.
std::string riff(const std::string& chunks, int sizeDelta = 0) {
  // The RIFF size leaves out the first 8 bytes but counts the four of "WAVE", hence the 4.
  Bytes b;
  b.id("RIFF").le32(static_cast<uint32_t>(4 + chunks.size() + sizeDelta)).id("WAVE").raw(chunks);
  return b.s;
}

std::string pcm16(const std::vector<int16_t>& v) {
  Bytes b;
  for (int16_t x : v) b.le16(static_cast<uint16_t>(x));
  return b.s;
}

// Two stereo frames whose data starts at byte 44 if nothing is put between: 12 bytes of RIFF
// header, 24 of fmt chunk and 8 of data chunk header. The text in `between` is inserted as it is,
// so callers supply whole chunks or deliberately broken bytes.
std::string simpleWav(const std::string& between = "", int sizeDelta = 0) {
  return riff(wavChunk("fmt ", fmtBody(1, 2, 16, 4)) + between +
                  wavChunk("data", pcm16({-32768, 32767, 0, 1})),
              sizeDelta);
}

// The result of both read steps; data keeps its -1 when the sample step was not run, which tells
// that apart from each code the tests expect of readAudioData().
struct Parsed {
  int header = -1;
  int data = -1;
  AudioFileInfo info;
  SimdVector samples;
  std::string error;
};

// Runs the two read steps in their required order and keeps the error text, since the stream is
// gone when this returns. Each call runs initBaseLibrary() again, so that function has to tolerate
// repetition within one process.
Parsed parse(const std::string& bytes, bool readData = true) {
  initBaseLibrary();
  MemUStream s(bytes.data(), bytes.size());
  Parsed p;
  p.header = p.info.read(s);
  if (p.header == 3 && readData) p.data = readAudioData(s, p.info, p.samples);
  p.error = s.errorText();
  return p;
}

TEST(WavReader, SixteenBitStereoFullScale) {
  const Parsed p = parse(simpleWav());
  ASSERT_EQ(p.header, 3) << p.error;
  EXPECT_EQ(p.info.format, 0u);
  EXPECT_EQ(p.info.channels, 2u);
  EXPECT_EQ(p.info.sampleRate, 44100u);
  EXPECT_EQ(p.info.bitsPerSample, 16u);
  EXPECT_EQ(p.info.blockAlign, 4u);
  // Eight data bytes at 4 bytes per frame make 2 frames, while samples holds one float per channel
  // and frame, 4 in all.
  EXPECT_EQ(p.info.frames, 2u);
  EXPECT_EQ(p.info.littleEndian, 1);
  EXPECT_EQ(p.info.dataOffset, 44u);
  ASSERT_EQ(p.data, 3) << p.error;
  ASSERT_EQ(p.samples.size(), 4u);
  // 16-bit values are divided by 32768, so the lowest one gives exactly -1 and the highest, 32767,
  // stays just below 1.
  EXPECT_EQ(p.samples[0], -1.0f);
  EXPECT_NEAR(p.samples[1], 0.999969f, 1e-6);
  EXPECT_EQ(p.samples[2], 0.0f);
  EXPECT_EQ(p.samples[3], 1.0f / 32768);
}

TEST(WavReader, ExtensibleWithPcmSubFormatReadsLikePlainPcm) {
  Bytes ext;
  // After the 16 plain bytes come the extension size 22, the valid bits, the channel mask and a
  // 16-byte sub-format that begins with the PCM tag 1. The fields add up: 2 + 4 + 2 + 14 = 22.
  ext.raw(fmtBody(0xFFFE, 2, 16, 4)).le16(22).le16(16).le32(3).le16(1).zeros(14);
  const Parsed p = parse(riff(wavChunk("fmt ", ext.s) + wavChunk("data", pcm16({1, 2, 3, 4}))));
  ASSERT_EQ(p.header, 3) << p.error;
  EXPECT_EQ(p.info.format, 0u);
  ASSERT_EQ(p.data, 3);
  EXPECT_EQ(p.samples[3], 4.0f / 32768);
}

TEST(WavReader, ToleratedChunkLayouts) {
  Bytes list;
  list.id("INFO").raw(wavChunk("ISFT", "abcde"));
  struct Case {
    const char* name;
    std::string bytes;
  };
  // A RIFF size off by one is accepted in both directions, and RefusedWithMessage shows that an
  // error of two is not. After the odd "junk" body the next byte may be a zero pad or already the
  // "d" of "data", and both have to work. In the last case the extra 1 makes the RIFF size count a
  // pad byte that the file doesn't contain.
  const Case cases[] = {
      {"LIST between fmt and data", simpleWav(wavChunk("LIST", list.s))},
      {"odd chunk with pad byte", simpleWav(wavChunk("junk", "xyz"))},
      {"odd chunk without pad byte", simpleWav(wavChunk("junk", "xyz", false))},
      {"RIFF size one larger", simpleWav("", 1)},
      {"RIFF size one smaller", simpleWav("", -1)},
      {"empty float data", riff(wavChunk("fmt ", fmtBody(3, 2, 32, 8)) + wavChunk("data", ""))},
      {"odd data chunk missing its final pad",
       riff(wavChunk("fmt ", fmtBody(1, 1, 24, 3)) + wavChunk("data", "\1\2\3", false), 1)},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.bytes);
    EXPECT_EQ(p.header, 3) << c.name << ": " << p.error;
    EXPECT_EQ(p.data, 3) << c.name << ": " << p.error;
  }
}

TEST(WavReader, RefusedWithMessage) {
  std::string nested = wavChunk("ISFT", "ab");
  // Each pass wraps the text so far in one more LIST, so the result has `depth` lists around the
  // innermost chunk.
  auto nest = [](std::string inner, int depth) {
    for (int i = 0; i < depth; ++i) inner = wavChunk("LIST", "INFO" + inner);
    return inner;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // The "chunk beyond the end" case adds 5 to the size, so the RIFF promises a full 8-byte chunk
  // header where only the 3 bytes "dat" exist. An empty message means that read() returns 0
  // without reporting an error, as for a file that is neither WAV nor AIFF.
  const Case cases[] = {
      {"form type", Bytes().id("RIFF").le32(4).id("WAVX").s, "not a WAVE file"},
      {"no fmt chunk", riff(wavChunk("data", pcm16({1, 2}))), "malformed WAV file"},
      {"block align 0",
       riff(wavChunk("fmt ", fmtBody(1, 2, 16, 0)) + wavChunk("data", pcm16({1, 2}))),
       "malformed WAV file"},
      {"RIFF size two larger", simpleWav("", 2), "corrupted RIFF structure"},
      {"RIFF size two smaller", simpleWav("", -2), "corrupted RIFF structure"},
      {"zero filling inside the list", simpleWav(std::string(8, '\0')),
       "corrupted RIFF structure"},
      {"lists nested too deep", simpleWav(nest(nested, kMaxRiffListDepth + 1)),
       "corrupted RIFF structure"},
      {"chunk beyond the end", riff(wavChunk("fmt ", fmtBody(1, 2, 16, 4)) + "dat", 5),
       "corrupted RIFF structure"},
      {"three bytes", "RIF", "unexpected end of stream"},
      {"no data chunk", riff(wavChunk("fmt ", fmtBody(1, 2, 16, 4))), ""},
      {"not an audio file", "OggS and more", ""},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.bytes);
    EXPECT_EQ(p.header, 0) << c.name;
    EXPECT_EQ(p.error, c.message) << c.name;
  }
  // The deepest allowed nesting still reads.
  const Parsed deep = parse(simpleWav(nest(nested, kMaxRiffListDepth)));
  EXPECT_EQ(deep.header, 3) << deep.error;
}

TEST(WavReader, DirectReaderChecksItsTag) {
  initBaseLibrary();
  const std::string bytes = "RIFX";
  MemUStream s(bytes.data(), bytes.size());
  AudioFileInfo info;
  // Calling readWav() directly skips the choice that read() makes, so an unsuitable tag is
  // reported here, whereas read() passes over "OggS" silently.
  EXPECT_EQ(info.readWav(s), 0);
  EXPECT_EQ(s.errorText(), "not a WAVE file");
}

TEST(WavReader, UnsupportedSampleFormats) {
  struct Case {
    uint32_t tag, channels, bits, align;
    int format;
  };
  // Each row breaks one condition: 8-bit PCM, 17 channels, 6 bytes per frame where 2 channels of
  // 16 bits take 4, 64-bit float, and a tag that is neither PCM nor float. The header still reads
  // with 3, and it is readAudioData() that refuses.
  const Case cases[] = {{1, 1, 8, 1, 0}, {1, 17, 16, 34, 0}, {1, 2, 16, 6, 0},
                        {3, 1, 64, 8, 1}, {6, 1, 8, 1, 4242666}};
  for (const Case& c : cases) {
    const Parsed p = parse(riff(wavChunk("fmt ", fmtBody(c.tag, c.channels, c.bits, c.align)) +
                                wavChunk("data", std::string(c.align * 2, '\0'))));
    ASSERT_EQ(p.header, 3) << p.error;
    EXPECT_EQ(p.data, 1);
    EXPECT_EQ(p.error, unsupportedText(static_cast<int>(c.channels), c.format,
                                       static_cast<int>(c.bits)));
  }
}

TEST(WavReader, TruncatedSampleData) {
  // The data chunk announces 8 bytes, 4 are there.
  Bytes data;
  data.id("data").le32(8).raw(pcm16({5, 6}));
  // The 4 added to the RIFF size cover the absent bytes, so the chunk sizes agree with each other
  // and the header passes; the shortage appears only when samples are read.
  const Parsed p = parse(riff(wavChunk("fmt ", fmtBody(1, 2, 16, 4)) + data.s, 4));
  ASSERT_EQ(p.header, 3) << p.error;
  EXPECT_EQ(p.data, 2);
  EXPECT_EQ(p.error, "unexpected end of stream");
}

// ---- AIFF ---------------------------------------------------------------------------------

std::string aiffChunk(const char* id, const std::string& body) {
  // Like wavChunk() with a big-endian size: the pad byte is written for odd bodies but not
  // counted.
  Bytes b;
  b.id(id).be32(static_cast<uint32_t>(body.size())).raw(body);
  if (body.size() % 2 == 1) b.zeros(1);
  return b.s;
}

// The sample rate is an 80-bit extended float, given as its 16-bit exponent field and the upper
// half of the mantissa; the lower half is always 0. The rate is mantissaHigh * 2^(exponent -
// 0x3FFF - 31), so 0x400E with 0xAC440000 gives 0xAC44, which is 44100.
std::string commBody(uint32_t channels, uint32_t frames, uint32_t bits, uint32_t exponent,
                     uint32_t mantissaHigh, const char* compression = nullptr) {
  Bytes b;
  b.be16(channels).be32(frames).be16(bits).be16(exponent).be32(mantissaHigh).be32(0);
  // The length of 1 is needed, because a string built from "\0" alone would be empty. The byte is
  // the empty compression name after the four-letter type.
  if (compression != nullptr) b.id(compression).raw(std::string("\0", 1));
  return b.s;
}

std::string form(const char* type, const std::string& chunks) {
  Bytes b;
  b.id("FORM").be32(static_cast<uint32_t>(4 + chunks.size())).id(type).raw(chunks);
  return b.s;
}

// An SSND body starts with an offset and a block size, 4 bytes each. The offset counts filler
// bytes before the first sample, and they are really written here, so a reader that ignored it
// would return zeros first.
std::string ssnd(const std::string& samples, uint32_t offset = 0) {
  Bytes b;
  b.be32(offset).be32(0).zeros(offset).raw(samples);
  return aiffChunk("SSND", b.s);
}

TEST(AiffReader, BigEndianTwentyFourBit) {
  Bytes s;
  // The explicit length 9 keeps the zero bytes. Read as big-endian triples they are -8388608,
  // 8388607 and 1, each divided by 8388608.
  s.raw(std::string("\x80\x00\x00\x7f\xff\xff\x00\x00\x01", 9)).zeros(1);
  const Parsed p =
      parse(form("AIFF", aiffChunk("COMM", commBody(1, 3, 24, 0x400E, 0xAC440000)) +
                             ssnd(s.s.substr(0, 9), 4)));
  ASSERT_EQ(p.header, 3) << p.error;
  EXPECT_EQ(p.info.sampleRate, 44100u);
  EXPECT_EQ(p.info.littleEndian, 0);
  EXPECT_EQ(p.info.blockAlign, 3u);
  EXPECT_EQ(p.info.frames, 3u);
  ASSERT_EQ(p.data, 3) << p.error;
  EXPECT_EQ(p.samples[0], -1.0f);
  EXPECT_NEAR(p.samples[1], 8388607.0 / 8388608, 1e-7);
  EXPECT_EQ(p.samples[2], 1.0f / 8388608);
}

TEST(AiffReader, SampleRateFromExtendedFloat) {
  struct Case {
    uint32_t exponent, mantissaHigh, rate;
  };
  // 0x4000 means an exponent of 1, so 0xC0000000 is shifted down by 30 bits and gives 3. With
  // 0x401E the shift is 0 and the mantissa is the rate itself. From 0x401F on the value would be
  // 2^32 or more, and the expected rate stays at the largest 32-bit number.
  const Case cases[] = {
      {0x400E, 0xAC440000, 44100}, {0x400E, 0xBB800000, 48000},  {0x400F, 0xAC440000, 88200},
      {0x401E, 1234, 1234},        {0x4000, 0xC0000000, 3},      {0x4001, 0xA0000000, 5},
      {0x40FF, 0xFFFFFFFF, 4294967295u}, {0x401F, 0x80000000, 4294967295u},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(
        form("AIFF", aiffChunk("COMM", commBody(1, 1, 16, c.exponent, c.mantissaHigh)) +
                         ssnd(std::string(2, '\0'))),
        false);
    ASSERT_EQ(p.header, 3) << p.error;
    EXPECT_EQ(p.info.sampleRate, c.rate) << std::hex << c.exponent << " " << c.mantissaHigh;
  }
}

TEST(AiffReader, RefusedWithMessage) {
  const std::string comm = aiffChunk("COMM", commBody(1, 1, 16, 0x400E, 0xAC440000));
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // In the last row 9 mono frames of 16 bits need 18 bytes and the chunk holds 2; this is refused
  // without a message.
  const Case cases[] = {
      {"form type", form("AIFX", comm), "not an AIFF file"},
      {"no SSND", form("AIFF", comm), "malformed AIFF file"},
      {"no COMM", form("AIFF", ssnd("ab")), "malformed AIFF file"},
      {"SSND shorter than the frames", form("AIFF", aiffChunk("COMM", commBody(1, 9, 16, 0x400E, 1)) + ssnd("ab")), ""},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.bytes);
    EXPECT_EQ(p.header, 0) << c.name;
    EXPECT_EQ(p.error, c.message) << c.name;
  }
  initBaseLibrary();
  const std::string bytes = "FORX";
  MemUStream s(bytes.data(), bytes.size());
  AudioFileInfo info;
  EXPECT_EQ(info.readAiff(s), 0);
  EXPECT_EQ(s.errorText(), "not an AIFF file");
}

TEST(AiffReader, CompressionTypes) {
  struct Case {
    const char* compression;
    uint32_t bits;
    uint32_t format;
    int data;
  };
  // "sowt" and "ulaw" get through the header with the code for other formats, and the refusal,
  // data 1, comes from the sample step.
  const Case cases[] = {{"NONE", 16, 0, 3}, {"twos", 16, 0, 3}, {"in24", 24, 0, 3},
                        {"in32", 32, 0, 3}, {"fl32", 32, 1, 3}, {"FL32", 32, 1, 3},
                        {"sowt", 16, 4242666, 1}, {"ulaw", 16, 4242666, 1}};
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const Parsed p = parse(form("AIFC", aiffChunk("COMM", commBody(1, 1, c.bits, 0x400E,
                                                                  0xAC440000, c.compression)) +
                                            ssnd(std::string(c.bits / 8, '\0'))));
    // Fetched before the first ASSERT, which could otherwise leave the test with stderr still
    // captured.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "AIFC file !\n");
    ASSERT_EQ(p.header, 3) << c.compression << ": " << p.error;
    EXPECT_EQ(p.info.format, c.format) << c.compression;
    EXPECT_EQ(p.data, c.data) << c.compression;
    if (c.data == 1) {
      EXPECT_EQ(p.error, unsupportedText(1, 4242666, static_cast<int>(c.bits)));
    }
  }
}

// ---- Files written by sox -----------------------------------------------------------------

class SoxFixtures : public testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array, since mkdtemp() replaces the X characters in place.
    char tmpl[] = "/tmp/vesk_wavio_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    initBaseLibrary();
  }
  void TearDown() override {
    // dir_ stays empty if the directory could not be made, and then there is nothing to remove.
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // The -D option turns off sox's dithering, whose added noise would disturb the comparison within
  // one step. The result is also false when sox is not installed.
  bool sox(const std::string& args) {
    const std::string cmd = "sox -D " + args + " 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
  }
  // A file that can't be opened gives an empty vector, which the caller notices by its size.
  std::vector<float> rawFloats(const std::string& path) {
    std::vector<float> v;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return v;
    float x;
    while (fread(&x, sizeof x, 1, f) == 1) v.push_back(x);
    fclose(f);
    return v;
  }
  std::string dir_;
};

TEST_F(SoxFixtures, EveryWrittenFormatReadsWithinOneStep) {
  struct Format {
    const char* name;
    const char* options;
    uint32_t bits;
    bool isFloat;
  };
  const Format formats[] = {
      {"wav16.wav", "-b 16 -e signed-integer", 16, false},
      {"wavpcm16.wav", "-b 16 -e signed-integer -t wavpcm", 16, false},
      {"wav24.wav", "-b 24 -e signed-integer", 24, false},
      {"wav32.wav", "-b 32 -e signed-integer", 32, false},
      {"wavf.wav", "-b 32 -e floating-point", 32, true},
      {"aiff16.aiff", "-b 16 -e signed-integer", 16, false},
      {"aiff24.aiff", "-b 24 -e signed-integer", 24, false},
      {"aiff32.aiff", "-b 32 -e signed-integer", 32, false},
      {"aifc16.aifc", "-b 16 -e signed-integer -t aifc", 16, false},
      {"aifcf.aifc", "-b 32 -e floating-point -t aifc", 32, true},
  };
  int extensible = 0, plain = 0;
  for (int channels = 1; channels <= 4; ++channels) {
    const std::string src = dir_ + "/src" + std::to_string(channels) + ".wav";
    const std::string ref = dir_ + "/ref" + std::to_string(channels) + ".f32";
    ASSERT_TRUE(sox("-n -r 44100 -c " + std::to_string(channels) +
                    " -b 32 -e floating-point '" + src +
                    "' synth 0.05 sine 440 sine 660 sine 880 sine 1100 vol 0.9"));
    ASSERT_TRUE(sox("'" + src + "' -t f32 -e floating-point '" + ref + "'"));
    const std::vector<float> expected = rawFloats(ref);
    // 0.05 s at 44100 Hz is 2205 frames.
    ASSERT_EQ(expected.size(), 2205u * channels);
    for (const Format& f : formats) {
      SCOPED_TRACE(std::string(f.name) + " with " + std::to_string(channels) + " channels");
      const std::string path = dir_ + "/" + std::to_string(channels) + f.name;
      ASSERT_TRUE(sox("'" + src + "' " + f.options + " '" + path + "'"));
      CFileUStream s;
      ASSERT_TRUE(s.open(path, "rb"));
      AudioFileInfo info;
      testing::internal::CaptureStderr();
      const int header = info.read(s);
      testing::internal::GetCapturedStderr();
      ASSERT_EQ(header, 3) << s.errorText();
      EXPECT_EQ(info.channels, static_cast<uint32_t>(channels));
      EXPECT_EQ(info.sampleRate, 44100u);
      EXPECT_EQ(info.bitsPerSample, f.bits);
      EXPECT_EQ(info.frames, 2205u);
      EXPECT_EQ(info.format, f.isFloat ? 1u : 0u);
      SimdVector samples;
      ASSERT_EQ(readAudioData(s, info, samples), 3) << s.errorText();
      ASSERT_EQ(samples.size(), expected.size());
      // The allowed error is one step of the file's resolution: 2^-15 for 16 bits and 2^-23 for
      // 24. With 32-bit PCM the rounding to float is what counts, hence 1e-7, and float files have
      // to match exactly.
      const double step = f.isFloat ? 0.0 : f.bits == 32 ? 1e-7 : std::ldexp(1.0, 1 - f.bits);
      double worst = 0;
      for (size_t i = 0; i < expected.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(samples[i]) - expected[i]));
      EXPECT_LE(worst, step);
      if (std::string(f.name).find(".wav") != std::string::npos) {
        FILE* raw = fopen(path.c_str(), "rb");
        // The format tag sits at bytes 20 and 21, after 12 bytes of RIFF header and 8 of chunk
        // header; FE FF is the little-endian form of the extensible tag 0xFFFE.
        unsigned char head[22];
        ASSERT_EQ(fread(head, 1, 22, raw), 22u);
        fclose(raw);
        (head[20] == 0xFE && head[21] == 0xFF ? extensible : plain)++;
      }
    }
  }
  // Both header forms were among the fixtures.
  EXPECT_GT(extensible, 0);
  EXPECT_GT(plain, 0);
}

TEST_F(SoxFixtures, EightBitFileIsRefused) {
  const std::string path = dir_ + "/u8.wav";
  ASSERT_TRUE(sox("-n -r 8000 -c 1 -b 8 '" + path + "' synth 0.01 sine 300"));
  CFileUStream s;
  ASSERT_TRUE(s.open(path, "rb"));
  AudioFileInfo info;
  ASSERT_EQ(info.read(s), 3) << s.errorText();
  SimdVector samples;
  EXPECT_EQ(readAudioData(s, info, samples), 1);
  EXPECT_EQ(s.errorText(), unsupportedText(1, 0, 8));
}

}  // namespace
}  // namespace vesk
