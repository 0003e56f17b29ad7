// The audio export: a short two-voice sequence rendered through the organ into every format,
// each file read back by an independent program (sox, flac, lame); the names it chooses, what
// a cancel, a read-only folder or a missing encoder leave behind, and the dither.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bas/path.h"
#include "standalone/bounce_task.h"
#include "standalone/export_settings.h"
#include "standalone/sequence_save.h"
#include "tests/eng/expect_fatal.h"
#include "tests/standalone/tool_runner.h"
#include "tests/standalone/transport_rig.h"
#include "tests/support/frequency.h"
#include "tests/support/output_targets.h"

namespace vesk {
namespace {

using test::midiEvent;
using test::TransportTest;

mode_t fileType(const std::string& path) { return test::entryOf(path).type; }

// Stands in for the progress window: Cancel is pressed after `cancelAfter` checks.
class FakeProgress : public BounceProgress {
 public:
  void open(const juce::String& t, double& p) override {
    titles.push_back(t);
    progress = &p;
    shown = true;
  }
  void setMessage(const juce::String& text) override { messages.push_back(text); }
  void pump() override {}
  bool active() override { return shown && (cancelAfter < 0 || checks++ < cancelAfter); }
  void close() override {
    if (shown && progress != nullptr) lastProgress = *progress;
    shown = false;
  }

