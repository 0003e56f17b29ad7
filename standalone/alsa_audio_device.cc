/*
 * Plays and records through ALSA for JUCE: it lists the PCM devices, probes what they support, and
 * moves blocks between them and the JUCE callback. The device type scans and creates devices; a
 * device forwards its calls to an ALSAThread, which holds at most one AlsaPcmDevice per direction.
 * In each pass the thread reads a block, runs the callback under a lock and writes the result,
 * with SampleLayout converting the samples. Opening waits for the first pass, and closing ends the
 * thread before it closes the handles. Streams, buffers and channel pointers are replaced only
 * while the thread is not running.
 */
#include "standalone/alsa_audio_device.h"

#include <alsa/asoundlib.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "bas/error.h"
#include "plugin/juce_text.h"
#include "standalone/realtime_priority.h"

namespace vesk {

namespace {

constexpr int kDefaultBufferSize = 512;
constexpr unsigned kMaxChannels = 256;
constexpr unsigned kDefaultPeriods = 3;
constexpr int kWaitMilliseconds = 2000;
// Kept in rising order: ALSAAudioIODevice::open takes the first listed rate of at least 44100 when
// the caller names none.
const int kProbeRates[] = {22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};

// ALSA prints its errors to stderr by default; this handler swallows them, which keeps failed
// probes quiet.
void silentAlsaErrorHandler(const char*, int, const char*, int, const char*, ...) {}

juce::String alsaErrorText(int err) { return juce::String(snd_strerror(err)); }

// ---------------------------------------------------------------------------------------------
// Sample layouts of the device formats, converted to and from 32-bit float.

struct SampleLayout {
  enum Kind { Float, Int32, Int24Packed, Int24In32, Int16 };
  Kind kind = Float;
  bool bigEndian = false;

  // The bytes one sample takes in the device's buffer. Int24In32 falls under the default because
  // its 24 bits sit in a 4-byte word.
  int bytes() const {
    switch (kind) {
      case Int24Packed:
        return 3;
      case Int16:
        return 2;
      default:
        return 4;
    }
  }
  int bitDepth() const {
    switch (kind) {
      case Int24Packed:
        return 24;
      case Int16:
        return 16;
      default:
        return 32;
    }
  }

  // Scales to the integer range, rounds, clamps, then writes the bytes in the device's order. At
  // 16 bits, 0.5 becomes 16384 and -1.0 becomes -32768, but 1.0 would give 32768, one past the
  // top, and is clamped to 32767.
  void store(float v, uint8_t* out) const {
    uint32_t word;
    if (kind == Float) {
      memcpy(&word, &v, 4);
    } else {
      const int bits = kind == Int16 ? 16 : (kind == Int32 ? 32 : 24);
      // Calculated in double because a float cannot hold a value such as 2147483647 exactly.
      const double scale = std::ldexp(1.0, bits - 1);
      double x = std::nearbyint(static_cast<double>(v) * scale);
      x = std::clamp(x, -scale, scale - 1.0);
      // The step through a signed integer keeps the two's complement bits: -1 becomes 0xFFFFFFFF,
      // of which 16-bit output takes the low two bytes.
      word = static_cast<uint32_t>(static_cast<int32_t>(x));
    }
    const int n = bytes();
    for (int i = 0; i < n; ++i) {
      // Shifting takes the bytes from the value and not from memory, so the byte order of the host
      // plays no part.
      const uint8_t b = static_cast<uint8_t>(word >> (8 * i));
      out[bigEndian ? n - 1 - i : i] = b;
    }
  }

