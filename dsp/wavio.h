// Reading of RIFF/WAVE and AIFF/AIFC audio files into float samples (16/24/32-bit integer
// PCM or 32-bit float, 1 to 16 channels). Failures are recorded as the stream's error text
// and every step checks it before going on.
#pragma once

#include <cstdint>

#include "bas/ustream.h"
#include "dsp/simd_vector.h"

namespace vesk {

enum AudioFormat : uint32_t {
  kAudioFormatPcm = 0,
  kAudioFormatFloat = 1,
  kAudioFormatUnsupported = 4242666,
};

// Result codes of the readers.
enum AudioReadResult : int {
  kAudioReadFailed = 0,       // header: not read
  kAudioReadUnsupported = 1,  // samples: a format this reader does not convert
  kAudioReadIncomplete = 2,   // samples: stream error or premature end
  kAudioReadOk = 3,
};

struct AudioFileInfo {
  uint32_t format = kAudioFormatUnsupported;
  int32_t littleEndian = 1;  // byte order of the sample data
  uint32_t channels = 0;
  uint32_t sampleRate = 0;
  uint32_t bitsPerSample = 0;
  uint32_t blockAlign = 0;  // bytes per frame
  uint64_t dataOffset = 0;  // stream position of the first sample byte
  uint64_t frames = 0;

  // 3 when a supported header was read and the fields filled, 0 otherwise. `read` looks at
  // the first four bytes and hands over to the WAV or AIFF reader.
  int read(UStream& stream);
  int readWav(UStream& stream);
  int readAiff(UStream& stream);
};

// A node of the chunk tree built while a header is read.
struct RiffChunk {
  char id[4] = {'A', 'B', 'C', 'D'};  // a LIST chunk keeps its list type here
  uint32_t size = 0;                  // as stored
  uint64_t offset = 0;                // chunk header position inside the parent's content
  uint64_t dataPos = 0;               // stream position of the chunk data
  RiffChunk* parent = nullptr;
  RiffChunk* next = nullptr;
  RiffChunk* prev = nullptr;
  RiffChunk* child = nullptr;
};

// Deepest LIST nesting parsed; deeper lists make the structure corrupt.
constexpr int kMaxRiffListDepth = 32;

// Builds the parent's child list from the stream position; 1 on success, 0 (with "corrupted
// RIFF structure" recorded) on a corrupt structure.
int parseRiffChunks(UStream& stream, RiffChunk* parent, int depth = 0);
// Frees a node, its following siblings and all their children.
void freeRiffChunks(RiffChunk* node);

// Reads the interleaved samples: 3 when all were read, 1 for an unsupported format, 2 for a
// stream error or a premature end.
int readAudioData(UStream& stream, const AudioFileInfo& info, SimdVector& samples);

// Converts `count` integer samples of `bits` bits, stored in the given byte order, to floats
// in -1 ... 1.
void readPcmSamples(UStream& stream, float* dst, uint64_t count, uint32_t bits, bool bigEndian);

}  // namespace vesk
