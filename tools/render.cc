// Off-line organ render: plays a timed score (keys, stops, sustain, raw MIDI bytes) or the
// built-in demo through the organ facade and writes the organ's output to a 32-bit float WAV
// file, then reports the duration, the real-time factor and the peak polyphony.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bas/env.h"
#include "bas/mutex.h"
#include "bas/sigslot.h"
#include "bas/user_folders.h"
#include "dsp/samples_chunk.h"
#include "eng/all_user_params.h"
#include "eng/engine_event.h"
#include "eng/engine_status.h"
#include "eng/mididispatcher.h"
#include "eng/midimsg.h"
#include "eng/organ_engine.h"
#include "eng/param.h"
#include "eng/param_file.h"
#include "eng/vorgan.h"
#include "rev/reverb_definitions.h"
#include "tools/float_wav.h"
#include "tools/output_file.h"

namespace {

// Turns score text into a time-sorted list of ScoreEvents, gives each a frame, and feeds them
// block by block to the organ, whose samples go interleaved to disk. run checks the options, then
// the parameter file, then the score, because parseScore judges channels, notes and stops against
// an OrganLayout built from checked parameters. Key, stop and sustain events are posted straight
// to the organ; MIDI lines travel through the parser, MidiRoute, the dispatcher and FacadeLink
// instead. The checking helpers return false with a reason, which run turns into an exit status.
// The output replaces its target only at the final commit.
const char kUsage[] =
    "usage: render [options] --out OUT.wav (--demo | SCORE)\n"
    "Renders the organ off line to a 32-bit float WAV file with the organ's channel count\n"
    "and sample rate.\n"
    "  --demo            play the built-in demo instead of a score\n"
    "  --out, -o PATH    the WAV file to write\n"
    "  --param PATH      engine parameter file, text or binary\n"
    "                    (default: <program folder>/../resources/param.dat)\n"
    "  --reverb ID       use the built-in reverb ID and switch the reverb on\n"
    "  --dry             switch the reverb off\n"
    "  --help            print this text\n"
    "Without --reverb or --dry the parameter file's reverb settings hold.\n"
    "\n"
    "Score: one event per line, T in seconds from the start; '#' starts a comment.\n"
    "  T on CH NOTE             key down on MIDI channel CH (1-16), MIDI note NOTE\n"
    "  T off CH NOTE            key up\n"
    "  T stop KB STOP on|off    draw or retire stop STOP of keyboard KB (both from 0)\n"
    "  T sustain on|off         sustain pedal\n"
    "  T midi XX XX ...         one whole MIDI message as hex bytes (e.g. 90 3c 64), sent\n"
    "                           through the MIDI parser and dispatcher; no MIDI mappings are\n"
    "                           loaded, so notes and the all-notes/sound/controllers-off\n"
    "                           controllers act and other controllers do nothing\n"
    "  T end                    the render ends at T (default: 2 s after the last event)\n"
    "Times go from 0 to 3600; every event must come before the end. Events of one time\n"
    "apply in file order (MIDI lines after the others of the same block). The organ starts\n"
    "with every stop retired: a score draws the stops it plays. Each channel plays the\n"
    "keyboard the parameter file maps it to (\"keyb_of_channel\").\n"
    "\n"
    "The demo: a short trio, the right hand on the Positive (channel 3), the left on the\n"
    "Great (channel 1) and the bass on the Pedal (channel 2). Then, on the Great alone:\n"
    "Principal 8 (stop 0) alone plays the scale C4-C5; a chord C3 C4 E4 G4 is held and\n"
    "Prestant (stop 1) is drawn under it; the sustain pedal goes down, the keys are released\n"
    "and the chord sounds on until the pedal comes up.\n"
    "\n"
    "Prints the output path, the duration, the real-time factor (audio seconds per\n"
    "wall-clock second of the render loop, the model build excluded) and the peak polyphony\n"
    "(most sounding pipes at the end of any block).\n"
    "The WAV file is written beside OUT.wav and renamed onto it when complete: a render\n"
    "that fails or is interrupted leaves an earlier OUT.wav as it was. A symbolic link is\n"
    "followed to its file; a FIFO or a device is written where it stands once the whole\n"
    "file is made; a file without write permission is not replaced. A score is at most\n"
    "16 MiB.\n"
    "Exit status: 0 on success, 2 on bad input (command line, score, parameter file),\n"
    "1 on any other failure (the output cannot be written or is not finite).\n";

// The demo in the score language. The test of the render tool measures it: scale notes are
// long enough for a fine pitch measurement, and the chord holds still before and after the
// stop is drawn.
const char kDemoScore[] =
    "# A trio: the right hand on the Positive (Gedackt 8, Flageolet 2), the left on the\n"
    "# Great (Bourdon 8), the bass on the Pedal (Subbass 16).\n"
    "0     stop 2 0 on\n"
    "0     stop 2 3 on\n"
    "0     stop 0 3 on\n"
    "0     stop 1 0 on\n"
    "0.1   on 3 76\n"
    "0.1   on 1 60\n"
    "0.1   on 2 48\n"
    "0.58  off 3 76\n"
    "0.58  off 1 60\n"
    "0.58  off 2 48\n"
    "0.6   on 3 74\n"
    "0.6   on 1 59\n"
    "0.6   on 2 43\n"
    "1.08  off 3 74\n"
    "1.08  off 1 59\n"
    "1.08  off 2 43\n"
    "1.1   on 3 72\n"
    "1.1   on 1 57\n"
    "1.1   on 2 45\n"
    "1.58  off 3 72\n"
    "1.58  off 1 57\n"
    "1.58  off 2 45\n"
    "1.6   on 3 74\n"
    "1.6   on 1 59\n"
    "1.6   on 2 43\n"
    "2.08  off 3 74\n"
    "2.08  off 1 59\n"
    "2.08  off 2 43\n"
    "2.1   on 3 76\n"
    "2.1   on 1 55\n"
    "2.1   on 2 48\n"
    "2.58  off 3 76\n"
    "2.58  off 1 55\n"
    "2.58  off 2 48\n"
    "2.6   on 3 77\n"
    "2.6   on 1 57\n"
    "2.6   on 2 41\n"
    "3.08  off 3 77\n"
    "3.08  off 1 57\n"
    "3.08  off 2 41\n"
    "3.1   on 3 74\n"
    "3.1   on 1 59\n"
    "3.1   on 2 43\n"
    "3.58  off 3 74\n"
    "3.58  off 1 59\n"
    "3.58  off 2 43\n"
    "3.6   on 3 72\n"
    "3.6   on 1 64\n"
    "3.6   on 2 48\n"
    "4.6   off 3 72\n"
    "4.6   off 1 64\n"
    "4.6   off 2 48\n"
    "4.6   stop 0 3 off\n"
    "# Principal 8 alone: the scale C4-C5.\n"
    "7     stop 0 0 on\n"
    "7.1   on 1 60\n"
    "7.6   off 1 60\n"
    "7.7   on 1 62\n"
    "8.2   off 1 62\n"
    "8.3   on 1 64\n"
    "8.8   off 1 64\n"
    "8.9   on 1 65\n"
    "9.4   off 1 65\n"
    "9.5   on 1 67\n"
    "10    off 1 67\n"
    "10.1  on 1 69\n"
    "10.6  off 1 69\n"
    "10.7  on 1 71\n"
    "11.2  off 1 71\n"
    "11.3  on 1 72\n"
    "11.8  off 1 72\n"
    "# A chord; Prestant is drawn while it is held.\n"
    "12.2  on 1 48\n"
    "12.2  on 1 60\n"
    "12.2  on 1 64\n"
    "12.2  on 1 67\n"
    "13.7  stop 0 1 on\n"
    "# The sustain pedal holds the chord after the keys are up.\n"
    "15    sustain on\n"
    "15.2  off 1 48\n"
    "15.2  off 1 60\n"
    "15.2  off 1 64\n"
    "15.2  off 1 67\n"
    "16.2  sustain off\n"
    "18.5  end\n";

// The limit for a time written in a score. The range message in parseScore and the usage text
// spell out 3600 themselves, so a new value has to be entered there too.
constexpr double kMaxSeconds = 3600.0;
// Added to the last event when the score has no end line. It is not held to kMaxSeconds: a last
// event at 3600 s gives an end of 3602 s.
constexpr double kDefaultTail = 2.0;

// One score line in parsed form. kind decides which fields count: Key uses channel, note and on;
// Stop uses keyboard, stop and on; Sustain uses on; Midi uses bytes. The rest keep their defaults.
struct ScoreEvent {
  enum Kind { Key, Stop, Sustain, Midi };
  double seconds = 0.0;
  // Kept beyond parsing because a full event queue is noticed only during the render, and that
  // message names the score line too.
  int line = 0;
  Kind kind = Key;
  bool on = false;
  int32_t channel = 0;  // engine channel, 0-based
  int32_t note = 0;
  int32_t keyboard = 0;
  int32_t stop = 0;
  std::vector<uint8_t> bytes;
  // Stays 0 until run fills it in: parseScore works in seconds and does not know the sample rate.
  int64_t frame = 0;
};

// parseScore fills this and expects it fresh, since it reads endLine to detect a second end line.
struct Score {
  std::vector<ScoreEvent> events;
  double end = -1.0;
  // 0 means that no end line was read; line numbers start at 1, so the two cannot be confused.
  int endLine = 0;
};

// A bad input: one line on stderr, exit status 2.
int inputError(const std::string& text) {
  // The text goes in through %s, so a percent sign in a path or score word is printed as it is and
  // not taken as a format.
  std::fprintf(stderr, "render: %s\n", text.c_str());
  return 2;
}

// The output could not be written: the reason on stderr, exit status 1.
int writeError(const std::string& text) {
  std::fprintf(stderr, "render: %s\n", text.c_str());
  return 1;
}

// Accepts a word only if strtod consumes all of it: "1.5" and "1e1" pass, "1.5s" stops at the s
// and fails. Infinities and NaN are refused, which also covers numbers too large for a double. out
// keeps its old value on failure.
bool parseDouble(const std::string& s, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// Decimal only, and the whole word must be used up; out is written only on success.
bool parseInt(const std::string& s, int32_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise make a good number fail.
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  // Where long has 64 bits, strtol takes 4294967297 without complaint and the cast would make it
  // 1; the explicit range test stops that. Where long has 32 bits, errno catches the overflow.
  if (end != s.c_str() + s.size() || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// The comma expressions store the value and then return true as the success flag, so "off" gives
// out = false with a true result. Case matters: "On" is refused.
bool parseOnOff(const std::string& s, bool& out) {
  if (s == "on") return out = true, true;
  if (s == "off") return out = false, true;
  return false;
}

// Takes one or two digits without a prefix, in either case. Each digit shifts the value up four
// bits: "3c" gives 3, then 3 * 16 + 12 = 60. The length test keeps the result within a byte.
bool parseHexByte(const std::string& s, uint8_t& out) {
  if (s.empty() || s.size() > 2) return false;
  unsigned v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= unsigned(c - '0');
    else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
    else return false;
  }
  out = static_cast<uint8_t>(v);
  return true;
}

// The byte count a message of status `status` has, or 0 for a system exclusive message (any
// length, ended by f7).
size_t midiMessageLength(uint8_t status) {
  // The mask drops bit 4 and the channel, so c0 to df all become c0 and take 2 bytes. 90 becomes
  // 80 and e0 stays e0, so notes and pitch bend take 3.
  if (status < 0xF0) return (status & 0xE0) == 0xC0 ? 2 : 3;  // program change, pressure: 2
  switch (status) {
    case 0xF0: return 0;
    case 0xF1: case 0xF3: return 2;
    case 0xF2: return 3;
    default: return 1;
  }
}

std::string hex(uint8_t b) {
  // Two digits and the terminating zero: a byte never needs more.
  char text[3];
  std::snprintf(text, sizeof text, "%02x", b);
  return text;
}

// One whole message: a status byte, then data bytes (00 to 7f) as many as the status takes.
bool checkMidiMessage(const std::vector<uint8_t>& bytes, std::string& why) {
  // The caller has to make sure that bytes is not empty and starts with a status byte; parseScore
  // tests both first.
  const uint8_t status = bytes[0];
  const size_t want = midiMessageLength(status);
  // Leaves the closing f7 of a system exclusive message out of the data check below, since it is
  // above 7f. For f0 7e f7 only 7e is checked. In other messages every byte after the first must
  // be data.
  const size_t data = status == 0xF0 && bytes.back() == 0xF7 ? bytes.size() - 1 : bytes.size();
  // Runs before the length check so that two messages on one line get the clearer reason: 90 3c 64
  // 80 3c 00 is refused at the second 80, not for having 6 bytes.
  for (size_t i = 1; i < data; ++i)
    if (bytes[i] >= 0x80)
      return why = "MIDI byte " + hex(bytes[i]) +
                   " is not a data byte (00 to 7f): one message per line",
             false;
  if (want == 0) {
    // A lone f0 fails here, as does a message without its f7. The length in between is free.
    if (bytes.size() < 2 || bytes.back() != 0xF7)
      return why = "a system exclusive message ends with f7", false;
    return true;
  }
  if (bytes.size() != want)
    return why = "MIDI message " + hex(status) + " takes " + std::to_string(want) + " byte" +
                 (want == 1 ? "" : "s") + ", not " + std::to_string(bytes.size()),
           false;
  return true;
}

// The organ as the score sees it: which keyboard each channel plays, each keyboard's notes and
// stop count.
struct OrganLayout {
  std::vector<int32_t> keyboardOfChannel;  // 16 entries, -1 = none
  std::vector<std::vector<int32_t>> notes;
  std::vector<size_t> stops;

  explicit OrganLayout(const vesk::Param& p) {
    const auto& kbs = p.organ.keyboards;
    for (const auto& kb : kbs) {
      std::vector<int32_t> n;
      // The parameter file holds notes as floats; whole numbers let hasNote compare them exactly
      // with the score's integers.
      for (float v : kb.notes) n.push_back(static_cast<int32_t>(v));
      notes.push_back(std::move(n));
      stops.push_back(kb.stops.size());
    }
    // An entry that names no existing keyboard becomes -1: with 3 keyboards, 0 to 2 are kept and 3
    // or more means that the channel plays nothing. The comparison is done unsigned, before the
    // cast, so large values cannot turn into valid indexes.
    for (uint32_t v : p.output.keyb_of_channel)
      keyboardOfChannel.push_back(v < kbs.size() ? static_cast<int32_t>(v) : -1);
  }

  // Searches the list instead of comparing with its ends, so a keyboard with gaps refuses the
  // notes it lacks. kb must be a valid keyboard index.
  bool hasNote(size_t kb, int32_t note) const {
    return std::find(notes[kb].begin(), notes[kb].end(), note) != notes[kb].end();
  }
  // Text for error messages only: the lowest and highest note, found without assuming that the
  // list is sorted. Gaps do not show. The empty case must return first, because there would be no
  // element to dereference.
  std::string range(size_t kb) const {
    if (notes[kb].empty()) return "no keys";
    const auto mm = std::minmax_element(notes[kb].begin(), notes[kb].end());
    return std::to_string(*mm.first) + "-" + std::to_string(*mm.second);
  }
};

// A word of the score as an error message shows it: control bytes as '?', a long word cut.
std::string cut(const std::string& word) {
  constexpr size_t kShown = 40;
  std::string out = word.substr(0, kShown);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return word.size() > kShown ? out + "..." : out;
}

// Reads the score text; on failure `error` holds "<name>:<line>: <reason>".
bool parseScore(const std::string& text, const std::string& name, const OrganLayout& organ,
                Score& score, std::string& error) {
  std::istringstream in(text);
  int lineNo = 0;
  for (std::string raw; std::getline(in, raw);) {
    // Counts blank and comment lines too, so the number in a message matches what a text editor
    // shows.
    ++lineNo;
    // Without a '#', find returns npos and substr keeps the whole line.
    const std::string line = raw.substr(0, raw.find('#'));
    std::istringstream words(line);
    std::vector<std::string> w;
    // Splitting on white space also drops the carriage return of a file with CR LF line ends.
    for (std::string t; words >> t;) w.push_back(t);
    if (w.empty()) continue;
    // Returns false so that a check can report and leave in one statement. It uses lineNo of the
    // current line.
    auto fail = [&](const std::string& why) {
      error = name + ":" + std::to_string(lineNo) + ": " + why;
      return false;
    };
    ScoreEvent e;
    e.line = lineNo;
    if (!parseDouble(w[0], e.seconds)) return fail("bad time \"" + cut(w[0]) + "\"");
    if (e.seconds < 0.0 || e.seconds > kMaxSeconds)
      return fail("time " + cut(w[0]) + " out of range (0 to 3600 s)");
    if (w.size() < 2) return fail("missing command after the time");
    const std::string& cmd = w[1];
    // Counts only what follows the time and the command: "T on CH NOTE" has 4 words, so argc(2)
    // holds.
    auto argc = [&](size_t n) { return w.size() == n + 2; };
    if (cmd == "on" || cmd == "off") {
      if (!argc(2)) return fail("expected: T " + cut(cmd) + " CHANNEL NOTE");
      int32_t ch = 0;
      if (!parseInt(w[2], ch)) return fail("bad channel \"" + cut(w[2]) + "\"");
      if (!parseInt(w[3], e.note)) return fail("bad note \"" + cut(w[3]) + "\"");
      // Has to stand before the lookup below, which uses ch - 1 as an index into 16 entries.
      if (ch < 1 || ch > 16) return fail("channel " + cut(w[2]) + " out of range (1 to 16)");
      const int32_t kb = organ.keyboardOfChannel[static_cast<size_t>(ch - 1)];
      if (kb < 0) return fail("channel " + cut(w[2]) + " plays no keyboard");
      if (!organ.hasNote(static_cast<size_t>(kb), e.note))
        return fail("note " + cut(w[3]) + " out of range of keyboard " + std::to_string(kb) + " (" +
                    organ.range(static_cast<size_t>(kb)) + ")");
      e.kind = ScoreEvent::Key;
      e.on = cmd == "on";
      // Scores count channels from 1, the engine from 0: channel 3 is stored as 2.
      e.channel = ch - 1;
    } else if (cmd == "stop") {
      if (!argc(3)) return fail("expected: T stop KEYBOARD STOP on|off");
      if (!parseInt(w[2], e.keyboard)) return fail("bad keyboard \"" + cut(w[2]) + "\"");
      if (!parseInt(w[3], e.stop)) return fail("bad stop \"" + cut(w[3]) + "\"");
      if (!parseOnOff(w[4], e.on)) return fail("expected on or off, not \"" + cut(w[4]) + "\"");
      // The keyboard is checked before the stop, because the stop check indexes organ.stops with
      // it. Testing for a negative number first keeps the cast to size_t from giving a huge index.
      if (e.keyboard < 0 || static_cast<size_t>(e.keyboard) >= organ.stops.size())
        return fail("keyboard " + cut(w[2]) + " out of range (the organ has " +
                    std::to_string(organ.stops.size()) + ")");
      if (e.stop < 0 || static_cast<size_t>(e.stop) >= organ.stops[e.keyboard])
        return fail("stop " + cut(w[3]) + " out of range (keyboard " + cut(w[2]) + " has " +
                    std::to_string(organ.stops[e.keyboard]) + ")");
      e.kind = ScoreEvent::Stop;
    } else if (cmd == "sustain") {
      if (!argc(1) || !parseOnOff(w[2], e.on)) return fail("expected: T sustain on|off");
      e.kind = ScoreEvent::Sustain;
    } else if (cmd == "midi") {
      if (w.size() < 3) return fail("expected: T midi XX XX ...");
      for (size_t i = 2; i < w.size(); ++i) {
        uint8_t b = 0;
        if (!parseHexByte(w[i], b))
          return fail("bad MIDI byte \"" + cut(w[i]) + "\" (hex, 00 to ff)");
        e.bytes.push_back(b);
      }
      // Each line must carry its own status byte; running status from the line before is not
      // accepted. At least one byte exists here, as the word count was checked above.
      if (e.bytes[0] < 0x80) return fail("a MIDI message starts with a status byte (80 to ff)");
      std::string why;
      if (!checkMidiMessage(e.bytes, why)) return fail(why);
      e.kind = ScoreEvent::Midi;
    } else if (cmd == "end") {
      if (!argc(0)) return fail("expected: T end");
      if (score.endLine != 0)
        return fail("second end (the first is on line " + std::to_string(score.endLine) + ")");
      // The end is kept in score and not as an event, so it may stand anywhere in the file;
      // continue skips the push_back below.
      score.end = e.seconds;
      score.endLine = lineNo;
      continue;
    } else {
      return fail("unknown command \"" + cut(cmd) + "\"");
    }
    score.events.push_back(std::move(e));
  }
  // Lines may be in any time order. The sort must be stable so that events of equal time keep file
  // order, for instance a stop drawn before the key that plays it.
  std::stable_sort(score.events.begin(), score.events.end(),
                   [](const ScoreEvent& a, const ScoreEvent& b) { return a.seconds < b.seconds; });
  if (score.endLine != 0) {
    for (const ScoreEvent& e : score.events) {
      // An event exactly at the end is refused as well, since no frame is left for it. As the list
      // is sorted, the message names the earliest offender in time, not the first in the file.
      if (e.seconds >= score.end) {
        char at[64];
        std::snprintf(at, sizeof at, "%g s, line %d", score.end, score.endLine);
        error = name + ":" + std::to_string(e.line) + ": event at or after the end (" + at + ")";
        return false;
      }
    }
  } else if (score.events.empty()) {
    error = name + ": no events and no end";
    return false;
  } else {
    score.end = score.events.back().seconds + kDefaultTail;
  }
  // Only "0 end" without events gets this far: with any event the loop above would have failed,
  // and a default end is at least 2 s. endLine is therefore set.
  if (!(score.end > 0.0)) {
    error = name + ":" + std::to_string(score.endLine) + ": the render would last no time";
    return false;
  }
  return true;
}

// Checks the parts of a parameter file that the engine build takes as given.
bool checkOrgan(const vesk::Param& p, std::string& why) {
  const auto& out = p.output;
  const size_t kbs = p.organ.keyboards.size();
  const float rate = out.final_sample_rate;
  // Written as a negated range so that NaN fails too. The rate must be whole because run casts it
  // to an integer for the WAV header and the frame count; 44100.5 would lose its fraction there.
  if (!(rate >= 8000.0f && rate <= 384000.0f) || rate != std::floor(rate))
    return why = "sample rate must be a whole number of Hz from 8000 to 384000", false;
  if (out.final_nb_channels != 2 && out.final_nb_channels != 4)
    return why = "the output needs 2 or 4 channels", false;
  // nchunk is also the step of the render loop, which would not advance with 0.
  if (out.nchunk < 4 || out.nchunk > 16384 || out.nchunk % 4 != 0)
    return why = "\"nchunk\" must be a multiple of 4 from 4 to 16384", false;
  // parseScore indexes the channel map with channels 0 to 15 and relies on this count.
  if (out.keyb_of_channel.size() != 16)
    return why = "\"keyb_of_channel\" needs 16 entries", false;
  // Only the outer count is checked here, one list for each keyboard, not the length of each list.
  if (out.all_stop_switch.size() != kbs || out.all_coupler_switch.size() != kbs)
    return why = "\"all_stop_switch\" and \"all_coupler_switch\" need one list per keyboard",
           false;
  for (const auto& m : p.mix.mics)
    if (m.mictype != 0) return why = "only microphones of type 0 are supported", false;
  return true;
}

// A score of an hour of dense playing takes a few megabytes; far beyond this it is not one.
constexpr size_t kMaxScoreBytes = 16u << 20;

// Reads at most kMaxScoreBytes + 1 bytes: a device or FIFO given as the score may never end.
bool readFile(const std::string& path, std::string& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buffer[65536];
  size_t n;
  // Stops at the first read that takes out past the limit. The excess is kept on purpose: run
  // recognises an oversized score by it. Data is appended, so out must be empty on entry.
  while (out.size() <= kMaxScoreBytes && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    out.append(buffer, n);
  // The error flag has to be read before fclose, after which f is invalid. A directory may open
  // but then fails to read, and is reported through this flag.
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

// The organ facade as the MIDI dispatcher drives it.
class FacadeLink : public vesk::IOrganFacade {
 public:
  // Keeps only a reference, so the organ must outlive the link. Both calls pass straight through,
  // including the result of postAction.
  explicit FacadeLink(vesk::Vorgan& organ) : organ_(organ) {}
  int32_t postAction(const vesk::EngineEvent& event) override { return organ_.postAction(event); }
  bool isStopOn(uint32_t row, uint32_t stop) override { return organ_.isStopOn(row, stop); }

 private:
  vesk::Vorgan& organ_;
};

// Joins the parser's message signal to the dispatcher. dispatcher is used without a null check, so
// it must be set before the first parse.
struct MidiRoute : vesk::sigslot::HasSlots {
  vesk::MidiDispatcher* dispatcher = nullptr;
  void onMessage(const vesk::MidiMsg& m, uint32_t t) { dispatcher->dispatch(m, t); }
};

std::string defaultParamPath() {
  const std::string exe = vesk::executablePath();
  // For /opt/organ/bin/render the result is /opt/organ/bin/../resources/param.dat. A path without
  // a slash falls back to the current folder.
  const size_t slash = exe.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
  return dir + "/../resources/param.dat";
}

int run(int argc, char** argv) {
  std::string outPath, paramPath, scorePath, reverbId;
  bool demo = false, dry = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i past the value, so the loop does not read it as an option: "--out --demo" takes
    // "--demo" as the file name. An option given twice keeps its last value.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--demo") {
      demo = true;
    } else if (a == "--dry") {
      dry = true;
    } else if (a == "--out" || a == "-o") {
      if (!value(outPath)) return inputError("missing value for " + a);
    } else if (a == "--param") {
      if (!value(paramPath)) return inputError("missing value for " + a);
    } else if (a == "--reverb") {
      if (!value(reverbId)) return inputError("missing value for " + a);
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone "-" does not come here; it is taken as a score path.
      return inputError("unknown option " + a + " (see --help)");
    } else if (!scorePath.empty()) {
      return inputError("more than one score: " + scorePath + " and " + a);
    } else {
      scorePath = a;
    }
  }
  // True in both wrong cases: demo and score together (true == true) or neither of them (false ==
  // false).
  if (demo == !scorePath.empty())
    return inputError("give either --demo or a score file (see --help)");
  if (outPath.empty()) return inputError("missing --out PATH (see --help)");
  if (dry && !reverbId.empty()) return inputError("--dry and --reverb exclude each other");
  if (paramPath.empty()) paramPath = defaultParamPath();

  vesk::Param param;
  std::string error;
  if (!vesk::readParamFile(paramPath, param, error)) return inputError(error);
  // Must pass before OrganLayout and the organ are built, as both use these values unchecked.
  if (!checkOrgan(param, error)) return inputError(paramPath + ": " + error);

  if (!reverbId.empty()) {
    std::vector<vesk::ReverbDefinition> defs;
    vesk::readReverbDefinitions(vesk::builtinReverbBlock(), vesk::builtinReverbBlockSize(), defs);
    const int index = vesk::findReverbDefinition(defs, reverbId);
    if (index < 0) {
      std::string known;
      for (const auto& d : defs) known += (known.empty() ? "" : ", ") + d.id;
      return inputError("unknown reverb " + reverbId + " (built in: " + known + ")");
    }
    if (defs[static_cast<size_t>(index)].kind == 4)
      return inputError("reverb " + reverbId +
                        " needs an impulse file, which render does not load");
    // Only the identifier and the switch change; the other reverb settings stay as the parameter
    // file has them.
    param.mix.reverb.ref.id = reverbId;
    param.mix.reverb.enabled = 1;
  } else if (dry) {
    param.mix.reverb.enabled = 0;
  }

  // The demo goes through the same parser and checks as a file, so a parameter file without its
  // stops or notes gives an error such as "<demo>:3: ...".
  std::string scoreText = kDemoScore;
  const std::string scoreName = demo ? std::string("<demo>") : scorePath;
  if (!demo) {
    // readFile appends, so the demo text has to go first.
    scoreText.clear();
    if (!readFile(scorePath, scoreText)) return inputError("cannot read " + scorePath);
    if (scoreText.size() > kMaxScoreBytes)
      return inputError(scorePath + ": larger than 16 MiB, not a score");
  }
  Score score;
  if (!parseScore(scoreText, scoreName, OrganLayout(param), score, error))
    return inputError(error);

  // The score draws what it plays: every stop starts retired; couplers stay as the file sets.
  for (auto& stops : param.output.all_stop_switch) stops.assign(stops.size(), false);

  const uint32_t channels = param.output.final_nb_channels;
  // Exact, because checkOrgan let only whole rates through.
  const uint32_t rate = static_cast<uint32_t>(param.output.final_sample_rate);
  const uint32_t block = param.output.nchunk;
  const uint64_t frames = static_cast<uint64_t>(std::llround(score.end * rate));
  // WAV sizes are 32-bit fields. An hour in 4 channels at 48000 Hz is 172800000 * 16 = 2764800000
  // bytes and fits; at 192000 Hz it is four times that and is refused. frames is 64-bit, so the
  // product does not wrap.
  if (frames * channels * 4 > 0xFFFFFFFFull - 64)
    return inputError(scoreName + ": too long for a WAV file at this rate and channel count");
  for (ScoreEvent& e : score.events) {
    e.frame = std::llround(e.seconds * rate);
    // Rounding can push a late event onto the end: with an end of 1 s at 48000 Hz, 0.999995 s
    // becomes frame 48000, which no block contains. It is moved to 47999 so that it still plays.
    if (static_cast<uint64_t>(e.frame) >= frames) e.frame = static_cast<int64_t>(frames) - 1;
  }

  // Declared before the organ, which takes their addresses, so they are destroyed after it.
  vesk::EngineStatus status;
  vesk::Mutex statusMutex;
  vesk::Vorgan organ(&status, &statusMutex);
  // The reverb and stop changes to param must be made by now: run does not hand param to the organ
  // again.
  organ.setParams(param, false);

  // Opened only once the organ is built; written beside the target and renamed onto it when
  // complete, so a render that fails or is interrupted leaves an earlier file alone.
  vesk::tools::OutputFile wav;
  // The header goes out first and already states the final frame count, so the loop below has to
  // write exactly frames * channels * 4 bytes.
  if (!wav.open(outPath, error) ||
      !wav.write(vesk::tools::floatWavHeader(channels, rate, frames), error))
    return writeError(error);

  vesk::AllUserParams userParams;
  FacadeLink link(organ);
  vesk::MidiDispatcher dispatcher(&link, &userParams);
  vesk::MidiParser parser;
  MidiRoute route;
  route.dispatcher = &dispatcher;
  // The connection must stand before the loop: without it parsed messages would not reach the
  // dispatcher.
  parser.messages.connect(&route, &MidiRoute::onMessage);
  dispatcher.flush();  // this thread is the audio thread from now on

  vesk::SamplesChunk chunk;
  chunk.allocate(channels, block);
  // Room for one full block, reused each time; the last block may fill only part of it.
  std::vector<unsigned char> bytes(static_cast<size_t>(block) * channels * 4);
  size_t next = 0, peakPolyphony = 0;
  bool finite = true;
  const auto started = std::chrono::steady_clock::now();
  for (uint64_t start = 0; start < frames; start += block) {
    const uint64_t stop = start + block;
    // next carries on from block to block. Rounding and clamping keep the time order, so one
    // forward pass hands out every event once, in the block that contains its frame.
    for (; next < score.events.size() && static_cast<uint64_t>(score.events[next].frame) < stop;
         ++next) {
      const ScoreEvent& e = score.events[next];
      // Times are given relative to the block: with blocks of 64, frame 100 falls in the block
      // starting at 64 and gets t = 36.
      const int64_t t = e.frame - static_cast<int64_t>(start);
      vesk::EngineEvent ev;
      switch (e.kind) {
        case ScoreEvent::Key:
          ev.type = e.on ? vesk::EngineEvent::KeyDown : vesk::EngineEvent::KeyUp;
          ev.channel = e.channel;
          ev.note = e.note;
          // A fixed key velocity, 100 / 128 = 0.78125, as score lines carry none; a midi line
          // sends its own.
          ev.value = e.on ? 100.0f / 128.0f : 0.0f;
          ev.time = t;
          break;
        case ScoreEvent::Stop:
          ev = vesk::EngineEvent::stopChange(e.keyboard, e.stop, e.on, t);
          break;
        case ScoreEvent::Sustain:
          ev = vesk::EngineEvent::sustain(e.on ? 127 : 0, t);
          break;
        case ScoreEvent::Midi:
          parser.parse(e.bytes.data(), static_cast<uint32_t>(e.bytes.size()),
                       static_cast<uint32_t>(t));
          // Continues the for loop, not the switch: next still advances, but the unused ev is not
          // posted.
          continue;
      }
      // 0 means that the engine did not take the event. Going on would silently lose a note or
      // stop, so the render is given up without a commit.
      if (organ.postAction(ev) == 0)
        return inputError(scoreName + ":" + std::to_string(e.line) +
                          ": too many events in one block; the engine takes " +
                          std::to_string(vesk::EngineEventQueue::kCapacity));
    }
    // Comes after the loop and before render, so that this block's MIDI messages still act in this
    // block.
    dispatcher.flush();
    organ.render(chunk, false);
    peakPolyphony = std::max(peakPolyphony, organ.engine().pipeGenerators().soundingPipes().size());

    // The organ renders whole blocks, but only what is left is written: 1000 frames in blocks of
    // 64 make 15 full blocks and a last one of 40.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(block, frames - start));
    for (uint32_t c = 0; c < channels; ++c) {
      const float* src = chunk.channel(c);
      for (uint32_t i = 0; i < n; ++i) {
        // Stays false once a bad sample is seen. The render runs on, and the file is dropped after
        // the loop.
        finite = finite && std::isfinite(src[i]);
        uint32_t u;
        std::memcpy(&u, &src[i], 4);
        // Interleaves the channels: in stereo, frame 3 of channel 1 starts at byte (3 * 2 + 1) * 4
        // = 28.
        unsigned char* b = &bytes[(static_cast<size_t>(i) * channels + c) * 4];
        // Writes the low byte first by shifting, so the file is little-endian, as WAV requires, on
        // any host.
        for (int k = 0; k < 4; ++k) b[k] = static_cast<unsigned char>(u >> (8 * k));
      }
    }
    if (!wav.write(bytes.data(), static_cast<size_t>(n) * channels * 4, error))
      return writeError(error);
  }
  // Taken before the commit, so the figure covers rendering and the block writes but not the final
  // step of putting the file in place.
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!finite) {
    wav.discard();
    return writeError("the rendered sound is not finite; " + outPath + " is left as it was");
  }
  // The one point where the new file takes the target's place; the report below is printed only if
  // this succeeds.
  if (!wav.commit(error)) return writeError(error);

  const double seconds = static_cast<double>(frames) / rate;
  std::printf("output: %s\n", outPath.c_str());
  std::printf("duration: %.3f s\n", seconds);
  // Reports 0 if the clock shows no elapsed time, which avoids a division by zero.
  std::printf("real-time factor: %.2f (audio seconds per wall-clock second of the render loop)\n",
              wall > 0.0 ? seconds / wall : 0.0);
  std::printf("peak polyphony: %zu pipe%s\n", peakPolyphony, peakPolyphony == 1 ? "" : "s");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first so that run, which uses the library throughout, starts with it initialised.
  vesk::initBaseLibrary();
  return vesk::tools::runTool("render", run, argc, argv);
}
