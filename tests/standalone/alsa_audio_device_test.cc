/*
 * Runs the ALSA device type against configurations written to a temporary home, so that no sound
 * card is needed. A test writes the configuration, scans, creates a device by its listed name,
 * opens it, starts a callback and closes it. Output ends in WAV files, which readWav parses and
 * measureTone reduces to a length and a number of cycles; input comes from a pipe that the test
 * fills. What depends on the environment, replaced hooks or the exact error output mostly runs in
 * a child process, so it cannot leak into other tests.
 */
#include "standalone/alsa_audio_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "standalone/realtime_priority.h"
#include "tests/standalone/devices_support.h"
#include "tests/support/capture.h"

namespace vesk {
namespace alsa_audio_device_test {

// Registered while static objects are set up, which is before the tests run. The test framework
// takes ownership of the environment, so it is not deleted here.
const auto* const kJuce = ::testing::AddGlobalTestEnvironment(new test::JuceEnvironment);

// The file plugin behind a plug layer writes a correct 16-bit WAV; the null PCM is not paced.
std::string testConfig(const test::AlsaHome& home) {
  // Each PCM stands for one rule of the listing: "dmix" in the name means output only and "dsnoop"
  // input only, same1 and same2 share a description and must be numbered, and quiet hides itself.
  // The linear plugin takes integer samples only, which rules out floating point for "Integer
  // only".
  return "pcm.null { type null }\n"
         "pcm.wavfile { type file; slave.pcm \"null\"; file \"" +
         home.path("out16.wav") +
         "\"; format \"wav\" }\n"
         "pcm.!default { type plug; slave { pcm \"wavfile\"; format S16_LE; rate 48000 } }\n"
         "pcm.intfile { type file; slave.pcm \"null\"; file \"" +
         home.path("int16.wav") +
         "\"; format \"wav\" }\n"
         "pcm.intonly { type linear; slave { pcm \"intfile\"; format S16_LE } "
         "hint { show on; description \"Integer only\" } }\n"
         "pcm.dmixfake { type null; hint { show on; description \"Fake dmix\" } }\n"
         "pcm.dsnoopfake { type null; hint { show on; description \"Fake snoop\" } }\n"
         "pcm.same1 { type null; hint { show on; description \"Same Desc\" } }\n"
         "pcm.same2 { type null; hint { show on; description \"Same Desc\" } }\n"
         "pcm.quiet { type null; hint { show off } }\n";
}

// All zeros means that no usable header was found, so a missing or foreign file fails the checks
// of the format and does not crash the reader.
struct Wav {
  int channels = 0, rate = 0, bits = 0;
  std::vector<int16_t> samples;  // 16-bit data only
};

// Walks the chunks of a RIFF file: after the 12-byte file header each chunk has a 4-byte name, a
// 4-byte size and its body. The numbers are copied out as they lie in memory, which fits a
// little-endian machine.
Wav readWav(const std::string& path) {
  const std::string bytes = test::readFile(path);
  Wav w;
  auto u32 = [&](size_t at) {
    uint32_t v;
    // Copied instead of read through a cast pointer, because an offset in the file need not be
    // aligned for the type.
    memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u16 = [&](size_t at) {
    uint16_t v;
    memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0) return w;
  // The condition guarantees that the name and the size of the chunk can be read; a shorter rest
  // at the end is ignored.
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const size_t size = u32(at + 4);
    if (id == "fmt ") {
      // The body of the chunk starts at at + 8 with a 2-byte format tag, so the channels follow at
      // 10, the rate at 12 and the bits per sample at 22.
      w.channels = u16(at + 10);
      w.rate = static_cast<int>(u32(at + 12));
      w.bits = u16(at + 22);
    } else if (id == "data") {
      // The size in the header may not be final: read to the end of the file.
      const size_t n = (bytes.size() - at - 8) / 2;
      w.samples.resize(n);
      memcpy(w.samples.data(), bytes.data() + at + 8, n * 2);
      // The samples were taken up to the end of the file, so there is no later chunk to look for.
      break;
    }
    // Steps over the chunk's header and body: a "fmt " chunk of 16 bytes at 12 is followed by the
    // next chunk at 12 + 8 + 16 = 36.
    at += 8 + size;
  }
  return w;
}

// The frames from the first to the last sound of channel 0, and its zero crossings there.
struct Tone {
  long frames = 0;
  long risingCrossings = 0;
};

Tone measureTone(const Wav& w) {
  Tone t;
  // The maximum keeps an empty Wav, which has 0 channels, from dividing by zero; it has no frames
  // and gives an empty Tone.
  const long frames = static_cast<long>(w.samples.size()) / std::max(w.channels, 1);
  long first = -1, last = -1;
  for (long i = 0; i < frames; ++i) {
    // Samples are interleaved, so frame i of channel 0 is at i * channels. Silence before and
    // after the tone is left out by keeping the first and last frames that are not 0.
    if (w.samples[static_cast<size_t>(i * w.channels)] != 0) {
      if (first < 0) first = i;
      last = i;
    }
  }
  if (first < 0) return t;
  // The sine starts at phase 0, so its first sample is silent.
  t.frames = last - first + 2;
  for (long i = first; i < last; ++i) {
    const int16_t a = w.samples[static_cast<size_t>(i * w.channels)];
    const int16_t b = w.samples[static_cast<size_t>((i + 1) * w.channels)];
    // Counts one crossing per cycle. A sample of exactly 0 between a negative and a positive one
    // counts once, since the following pair starts at 0 and not below it.
    if (a < 0 && b >= 0) ++t.risingCrossings;
  }
  return t;
}

class AlsaAudioTest : public ::testing::Test {
 protected:
  // The configuration has to be in place before a test scans, because the scan lists what it finds
  // there.
  void SetUp() override { home_.writeConfig(testConfig(home_)); }