  int cancelAfter = -1;
  int checks = 0;
  bool shown = false;
  double* progress = nullptr;  // the task's, while the window is shown
  double lastProgress = -1;
  std::vector<juce::String> titles;
  std::vector<juce::String> messages;
};

// C4 and G4 held together for 1.1 s on the first manual.
MidiSequence twoVoices() {
  MidiSequence s;
  s.events.push_back(midiEvent(0.0, {0x90, 60, 100}));
  s.events.push_back(midiEvent(0.0, {0x90, 67, 100}));
  s.events.push_back(midiEvent(1.1, {0x80, 60, 0}));
  s.events.push_back(midiEvent(1.1, {0x80, 67, 0}));
  return s;
}

double noteFrequency(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

struct Audio {
  int channels = 0;
  double rate = 0;
  std::vector<float> left;
  float peak = 0;
};

// Any file sox reads, as 32-bit float samples.
Audio readWithSox(const std::string& file, const std::string& work) {
  Audio a;
  const std::string raw = work + ".f32";
  const std::string info = work + ".info";
  EXPECT_EQ(test::runProgram({"soxi", "-c", file}, info), 0);
  a.channels = std::atoi(test::readFile(info).c_str());
  EXPECT_EQ(test::runProgram({"soxi", "-r", file}, info), 0);
  a.rate = std::atof(test::readFile(info).c_str());
  EXPECT_EQ(test::runProgram({"sox", file, "-t", "raw", "-e", "floating-point", "-b", "32", raw}),
            0);
  const std::string bytes = test::readFile(raw);
  std::vector<float> all(bytes.size() / sizeof(float));
  std::memcpy(all.data(), bytes.data(), all.size() * sizeof(float));
  for (size_t i = 0; a.channels > 0 && i < all.size(); i += static_cast<size_t>(a.channels)) {
    a.left.push_back(all[i]);
  }
  for (float v : all) a.peak = std::max(a.peak, std::fabs(v));
  return a;
}

std::string soxInfo(const std::string& option, const std::string& file, const std::string& work) {
  const std::string out = work + ".soxi";
  EXPECT_EQ(test::runProgram({"soxi", option, file}, out), 0);
  std::string s = test::readFile(out);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class Bounce : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    out = host().home() / "out";
    std::filesystem::create_directories(out);
    load(twoVoices());
  }
  void TearDown() override {
    std::filesystem::permissions(out, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(out);
    TransportTest::TearDown();
  }

  std::unique_ptr<DoBounceMessage> request(const std::string& path, int format, int bits,
                                           bool normalize) {
    auto m = std::make_unique<DoBounceMessage>();
    m->path = juce::String(path);
    m->format = format;
    m->sampleRate = 44100;
    m->bitsPerSample = bits;
    m->normalize = normalize;
    return m;
  }
  void bounce(const std::unique_ptr<DoBounceMessage>& m) {
    handleBounceMessage(*m, *transport, plugin(), *services, progress);
  }

  std::string out;
  FakeProgress progress;
};

// Every format, read back by its own reader: channels, rate, depth, a length that holds the
// sequence and its fading sound, both notes in tune, the normalised peak at -1 dB.
TEST_F(Bounce, WritesEveryFormatThatItsOwnReaderReadsBack) {
  struct Case {
    const char* file;
    int format;
    int bits;
    bool normalize;
    const char* writtenBits;  // as soxi reports it on the decoded file
  };
  const Case cases[] = {
      {"wav16.wav", DoBounceMessage::kWav, 16, false, "16"},
      {"wav16n.wav", DoBounceMessage::kWav, 16, true, "16"},
      {"wav24n.wav", DoBounceMessage::kWav, 24, true, "24"},
      {"wav32n.wav", DoBounceMessage::kWav, 32, true, "32"},
      {"flac32n.flac", DoBounceMessage::kFlac, 32, true, "24"},  // FLAC stops at 24 bits
      {"mp3n.mp3", DoBounceMessage::kMp3, 16, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = out + "/" + c.file;
    bounce(request(file, c.format, c.bits, c.normalize));
    ASSERT_TRUE(std::filesystem::exists(file)) << services->warnings.size();
    std::string decoded = file;
    if (c.format == DoBounceMessage::kFlac) {
      EXPECT_EQ(test::runProgram({"flac", "-t", "-s", file}), 0);
      decoded = file + ".wav";
      ASSERT_EQ(test::runProgram({"flac", "-d", "-s", "-f", "-o", decoded, file}), 0);
    } else if (c.format == DoBounceMessage::kMp3) {
      decoded = file + ".wav";
      ASSERT_EQ(test::runProgram({"lame", "--quiet", "--decode", file, decoded}), 0);
    }
    if (c.writtenBits != nullptr) {
      EXPECT_EQ(soxInfo("-b", decoded, file), c.writtenBits);
    }
    const Audio a = readWithSox(decoded, file);
    EXPECT_EQ(a.channels, 2);
    EXPECT_EQ(a.rate, 44100.0);
    const double seconds = static_cast<double>(a.left.size()) / 44100.0;
    EXPECT_GT(seconds, 1.1);
    EXPECT_LT(seconds, 1.1 + 31.0);
    for (int note : {60, 67}) {
      const double f = ::test::measureFrequency(a.left.data() + 35280, 8820, 44100.0,
                                              noteFrequency(note));
      EXPECT_NEAR(1200 * std::log2(f / noteFrequency(note)), 0.0, 3.0) << note;
    }
    if (c.normalize) {
      const double db = 20 * std::log10(a.peak);
      // Lossless formats hold the peak to their last bit; the encoder moves it a little.
      EXPECT_NEAR(db, -1.0, c.format == DoBounceMessage::kMp3 ? 0.5 : 0.01);
    } else {
      EXPECT_LT(a.peak, 1.0f);
      EXPECT_GT(a.peak, 0.01f);
    }
  }
  EXPECT_TRUE(services->warnings.empty());
  // Nothing but the files themselves and what the test decoded is left in the folder.
  for (const auto& e : std::filesystem::directory_iterator(out)) {
    const std::string n = e.path().filename().string();
    EXPECT_TRUE(n.find(".partial") == std::string::npos && n.find(".tmp") == std::string::npos)
        << n;
  }
  EXPECT_EQ(progress.titles.front(), "Exporting to wav16.wav");
  EXPECT_EQ(progress.messages.back(), "finalizing...");
  EXPECT_EQ(progress.lastProgress, 1.0);
}

TEST_F(Bounce, NamesFilesInAFolderAfterTheSequenceOrItsPlaylistEntry) {
  // A short sequence without a path.
  MidiSequence tiny;
  tiny.events.push_back(midiEvent(0.0, {0x90, 60, 100}));
  tiny.events.push_back(midiEvent(0.05, {0x80, 60, 0}));
  load(tiny);
  bounce(request(out, DoBounceMessage::kWav, 16, false));
  EXPECT_TRUE(std::filesystem::exists(out + "/tessivar-unnamed-1.wav"));

  // A playlist exported to a file: each entry gets its own name in that file's folder, and
  // two entries of the same name do not overwrite each other.
  const std::string lists = host().home() / "lists";
  std::filesystem::create_directories(lists + "/one");
  std::filesystem::create_directories(lists + "/two");
  ASSERT_TRUE(saveSequenceAsMidiFile(Path(lists + "/one/a.mid", true), tiny, false));
  ASSERT_TRUE(saveSequenceAsMidiFile(Path(lists + "/two/a.mid", true), tiny, false));
  ASSERT_TRUE(saveSequenceAsMidiFile(Path(lists + "/two/b.mid", true), tiny, false));
  transport->playlist->load({juce::String(lists + "/one/a.mid"),
                             juce::String(lists + "/two/a.mid"),
                             juce::String(lists + "/two/b.mid")},
                            true, 0);
  auto m = request(lists + "/ignored.wav", DoBounceMessage::kWav, 16, false);
  m->wholePlaylist = true;
  bounce(m);
  EXPECT_EQ(test::folderEntries(lists),
            (std::vector<std::string>{"a (2).wav", "a.wav", "b.wav", "one", "two"}));
  EXPECT_EQ(progress.titles.back(), "Exporting to b.wav");
}

// A cancelled export, normalised or not, and an export whose encoder is missing leave an
// earlier file of that name as it was and nothing else behind.
TEST_F(Bounce, ACancelOrAMissingEncoderLeavesTheOldFileAlone) {
  const std::string target = out + "/take.wav";
  test::writeFile(target, "old");
  for (bool normalize : {false, true}) {
    SCOPED_TRACE(normalize);
    progress.cancelAfter = 3;
    progress.checks = 0;
    bounce(request(target, DoBounceMessage::kWav, 16, normalize));
    EXPECT_EQ(test::readFile(target), "old");
    EXPECT_EQ(test::folderEntries(out), std::vector<std::string>{"take.wav"});
  }

  // A cancel during a playlist export ends the whole export.
  MidiSequence tiny;
  tiny.events.push_back(midiEvent(0.0, {0x90, 60, 100}));
  tiny.events.push_back(midiEvent(0.5, {0x80, 60, 0}));
  const std::string lists = host().home() / "cancelled";
  std::filesystem::create_directories(lists);
  ASSERT_TRUE(saveSequenceAsMidiFile(Path(lists + "/a.mid", true), tiny, false));
  ASSERT_TRUE(saveSequenceAsMidiFile(Path(lists + "/b.mid", true), tiny, false));
  transport->playlist->load({juce::String(lists + "/a.mid"), juce::String(lists + "/b.mid")},
                            true, 0);
  progress.titles.clear();
  progress.cancelAfter = 2;
  progress.checks = 0;
  auto whole = request(lists, DoBounceMessage::kWav, 16, false);
  whole->wholePlaylist = true;
  bounce(whole);
  EXPECT_EQ(progress.titles.size(), 1u);
  EXPECT_EQ(test::folderEntries(lists), (std::vector<std::string>{"a.mid", "b.mid"}));

  progress.cancelAfter = -1;
  const std::string mp3 = out + "/take.mp3";
  test::writeFile(mp3, "old");
  auto m = request(mp3, DoBounceMessage::kMp3, 16, false);
  BounceTask task(*transport, plugin(), *services, progress, *m);
  task.programFolder = juce::File(juce::String(host().home() / "no-encoder"));
  EXPECT_FALSE(task.run(m->path, 0));
  ASSERT_EQ(services->warnings.size(), 1u);
  EXPECT_EQ(services->warnings[0],
            "Can't export to MP3: the 'lame' executable was not found in " +
                juce::String(host().home() / "no-encoder/lame"));
  EXPECT_EQ(test::readFile(mp3), "old");
}

TEST_F(Bounce, AReadOnlyFolderGivesAMessage) {
  std::filesystem::permissions(out, std::filesystem::perms::owner_read |
                                        std::filesystem::perms::owner_exec);
  // Whoever has rights over every folder still cannot create files in /proc.
  const std::string target = access(out.c_str(), W_OK) == 0 ? "/proc/export.wav" : out + "/x.wav";
  bounce(request(target, DoBounceMessage::kWav, 16, false));
  ASSERT_EQ(services->warnings.size(), 1u);
  EXPECT_EQ(services->warnings[0], juce::String("Could not write to " + target));
  EXPECT_EQ(test::folderEntries(out), std::vector<std::string>{});
  EXPECT_FALSE(transport->bouncing());
}

// The export follows a link to its file, writes into a FIFO or a device where it stands, keeps
// a replaced file's permissions and refuses a file nobody may write or a FIFO nobody reads,
// staging in the temporary folder where the target has no folder of its own.
TEST_F(Bounce, WritesThroughLinksIntoFifosAndDevicesAndNeverOverAReadOnlyFile) {
  const std::string staging = host().home() / "staging";
  std::filesystem::create_directories(staging);
  const char* oldTmp = std::getenv("TMPDIR");
  const std::string savedTmp = oldTmp ? oldTmp : "";
  setenv("TMPDIR", staging.c_str(), 1);
  auto isWav = [](const std::string& bytes) { return bytes.compare(0, 4, "RIFF") == 0; };

  // A file with its own permissions, and a link to it.
  const std::string file = out + "/take.wav";
  test::writeFile(file, "old");
  chmod(file.c_str(), 0640);
  const std::string link = out + "/link.wav";
  ASSERT_EQ(symlink("take.wav", link.c_str()), 0);
  bounce(request(link, DoBounceMessage::kWav, 16, false));
  EXPECT_EQ(services->warnings.size(), 0u);
  EXPECT_EQ(fileType(link), S_IFLNK);
  EXPECT_TRUE(isWav(test::readFile(file)));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A FIFO with a reader gets the whole export, normalised or not.
  const std::string fifo = out + "/fifo.wav";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  for (bool normalize : {false, true}) {
    SCOPED_TRACE(normalize);
    test::FifoReader reader(fifo);
    // The reader's open comes first, as it does on its own thread otherwise.
    bounce(request(fifo, DoBounceMessage::kWav, 16, normalize));
    const std::string piped = reader.stop();
    EXPECT_EQ(services->warnings.size(), 0u);
    EXPECT_EQ(fileType(fifo), S_IFIFO);
    EXPECT_TRUE(isWav(piped)) << piped.size();
    EXPECT_GT(piped.size(), 44100u);
  }

  // A device node stays the device.
  const std::string device = out + "/device.wav";
  if (test::makeNullDevice(device)) {
    bounce(request(device, DoBounceMessage::kWav, 16, false));
    EXPECT_EQ(services->warnings.size(), 0u);
    EXPECT_EQ(fileType(device), S_IFCHR);
    std::filesystem::remove(device);
  }

  // Refused with a message: a file nobody may write, a FIFO nobody reads.
  const std::string readOnly = test::writeReadOnlyFile(out + "/read-only.wav", "kept");
  bounce(request(readOnly, DoBounceMessage::kWav, 16, false));
  bounce(request(fifo, DoBounceMessage::kWav, 16, false));
  ASSERT_EQ(services->warnings.size(), 2u);
  EXPECT_EQ(services->warnings[0],
            juce::String("Could not write to " + readOnly + ": Permission denied"));
  EXPECT_EQ(services->warnings[1], juce::String("Could not write to " + fifo));
  EXPECT_EQ(test::readFile(readOnly), "kept");
  EXPECT_EQ(fileType(fifo), S_IFIFO);

  EXPECT_EQ(test::folderEntries(out),
            (std::vector<std::string>{"fifo.wav", "link.wav", "read-only.wav", "take.wav"}));
  EXPECT_EQ(test::folderEntries(staging), std::vector<std::string>{});
  if (oldTmp)
    setenv("TMPDIR", savedTmp.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// A sequence without notes would give a file of silence: a message, and no file. A name whose
// extension names another format than the one written takes the written one's.
TEST_F(Bounce, NothingToPlayGivesAMessageAndANameTakesTheWrittenFormatsExtension) {
  load(MidiSequence());
  bounce(request(out + "/x.wav", DoBounceMessage::kWav, 16, false));
  ASSERT_EQ(services->warnings.size(), 1u);
  EXPECT_TRUE(services->warnings[0].startsWith("Nothing to export")) << services->warnings[0];
  EXPECT_EQ(test::folderEntries(out), std::vector<std::string>{});
  EXPECT_FALSE(transport->bouncing());

  load(twoVoices());
  struct Case {
    const char* name;
    int format;
    const char* written;
    const char* magic;
  };
  for (const Case& c : {Case{"a.flac", DoBounceMessage::kWav, "a.wav", "RIFF"},
                        Case{"b.WAV", DoBounceMessage::kFlac, "b.flac", "fLaC"},
                        Case{"c", DoBounceMessage::kWav, "c.wav", "RIFF"},
                        Case{"d.take", DoBounceMessage::kWav, "d.take", "RIFF"}}) {
    bounce(request(out + "/" + c.name, c.format, 16, false));
    EXPECT_EQ(test::readFile(out + "/" + c.written).substr(0, 4), c.magic) << c.name;
    EXPECT_FALSE(std::filesystem::exists(out + "/" + c.name) && std::string(c.name) != c.written)
        << c.name;
  }
  EXPECT_EQ(services->warnings.size(), 1u);
}

TEST(BounceSettings, FindsTheEncoderInExtraWhenThatFolderExists) {
  test::TempDir dir;
  const juce::File folder(juce::String(dir.path()));
  EXPECT_EQ(lameLocation(folder).getFullPathName(), juce::String(dir / "lame"));
  std::filesystem::create_directories(dir / "extra");
  EXPECT_EQ(lameLocation(folder).getFullPathName(), juce::String(dir / "extra/lame"));
  // The build puts one beside the tests.
  const juce::File program =
      juce::File::getSpecialLocation(juce::File::currentExecutableFile).getParentDirectory();
  EXPECT_TRUE(lameLocation(program).existsAsFile());
}

TEST_F(Bounce, ABitDepthOutsideEightToThirtyTwoIsAnInternalError) {
  for (int bits : {7, 33}) {
    test::expectInternalError(
        [&] {
          auto m = request(out + "/x.wav", DoBounceMessage::kWav, bits, false);
          BounceTask task(*transport, plugin(), *services, progress, *m);
        },
        "standalone/bounce_task.cc:53");
  }
}

// What the export dialog remembers becomes the request; values that are not among its choices
// (an edited or older preferences file) give the first choice.
TEST(BounceSettings, TheDialogsStoredChoicesMakeTheRequest) {
  struct Case {
    const char* fmt;
    const char* rate;
    const char* depth;
    const char* hq;
    int format, sampleRate, bits;
    bool offline;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, DoBounceMessage::kWav, 44100, 16, false},
      {"3", "96000", "24", "1", DoBounceMessage::kMp3, 96000, 24, true},
      {"2", "88000", "32", "0", DoBounceMessage::kFlac, 88000, 32, false},
      {"7", "12345", "20", "0", DoBounceMessage::kWav, 44100, 16, false},
      {"-1", "abc", "", "0", DoBounceMessage::kWav, 44100, 16, false},
  };
  juce::ScopedJuceInitialiser_GUI gui;
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fmt ? c.fmt : "nothing stored");
    test::RecordingServices prefs(dir / "prefs");
    juce::PropertiesFile& p = prefs.getConfig();
    p.clear();
    if (c.fmt) {
      p.setValue("wav_export_fmt", c.fmt);
      p.setValue("wav_export_rate", c.rate);
      p.setValue("wav_export_bit_depth", c.depth);
      p.setValue("wav_export_hq", c.hq);
      p.setValue("wav_export_normalize", "1");
      p.setValue("RecentWav", "/music/take.wav");
    }
    ExportChoices choices = ExportChoices::read(p);
    choices.wholePlaylist = true;
    const std::unique_ptr<DoBounceMessage> m = choices.request();
    EXPECT_EQ(m->format, c.format);
    EXPECT_EQ(m->sampleRate, c.sampleRate);
    EXPECT_EQ(m->bitsPerSample, c.bits);
    EXPECT_EQ(m->offlineFlag, c.offline);
    EXPECT_EQ(m->normalize, c.fmt != nullptr);
    EXPECT_EQ(m->path, c.fmt ? "/music/take.wav" : "");
    EXPECT_TRUE(m->wholePlaylist);

    choices.store(p);
    const ExportChoices again = ExportChoices::read(p);
    EXPECT_EQ(again.request()->sampleRate, c.sampleRate);
    EXPECT_EQ(again.request()->format, c.format);
    EXPECT_EQ(again.request()->bitsPerSample, c.bits);
  }
}

// The dither stays within two steps of its input, and the integer the WAV writer stores for a
// dithered sample is the one the dither rounded to.
TEST(BounceDither, TheWrittenIntegerIsTheDitherDecision) {
  for (int bits : {16, 24}) {
    SCOPED_TRACE(bits);
    DitherState d;
    d.init(bits, 0);
    std::vector<float> samples(4096);
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.01f);
    const std::vector<float> input = samples;
    d.process(samples.data(), static_cast<int>(samples.size()));
    const float step = std::ldexp(1.0f, 1 - bits);
    double meanError = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      EXPECT_LE(std::fabs(samples[i] - input[i]), 4 * step) << i;
      meanError += samples[i] - step / 2 - input[i];
    }
    EXPECT_LT(std::fabs(meanError / samples.size()), step / 4);

    juce::MemoryBlock block;
    {
      juce::WavAudioFormat wav;
      std::unique_ptr<juce::AudioFormatWriter> w(
          wav.createWriterFor(new juce::MemoryOutputStream(block, false), 44100, 1,
                              static_cast<unsigned>(bits), {}, 0));
      ASSERT_NE(w, nullptr);
      const float* channel = samples.data();
      ASSERT_TRUE(w->writeFromFloatArrays(&channel, 1, static_cast<int>(samples.size())));
    }
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> r(
        wav.createReaderFor(new juce::MemoryInputStream(block, false), true));
    ASSERT_NE(r, nullptr);
    std::vector<int> ints(samples.size());
    int* dest = ints.data();
    ASSERT_TRUE(r->read(&dest, 1, 0, static_cast<int>(ints.size()), false));
    // At 24 bits half a step is a couple of float steps of the sample, so the decision and
    // the stored value may differ by the last bit.
    const int slack = bits == 16 ? 0 : 1;
    for (size_t i = 0; i < samples.size(); ++i) {
      const float n = std::round((samples[i] - step / 2) * std::ldexp(1.0f, bits - 1));
      ASSERT_LE(std::abs((ints[i] >> (32 - bits)) - static_cast<int>(n)), slack) << i;
    }
  }
  DitherState floatOutput;
  floatOutput.init(32, 0);
  float v = 0.123f;
  floatOutput.process(&v, 1);
  EXPECT_EQ(v, 0.123f);
}

}  // namespace
}  // namespace vesk