  // The inverse of store: the bytes are gathered into one word, least significant first, and then
  // read as the kind demands. Integer kinds are divided by the size of their most negative value,
  // so 16-bit -32768 gives exactly -1 and 16384 gives 0.5.
  float load(const uint8_t* in) const {
    const int n = bytes();
    uint32_t word = 0;
    for (int i = 0; i < n; ++i)
      word |= static_cast<uint32_t>(in[bigEndian ? n - 1 - i : i]) << (8 * i);
    switch (kind) {
      case Float: {
        float v;
        memcpy(&v, &word, 4);
        return v;
      }
      case Int32:
        return static_cast<float>(static_cast<int32_t>(word) / 2147483648.0);
      case Int16:
        return static_cast<float>(static_cast<int16_t>(word) / 32768.0);
      default: {
        // The shift up also drops whatever a 4-byte word carries in its top byte. 0xFFFFFF comes
        // back as -1 and not as 16777215.
        const int32_t v = static_cast<int32_t>(word << 8) >> 8;  // sign of the lower 24 bits
        return static_cast<float>(v / 8388608.0);
      }
    }
  }
};

struct FormatChoice {
  snd_pcm_format_t format;
  SampleLayout layout;
};

// setParameters takes the first format the device accepts, so this order is the preference: float,
// which needs no rounding, then 32, 24 and finally 16 bits.
const FormatChoice kFormats[] = {
    {SND_PCM_FORMAT_FLOAT_LE, {SampleLayout::Float, false}},
    {SND_PCM_FORMAT_FLOAT_BE, {SampleLayout::Float, true}},
    {SND_PCM_FORMAT_S32_LE, {SampleLayout::Int32, false}},
    {SND_PCM_FORMAT_S32_BE, {SampleLayout::Int32, true}},
    {SND_PCM_FORMAT_S24_3LE, {SampleLayout::Int24Packed, false}},
    {SND_PCM_FORMAT_S24_3BE, {SampleLayout::Int24Packed, true}},
    {SND_PCM_FORMAT_S24_LE, {SampleLayout::Int24In32, false}},
    {SND_PCM_FORMAT_S16_LE, {SampleLayout::Int16, false}},
    {SND_PCM_FORMAT_S16_BE, {SampleLayout::Int16, true}},
};

// ---------------------------------------------------------------------------------------------
// Probing

struct ProbeResult {
  // These stay 0 for a direction that could not be opened, and a maximum of 0 is read as "no such
  // direction".
  unsigned minOut = 0, maxOut = 0, minIn = 0, maxIn = 0;
  juce::Array<double> rates;
};

// Leaves the range untouched when the device offers no configuration. Software devices can report
// very large maxima, so the upper end is cut: 1 to 10000 becomes 1 to 256.
void probeChannelRange(snd_pcm_t* pcm, unsigned& minChans, unsigned& maxChans) {
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  if (snd_pcm_hw_params_any(pcm, hw) < 0) return;
  snd_pcm_hw_params_get_channels_min(hw, &minChans);
  snd_pcm_hw_params_get_channels_max(hw, &maxChans);
  maxChans = std::min(maxChans, kMaxChannels);
  // Keeps the minimum at or below the maximum, as std::clamp in ALSAThread::open requires of its
  // bounds.
  minChans = std::min(minChans, maxChans);
}

void probeSampleRates(snd_pcm_t* pcm, juce::Array<double>& rates) {
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  for (int rate : kProbeRates) {
    // The parameters are reset to everything the device can do before each test, so one rate does
    // not narrow the next. The final 0 asks for the exact rate.
    if (snd_pcm_hw_params_any(pcm, hw) >= 0 &&
        snd_pcm_hw_params_test_rate(pcm, hw, static_cast<unsigned>(rate), 0) == 0) {
      rates.addIfNotAlreadyThere(rate);
    }
  }
}

// Opens each wanted direction in non-blocking mode, so a busy device fails at once and does not
// hold up the caller. The probe's handle is closed again before the next one is opened.
void probePcmDevice(const juce::String& id, ProbeResult& r, bool playback, bool capture) {
  if (id.isEmpty()) return;
  snd_pcm_t* pcm = nullptr;
  if (playback &&
      snd_pcm_open(&pcm, id.toRawUTF8(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) >= 0) {
    probeChannelRange(pcm, r.minOut, r.maxOut);
    probeSampleRates(pcm, r.rates);
    snd_pcm_close(pcm);
  }
  if (capture &&
      snd_pcm_open(&pcm, id.toRawUTF8(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) >= 0) {
    probeChannelRange(pcm, r.minIn, r.maxIn);
    // With both directions probed, the playback rates count; capture is asked only if playback
    // gave none.
    if (r.rates.isEmpty()) probeSampleRates(pcm, r.rates);
    snd_pcm_close(pcm);
  }
}

// A device without any of the probed rates is not listed. Ids and names are added in pairs,
// because an id is later found by the position of its name.
void testAlsaDevice(AlsaDeviceLists& lists, const juce::String& id, const juce::String& outputName,
                    const juce::String& inputName) {
  ProbeResult r;
  probePcmDevice(id, r, true, true);
  if (r.rates.isEmpty()) return;
  if (r.maxIn > 0) {
    lists.inputNames.add(inputName);
    lists.inputIds.add(id);
  }
  if (r.maxOut > 0) {
    lists.outputNames.add(outputName);
    lists.outputIds.add(id);
  }
}

std::vector<AlsaHint> readPcmHints() {
  std::vector<AlsaHint> hints;
  void** list = nullptr;
  // Card -1 asks for the hints of all cards.
  if (snd_device_name_hint(-1, "pcm", &list) < 0 || list == nullptr) return hints;
  // ALSA allocates the string and leaves it to the caller, so it is freed after copying. A missing
  // field becomes an empty string; ALSA leaves IOID out for devices that work in both directions.
  auto text = [](void* hint, const char* field) {
    std::string s;
    if (char* value = snd_device_name_get_hint(hint, field)) {
      s = value;
      free(value);
    }
    return s;
  };
  for (void** h = list; *h != nullptr; ++h) {
    hints.push_back({text(*h, "NAME"), text(*h, "DESC"), text(*h, "IOID")});
  }
  snd_device_name_free_hint(list);
  return hints;
}

// Moves `id` with its name to the front of both parallel lists.
void moveToFront(juce::StringArray& ids, juce::StringArray& names, const juce::String& id) {
  const int i = ids.indexOf(id);
  // Covers an id that is absent (-1) as well as one that is already in front (0).
  if (i <= 0) return;
  ids.move(i, 0);
  names.move(i, 0);
}

// Numbers only names that occur more than once, so that a name picks one device: Mic, Line, Mic
// becomes Mic (1), Line, Mic (2).
void numberDuplicates(juce::StringArray& names) {
  // Counted on an untouched copy: a name already numbered in this loop would no longer match its
  // twins.
  juce::StringArray original = names;
  for (int i = 0; i < original.size(); ++i) {
    int total = 0;
    for (const auto& n : original) total += n == original[i] ? 1 : 0;
    if (total < 2) continue;
    int occurrence = 0;
    for (int j = 0; j <= i; ++j) occurrence += original[j] == original[i] ? 1 : 0;
    names.set(i, original[i] + " (" + juce::String(occurrence) + ")");
  }
}

// The interrupt that wakes a device thread blocked in a system call: an empty handler
// installed without restart, so the call returns EINTR and an aborted stream gives up.
int interruptSignal() {
  static const int sig = [] {
    // SIGRTMIN is a value found at run time, so the number is worked out on the first call and
    // kept.
    const int s = SIGRTMIN + 3;
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(s, &sa, nullptr);
    return s;
  }();
  return sig;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::atomic<void (*)()> ALSAAudioIODevice::transferHookForTests{nullptr};

// The number of periods to ask the device for. The whole text must be a number from 2 to 32: an
// empty value, 3x and 33 each give a warning and the default of 3.
unsigned alsaPeriodCount() {
  const char* value = getenv("KVL_ALSA_PERIODS");
  if (value == nullptr) return kDefaultPeriods;
  char* end = nullptr;
  // strtol reports an overflow through errno and does not clear it, so an old value would look
  // like a failure here.
  errno = 0;
  const long n = strtol(value, &end, 10);
  if (errno != 0 || end == value || *end != '\0' || n < 2 || n > 32) {
    warning("ALSp", "KVL_ALSA_PERIODS \"%s\" is not a period count from 2 to 32; using %u", value,
            kDefaultPeriods);
    return kDefaultPeriods;
  }
  fprintf(stderr, "ALSA periods: %ld\n", n);
  return static_cast<unsigned>(n);
}

// Takes the usable hints first, then lets the tester add default and pulse if no output has that
// id, then sorts and numbers. Numbering comes last so that the numbers follow the final order.
AlsaDeviceLists buildAlsaDeviceLists(const std::vector<AlsaHint>& hints,
                                     const AlsaDeviceTester& test) {
  AlsaDeviceLists lists;
  for (const AlsaHint& h : hints) {
    const juce::String id = textFromBytes(h.id);
    // The prefixes include the colon, so the plain id default passes while a form such as
    // default:CARD=PCH is dropped.
    if (id.isEmpty() || id.startsWith("default:") || id.startsWith("sysdefault:") ||
        id.startsWith("plughw:") || id == "null") {
      continue;
    }
    // ALSA descriptions can span several lines; they are joined to fit a one-line list entry.
    juce::String name = textFromBytes(h.description).replace("\n", "; ");
    if (name.isEmpty()) name = id;
    // An empty IOID differs from both words, so such a device goes into both lists, except that
    // dsnoop only captures and dmix only plays.
    const bool isOutput = h.ioid != "Input" && !id.startsWith("dsnoop");
    const bool isInput = h.ioid != "Output" && !id.startsWith("dmix");
    if (isInput) {
      lists.inputNames.add(name);
      lists.inputIds.add(id);
    }
    if (isOutput) {
      lists.outputNames.add(name);
      lists.outputIds.add(id);
    }
  }
  if (!lists.outputIds.contains("default")) {
    test(lists, "default", "Default ALSA Output", "Default ALSA Input");
  }
  if (!lists.outputIds.contains("pulse")) {
    test(lists, "pulse", "Pulseaudio output", "Pulseaudio input");
  }
  // default is moved last and so ends up on top, with pulse second.
  for (const char* id : {"pulse", "default"}) {
    moveToFront(lists.outputIds, lists.outputNames, id);
    moveToFront(lists.inputIds, lists.inputNames, id);
  }
  numberDuplicates(lists.inputNames);
  numberDuplicates(lists.outputNames);
  return lists;
}

// ---------------------------------------------------------------------------------------------
// One open PCM stream.

class AlsaPcmDevice {
 public:
  // Reports failure through the error text and not by an exception. Only an empty text means that
  // the handle is open, which setParameters and the transfers rely on.
  AlsaPcmDevice(const juce::String& id, bool forInput) {
    const int err =
        snd_pcm_open(&handle_, id.toRawUTF8(),
                     forInput ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, SND_PCM_ASYNC);
    if (err >= 0) return;
    handle_ = nullptr;
    // ALSA returns negated errno values, hence the sign change.
    if (-err == EBUSY) {
      error = "The device \"" + id + "\" is busy (another application is using it).";
    } else if (-err == ENOENT) {
      error = "The device \"" + id + "\" is not available.";
    } else {
      error = "Could not open " + juce::String(forInput ? "input" : "output") + " device \"" + id +
              "\": " + alsaErrorText(err) + " (" + juce::String(err) + ")";
    }
  }

  ~AlsaPcmDevice() { closeHandle(); }

  void closeHandle() {
    if (handle_ != nullptr) snd_pcm_close(handle_);
    handle_ = nullptr;
  }
  // Gives a blocked transfer a way out: the stream turns non-blocking and a wait that is
  // interrupted gives up instead of waiting again.
  void abort() {
    if (handle_ != nullptr) snd_pcm_abort(handle_);
  }

  // Agrees the hardware and then the software parameters with the device; on false, error holds
  // the reason. Each set call narrows the configurations left in hw, so earlier choices win over
  // later ones: access and format first, then rate, channels and periods. Nothing is applied
  // before snd_pcm_hw_params.
  bool setParameters(unsigned sampleRate, int numChannels, int bufferSize) {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(handle_, hw) < 0) {
      error = "Broken configuration for this PCM: no configurations available";
      return false;
    }
    if (snd_pcm_hw_params_set_access(handle_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0) {
      interleaved_ = true;
    } else if (!failed(
                   snd_pcm_hw_params_set_access(handle_, hw, SND_PCM_ACCESS_RW_NONINTERLEAVED))) {
      interleaved_ = false;
    } else {
      return false;  // with the reason as the error, so the opening fails visibly
    }
    bool formatFound = false;
    for (const FormatChoice& f : kFormats) {
      if (snd_pcm_hw_params_set_format(handle_, hw, f.format) >= 0) {
        layout_ = f.layout;
        bitDepth = f.layout.bitDepth();
        formatFound = true;
        break;
      }
    }
    if (!formatFound) {
      error = "device doesn't support a compatible PCM format";
      return false;
    }
    unsigned periods = alsaPeriodCount();
    unsigned rate = sampleRate;
    snd_pcm_uframes_t periodSize = static_cast<snd_pcm_uframes_t>(bufferSize);
    int dir = 0;
    // The chain stops at the first failure, so the error text belongs to the step that went wrong.
    if (failed(snd_pcm_hw_params_set_rate_near(handle_, hw, &rate, nullptr)) ||
        failed(snd_pcm_hw_params_set_channels(handle_, hw, static_cast<unsigned>(numChannels))) ||
        failed(snd_pcm_hw_params_set_periods_near(handle_, hw, &periods, &dir)) ||
        failed(snd_pcm_hw_params_set_period_size_near(handle_, hw, &periodSize, &dir)) ||
        failed(snd_pcm_hw_params(handle_, hw))) {
      return false;
    }
    snd_pcm_uframes_t frames = 0;
    latency = 0;
    // Read back because the "near" calls may have settled on other values than those asked for.
    if (snd_pcm_hw_params_get_periods(hw, &periods, &dir) >= 0 &&
        snd_pcm_hw_params_get_period_size(hw, &frames, &dir) >= 0) {
      // All periods but one can lie ahead of the one in progress: 3 periods of 512 frames give
      // 1024 frames.
      latency = static_cast<int>(frames) * (static_cast<int>(periods) - 1);
    }
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_uframes_t boundary = 0;
    // The boundary is where ALSA's frame counters wrap. As the stop threshold it turns off the
    // automatic stop on an xrun; as the silence size, with a threshold of 0, it has played-out
    // space filled with silence, so a late block leaves a gap and old audio is not repeated. The
    // start threshold lets one block set the stream going.
    if (failed(snd_pcm_sw_params_current(handle_, sw)) ||
        failed(snd_pcm_sw_params_get_boundary(sw, &boundary)) ||
        failed(snd_pcm_sw_params_set_silence_threshold(handle_, sw, 0)) ||
        failed(snd_pcm_sw_params_set_silence_size(handle_, sw, boundary)) ||
        failed(snd_pcm_sw_params_set_start_threshold(handle_, sw,
                                                     static_cast<snd_pcm_uframes_t>(bufferSize))) ||
        failed(snd_pcm_sw_params_set_stop_threshold(handle_, sw, boundary)) ||
        failed(snd_pcm_sw_params(handle_, sw))) {
      return false;
    }
    channelsRunning = numChannels;
    // Sized here for the block the thread transfers, so the audio thread never allocates.
    scratch_.assign(4u * static_cast<size_t>(bufferSize) * static_cast<size_t>(numChannels), 0);
    return true;
  }

  // The thread's channel buffers hold at least channelsRunning channels of numSamples.
  bool write(juce::AudioBuffer<float>& buffer, int numSamples) {
    float* const* data = buffer.getArrayOfWritePointers();
    snd_pcm_sframes_t n;
    const int bytes = layout_.bytes();
    if (interleaved_) {
      uint8_t* out = scratch_.data();
      for (int i = 0; i < numSamples; ++i) {
        // Writing all channels of a frame before the next frame gives the interleaved order: with
        // two 16-bit channels, frame 1 of channel 0 starts at byte 4.
        for (int ch = 0; ch < channelsRunning; ++ch, out += bytes) layout_.store(data[ch][i], out);
      }
      callTransferHook();
      n = snd_pcm_writei(handle_, scratch_.data(), static_cast<snd_pcm_uframes_t>(numSamples));
    } else {
      // In place: a device sample never takes more room than a float, so forward is safe.
      for (int ch = 0; ch < channelsRunning; ++ch) {
        auto* raw = reinterpret_cast<uint8_t*>(data[ch]);
        // With 2-byte samples, sample 1 lands in bytes 2 and 3, which belong to float 0, already
        // read. Afterwards the channel no longer holds floats, so the next pass has to fill it
        // anew.
        for (int i = 0; i < numSamples; ++i) layout_.store(data[ch][i], raw + i * bytes);
      }
      callTransferHook();
      n = snd_pcm_writen(handle_, reinterpret_cast<void**>(const_cast<float**>(data)),
                         static_cast<snd_pcm_uframes_t>(numSamples));
    }
    return transferDone(n);
  }

  bool read(juce::AudioBuffer<float>& buffer, int numSamples) {
    float* const* data = buffer.getArrayOfWritePointers();
    snd_pcm_sframes_t n;
    const int bytes = layout_.bytes();
    if (interleaved_) {
      // Cleared first, so that a short or failed read gives silence and not a repeat of the last
      // block.
      std::fill(scratch_.begin(), scratch_.end(), 0);
      callTransferHook();
      n = snd_pcm_readi(handle_, scratch_.data(), static_cast<snd_pcm_uframes_t>(numSamples));
      const uint8_t* in = scratch_.data();
      for (int i = 0; i < numSamples; ++i) {
        for (int ch = 0; ch < channelsRunning; ++ch, in += bytes) data[ch][i] = layout_.load(in);
      }
    } else {
      callTransferHook();
      n = snd_pcm_readn(handle_, reinterpret_cast<void**>(const_cast<float**>(data)),
                        static_cast<snd_pcm_uframes_t>(numSamples));
      // In place, backwards: the float grows over the samples not yet read.
      for (int ch = 0; ch < channelsRunning; ++ch) {
        const auto* raw = reinterpret_cast<const uint8_t*>(data[ch]);
        // With 3-byte samples, float 2 fills bytes 8 to 11 while the samples still to be read, 0
        // and 1, end at byte 5.
        for (int i = numSamples - 1; i >= 0; --i) data[ch][i] = layout_.load(raw + i * bytes);
      }
    }
    return transferDone(n);
  }

  snd_pcm_t* handle() const { return handle_; }

  juce::String error;
  int bitDepth = 16;
  int channelsRunning = 0;
  int latency = 0;
  // Raised on the audio thread and read by getXRunCount on others, hence atomic.
  std::atomic<int> xruns{0};

 private:
  // ALSA reports errors as negative values; zero and above count as success and leave the error
  // text alone.
  bool failed(int err) {
    if (err >= 0) return false;
    error = alsaErrorText(err);
    return true;
  }

  // Runs just before the transfer while inTransfer is set, so a hook that blocks looks to close
  // like a stuck device call.
  static void callTransferHook() {
    if (auto hook = ALSAAudioIODevice::transferHookForTests.load()) hook();
  }

  // False when the stream cannot go on.
  bool transferDone(snd_pcm_sframes_t n) {
    // A count below the requested number of frames passes as success too.
    if (n >= 0) return true;
    if (n == -EPIPE) xruns.fetch_add(1, std::memory_order_relaxed);
    // Recovery handles an xrun, a suspended device and an interrupted call, and hands other errors
    // back, which ends the thread's loop. The block that met the error is not sent again.
    return snd_pcm_recover(handle_, static_cast<int>(n), 1) >= 0;
  }

  snd_pcm_t* handle_ = nullptr;
  bool interleaved_ = true;
  SampleLayout layout_;
  std::vector<uint8_t> scratch_;
};

// ---------------------------------------------------------------------------------------------

class ALSAThread : public juce::Thread {
 public:
  // Probes here, before any stream is opened, so that the channel names and rates are known for a
  // closed device. An empty id leaves its direction with no channels.
  ALSAThread(const juce::String& inputId, const juce::String& outputId)
      : juce::Thread("Juce ALSA"), inputId_(inputId), outputId_(outputId) {
    ProbeResult in, out;
    probePcmDevice(inputId, in, false, true);
    probePcmDevice(outputId, out, true, false);
    minChansIn = in.minIn;
    maxChansIn = in.maxIn;
    minChansOut = out.minOut;
    maxChansOut = out.maxOut;
    sampleRates = in.rates;
    for (double r : out.rates) sampleRates.addIfNotAlreadyThere(r);
    for (unsigned i = 1; i <= maxChansOut; ++i) channelNamesOut.add("channel " + juce::String(i));
    for (unsigned i = 1; i <= maxChansIn; ++i) channelNamesIn.add("channel " + juce::String(i));
  }

  ~ALSAThread() override { close(); }

  // Opens the streams and starts the thread; the outcome is read through getError, where an empty
  // text means success. The channel sets come by value because they are cut and filled up to suit
  // the device.
  void open(juce::BigInteger inputChannels, juce::BigInteger outputChannels, double rate,
            int size) {
    close();
    error.clear();
    sampleRate = rate;
    bufferSize = size;

    // A stream carries every channel from 0 to the highest one wanted, within the device's range.
    // Channel 0 alone gives a count of 1, which a device with exactly 2 channels raises to 2.
    const int inCount = std::clamp(inputChannels.getHighestBit() + 1, static_cast<int>(minChansIn),
                                   static_cast<int>(maxChansIn));
    // Drops wanted channels the device does not have: with channels 0 to 3 wanted and a count of
    // 2, channels 2 and 3 are cleared.
    inputChannels.setRange(inCount, inputChannels.getHighestBit() + 1, false);
    inputBuffer.setSize(std::max(inCount, 1), bufferSize);
    inputBuffer.clear();

    // Outputs are filled up even when none was wanted, so a playback device with a minimum of 2 is
    // opened with channels 0 and 1. Inputs are filled up further down, and only if at least one
    // was wanted.
    requireChannels(outputChannels, minChansOut, maxChansOut);
    const int outCount = std::clamp(outputChannels.getHighestBit() + 1,
                                    static_cast<int>(minChansOut), static_cast<int>(maxChansOut));
    outputChannels.setRange(outCount, outputChannels.getHighestBit() + 1, false);
    outputBuffer.setSize(std::max(outCount, 1), bufferSize);
    outputBuffer.clear();
    activeInputs = inputChannels;
    activeOutputs = outputChannels;

    if (!activeOutputs.isZero() && outputId_.isNotEmpty() &&
        !openStream(outputDevice, outputId_, false, activeOutputs, minChansOut, maxChansOut,
                    outputLatency)) {
      return;
    }
    if (!activeInputs.isZero() && inputId_.isNotEmpty()) {
      // The channels added here lie below the device's minimum, which the input buffer already
      // covers.
      requireChannels(activeInputs, minChansIn, maxChansIn);
      if (!openStream(inputDevice, inputId_, true, activeInputs, minChansIn, maxChansIn,
                      inputLatency)) {
        return;
      }
    }

    if (outputDevice == nullptr && inputDevice == nullptr) {
      error = "no channels";
      return;
    }
    if (outputDevice != nullptr && inputDevice != nullptr) {
      // Linked streams start and stop together. The result is ignored: devices that cannot be
      // linked simply run side by side.
      snd_pcm_link(outputDevice->handle(), inputDevice->handle());
    }
    if (inputDevice != nullptr && failed(snd_pcm_prepare(inputDevice->handle()))) return;
    if (outputDevice != nullptr && failed(snd_pcm_prepare(outputDevice->handle()))) return;

    // Must come before the start, as the thread reads these lists without a lock.
    buildCallbackPointers();
    startThread(juce::Thread::Priority::highest);
    // Waits up to 1000 times 5 ms, about 5 seconds, for the first pass, and gives up early if the
    // thread has already ended.
    for (int i = 0; i < 1000 && numCallbacks.load() == 0; ++i) {
      if (!isThreadRunning()) break;
      juce::Thread::sleep(5);
    }
    if (numCallbacks.load() == 0) error = "device didn't start";
  }

  // Ends the thread in growing steps: a request to exit, 400 ms of patience, abort and signals if
  // a transfer hangs, and force as the last resort. With no thread running it just resets the
  // state, which open relies on.
  void close() {
    if (isThreadRunning()) {
      signalThreadShouldExit();
      const int callbacksBefore = numCallbacks.load();
      waitForThreadToExit(400);
      // Stuck means still running, inside a read or write, and without a new pass since the
      // request. A slow callback does not count, as inTransfer is false while it runs.
      const bool stuck =
          isThreadRunning() && inTransfer.load() && numCallbacks.load() == callbacksBefore;
      if (stuck) {
        // A transfer that does not come back: abort the streams, then interrupt the call
        // that holds the thread; the handles are closed only once the thread has ended.
        if (outputDevice) outputDevice->abort();
        if (inputDevice) inputDevice->abort();
        // Repeated because a signal that arrives just before the call blocks wakes nothing. 60
        // rounds of 100 ms allow about 6 seconds.
        for (int i = 0; i < 60 && isThreadRunning(); ++i) {
          interrupt();
          waitForThreadToExit(100);
        }
      }
      // A stuck thread has had its 6 seconds above, so only 1 ms is left before force; any other
      // thread gets them here.
      if (!stopThread(stuck ? 1 : 6000)) {
        // Killed by force: it may still be inside a stream, so the handles are left open.
        if (outputDevice) outputDevice.release();
        if (inputDevice) inputDevice.release();
      }
      // The thread's last act is to say it has finished with the streams: taking that lock
      // orders everything it did before what follows here.
      const std::lock_guard<std::mutex> l(aliveMutex);
    }
    outputDevice.reset();
    inputDevice.reset();
    outputBuffer.setSize(1, 1);
    inputBuffer.setSize(1, 1);
    // Back to zero, so that the next open waits for a pass of its own thread.
    numCallbacks.store(0);
  }

  // The thread holds this lock during a callback, so the call waits for one in progress; after it
  // returns, the previous callback is not called again.
  void setCallback(juce::AudioIODeviceCallback* cb) {
    const juce::ScopedLock sl(callbackLock);
    callback = cb;
  }
  juce::AudioIODeviceCallback* currentCallback() {
    const juce::ScopedLock sl(callbackLock);
    return callback;
  }

  void run() override {
    // The handler has to be in place before alive allows interrupt to send the signal, because an
    // unhandled real-time signal ends the process.
    interruptSignal();
    {
      const std::lock_guard<std::mutex> l(aliveMutex);
      nativeThread = pthread_self();
      alive = true;
    }
    acquireRealtimeScheduling(65, "Alsa");
    // Only the presence of the variable counts, and it is read once per process. When set, the
    // wait for room in the output moves from before the callback to after it.
    static const bool safeOrder = getenv("KVL_ALSA_SAFE") != nullptr;

    while (!threadShouldExit()) {
      if (inputDevice != nullptr) {
        // With capture alone the wait for data happens here, for at most 2 seconds at a time, so
        // an exit request is noticed even when no data comes.
        if (outputDevice == nullptr) {
          failed(snd_pcm_wait(inputDevice->handle(), kWaitMilliseconds));  // the loop goes on
          if (threadShouldExit()) break;
          // This call brings ALSA's view of the stream up to date and reveals an xrun, which is
          // then repaired before the transfer.
          const snd_pcm_sframes_t avail = snd_pcm_avail_update(inputDevice->handle());
          if (avail < 0) snd_pcm_recover(inputDevice->handle(), static_cast<int>(avail), 0);
        }
        inTransfer.store(true);
        const bool ok = inputDevice->read(inputBuffer, bufferSize);
        inTransfer.store(false);
        if (!ok) break;
      }
      if (threadShouldExit()) break;

      if (!safeOrder && outputDevice != nullptr) {
        failed(snd_pcm_wait(outputDevice->handle(), kWaitMilliseconds));
        if (threadShouldExit()) break;
      }

      // The audio thread only tries the lock: while another thread holds it, the block goes out as
      // silence and the thread does not wait.
      if (callbackLock.tryEnter()) {
        if (callback != nullptr) {
          callback->audioDeviceIOCallbackWithContext(
              inputPointers.data(), static_cast<int>(inputPointers.size()), outputPointers.data(),
              static_cast<int>(outputPointers.size()), bufferSize, {});
        } else {
          for (float* p : outputPointers) std::fill(p, p + bufferSize, 0.0f);
        }
        callbackLock.exit();
      } else {
        for (float* p : outputPointers) std::fill(p, p + bufferSize, 0.0f);
      }
      // Counts passes with and without a callback. open waits for the first, and close compares
      // the count to see whether the thread still moves.
      numCallbacks.fetch_add(1);

      if (outputDevice != nullptr) {
        if (safeOrder) {
          failed(snd_pcm_wait(outputDevice->handle(), kWaitMilliseconds));
          if (threadShouldExit()) break;
        }
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(outputDevice->handle());
        if (avail < 0) snd_pcm_recover(outputDevice->handle(), static_cast<int>(avail), 0);
        inTransfer.store(true);
        const bool ok = outputDevice->write(outputBuffer, bufferSize);
        inTransfer.store(false);
        if (!ok) break;
      }
    }
    inTransfer.store(false);
    const std::lock_guard<std::mutex> l(aliveMutex);
    // Cleared under the lock, so interrupt no longer signals a thread id that is about to become
    // invalid.
    alive = false;
  }

  juce::String getError() {
    const std::lock_guard<std::mutex> l(errorMutex);
    return error;
  }

  juce::String error;  // written by the thread only through failed()
  std::mutex errorMutex;
  double sampleRate = 0;
  int bufferSize = 0;
  int outputLatency = 0, inputLatency = 0;
  juce::Array<double> sampleRates;
  juce::StringArray channelNamesOut, channelNamesIn;
  unsigned minChansOut = 0, maxChansOut = 0, minChansIn = 0, maxChansIn = 0;
  juce::BigInteger activeInputs, activeOutputs;
  std::unique_ptr<AlsaPcmDevice> outputDevice, inputDevice;

 private:
  // Sets the text under the lock, since getError may read it from another thread at the same
  // moment.
  bool failed(int err) {
    if (err >= 0) return false;
    const std::lock_guard<std::mutex> l(errorMutex);
    error = alsaErrorText(err);
    return true;
  }

  // Adds channels from the first upward until at least `minimum` are in the set.
  static void requireChannels(juce::BigInteger& set, unsigned minimum, unsigned maximum) {
    // Channel 3 alone with a minimum of 2 becomes channels 0 and 3; a set that is large enough is
    // left unchanged.
    for (unsigned i = 0; static_cast<unsigned>(set.countNumberOfSetBits()) < minimum && i < maximum;
         ++i) {
      set.setBit(static_cast<int>(i));
    }
  }

  // Opens one direction's stream over its active channels; false, with the error text set,
  // when it cannot be opened or set up.
  bool openStream(std::unique_ptr<AlsaPcmDevice>& stream, const juce::String& id, bool forInput,
                  const juce::BigInteger& active, unsigned minChans, unsigned maxChans,
                  int& latency) {
    auto device = std::make_unique<AlsaPcmDevice>(id, forInput);
    if (device->error.isEmpty()) {
      const int chans = std::clamp(active.getHighestBit() + 1, static_cast<int>(minChans),
                                   static_cast<int>(maxChans));
      device->setParameters(static_cast<unsigned>(sampleRate), chans, bufferSize);
    }
    // Judged by the text alone, since both the constructor and setParameters fill it when they
    // fail.
    if (device->error.isNotEmpty()) {
      error = device->error;
      return false;
    }
    latency = device->latency;
    // Handed over only on success, so the null tests in open and run tell which directions are in
    // use.
    stream = std::move(device);
    return true;
  }

  // The thread cannot finish while the signal is sent, so its id is still valid.
  void interrupt() {
    const std::lock_guard<std::mutex> l(aliveMutex);
    if (alive) pthread_kill(nativeThread, interruptSignal());
  }

  // Only active channels are passed on, packed together: with channels 0 and 2 active, the
  // callback's index 1 is device channel 2. Output channels left out keep the silence that open
  // put into the buffer.
  void buildCallbackPointers() {
    inputPointers.clear();
    outputPointers.clear();
    for (int i = 0; i <= activeInputs.getHighestBit(); ++i) {
      if (activeInputs[i]) inputPointers.push_back(inputBuffer.getWritePointer(i));
    }
    for (int i = 0; i <= activeOutputs.getHighestBit(); ++i) {
      if (activeOutputs[i]) outputPointers.push_back(outputBuffer.getWritePointer(i));
    }
  }

  juce::String inputId_, outputId_;
  juce::AudioBuffer<float> outputBuffer, inputBuffer;
  std::vector<const float*> inputPointers;
  std::vector<float*> outputPointers;
  // Guards the callback pointer and is held while the callback runs. The error text and the
  // thread's alive state have mutexes of their own.
  juce::CriticalSection callbackLock;
  juce::AudioIODeviceCallback* callback = nullptr;
  std::atomic<int> numCallbacks{0};
  std::atomic<bool> inTransfer{false};
  std::mutex aliveMutex;
  pthread_t nativeThread{};
  bool alive = false;
};

// ---------------------------------------------------------------------------------------------

ALSAAudioIODevice::ALSAAudioIODevice(const juce::String& deviceName, const juce::String& typeName,
                                     const juce::String& inputId, const juce::String& outputId)
    : juce::AudioIODevice(deviceName, typeName),
      inputId_(inputId),
      outputId_(outputId),
      thread_(std::make_unique<ALSAThread>(inputId, outputId)) {}

ALSAAudioIODevice::~ALSAAudioIODevice() { close(); }

juce::StringArray ALSAAudioIODevice::getOutputChannelNames() { return thread_->channelNamesOut; }
juce::StringArray ALSAAudioIODevice::getInputChannelNames() { return thread_->channelNamesIn; }
juce::Array<double> ALSAAudioIODevice::getAvailableSampleRates() { return thread_->sampleRates; }

// Fifty sizes with growing steps: 16 apart up to 64, 32 up to 512, 64 up to 1024, 128 up to 2048,
// then 256, ending at 6144.
juce::Array<int> ALSAAudioIODevice::getAvailableBufferSizes() {
  juce::Array<int> sizes;
  int n = 16;
  for (int i = 0; i < 50; ++i) {
    sizes.add(n);
    n += n < 64 ? 16 : (n < 512 ? 32 : (n < 1024 ? 64 : (n < 2048 ? 128 : 256)));
  }
  return sizes;
}

// A size or rate of zero or less leaves the choice to the device: 512 frames, and the first listed
// rate of at least 44100. With 22050, 32000 and 48000 listed that is 48000; with none high enough,
// 44100 is tried anyway.
juce::String ALSAAudioIODevice::open(const juce::BigInteger& inputChannels,
                                     const juce::BigInteger& outputChannels, double sampleRate,
                                     int bufferSizeSamples) {
  close();
  if (bufferSizeSamples <= 0) bufferSizeSamples = kDefaultBufferSize;
  if (sampleRate <= 0) {
    sampleRate = 44100;
    for (double r : thread_->sampleRates) {
      if (r >= 44100) {
        sampleRate = r;
        break;
      }
    }
  }
  thread_->open(inputChannels, outputChannels, sampleRate, bufferSizeSamples);
  isOpen_ = thread_->getError().isEmpty();
  return thread_->getError();
}

void ALSAAudioIODevice::close() {
  // The callback is detached and told of the stop before the thread and its streams go.
  stop();
  thread_->close();
  isOpen_ = false;
}

// The callback is prepared before it is installed, as the thread may call it with the very next
// block. On a device that is not open it is dropped without being called.
void ALSAAudioIODevice::start(juce::AudioIODeviceCallback* callback) {
  if (!isOpen_) callback = nullptr;
  if (callback != nullptr) callback->audioDeviceAboutToStart(this);
  thread_->setCallback(callback);
  isStarted_ = callback != nullptr;
}

void ALSAAudioIODevice::stop() {
  // Fetched first because start(nullptr) clears it. That call also waits for a block in progress,
  // so audioDeviceStopped comes after the last callback.
  juce::AudioIODeviceCallback* old = thread_->currentCallback();
  start(nullptr);
  if (old != nullptr) old->audioDeviceStopped();
}

// A device whose thread has recorded an error does not count as playing, even if it was started.
bool ALSAAudioIODevice::isPlaying() { return isStarted_ && thread_->getError().isEmpty(); }
juce::String ALSAAudioIODevice::getLastError() { return thread_->getError(); }
int ALSAAudioIODevice::getCurrentBufferSizeSamples() { return thread_->bufferSize; }
double ALSAAudioIODevice::getCurrentSampleRate() { return thread_->sampleRate; }

int ALSAAudioIODevice::getCurrentBitDepth() {
  if (thread_->outputDevice) return thread_->outputDevice->bitDepth;
  if (thread_->inputDevice) return thread_->inputDevice->bitDepth;
  return 16;
}

juce::BigInteger ALSAAudioIODevice::getActiveOutputChannels() const {
  return thread_->activeOutputs;
}
juce::BigInteger ALSAAudioIODevice::getActiveInputChannels() const { return thread_->activeInputs; }
int ALSAAudioIODevice::getOutputLatencyInSamples() { return thread_->outputLatency; }
int ALSAAudioIODevice::getInputLatencyInSamples() { return thread_->inputLatency; }

// The counts live in the streams, so closing the device brings the total back to 0.
int ALSAAudioIODevice::getXRunCount() const noexcept {
  int n = 0;
  if (thread_->outputDevice) n += thread_->outputDevice->xruns.load();
  if (thread_->inputDevice) n += thread_->inputDevice->xruns.load();
  return n;
}

// ---------------------------------------------------------------------------------------------

ALSAAudioIODeviceType::ALSAAudioIODeviceType(const juce::String& typeName, bool onlySoundCards)
    : juce::AudioIODeviceType(typeName), onlySoundCards_(onlySoundCards) {
  // The handler applies to the whole process and not just to this object; the destructor puts
  // ALSA's own back.
  snd_lib_error_set_handler(&silentAlsaErrorHandler);
}

ALSAAudioIODeviceType::~ALSAAudioIODeviceType() {
  snd_lib_error_set_handler(nullptr);
  // ALSA keeps the configuration it has read in a global cache, which would otherwise stay
  // allocated.
  snd_config_update_free_global();
}

void ALSAAudioIODeviceType::scanForDevices() {
  // Scans once per object; later calls keep the lists as they are.
  if (hasScanned_) return;
  hasScanned_ = true;
  if (!onlySoundCards_) {
    lists_ = buildAlsaDeviceLists(readPcmHints(), &testAlsaDevice);
    return;
  }
  lists_ = {};
  listSoundCards();
  numberDuplicates(lists_.inputNames);
  numberDuplicates(lists_.outputNames);
}

void ALSAAudioIODeviceType::listSoundCards() {
  snd_ctl_card_info_t* cardInfo;
  snd_pcm_info_t* pcmInfo;
  snd_ctl_card_info_alloca(&cardInfo);
  snd_pcm_info_alloca(&pcmInfo);
  // -1 asks snd_card_next for the first card, and it returns to -1 after the last.
  int card = -1;
  // The limit is tested once per card, so the last card taken can still carry the lists beyond 65
  // entries.
  while (std::max(lists_.inputIds.size(), lists_.outputIds.size()) < 65) {
    if (snd_card_next(&card) < 0 || card < 0) break;
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, ("hw:" + juce::String(card)).toRawUTF8(), SND_CTL_NONBLOCK) < 0)
      continue;
    if (snd_ctl_card_info(ctl, cardInfo) >= 0) {
      juce::String cardId = snd_ctl_card_info_get_id(cardInfo);
      // ALSA would read an id made only of digits as a card index, so the real index takes its
      // place, as in hw:0.
      if (cardId.removeCharacters("0123456789").isEmpty()) cardId = juce::String(card);
      juce::String cardName = snd_ctl_card_info_get_name(cardInfo);
      if (cardName.isEmpty()) cardName = cardId;
      for (int device = -1; snd_ctl_pcm_next_device(ctl, &device) >= 0 && device >= 0;) {
        snd_pcm_info_set_device(pcmInfo, static_cast<unsigned>(device));
        // Starts with a count of 1 and takes the true number once the first subdevice has
        // answered. If that one offers neither direction, the loop ends and the device is left
        // out.
        for (int sub = 0, subCount = 1; sub < subCount; ++sub) {
          snd_pcm_info_set_subdevice(pcmInfo, static_cast<unsigned>(sub));
          snd_pcm_info_set_stream(pcmInfo, SND_PCM_STREAM_CAPTURE);
          const bool isInput = snd_ctl_pcm_info(ctl, pcmInfo) >= 0;
          snd_pcm_info_set_stream(pcmInfo, SND_PCM_STREAM_PLAYBACK);
          const bool isOutput = snd_ctl_pcm_info(ctl, pcmInfo) >= 0;
          if (!isInput && !isOutput) continue;
          if (sub == 0)
            subCount = std::max(1, static_cast<int>(snd_pcm_info_get_subdevices_count(pcmInfo)));
          juce::String id = "hw:" + cardId + "," + juce::String(device);
          juce::String name = cardName + ", " + snd_pcm_info_get_name(pcmInfo);
          // Only a device with several subdevices gets a third part in its id: hw:PCH,0 against
          // hw:PCH,0,1.
          if (subCount > 1) {
            id << "," << sub;
            name << " {" << snd_pcm_info_get_subdevice_name(pcmInfo) << "}";
          }
          if (isInput) {
            lists_.inputIds.add(id);
            lists_.inputNames.add(name);
          }
          if (isOutput) {
            lists_.outputIds.add(id);
            lists_.outputNames.add(name);
          }
        }
      }
    }
    // Also reached when the card's information could not be read, so every control handle that was
    // opened is closed.
    snd_ctl_close(ctl);
  }
}

juce::StringArray ALSAAudioIODeviceType::getDeviceNames(bool wantInputNames) const {
  return wantInputNames ? lists_.inputNames : lists_.outputNames;
}

// Falls back to the first entry when no device has the id default.
int ALSAAudioIODeviceType::getDefaultDeviceIndex(bool forInput) const {
  const int i = (forInput ? lists_.inputIds : lists_.outputIds).indexOf("default");
  return i >= 0 ? i : 0;
}

int ALSAAudioIODeviceType::getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const {
  auto* d = dynamic_cast<ALSAAudioIODevice*>(device);
  // A null pointer or a device of another type has no place in these lists.
  if (d == nullptr) return -1;
  return asInput ? lists_.inputIds.indexOf(d->inputId()) : lists_.outputIds.indexOf(d->outputId());
}

juce::AudioIODevice* ALSAAudioIODeviceType::createDevice(const juce::String& outputDeviceName,
                                                         const juce::String& inputDeviceName) {
  // The position of a name leads to its id because both lists are kept parallel, and numbered
  // duplicates give twins different names.
  const int out = lists_.outputNames.indexOf(outputDeviceName);
  const int in = lists_.inputNames.indexOf(inputDeviceName);
  if (out < 0 && in < 0) return nullptr;
  const juce::String name = out >= 0 ? outputDeviceName : inputDeviceName;
  // A direction whose name was not found gets an empty id, which the probe and open treat as
  // unused. The caller owns the new device.
  return new ALSAAudioIODevice(name, getTypeName(), in >= 0 ? lists_.inputIds[in] : juce::String(),
                               out >= 0 ? lists_.outputIds[out] : juce::String());
}

juce::AudioIODeviceType* createAlsaDeviceType() { return new ALSAAudioIODeviceType("ALSA"); }

}  // namespace vesk