  // The framework requires a scan before names are asked for or devices created, so the type is
  // handed out already scanned.
  std::unique_ptr<ALSAAudioIODeviceType> scannedType() {
    auto type = std::make_unique<ALSAAudioIODeviceType>("ALSA");
    type->scanForDevices();
    return type;
  }

  // Plays `blocks` blocks of 440 Hz on the default output at 48 kHz / 256 frames; the number
  // of callbacks, or -1 when the device did not open.
  int playSineOnDefault(int blocks) {
    auto type = scannedType();
    std::unique_ptr<juce::AudioIODevice> device(
        type->createDevice(type->getDeviceNames(false)[type->getDefaultDeviceIndex(false)], ""));
    // The 3 is a bit mask with bits 0 and 1 set, which asks for the first two output channels.
    // open returns an error text, and an empty one means success.
    if (device == nullptr || !device->open({}, juce::BigInteger(3), 48000, 256).isEmpty()) {
      return -1;
    }
    test::SineCallback sine(440.0, blocks);
    device->start(&sine);
    test::waitFor([&] { return sine.calls.load() >= blocks; });
    sine.released.store(true);
    device->close();
    // Read after close, when the device no longer calls back, so the number is final. It may be
    // larger than blocks.
    return sine.calls.load();
  }

  test::AlsaHome home_;
};

TEST(AlsaDeviceLists, NamesDirectionsOrderAndNumbering) {
  // The third field is the direction, and an empty one means both. The first five entries must not
  // appear in the lists by way of their hints; the rest cover naming, order and numbering.
  const std::vector<AlsaHint> hints = {
      {"", "Empty id", ""},
      {"default:CARD=x", "Skipped", ""},
      {"sysdefault:CARD=x", "Skipped", ""},
      {"plughw:0,0", "Skipped", ""},
      {"null", "Discard all samples", ""},
      {"hw:0,0", "Card\nFront", ""},
      {"mic", "Mic", "Input"},
      {"spk", "", "Output"},
      {"dmix:0", "Mixer", ""},
      {"dsnoop:0", "Snooper", ""},
      {"pulse", "Pulse", ""},
      {"a", "Twin", ""},
      {"b", "Twin", ""},
      {"c", "Twin", ""},
  };
  int tested = 0;
  const AlsaDeviceLists lists =
      buildAlsaDeviceLists(hints, [&](AlsaDeviceLists& l, const juce::String& id,
                                      const juce::String& out, const juce::String& in) {
        ++tested;
        EXPECT_EQ(id, "default") << "pulse is listed, so only default is probed";
        // Acts as a probe that succeeded in both directions. The builder leaves it to the probe to
        // add the entries, so without these lines "default" would be absent from both lists.
        l.outputNames.add(out);
        l.outputIds.add(id);
        l.inputNames.add(in);
        l.inputIds.add(id);
      });
  EXPECT_EQ(tested, 1);
  // "pulse" moves up behind "default" although its hint comes late; the others keep the order of
  // the hints. "mic" and "dsnoop:0" are missing because they are inputs.
  EXPECT_EQ(lists.outputIds.joinIntoString(","), "default,pulse,hw:0,0,spk,dmix:0,a,b,c");
  // A line break in a description becomes "; ", an empty description is replaced by the id, as for
  // "spk", and equal names are numbered from 1, the first one included.
  EXPECT_EQ(lists.outputNames.joinIntoString("|"),
            "Default ALSA Output|Pulse|Card; Front|spk|Mixer|Twin (1)|Twin (2)|Twin (3)");
  EXPECT_EQ(lists.inputIds.joinIntoString(","), "default,pulse,hw:0,0,mic,dsnoop:0,a,b,c");
  EXPECT_EQ(lists.inputNames.joinIntoString("|"),
            "Default ALSA Input|Pulse|Card; Front|Mic|Snooper|Twin (1)|Twin (2)|Twin (3)");
}

TEST_F(AlsaAudioTest, ListsTheConfiguredDevices) {
  auto type = scannedType();
  const juce::StringArray outputs = type->getDeviceNames(false);
  const juce::StringArray inputs = type->getDeviceNames(true);
  ASSERT_FALSE(outputs.isEmpty());
  SCOPED_TRACE(outputs.joinIntoString("|") + " / " + inputs.joinIntoString("|"));
  // The default PCM is put first in the list, so its index is 0 however many other devices the
  // system offers.
  EXPECT_EQ(type->getDefaultDeviceIndex(false), 0) << outputs.joinIntoString("|");
  EXPECT_TRUE(outputs.contains("Integer only"));
  EXPECT_TRUE(outputs.contains("Fake dmix"));
  EXPECT_FALSE(inputs.contains("Fake dmix"));
  EXPECT_TRUE(inputs.contains("Fake snoop"));
  EXPECT_FALSE(outputs.contains("Fake snoop"));
  EXPECT_TRUE(outputs.contains("Same Desc (1)"));
  EXPECT_TRUE(outputs.contains("Same Desc (2)"));
  EXPECT_FALSE(outputs.contains("Same Desc"));
  EXPECT_FALSE(outputs.contains("null"));
  EXPECT_FALSE(outputs.contains("quiet")) << "a hidden PCM is not listed";
  // Unknown names give a null pointer at creation, not a device that fails later when it is
  // opened.
  EXPECT_EQ(type->createDevice("no such device", "nor this"), nullptr);
}

TEST(AlsaAudioEmpty, AnEmptyConfigurationListsNoDevice) {
  test::AlsaHome home;
  home.writeConfig("\n");
  ALSAAudioIODeviceType type("ALSA");
  type.scanForDevices();
  EXPECT_TRUE(type.getDeviceNames(false).isEmpty())
      << type.getDeviceNames(false).joinIntoString("|");
  EXPECT_TRUE(type.getDeviceNames(true).isEmpty());
  EXPECT_EQ(type.createDevice("Default ALSA Output", ""), nullptr);

  // This machine has no sound card, whatever the configuration says.
  home.writeConfig("pcm.null { type null }\npcm.!default { type plug; slave.pcm \"null\" }\n");
  ALSAAudioIODeviceType cards("ALSA", true);
  cards.scanForDevices();
  // The expectation holds only where the system has no sound device nodes. On other machines the
  // scan still runs, but what it lists is not checked.
  if (access("/dev/snd", F_OK) != 0) {
    EXPECT_TRUE(cards.getDeviceNames(false).isEmpty());
  }
}

TEST_F(AlsaAudioTest, PlaysASineIntoTheFilePlugin) {
  auto type = scannedType();
  const int defaultIndex = type->getDefaultDeviceIndex(false);
  const juce::String name = type->getDeviceNames(false)[defaultIndex];
  std::unique_ptr<juce::AudioIODevice> device(type->createDevice(name, ""));
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->getOutputChannelNames()[0], "channel 1");
  EXPECT_TRUE(device->getAvailableSampleRates().contains(48000.0));
  EXPECT_EQ(device->getDefaultBufferSize(), 512);

