/*
 * Turns WAV and AIFF headers into an AudioFileInfo and then converts the sample data to floats. A
 * header reader first parses the whole chunk structure into a temporary tree, then seeks back to
 * the chunks it needs, so their order in the stream doesn't matter. readAudioData works from the
 * filled info and sets the byte order and position itself. It rejects layouts it can't convert,
 * even though a header reader may have accepted them.
 */
#include "dsp/wavio.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bas/error.h"

namespace vesk {

namespace {

// Both header readers return 0 when the sample data starts beyond the first limit or its chunk is
// larger than the second, without recording an error text for it.
constexpr uint64_t kMaxDataOffset = 100000000;
constexpr uint64_t kMaxDataSize = 200000000;

// Ids have no terminator, so exactly four bytes are compared and the trailing space in "fmt "
// counts.
bool idIs(const char* id, const char* text) { return std::memcmp(id, text, 4) == 0; }

bool isAsciiLetter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Looks at direct children only, and the first match wins. A LIST chunk is found by its list type,
// because parsing stores that in id.
const RiffChunk* findChild(const RiffChunk& parent, const char* id) {
  for (const RiffChunk* c = parent.child; c != nullptr; c = c->next)
    if (idIs(c->id, id)) return c;
  return nullptr;
}

int corrupted(UStream& stream) {
  stream.setError("corrupted RIFF structure");
  return 0;
}

// The tree lives only while a header is read.
struct ChunkTree {
  RiffChunk root;
  // The root is a member rather than a heap node, so only its children are freed. The destructor
  // covers each early return of the header readers.
  ~ChunkTree() {
    freeRiffChunks(root.child);
    root.child = nullptr;
  }
};

}  // namespace

// Siblings are handled by the loop and only children by recursion, so the stack depth follows the
// list nesting and not the number of chunks. The next pointer has to be saved before the node is
// deleted.
void freeRiffChunks(RiffChunk* node) {
  while (node != nullptr) {
    RiffChunk* next = node->next;
    freeRiffChunks(node->child);
    delete node;
    node = next;
  }
}

// Expects the stream just after the parent's four-byte type, which is why b, the count of content
// bytes used so far, starts at 4. Each chunk adds 8 header bytes plus its data. A parent of size
// 44 holding chunks of 16 and 8 bytes takes b from 4 to 28 to 44 and ends exactly.
int parseRiffChunks(UStream& stream, RiffChunk* parent, int depth) {
  const uint64_t s = parent->size;
  uint64_t b = 4;
  RiffChunk* node = new RiffChunk;
  node->parent = parent;
  // Nodes are linked into the tree before anything is read into them, so the tree's owner also
  // frees them after an early return. A parent of size 5 or less keeps this first node with its
  // default id.
  parent->child = node;
  if (s > 5) {
    for (;;) {
      uint32_t size = 0;
      stream.readBytes(node->id, 4);
      stream.readValue(size);
      node->size = size;
      // Rounds up to an even length, 5 to 6 and 6 to 6, in 64 bits so that the largest stored size
      // can't wrap.
      const uint64_t padded = (static_cast<uint64_t>(size) + 1) & ~uint64_t{1};
      uint64_t p = padded;
      const bool isList = idIs(node->id, "LIST");
      // The list type replaces "LIST" in id, while size still counts those four bytes.
      if (isList) stream.readBytes(node->id, 4);
      if (stream.hasError() || stream.atEnd()) return corrupted(stream);
      if (node->id[0] == 0) break;  // zero filling ends the list
      node->dataPos = static_cast<uint64_t>(stream.tell());
      node->offset = b;
      if (isList) {
        // The limit bounds the recursion here and in freeRiffChunks.
        if (depth + 1 > kMaxRiffListDepth) return corrupted(stream);
        // The result is not used: a nested failure shows up through the error recorded on the
        // stream, which is tested on the next pass or after the loop.
        parseRiffChunks(stream, node, depth + 1);
        // The list's content starts at its type, four bytes before dataPos.
        stream.seek(static_cast<int64_t>(node->dataPos - 4 + padded), UStream::FromStart);
      } else if (size % 2 == 0) {
        stream.seek(static_cast<int64_t>(node->dataPos + padded), UStream::FromStart);
      } else {
        stream.seek(static_cast<int64_t>(node->dataPos + size), UStream::FromStart);
        // Reading this byte also skips the pad. With 5 data bytes at position 100, a letter at 105
        // is taken as the start of the next id and the stream goes back to 105; otherwise it
        // stands at 106.
        const int c = stream.getc();
        if (stream.atEnd()) stream.clearEnd();  // a missing final pad byte is tolerated
        if (isAsciiLetter(c)) {
          // No pad byte: the next id follows at once.
          p = size;
          stream.seek(static_cast<int64_t>(node->dataPos + size), UStream::FromStart);
        }
      }
      const uint64_t m = b + p + 8;
      b = m;
      // A single leftover byte can't hold another chunk, so it ends the list too.
      if (m + 1 >= s) break;
      RiffChunk* sibling = new RiffChunk;
      sibling->parent = parent;
      sibling->prev = node;
      node->next = sibling;
      node = sibling;
    }
  }
  if (stream.hasError() || stream.atEnd()) return corrupted(stream);
  // One byte of difference either way is accepted, since a parent's size may leave out the last
  // pad byte. A lone 5-byte chunk gives b = 18 where the parent may say 17.
  if (s == b || s == b + 1 || s + 1 == b) return 1;
  return corrupted(stream);
}

int AudioFileInfo::read(UStream& stream) {
  char id[4];
  stream.readBytes(id, 4);
  if (stream.hasError() || stream.atEnd()) return 0;
  // Steps back so that the chosen reader sees the id again.
  stream.seek(-4, UStream::FromCurrent);
  if (idIs(id, "RIFF")) return readWav(stream);
  if (idIs(id, "FORM")) return readAiff(stream);
  return 0;
}

int AudioFileInfo::readWav(UStream& stream) {
  char id[4] = {};
  stream.readBytes(id, 4);
  if (!idIs(id, "RIFF")) {
    stream.setError("not a WAVE file");
    return 0;
  }
  stream.setByteOrder(UStream::LittleEndian);
  ChunkTree tree;
  // This size counts the bytes after itself, including the "WAVE" type read next, which matches
  // the start value of b in parseRiffChunks.
  stream.readValue(tree.root.size);
  stream.readBytes(id, 4);
  if (!idIs(id, "WAVE")) {
    stream.setError("not a WAVE file");
    return 0;
  }
  if (stream.hasError()) return 0;
  if (!parseRiffChunks(stream, &tree.root)) return 0;

  const RiffChunk* fmt = findChild(tree.root, "fmt ");
  if (fmt == nullptr) {
    stream.setError("malformed WAV file");
    return 0;
  }
  stream.seek(static_cast<int64_t>(fmt->dataPos), UStream::FromStart);
  uint16_t tag = 0, channelCount = 0, align = 0, bits = 0;
  uint32_t rate = 0, byteRate = 0;
  stream.readValue(tag);
  stream.readValue(channelCount);
  stream.readValue(rate);
  stream.readValue(byteRate);
  stream.readValue(align);
  stream.readValue(bits);
  // In the extensible form the real format code is the first 16 bits of the sub-format field. The
  // fields before it are read just to reach it.
  if (tag == 0xFFFE) {
    uint16_t extensionSize = 0, validBits = 0, subFormat = 0;
    uint32_t channelMask = 0;
    stream.readValue(extensionSize);
    stream.readValue(validBits);
    stream.readValue(channelMask);
    stream.readValue(subFormat);
    tag = subFormat;
  }
  // An unknown code doesn't fail the header; readAudioData turns it down later.
  format = tag == 1 ? kAudioFormatPcm : tag == 3 ? kAudioFormatFloat : kAudioFormatUnsupported;
  channels = channelCount;
  sampleRate = rate;
  blockAlign = align;
  bitsPerSample = bits;

  const RiffChunk* data = findChild(tree.root, "data");
  if (data == nullptr) return 0;
  if (stream.hasError() || stream.atEnd()) return 0;
  if (blockAlign == 0) {
    // The frame count would be undefined.
    stream.setError("malformed WAV file");
    return 0;
  }
  littleEndian = 1;
  dataOffset = data->dataPos;
  // Integer division drops a partial last frame: 10 bytes with a block of 4 give 2 frames.
  frames = data->size / blockAlign;
  if (dataOffset > kMaxDataOffset || data->size > kMaxDataSize) return 0;
  return 3;
}

int AudioFileInfo::readAiff(UStream& stream) {
  char id[4] = {};
  stream.readBytes(id, 4);
  if (!idIs(id, "FORM")) {
    stream.setError("not an AIFF file");
    return 0;
  }
  stream.setByteOrder(UStream::BigEndian);
  ChunkTree tree;
  stream.readValue(tree.root.size);
  stream.readBytes(id, 4);
  const bool aifc = idIs(id, "AIFC");
  if (!aifc && !idIs(id, "AIFF")) {
    stream.setError("not an AIFF file");
    return 0;
  }
  if (stream.hasError()) return 0;
  if (!parseRiffChunks(stream, &tree.root)) return 0;

  const RiffChunk* comm = findChild(tree.root, "COMM");
  const RiffChunk* ssnd = findChild(tree.root, "SSND");
  if (comm == nullptr || ssnd == nullptr) {
    stream.setError("malformed AIFF file");
    return 0;
  }
  stream.seek(static_cast<int64_t>(comm->dataPos), UStream::FromStart);
  uint16_t channelCount = 0, bits = 0, exponent = 0;
  uint32_t frameCount = 0;
  uint64_t mantissa = 0;
  stream.readValue(channelCount);
  stream.readValue(frameCount);
  stream.readValue(bits);
  stream.readValue(exponent);
  stream.readValue(mantissa);
  channels = channelCount;
  frames = frameCount;
  bitsPerSample = bits;
  // 80-bit extended rate: only the exponent's low byte and the mantissa's high 32 bits.
  const int e = exponent & 0xFF;
  const double m = static_cast<double>(mantissa >> 32);
  if (e == 30) {
    sampleRate = static_cast<uint32_t>(m);
  } else {
    const double rate = std::floor(std::ldexp(m, e - 30) + 0.5);
    // Converting a double beyond the range of uint32_t is undefined, so the rate is capped first.
    sampleRate = rate >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(rate);
  }
  format = kAudioFormatPcm;
  if (aifc) {
    fputs("AIFC file !\n", stderr);
    char compression[4] = {};
    // The compression type directly follows the rate, so this read depends on no seek happening
    // after the mantissa.
    stream.readBytes(compression, 4);
    if (idIs(compression, "NONE") || idIs(compression, "twos") || idIs(compression, "in24") ||
        idIs(compression, "in32"))
      format = kAudioFormatPcm;
    else if (idIs(compression, "fl32") || idIs(compression, "FL32"))
      format = kAudioFormatFloat;
    else
      format = kAudioFormatUnsupported;
  }
  stream.seek(static_cast<int64_t>(ssnd->dataPos), UStream::FromStart);
  uint32_t offset = 0, blockSize = 0;
  stream.readValue(offset);
  stream.readValue(blockSize);
  littleEndian = 0;
  // The chunk data begins with the two 32-bit fields just read, 8 bytes, and then offset bytes to
  // skip before the first sample.
  dataOffset = ssnd->dataPos + offset + 8;
  blockAlign = (bitsPerSample / 8) * channels;
  if (!stream.hasError() && !stream.atEnd() &&
      static_cast<uint64_t>(ssnd->size) >= static_cast<uint64_t>(blockAlign) * frames &&
      dataOffset <= kMaxDataOffset && ssnd->size <= kMaxDataSize)
    return 3;
  return 0;
}

void readPcmSamples(UStream& stream, float* dst, uint64_t count, uint32_t bits, bool bigEndian) {
  if (bits != 16 && bits != 24 && bits != 32) internalError("dsp/wavio.cc", 324);
  constexpr uint64_t kPiece = 16384;
  const uint32_t bytesPer = bits / 8;
  // Holds one full piece: bits * 2048 equals 16384 * bytesPer, for example 49152 bytes at 24 bits.
  std::vector<uint8_t> buffer(static_cast<size_t>(bits) * 2048);
  uint64_t done = 0;
  while (done < count && !stream.hasError() && !stream.atEnd()) {
    const uint64_t want = count - done < kPiece ? count - done : kPiece;
    const uint64_t got = stream.read(buffer.data(), want * bytesPer);
    // After a short read the complete samples that did arrive are still converted; the check at
    // the end of the pass then leaves the loop.
    if (got != want * bytesPer) stream.setUnexpectedEnd();
    const uint64_t samples = got / bytesPer;
    for (uint64_t i = 0; i < samples; ++i) {
      const uint8_t* b = buffer.data() + i * bytesPer;
      float v;
      if (bits == 16) {
        // Shifting the bytes together works on any host byte order, and the int16_t cast restores
        // the sign. The scaling below maps -32768 to -1 and 0 to 0.
        const int32_t x = bigEndian ? static_cast<int16_t>((b[0] << 8) | b[1])
                                    : static_cast<int16_t>((b[1] << 8) | b[0]);
        v = static_cast<float>(((x + 32768.0) / 65536.0 - 0.5) * 2.0);
      } else if (bits == 24) {
        uint32_t u = bigEndian ? (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2]
                               : (uint32_t{b[2]} << 16) | (uint32_t{b[1]} << 8) | b[0];
        // Flipping the sign bit and subtracting its weight extends the sign: 0xFFFFFF becomes
        // 0x7FFFFF and then -1.
        const int32_t x = static_cast<int32_t>(u ^ 0x800000u) - 0x800000;
        v = static_cast<float>(((x + 8388608.0) / 16777216.0 - 0.5) * 2.0);
      } else {
        const uint32_t u = bigEndian ? (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                                           (uint32_t{b[2]} << 8) | b[3]
                                     : (uint32_t{b[3]} << 24) | (uint32_t{b[2]} << 16) |
                                           (uint32_t{b[1]} << 8) | b[0];
        // The largest integers round up to 2^31 as floats and give exactly 1, so the range check
        // below must include 1.
        v = static_cast<float>(static_cast<int32_t>(u)) * 4.656612873077393e-10f;  // 2^-31
      }
      if (!(v >= -1.0f && v <= 1.0f)) internalError("dsp/wavio.cc", 326);
      dst[done + i] = v;
    }
    done += samples;
    if (got != want * bytesPer) break;
  }
}

int readAudioData(UStream& stream, const AudioFileInfo& info, SimdVector& samples) {
  stream.setByteOrder(info.littleEndian ? UStream::LittleEndian : UStream::BigEndian);
  const uint32_t bits = info.bitsPerSample;
  const bool channelsOk = info.channels >= 1 && info.channels <= 16;
  // The block size must match tightly packed samples, so 24-bit samples stored in four bytes each
  // are rejected.
  const bool pcmOk = info.format == kAudioFormatPcm && (bits == 16 || bits == 24 || bits == 32) &&
                     info.blockAlign == info.channels * (bits / 8);
  const bool floatOk =
      info.format == kAudioFormatFloat && bits == 32 && info.blockAlign == info.channels * 4;
  if (!channelsOk || !(pcmOk || floatOk)) {
    stream.setError(
        "only 16/24/32 bits PCM or FLOAT32, mono/stereo/.. files handled (got %d channels, "
        "fmt=%d, bps=%d)",
        static_cast<int>(info.channels), static_cast<int>(info.format), static_cast<int>(bits));
    return 1;
  }
  const uint64_t count = static_cast<uint64_t>(info.channels) * info.frames;
  const uint64_t bytes = count * (bits / 8);
  if (count > 2147483646u) {
    stream.setUnexpectedEnd();
    return 2;
  }
  // A stream shorter than the announced data would fail in the read anyway: find out before
  // allocating for it.
  const int64_t here = stream.tell();
  stream.seek(0, UStream::FromEnd);
  const int64_t length = stream.tell();
  // If tell() gives a negative length the check is skipped, and a shortage is left for the read
  // itself to find.
  if (length >= 0 && static_cast<uint64_t>(length) < info.dataOffset + bytes) {
    stream.seek(here, UStream::FromStart);
    stream.setUnexpectedEnd();
    return 2;
  }
  stream.seek(static_cast<int64_t>(info.dataOffset), UStream::FromStart);
  samples.resize(count);
  if (count == 0) {
    // Nothing to read; a zero-byte read would only set the end flag.
  } else if (info.format == kAudioFormatFloat) {
    stream.readArray(samples.data(), count);
  } else {
    // This path assembles raw bytes itself, so it needs the byte order as an argument.
    readPcmSamples(stream, samples.data(), count, bits, !info.littleEndian);
  }
  if (stream.hasError() || stream.atEnd()) return 2;
  return 3;
}

}  // namespace vesk
