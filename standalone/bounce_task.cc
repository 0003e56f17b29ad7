/*
 * Renders the loaded sequence, or each playlist entry in turn, to a WAV, FLAC or MP3 file. A
 * message becomes a BounceTask, whose run picks the target, opens a staging file, pulls blocks
 * from the transport between beginBounce and endBounce until the sound has faded, and then puts
 * the result in place of the target. With normalising, the first pass goes to a temporary WAV
 * while the peak is measured, and a second pass applies the gain and the dither. The work is
 * synchronous and pumps the message loop itself, so that the progress window and its cancel button
 * respond.
 */
#include "standalone/bounce_task.h"

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bas/error.h"
#include "bas/i18n.h"
#include "bas/path.h"
#include "bas/string_utils.h"
#include "eng/all_user_params.h"
#include "plugin/brovane_juce_plugin.h"
#include "plugin/juce_text.h"
#include "standalone/playlist_manager.h"
#include "standalone/sequence_document.h"
#include "standalone/transport.h"
#include "standalone/transport_services.h"

namespace vesk {

namespace {

constexpr const char* kBounceTaskSource = "standalone/bounce_task.cc";
// Block peaks that end the tail, for a full scale of 1: below 1e-5 (-100 dB) it ends at once,
// below 1e-4 (-80 dB) after 10 seconds. After 30 seconds even a louder sound is cut.
constexpr float kSilence = 1e-5f;
constexpr float kQuietTail = 1e-4f;
constexpr double kQuietTailSeconds = 10.0;
constexpr double kMaxTailSeconds = 30.0;
constexpr double kFadeMessageSeconds = 3.0;

juce::String marked(const char* text) { return juce::String::fromUTF8(translate(text).c_str()); }

const char* extensionOf(int format) {
  switch (format) {
    case DoBounceMessage::kWav: return "wav";
    case DoBounceMessage::kFlac: return "flac";
    case DoBounceMessage::kMp3: return "mp3";
    default: return "";
  }
}

// A sequence without a note sounds nothing: its export would be a file of silence.
bool hasNotes(const MidiSequence& sequence) {
  // 0x90 to 0x9f are note-ons on the 16 channels. A velocity of 0 means note-off in MIDI and does
  // not count, nor does a muted event.
  for (const MidiSequence::Event& e : sequence.events)
    if ((e.bytes[0] & 0xf0) == 0x90 && e.bytes[2] != 0 && !e.muted) return true;
  return false;
}

// A file name whose extension names an audio format other than the one written would hold
// data its name misstates: it takes the written format's extension, as does a bare name.
juce::File withFormatExtension(const juce::File& file, int format) {
  const juce::String wanted = extensionOf(format);
  if (wanted.isEmpty()) return file;
  const juce::String current = file.getFileExtension().fromFirstOccurrenceOf(".", false, false);
  // When writing WAV, song.WAV stays, song.mp3 and song become song.wav, and song.v2 stays, as v2
  // is not in the list and is taken as part of the name.
  if (current.equalsIgnoreCase(wanted)) return file;
  static const juce::StringArray kAudio{"wav", "wave", "flac", "mp3", "aif", "aiff", "ogg", "oga"};
  if (current.isNotEmpty() && !kAudio.contains(current, true)) return file;
  return file.withFileExtension(wanted);
}

juce::File absoluteFile(const juce::String& text) {
  return juce::File::getCurrentWorkingDirectory().getChildFile(text);
}

// Render passes of the whole program run: the message loop runs every tenth.
uint64_t passCounter = 0;

}  // namespace

// Sets the size of one output step and the seeds, and clears the carried error. At 16 bits scale
// is 32768 and step 1/32768; from 32 bits up scale is 0 and process leaves the samples alone. The
// seeds depend on the channel, so that channels do not share one noise, and their unsigned
// arithmetic wraps around.
void DitherState::init(int bits, int channel) {
  scale = bits >= 32 ? 0.0f : std::ldexp(1.0f, bits - 1);
  step = scale == 0.0f ? 0.0f : 1.0f / scale;
  u = e1 = e2 = 0.0f;
  const uint32_t j = static_cast<uint32_t>(channel);
  x = 98988u + 3954u * j;
  y = 863845237u - 387494006u * j;
  z = 863300034u * j - 974248182u;
  w = 0u - 1777556582u * j - 1844978821u;
  shaping = true;
}

// Adds noise of at most one step either way and feeds the rounding errors of the last two samples
// into the next, which moves the error towards high frequencies. The state carries over between
// calls, so each channel needs its own and its blocks must come in order.
void DitherState::process(float* samples, int count) {
  if (scale == 0.0f) return;
  for (int i = 0; i < count; ++i) {
    const uint32_t t = x ^ (x << 11);
    x = y;
    y = z;
    z = w;
    w = w ^ (w >> 19) ^ t ^ (t >> 8);
    const float fresh = static_cast<float>(w) * 2.3283064e-10f;  // 2^-32
    const float a = samples[i] + e1 - e2 * 0.5f;
    // The difference of two successive random values has a triangular spread. Each value is used
    // once with plus and once with minus, which weakens the noise at low frequencies.
    const float v = a + (fresh - u) * step;
    const float n = std::round(v * scale);
    // The half step comes on top of v, while the error is taken against n: a converter that rounds
    // down lands on n. With v at 2.3 steps, n is 2 and 2.8 rounds down to 2; with v at 2.7, n is 3
    // and 3.2 gives 3.
    samples[i] = v + step * 0.5f;
    e2 = e1;
    e1 = a - n * step;
    u = fresh;
  }
}

AlertBounceProgress::~AlertBounceProgress() { close(); }

// The bar reads progress by reference while the window is open, so the caller just updates its
// variable and must keep it alive until close.
void AlertBounceProgress::open(const juce::String& title, double& progress) {
  close();
  window_ = std::make_unique<juce::AlertWindow>(title, juce::String(),
                                                juce::MessageBoxIconType::NoIcon);
  window_->addProgressBarComponent(progress);
  window_->addButton(marked("@QUIL$\tST$\tCancel"), 1);
  window_->setMessage("preparing...");
  window_->setVisible(true);
  window_->enterModalState(true);
}

void AlertBounceProgress::setMessage(const juce::String& text) {
  if (window_) window_->setMessage(text);
}

// Handles messages for about a millisecond, in which the bar can redraw and a click on the button
// arrives.
void AlertBounceProgress::pump() {
  juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
}

// The button ends the modal state but leaves the window object in place, so run takes a window
// that is no longer modal as a cancel.
bool AlertBounceProgress::active() { return window_ != nullptr && window_->isCurrentlyModal(); }

void AlertBounceProgress::close() {
  if (!window_) return;
  if (window_->isCurrentlyModal()) window_->exitModalState(0);
  window_.reset();
}

// An extra folder wins by existing: when it lacks the encoder, the program folder is not tried.
juce::File lameLocation(const juce::File& programFolder) {
  const juce::File extra = programFolder.getChildFile("extra");
  return (extra.isDirectory() ? extra : programFolder).getChildFile("lame");
}

BounceTask::BounceTask(Transport& t, BrovaneJucePlugin& p, TransportServices& services,
                       BounceProgress& progressUi, const DoBounceMessage& message)
    : programFolder(
          juce::File::getSpecialLocation(juce::File::currentExecutableFile).getParentDirectory()),
      transport(t),
      processor(p),
      sampleRate(message.sampleRate),
      bitsPerSample(message.bitsPerSample),
      dither(true),
      format(message.format),
      normalize(message.normalize),
      wholePlaylist(message.wholePlaylist),
      offlineFlag(message.offlineFlag),
      path(message.path),
      services_(services),
      progressUi_(progressUi) {
  if (bitsPerSample < 8 || bitsPerSample > 32) internalError(kBounceTaskSource, 53);
  // MP3 ignores the requested depth: the encoder gets 24 bits without dither.
  if (format == DoBounceMessage::kMp3) {
    bitsPerSample = 24;
    dither = false;
  }
}

// Covers the runs that return early: the window is closed and unfinished files are deleted. After
// a successful run no file names are left to delete.
BounceTask::~BounceTask() {
  progressUi_.close();
  ditherStates.clear();
  discardOutput();
}

// Turns the requested path into a file. When a playlist export names out.wav, its folder is used
// instead: a document with the stem a gives a.wav, and a second one with that stem a (2).wav. A
// document without a path is named by its index plus one.
juce::File BounceTask::chooseTarget(const juce::String& target, int index) {
  juce::File file = absoluteFile(target);
  bool folder = file.isDirectory();
  // Every entry of a playlist gets a file of its own, even when a file was named.
  if (wholePlaylist && !folder && file.getFullPathName().isNotEmpty()) {
    file = file.getParentDirectory();
    folder = true;
  }
  if (!folder) return withFormatExtension(file, format);
  juce::String stem;
  const Path& documentPath = transport.document->path;
  if (!documentPath.components().empty()) stem = textFromBytes(documentPath.stemFromEnd(0));
  if (stem.isEmpty()) stem = juce::String(sformat("tessivar-unnamed-%d", index + 1).c_str());
  const juce::String extension = extensionOf(format);
  juce::File chosen = file.getChildFile(stem + "." + extension);
  if (!wholePlaylist) return chosen;
  // Never onto one of the playlist's own files, nor onto an earlier entry's output.
  auto taken = [&](const juce::File& f) {
    if (written.count(f.getFullPathName()) != 0) return true;
    for (const Path& entry : transport.playlist->entries)
      if (!entry.components().empty() && absoluteFile(textFromBytes(entry.str(true))) == f)
        return true;
    return false;
  };
  for (int n = 2; taken(chosen); ++n)
    chosen = file.getChildFile(stem + " (" + juce::String(n) + ")." + extension);
  return chosen;
}

// Leaves writer open on a staging file and records that file in temporary_ or writing_, where
// discardOutput finds it. For song.wav the temporary is song.tmp.wav.tmp and the other
// .song.wav.partial. real_ is filled here and used again by commitOutput.
bool BounceTask::openWriter(const juce::File& target, bool temporary) {
  if (!resolveOutputTarget(target.getFullPathName().toStdString(), real_)) {
    services_.showWarning(juce::String("Could not write to ") + target.getFullPathName() + ": " +
                          juce::String::fromUTF8(std::strerror(errno)));
    return false;
  }
  const juce::File real(juce::String::fromUTF8(real_.path.c_str()));
  // A FIFO or a device has no folder of its own to stage in.
  const juce::File staging =
      real_.inPlace ? juce::File::getSpecialLocation(juce::File::tempDirectory)
                          .getNonexistentChildFile("export-" + real.getFileName(), "")
                    : real;
  juce::File file;
  if (temporary) {
    file = staging.withFileExtension(".tmp.wav.tmp");
  } else {
    // Written beside the target under a hidden name and moved onto it once complete, so a
    // failed or cancelled export leaves an existing file as it was.
    file = staging.getSiblingFile("." + staging.getFileName() + ".partial");
  }
  const int fileFormat = temporary ? static_cast<int>(DoBounceMessage::kWav) : format;
  const int bits = temporary ? 32 : bitsPerSample;

  // What can fail without touching a file is checked first.
  juce::File lame;
  if (fileFormat == DoBounceMessage::kMp3) {
    lame = lameLocation(programFolder);
    if (!lame.existsAsFile()) {
      services_.showWarning(juce::String("Can't export to MP3: the 'lame' executable was not found in ") +
                            lame.getFullPathName());
      return false;
    }
  }
  if (fileFormat != DoBounceMessage::kWav && fileFormat != DoBounceMessage::kFlac &&
      fileFormat != DoBounceMessage::kMp3)
    return false;

  // A file output stream appends to an existing file, so leftovers of an earlier attempt have to
  // go first.
  file.deleteFile();
  auto stream = std::make_unique<juce::FileOutputStream>(file, kStreamBuffer);
  if (!stream->openedOk()) {
    services_.showWarning(juce::String("Could not write to ") + target.getFullPathName());
    return false;
  }
  // The previous writer closes its file: the normalising pass reads it next.
  writer.reset();

  juce::AudioFormatWriter* made = nullptr;
  const double rate = sampleRate;
  const juce::StringPairArray noMetadata;
  if (fileFormat == DoBounceMessage::kWav) {
    juce::WavAudioFormat wav;
    made = wav.createWriterFor(stream.get(), rate, 2, bits, noMetadata, 0);
  } else if (fileFormat == DoBounceMessage::kFlac) {
    // The FLAC writer takes 16 or 24 bits only.
    juce::FlacAudioFormat flac;
    made = flac.createWriterFor(stream.get(), rate, 2, std::clamp(bits, 16, 24), noMetadata, 6);
  } else {
    juce::LAMEEncoderAudioFormat mp3(lame);
    made = mp3.createWriterFor(stream.get(), rate, 2, bits, noMetadata, 0);
  }
  if (made == nullptr) {
    // The framework leaves the stream to us when it makes no writer.
    stream.reset();
    file.deleteFile();
    services_.showWarning(juce::String("Could not write to ") + target.getFullPathName());
    return false;
  }
  // The writer owns the stream from here; keeping it in this pointer too would delete it twice.
  stream.release();
  writer.reset(made);
  if (temporary)
    temporary_ = file;
  else
    writing_ = file;
  return true;
}

bool BounceTask::commitOutput(const juce::File& target) {
  writer.reset();  // closes the file (and runs the encoder)
  const juce::File done = writing_;
  writing_ = juce::File();
  if (done == juce::File()) return false;
  bool moved = false;
  // An empty file means that nothing was produced, and counts as a failure.
  if (done.getSize() > 0) {
    const int fd = open(done.getFullPathName().toRawUTF8(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      if (real_.inPlace) {
        // The window waits for no reader: a FIFO nobody reads is a failure.
        moved = copyIntoTarget(fd, real_, false);
      } else {
        takeOverAttributes(fd, real_);
        moved = true;
      }
      close(fd);
    }
    if (moved && !real_.inPlace)
      moved = done.moveFileTo(juce::File(juce::String::fromUTF8(real_.path.c_str())));
    if (real_.inPlace) done.deleteFile();
  }
  if (!moved) {
    done.deleteFile();
    services_.showWarning(juce::String("Could not write to ") + target.getFullPathName());
    return false;
  }
  written.insert(target.getFullPathName());
  return true;
}

// Closes the file before deleting it. Repeated calls do no harm, since the names are emptied.
void BounceTask::discardOutput() {
  writer.reset();
  if (writing_ != juce::File()) writing_.deleteFile();
  writing_ = juce::File();
  if (temporary_ != juce::File()) temporary_.deleteFile();
  temporary_ = juce::File();
}

// Exports the loaded document to one file. False means refused, failed or cancelled, and makes
// runAll end a playlist export. The checks and the opening come before beginBounce, because from
// there on endBounce has to give the saved parameters back.
bool BounceTask::run(const juce::String& targetText, int index) {
  const juce::File target = chooseTarget(targetText, index);
  if (!hasNotes(transport.document->sequence)) {
    services_.showWarning(
        juce::String("Nothing to export: the sequence has no notes. Open a MIDI file or play "
                     "something first."));
    return false;
  }
  progress = 0;
  progressUi_.open(marked("@QUIL$\tST$\tExporting to %{FILENAME}")
                       .replace("%{FILENAME}", target.getFileName()),
                   progress);
  if (target.isDirectory()) return false;
  if (!openWriter(target, normalize)) return false;

  std::unique_ptr<AllUserParams> saved = transport.beginBounce(sampleRate, 2, offlineFlag);
  juce::AudioBuffer<float> buffer(processor.getTotalNumOutputChannels(),
                                  processor.getBlockSize());
  progressUi_.setMessage(juce::String());
  transport.setPaused(false);
  ditherStates.assign(static_cast<size_t>(buffer.getNumChannels()), DitherState());
  for (size_t c = 0; c < ditherStates.size(); ++c)
    ditherStates[c].init(bitsPerSample, static_cast<int>(c));
  peak = 0;
  double tail = 0;
  bool cancelled = false;
  bool writeFailed = false;
  const int frames = buffer.getNumSamples();

  for (;;) {
    if (juce::MessageManager::getInstance()->hasStopMessageBeenSent()) break;
    // Passes 0, 10, 20 and so on handle messages, so a cancel is noticed within about ten blocks.
    if (passCounter++ % 10 == 0) progressUi_.pump();
    if (!progressUi_.active()) {
      cancelled = true;
      break;
    }
    // The lower bound of 1 keeps a length of 0 from dividing by zero.
    progress = transport.getPosition() / std::max(transport.getLength(), 1.0);
    transport.processBlock(buffer);
    // After the end, blocks are still written while the sound fades. 512 frames at 48000 Hz add
    // about 0.011 seconds to the tail. Blocks peaking at 5e-5 go on until 10 seconds have passed,
    // those at 0.01 until 30. The block that ends the tail is not written.
    if (!transport.playRequestedNow() || progress >= 1.0) {
      progress = 1.0;
      tail += frames / processor.getSampleRate();
      if (buffer.hasBeenCleared()) break;
      const float m = buffer.getMagnitude(0, frames);
      if (m < kSilence || (m < kQuietTail && tail > kQuietTailSeconds) || tail > kMaxTailSeconds)
        break;
      if (tail > kFadeMessageSeconds) progressUi_.setMessage("Waiting for sound to fade out...");
    }
    // With normalising the gain is still to come, and dither has to fit the steps of the final
    // samples, so finishNormalized adds it.
    if (dither && !normalize)
      for (int c = 0; c < buffer.getNumChannels(); ++c)
        ditherStates[static_cast<size_t>(c)].process(buffer.getWritePointer(c), frames);
    peak = std::max(peak, buffer.getMagnitude(0, frames));
    if (!writer->writeFromAudioSampleBuffer(buffer, 0, frames) && !writeFailed) {
      writeFailed = true;
      break;
    }
  }

  progressUi_.setMessage("finalizing...");
  transport.endBounce(std::move(saved));
  if (cancelled || writeFailed) {
    if (writeFailed)
      services_.showWarning(juce::String("Could not write to ") + target.getFullPathName());
    discardOutput();
    return false;
  }
  if (normalize) return finishNormalized(target);
  return commitOutput(target);
}

// Reads the temporary back in blocks, scales and dithers them and writes the final format.
// temporary_ stays set until its file is deleted, so discardOutput removes it too when opening the
// final writer fails.
bool BounceTask::finishNormalized(const juce::File& target) {
  const juce::File temporary = temporary_;
  if (!openWriter(target, false)) {
    std::fprintf(stderr, "Cannot create the %s file..\n", target.getFullPathName().toRawUTF8());
    discardOutput();
    return false;
  }
  bool ok = true;
  {
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(
        wav.createReaderFor(temporary.createInputStream().release(), true));
    if (reader == nullptr) {
      ok = false;
    } else {
      // Brings the loudest sample to kNormalPeak: a peak of 0.25 gives a gain of 4 times
      // kNormalPeak. Silence has no peak to scale by and keeps a gain of 1.
      const float gain = peak != 0.0f ? kNormalPeak / peak : 1.0f;
      for (size_t c = 0; c < ditherStates.size(); ++c)
        ditherStates[c].init(bitsPerSample, static_cast<int>(c));
      const int readChannels = static_cast<int>(reader->numChannels);
      juce::AudioBuffer<float> block(readChannels, kNormalizeBlock);
      for (juce::int64 at = 0; ok && at < reader->lengthInSamples; at += kNormalizeBlock) {
        const int n = static_cast<int>(
            std::min<juce::int64>(kNormalizeBlock, reader->lengthInSamples - at));
        // The last block can be shorter; shrinking the buffer keeps its memory and lets the gain
        // cover just the samples read.
        block.setSize(readChannels, n, false, false, true);
        reader->read(&block, 0, n, at, true, true);
        if (gain != 1.0f) {
          if (gain == 0.0f)
            block.clear();
          else
            block.applyGain(gain);
        }
        if (dither)
          for (int c = 0; c < readChannels && c < static_cast<int>(ditherStates.size()); ++c)
            ditherStates[static_cast<size_t>(c)].process(block.getWritePointer(c), n);
        ok = writer->writeFromAudioSampleBuffer(block, 0, n);
      }
    }
  }
  // The reader's scope has ended, so the file is closed by now.
  temporary.deleteFile();
  temporary_ = juce::File();
  if (!ok) {
    discardOutput();
    services_.showWarning(juce::String("Could not write to ") + target.getFullPathName());
    return false;
  }
  return commitOutput(target);
}

// For a playlist, loading an entry makes it the transport's document, which run reads. Entries
// that fail to load or have no notes are skipped, while a failed or cancelled run ends the whole
// list. The names in written last across the entries, which keeps two of them from getting the
// same file.
void BounceTask::runAll() {
  if (!wholePlaylist) {
    run(path, 0);
    return;
  }
  PlaylistManager& playlist = *transport.playlist;
  bool anyNotes = false;
  for (uint64_t i = 0; i < playlist.entryCount(); ++i) {
    playlist.setCurrentIndex(i);
    const juce::String error = playlist.loadCurrent();
    playlist.notifyChanged();
    if (error.isNotEmpty()) continue;
    // An entry without notes gives no file; the others are still exported.
    if (!hasNotes(transport.document->sequence)) continue;
    anyNotes = true;
    if (!run(path, static_cast<int>(i))) break;
  }
  if (!anyNotes)
    services_.showWarning("Nothing to export: no entry of the playlist has notes.");
}

// Ignores messages of other types. The export runs to its end before this returns, and the task's
// destructor then closes the window.
void handleBounceMessage(const juce::Message& message, Transport& transport,
                         BrovaneJucePlugin& processor, TransportServices& services,
                         BounceProgress& progress) {
  const auto* request = dynamic_cast<const DoBounceMessage*>(&message);
  if (request == nullptr) return;
  BounceTask task(transport, processor, services, progress, *request);
  task.runAll();
}

}  // namespace vesk