  juce::BigInteger outputs;
  // Sets bits 0 and 1, the same mask that other tests write as BigInteger(3).
  outputs.setRange(0, 2, true);
  ASSERT_EQ(device->open({}, outputs, 48000, 256), "");
  EXPECT_EQ(device->getCurrentSampleRate(), 48000);
  EXPECT_EQ(device->getCurrentBufferSizeSamples(), 256);
  // With three periods the latency is (3 - 1) * 256 = 512 frames; the period being played is not
  // counted.
  EXPECT_EQ(device->getOutputLatencyInSamples(), 2 * 256) << "three periods, one playing";
  EXPECT_EQ(device->getActiveOutputChannels(), outputs);

  constexpr int kBlocks = 40;
  test::SineCallback sine(440.0, kBlocks);
  device->start(&sine);
  EXPECT_TRUE(sine.started.load());
  EXPECT_TRUE(device->isPlaying());
  ASSERT_TRUE(test::waitFor([&] { return sine.calls.load() >= kBlocks; }));
  sine.released.store(true);
  // Closing comes before the file is read: it stops the thread, so nothing is added to the file
  // while it is measured.
  device->close();
  EXPECT_TRUE(sine.stopped.load());
  EXPECT_FALSE(device->isOpen());

  const Wav wav = readWav(home_.path("out16.wav"));
  EXPECT_EQ(wav.channels, 2);
  EXPECT_EQ(wav.rate, 48000);
  EXPECT_EQ(wav.bits, 16);
  const Tone tone = measureTone(wav);
  // 40 blocks are 10240 frames. One block of tolerance allows for a block more or less around the
  // stop.
  EXPECT_NEAR(tone.frames, kBlocks * 256, 256);
  // 440 Hz over the tone's length, within one crossing.
  const double expected = 440.0 * static_cast<double>(tone.frames) / 48000.0;
  // 10240 frames hold 440 * 10240 / 48000 = 93.87 cycles, of which 93 full ones end in a rising
  // crossing. The tolerance of 1 covers the unfinished cycle.
  EXPECT_NEAR(static_cast<double>(tone.risingCrossings), expected, 1.0);
}

// The other wait order (callback, then wait, then write) plays the same tone. The switch is
// read once per process, so a child plays it.
TEST_F(AlsaAudioTest, TheSafeWaitOrderPlaysTheSameTone) {
  const test::ChildResult r = test::runInChild([&] {
    // Set before the device type is first used in the child, since a later change would find the
    // switch already read.
    setenv("KVL_ALSA_SAFE", "1", 1);
    playSineOnDefault(30);
    const Tone tone = measureTone(readWav(home_.path("out16.wav")));
    // The child has its own memory, so the measured numbers come back as text on its standard
    // output.
    printf("%ld %ld", tone.frames, tone.risingCrossings);
  });
  long frames = 0, crossings = 0;
  // Both numbers must be there. If the child failed before printing, the test stops here and shows
  // the child's error output.
  ASSERT_EQ(sscanf(r.out.c_str(), "%ld %ld", &frames, &crossings), 2) << r.err;
  EXPECT_NEAR(frames, 30 * 256, 256);
  EXPECT_NEAR(static_cast<double>(crossings), 440.0 * static_cast<double>(frames) / 48000.0, 1.0);
}

TEST_F(AlsaAudioTest, ZeroBufferAndRateTakeTheDefaults) {
  auto type = scannedType();
  std::unique_ptr<juce::AudioIODevice> device(
      type->createDevice(type->getDeviceNames(false)[0], ""));
  ASSERT_NE(device, nullptr);
  // Zero stands for "not given". The default PCM is a plug that converts rates, so it accepts
  // 44100 although the slave below it runs at 48000.
  ASSERT_EQ(device->open({}, juce::BigInteger(3), 0, 0), "");
  EXPECT_EQ(device->getCurrentBufferSizeSamples(), 512);
  EXPECT_EQ(device->getCurrentSampleRate(), 44100);
  device->close();
}

TEST_F(AlsaAudioTest, AnIntegerOnlySlaveGetsThirtyTwoBitIntegers) {
  auto type = scannedType();
  std::unique_ptr<juce::AudioIODevice> device(type->createDevice("Integer only", ""));
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->open({}, juce::BigInteger(3), 48000, 256), "");
  EXPECT_EQ(device->getCurrentBitDepth(), 32);
  test::SineCallback sine(440.0, 20);
  device->start(&sine);
  ASSERT_TRUE(test::waitFor([&] { return sine.calls.load() >= 20; }));
  sine.released.store(true);
  device->close();
  // The slave turns our 32-bit integers into 16 bits: a wrong byte order or scale would not
  // come out as the tone.
  const Wav wav = readWav(home_.path("int16.wav"));
  ASSERT_EQ(wav.bits, 16);
  const Tone tone = measureTone(wav);
  EXPECT_NEAR(tone.frames, 20 * 256, 256);
  EXPECT_NEAR(static_cast<double>(tone.risingCrossings), 440.0 * tone.frames / 48000.0, 1.0);
  int16_t peak = 0;
  for (int16_t s : wav.samples) peak = std::max<int16_t>(peak, s);
  // The sine has half amplitude, so 16-bit samples should peak at 32768 / 2 = 16384. A wrong scale
  // would keep the length and the crossings right but miss this.
  EXPECT_NEAR(peak, 16384, 200) << "half scale";
}

TEST_F(AlsaAudioTest, ADeviceThatWentAwayIsNotAvailable) {
  auto type = scannedType();
  std::unique_ptr<juce::AudioIODevice> device(type->createDevice("Same Desc (2)", ""));
  ASSERT_NE(device, nullptr);
  // The PCM leaves the configuration between the listing and the opening.
  home_.writeConfig("pcm.same1 { type null }\n");
  // The device is made from the listing, so creation succeeds and the loss shows up at open. The
  // message names the PCM id "same2", not the description the device was chosen by.
  EXPECT_EQ(device->open({}, juce::BigInteger(3), 48000, 256),
            "The device \"same2\" is not available.");
  EXPECT_FALSE(device->isOpen());
}

TEST(AlsaPeriods, TheEnvironmentChoosesTwoToThirtyTwo) {
  struct Case {
    const char* value;  // null: unset
    unsigned periods;
    const char* err;
  };
  // Besides the limits 2 and 32 and their neighbours, the list has text after a number and an
  // empty value. An empty value is a wrong setting and is reported, while an unset one gives 3 in
  // silence.
  const Case cases[] = {
      {nullptr, 3, ""},
      {"2", 2, "ALSA periods: 2\n"},
      {"32", 32, "ALSA periods: 32\n"},
      {"0", 3, "KVL_ALSA_PERIODS \"0\""},
      {"1", 3, "KVL_ALSA_PERIODS \"1\""},
      {"33", 3, "KVL_ALSA_PERIODS \"33\""},
      {"-4", 3, "KVL_ALSA_PERIODS \"-4\""},
      {"abc", 3, "KVL_ALSA_PERIODS \"abc\""},
      {"4x", 3, "KVL_ALSA_PERIODS \"4x\""},
      {"", 3, "KVL_ALSA_PERIODS \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // One child per case leaves this process's environment alone and gives each value a first read
    // and an error output of its own.
    const test::ChildResult r = test::runInChild([&] {
      if (c.value) {
        setenv("KVL_ALSA_PERIODS", c.value, 1);
      } else {
        unsetenv("KVL_ALSA_PERIODS");
      }
      printf("%u", alsaPeriodCount());
    });
    EXPECT_EQ(r.out, std::to_string(c.periods));
    // An empty expectation asks for no error output at all. It cannot go through find, which finds
    // an empty text in any string.
    if (*c.err == '\0') {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // None of the accepted values in the table is 3, so a 3 with a value set means that the value
    // was refused.
    if (c.periods == 3 && c.value) {
      EXPECT_NE(r.err.find("using 3"), std::string::npos) << r.err;
    }
  }
}

TEST_F(AlsaAudioTest, TwoPeriodsFromTheEnvironmentShortenTheLatency) {
  // Set before the device is opened, because the number of periods goes into its buffer. Two
  // periods leave one waiting: (2 - 1) * 256 = 256.
  home_.env().set("KVL_ALSA_PERIODS", "2");
  auto type = scannedType();
  std::unique_ptr<juce::AudioIODevice> device(
      type->createDevice(type->getDeviceNames(false)[0], ""));
  ASSERT_EQ(device->open({}, juce::BigInteger(3), 48000, 256), "");
  EXPECT_EQ(device->getOutputLatencyInSamples(), 256);
  device->close();
}

// A refused real-time request is said once, and the device plays all the same.
int refuseScheduling(pthread_t, int, const sched_param*) { return EPERM; }

TEST_F(AlsaAudioTest, RefusedRealTimeSchedulingIsSaidOnceAndAudioRuns) {
  const test::ChildResult r = test::runInChild([&] {
    realtimeSchedulingCalls().setScheduling = &refuseScheduling;
    printf("%d", playSineOnDefault(10));
  });
  // At least 10 callbacks show that the device ran without real-time priority; a failed open would
  // have printed -1.
  EXPECT_GE(std::atoi(r.out.c_str()), 10);
  const std::string line =
      "Alsa thread could not acquire real-time scheduling, error 1 -- Operation not permitted\n";
  // Compares the whole error output, so a second copy of the message or any other line fails the
  // test.
  EXPECT_EQ(r.err, line);
}

// ------------------------------------------------------------------------------------------
// A transfer that never comes back, the way a stalled driver holds the thread.

int stallPipe[2] = {-1, -1};
// These are shared between the test and the device's thread, which runs the hook, hence the
// atomics.
std::atomic<bool> stallArmed{false};
std::atomic<bool> stallEntered{false};
std::atomic<int> stallWakeError{0};

void stallInTransfer() {
  // The exchange lets exactly one transfer stall for each time the hook is armed. Later calls
  // return at once, so the thread cannot get stuck again after it was interrupted.
  if (!stallArmed.exchange(false)) return;
  stallEntered.store(true);
  pollfd fd{stallPipe[0], POLLIN, 0};
  // Nothing is ever written to the pipe: only an interrupt ends the wait.
  const int n = poll(&fd, 1, -1);
  // errno is saved right after poll, before another call on this thread can change it. A 0 would
  // mean that poll came back without an error.
  stallWakeError.store(n < 0 ? errno : 0);
}

TEST_F(AlsaAudioTest, ClosingADeviceStuckInATransferBreaksItOutFirst) {
  ASSERT_EQ(pipe(stallPipe), 0);
  auto type = scannedType();
  std::unique_ptr<juce::AudioIODevice> device(type->createDevice("Fake dmix", ""));
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->open({}, juce::BigInteger(3), 48000, 256), "");
  // So many blocks that the tone cannot run out while the test waits for the stall.
  test::SineCallback sine(440.0, 1 << 30);
  device->start(&sine);
  ALSAAudioIODevice::transferHookForTests.store(&stallInTransfer);
  // Armed after the hook is installed and the device is running, so the next transfer is the one
  // that stalls.
  stallArmed.store(true);
  // Closing before the thread is in the wait would test an ordinary stop and not the interrupt.
  ASSERT_TRUE(test::waitFor([] { return stallEntered.load(); }));

  device->close();  // must come back, with the thread gone before its streams are closed

  EXPECT_EQ(stallWakeError.load(), EINTR) << "the thread was interrupted, not killed";
  EXPECT_FALSE(device->isOpen());
  EXPECT_TRUE(sine.stopped.load());
  // The hook is static and would be called for the devices of later tests too. The pipe is closed
  // last, when no thread can still be polling it.
  ALSAAudioIODevice::transferHookForTests.store(nullptr);
  close(stallPipe[0]);
  close(stallPipe[1]);
}

}  // namespace alsa_audio_device_test
}  // namespace vesk

namespace vesk {
namespace alsa_audio_device_test {

// Keeps the first channel of what the device captured.
class CaptureCallback : public juce::AudioIODeviceCallback {
 public:
  explicit CaptureCallback(int blocks) : blocks_(blocks) {}
  void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const*,
                                        int, int numSamples,
                                        const juce::AudioIODeviceCallbackContext&) override {
    // Only the device's thread changes the counter, so a load and a later store are enough. The
    // store comes after the samples are in place.
    const int n = calls.load();
    // Samples are kept for the first blocks_ calls, which bounds the memory; the calls after that
    // are still counted.
    if (n < blocks_ && numInputs > 0) {
      captured.insert(captured.end(), inputs[0], inputs[0] + numSamples);
      channels = numInputs;
    }
    calls.store(n + 1);
  }
  void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
  void audioDeviceStopped() override {}

  std::atomic<int> calls{0};
  std::vector<float> captured;  // read once the device is closed
  int channels = 0;

 private:
  int blocks_;
};

TEST(AlsaCapture, ReadsWhatTheCaptureStreamDelivers) {
  test::AlsaHome home;
  // The capture stream reads a pipe that a thread of the test keeps filling, so the stream
  // never runs dry however fast the unpaced thread reads. Held open here for reading and
  // writing, opening it never waits for a peer.
  const std::string fifo = home.path("in.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Without blocking, a write to a full pipe returns at once, so the writer can look at the stop
  // flag between attempts.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stopWriting{false};
  // Two channels of 16-bit samples: channel 0 counts up by 4 per frame.
  std::thread writer([&] {
    // 2 * 256 samples are 1024 bytes, less than the size up to which a pipe takes a write whole or
    // not at all. Frames are therefore never torn, and a failed write can be repeated from its
    // start.
    std::vector<int16_t> block(2 * 256);
    for (int frame = 0; !stopWriting.load();) {
      for (size_t i = 0; i < block.size(); i += 2, ++frame) {
        // The count goes on across blocks and falls back to 0 after 8192 frames, since 8192 * 4 =
        // 32768 is one more than a sample can hold.
        block[i] = static_cast<int16_t>((frame * 4) % 32768);
        // A constant on the second channel gives steps of 0, so swapped or mixed channels would
        // not pass as the ramp.
        block[i + 1] = -1000;
      }
      // Whole blocks only (a pipe takes them whole); a full pipe waits for the reader.
      while (write(fd, block.data(), block.size() * 2) < 0 && !stopWriting.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  // Stops the writer when an assertion leaves the test early: destroying a thread that is still
  // joinable ends the process. It is declared after the thread, so it is destroyed first.
  struct StopWriter {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~StopWriter() {
      stop.store(true);
      if (thread.joinable()) thread.join();
    }
  } stopWriter{stopWriting, writer};
  home.writeConfig(
      "pcm.null { type null }\n"
      "pcm.capfile { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" +
      fifo +
      "\"; format \"raw\" }\n"
      "pcm.mic { type plug; slave { pcm \"capfile\"; format S16_LE; rate 48000; channels 2 }"
      " hint { show on; description \"Test mic\" } }\n");
  ALSAAudioIODeviceType type("ALSA");
  type.scanForDevices();
  ASSERT_TRUE(type.getDeviceNames(true).contains("Test mic"))
      << type.getDeviceNames(true).joinIntoString("|");
  std::unique_ptr<juce::AudioIODevice> device(type.createDevice("", "Test mic"));
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->open(juce::BigInteger(3), {}, 48000, 256), "");
  EXPECT_EQ(device->getActiveInputChannels(), juce::BigInteger(3));
  CaptureCallback capture(20);
  device->start(&capture);
  const bool captured = test::waitFor([&] { return capture.calls.load() >= 20; });
  // The order matters: the writer is joined before its descriptor is closed, so it never writes to
  // a closed one, and the device is closed last.
  stopWriting.store(true);
  writer.join();
  ::close(fd);  // no writer left: a read waiting on the pipe ends
  device->close();
  ASSERT_TRUE(captured);

  EXPECT_EQ(capture.channels, 2);
  ASSERT_GE(capture.captured.size(), 256u * 10);
  // Whatever block the thread started with, consecutive samples step by 4 / 32768.
  int steps = 0;
  for (size_t i = 1; i < capture.captured.size(); ++i) {
    const float d = capture.captured[i] - capture.captured[i - 1];
    // One step is about 0.000122, so the tolerance of 0.000001 tells it from a repeated or a
    // skipped frame, which would give 0 or twice the step.
    steps += std::fabs(d - 4.0f / 32768.0f) < 1e-6f ? 1 : 0;
  }
  // 20 blocks give 5120 samples, in which the ramp can wrap at most once. The remaining tenth
  // leaves room for gaps in the stream without letting noise pass.
  EXPECT_GT(steps, static_cast<int>(capture.captured.size()) * 9 / 10);
}

}  // namespace alsa_audio_device_test
}  // namespace vesk
