// Generates the built-in reverb block (text form) from one readable description per synthesised
// room: decay time and starting level per frequency, early reflections and tone become the keyed
// spectra, sections and tone tables the impulse synthesis reads. The algorithmic and the file
// definitions follow them. `paramtool to-binary --reverb` turns the result into the binary block.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "eng/archive.h"
#include "rev/reverb_param_io.h"
#include "tools/output_file.h"

namespace {

using namespace vesk;

// main() keeps these exit codes: reading or building a room returns 2, while a failure once the
// definitions are being written out returns 1.
constexpr const char* kUsage =
    "usage: reverbgen OUTPUT ROOM.txt...\n"
    "  writes the reverb block in text form: the rooms in the order given, then the\n"
    "  algorithmic \"old-default\" and the file-impulse \"external_wav\" definitions;\n"
    "  OUTPUT is replaced only once it is completely written\n"
    "Exit status: 0 on success, 2 on bad input (command line, a room description),\n"
    "1 on any other failure (OUTPUT cannot be written, the block does not read back).\n";

struct Point {
  float f, v;
};

// A click uses only time, amplitude and spectrum. A chirp has no spectrum of its own and uses
// power, duration and top instead.
struct Reflection {
  float time = 0, amplitude = 0;
  bool chirp = false, late = false;
  float power = 0, duration = 0, top = 0;
  std::vector<Point> spectrum;
};

// Values stay as raw text until Builder asks for a key, so a malformed number is reported while
// building, not while reading. Reflections are kept apart because that key may repeat; their file
// order carries through to the sections.
struct Room {
  std::map<std::string, std::string> keys;
  std::vector<Reflection> reflections;
};

// Returns false so that callers can report and give up in one expression. main() uses it with a
// comma, where the false is dropped and 1 becomes the exit status.
bool fail(const std::string& where, const std::string& what) {
  std::fprintf(stderr, "reverbgen: %s: %s\n", where.c_str(), what.c_str());
  return false;
}

bool parseNumber(const std::string& text, float& v) {
  char* end = nullptr;
  v = std::strtof(text.c_str(), &end);
  // The whole text must be consumed, so "1.5x" fails. The empty check is needed because strtof
  // stops at once on "" with *end already 0. Overflow yields infinity, which isfinite refuses
  // along with a written "inf" or "nan".
  return !text.empty() && end && *end == 0 && std::isfinite(v);
}

// "f:v f:v ..." with increasing f.
bool parsePoints(std::istream& in, std::vector<Point>& out) {
  std::string item;
  while (in >> item) {
    const size_t colon = item.find(':');
    Point p;
    if (colon == std::string::npos || !parseNumber(item.substr(0, colon), p.f) ||
        !parseNumber(item.substr(colon + 1), p.v))
      return false;
    // Equal frequencies are refused as well as falling ones, since interpolate() searches in
    // ascending order. The comparison is with what out already holds, so callers pass an empty
    // list.
    if (!out.empty() && p.f <= out.back().f) return false;
    out.push_back(p);
  }
  return !out.empty();
}

// Reads "TIME AMPLITUDE click f:v ..." or "TIME AMPLITUDE chirp POWER DURATION TOP [late]". For a
// click the rest of the stream goes to parsePoints(), which demands at least one point.
bool parseReflection(const std::string& text, Reflection& r) {
  std::istringstream in(text);
  std::string t, a, kind;
  if (!(in >> t >> a >> kind) || !parseNumber(t, r.time) || !parseNumber(a, r.amplitude))
    return false;
  if (kind == "click") return parsePoints(in, r.spectrum);
  if (kind != "chirp") return false;
  std::string p, d, top, late;
  r.chirp = true;
  // Power may be negative but not zero, because build() stores zero as the chirp power of a click.
  if (!(in >> p >> d >> top) || !parseNumber(p, r.power) || !parseNumber(d, r.duration) ||
      !parseNumber(top, r.top) || r.power == 0 || r.duration <= 0 || r.top <= 0)
    return false;
  if (in >> late) {
    if (late != "late") return false;
    r.late = true;
  }
  return true;
}

bool readRoom(const std::string& path, Room& room) {
  std::ifstream in(path);
  if (!in) return fail(path, "cannot open");
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    const size_t hash = line.find('#');
    // The comment is cut before '=' is looked for, so an '=' inside a comment does not make the
    // line a setting.
    if (hash != std::string::npos) line.erase(hash);
    const size_t eq = line.find('=');
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (eq == std::string::npos) return fail(path + ":" + std::to_string(n), "expected key = value");
    // Trimming '\r' as well lets files with Windows line ends read the same.
    auto trim = [](std::string s) {
      const size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
      return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    // Only the first '=' splits the line; later ones stay in the value.
    const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "reflection") {
      Reflection r;
      if (!parseReflection(value, r)) return fail(path + ":" + std::to_string(n), "bad reflection");
      room.reflections.push_back(r);
    } else if (!room.keys.emplace(key, value).second) {
      // emplace leaves the earlier value in place and reports the clash, so a repeated key is an
      // error instead of one value silently winning.
      return fail(path + ":" + std::to_string(n), "repeated key " + key);
    }
  }
  return true;
}

// Linear in log frequency between the points, held beyond the ends.
float interpolate(const std::vector<Point>& pts, float f) {
  if (f <= pts.front().f) return pts.front().v;
  if (f >= pts.back().f) return pts.back().v;
  size_t i = 0;
  while (pts[i + 1].f < f) ++i;
  // A point at 0 Hz has no logarithm, so the lower end counts as at least 1 Hz: between 0 and 100
  // Hz, the halfway frequency is 10 Hz.
  const double lo = std::log(std::max(pts[i].f, 1.0f)), hi = std::log(pts[i + 1].f);
  const double g = hi > lo ? (std::log(f) - lo) / (hi - lo) : 1.0;
  return static_cast<float>(pts[i].v + g * (pts[i + 1].v - pts[i].v));
}

InterpolatedData table(const std::vector<Point>& pts) {
  InterpolatedData t;
  // insertPoint takes a pointer to the value first and the frequency second, the reverse of the
  // order in Point.
  for (const Point& p : pts) t.insertPoint(&p.v, p.f);
  return t;
}

// Frequencies of the stored curves: third-octave-ish up to the Nyquist frequency.
std::vector<float> curveFrequencies(float nyquist) {
  std::vector<float> f = {0.0f};
  // The step is a factor of the square root of 2: 40, 57, 80, 113, 160 and so on. Rounding applies
  // only to the stored number, not to v, so it does not accumulate. Stopping at 97% of Nyquist
  // keeps the last step clear of the Nyquist point added after the loop.
  for (float v = 40.0f; v < nyquist * 0.97f; v *= 1.41421356f) f.push_back(std::round(v));
  f.push_back(nyquist);
  return f;
}

// Turns one Room into a ReverbDefinition. It holds a reference to the room, which must outlive it.
// The private helpers report the failing key themselves, so build() only has to pass their false
// on.
class Builder {
 public:
  Builder(const std::string& path, Room& room) : path_(path), room_(room) {}

  // Starts from a fresh definition. When it returns false, d may be half filled and must not be
  // used.
  bool build(ReverbDefinition& d) {
    d = ReverbDefinition();
    d.kind = 1;
    std::vector<float> src;
    if (!text("name", d.name) || !text("id", d.id) || !number("reserved", d.reserved) ||
        !numbers("source", src, 8) || !number("earlyLevelDb", d.earlyLevelDb) ||
        !number("refDuration", d.refDuration) || !number("refRoomSize", d.refRoomSize) ||
        !number("synthRate", d.synthRate) || !number("firstReflection", d.firstReflection))
      return false;
    float seed, sections;
    if (!number("seed", seed) || !number("sections", sections)) return false;
    d.seed = static_cast<uint32_t>(seed);
    ReverbSource s;
    s.name = d.name;
    // This order is the order of the eight numbers in the "source" line; changing it changes the
    // meaning of existing room files.
    float* v[8] = {&s.P_dB, &s.room_size, &s.resampling_factor, &s.rv_duration,
                   &s.envelope_decay_db, &s.predelay, &s.reflections_db, &s.tone_control};
    for (int i = 0; i < 8; ++i) *v[i] = src[i];
    d.sources = {s};

    std::vector<float> counts;
    // A count of 0 lets numbers() accept a list of any length, so emptiness is checked here. Each
    // number asks for one spectra list with that many curves.
    if (!numbers("curves", counts, 0) || counts.empty()) return false;
    std::vector<Point> decay, level, weight, toneDecay;
    if (!points("decay", decay) || !points("level", level) || !points("durationWeight", weight) ||
        !points("toneDecay", toneDecay))
      return false;
    // The decay times are divisors below, so zero cannot be let through.
    for (const Point& p : decay)
      if (!(p.v > 0)) return fail(path_, "decay times must be positive");

    // The description gives the decay at the default duration; the curves are for refDuration.
    const float stretch = d.refDuration / s.rv_duration;
    const float nyquist = 0.5f * d.synthRate;
    const std::vector<float> freqs = curveFrequencies(nyquist);
    // Scales the decay times of each list so that neighbouring lists differ slightly; the fifth
    // list starts again at 1.
    static const float kListVariation[4] = {1.0f, 0.96f, 1.04f, 0.98f};
    for (size_t j = 0; j < counts.size(); ++j) {
      const int n = static_cast<int>(counts[j]);
      // The keys are spaced by span / (n - 1), which a single curve would turn into a division by
      // zero.
      if (n < 2) return fail(path_, "a spectra list needs at least two curves");
      const float vary = kListVariation[j % 4];
      // Keys up to where the slowest frequency has fallen to -90 dB.
      float span = 0.0f;
      // A frequency starting at -30 dB with a decay time of 2 s needs (-30 + 90) / 60 * 2 = 2 s.
      // The longest such time becomes the key of the last curve, and the first curve has key 0.
      for (float f : freqs)
        span = std::max(span, (interpolate(level, f) + 90.0f) / 60.0f *
                                  interpolate(decay, f) * stretch * vary);
      std::vector<KeyedCurve> list;
      for (int k = 0; k < n; ++k) {
        KeyedCurve kc;
        kc.key = span * static_cast<float>(k) / static_cast<float>(n - 1);
        std::vector<Point> pts;
        for (float f : freqs) {
          const float t60 = interpolate(decay, f) * stretch * vary;
          // A fall of 60 dB per decay time, linear in the key: from -30 dB with t60 = 2 s, the
          // curve at key 1 holds -60 dB.
          pts.push_back({f, interpolate(level, f) - 60.0f * kc.key / t60});
        }
        kc.curve = table(pts);
        list.push_back(kc);
      }
      d.spectra.push_back(list);
    }
    d.durationWeight = table(weight);

    std::vector<float> tone;
    if (!numbers("tone", tone, 4)) return false;
    // Both ends get the same pivot and slope, so the description sets one tone for the whole
    // duration. The "tone" line gives pivot, slope, smallest slope and largest slope.
    d.toneTimes = {0.0f, d.refDuration};
    d.tonePivots = {tone[0], tone[0]};
    d.toneSlopes = {tone[1], tone[1]};
    d.toneSlopeMin = tone[2];
    d.toneSlopeMax = tone[3];
    d.toneDecayWeight = table(toneDecay);

    // Every section repeats the described reflections, a little earlier or later and with the
    // sign alternating, so that the channels' early sound differs.
    static const float kSpread[5] = {0.0f, 0.06f, -0.05f, 0.1f, -0.08f};
    for (int sct = 0; sct < static_cast<int>(sections); ++sct) {
      ReverbSection sec;
      for (const Reflection& r : room_.reflections) {
        // These lists run in parallel, one entry per reflection, so every reflection must push to
        // each of them. Clicks therefore store zeros for the chirp values, and chirps store a flat
        // zero spectrum.
        sec.times.push_back(r.time * (1.0f + kSpread[sct % 5]));
        sec.amplitudes.push_back(sct % 2 ? -r.amplitude : r.amplitude);
        sec.chirpPowers.push_back(r.chirp ? r.power : 0.0f);
        sec.durations.push_back(r.chirp ? r.duration : 0.0f);
        sec.chirpTops.push_back(r.chirp ? r.top : 0.0f);
        sec.late.push_back(r.late ? 1.0f : 0.0f);
        sec.spectra.push_back(r.chirp ? table({{0.0f, 0.0f}, {nyquist, 0.0f}}) : table(r.spectrum));
      }
      d.sections.push_back(sec);
    }
    return true;
  }

 private:
  bool text(const char* key, std::string& out) {
    auto it = room_.keys.find(key);
    if (it == room_.keys.end()) return fail(path_, std::string("missing ") + key);
    out = it->second;
    return true;
  }
  bool number(const char* key, float& out) {
    std::string t;
    if (!text(key, t)) return false;
    if (!parseNumber(t, out)) return fail(path_, std::string("bad number for ") + key);
    return true;
  }
  bool numbers(const char* key, std::vector<float>& out, size_t count) {
    std::string t;
    if (!text(key, t)) return false;
    std::istringstream in(t);
    std::string item;
    float v;
    while (in >> item) {
      if (!parseNumber(item, v)) return fail(path_, std::string("bad number for ") + key);
      out.push_back(v);
    }
    // A count of 0 means any length.
    if (count && out.size() != count)
      return fail(path_, std::string(key) + " needs " + std::to_string(count) + " numbers");
    return true;
  }
  bool points(const char* key, std::vector<Point>& out) {
    std::string t;
    if (!text(key, t)) return false;
    std::istringstream in(t);
    if (!parsePoints(in, out)) return fail(path_, std::string("bad frequency:value list for ") + key);
    return true;
  }

  std::string path_;
  Room& room_;
};

// Fixed settings that depend on no room file. Fields not set here, such as the spectra and
// sections, keep the defaults of ReverbDefinition.
ReverbDefinition legacyReverb() {
  ReverbDefinition d;
  d.name = "Legacy reverb";
  d.id = "old-default";
  d.kind = 3;
  d.reserved = 1.8f;
  d.earlyGain = 0.03f;
  d.distanceOffset = 0.5f;
  d.spareFactor = 1.8f;
  d.durationExponent = 1.0f;
  d.tapPositions = {{0.0f, 0.475f, 0.8833f, 1.0f}, {0.0f, 0.5205f, 0.8963f, 1.0058f}};
  d.combDelays = {{0.0803f, 0.0808f, 0.082f, 0.0824f, 0.088f, 0.0883f, 0.0884f, 0.0912f,
                   0.0914f, 0.093f, 0.0942f, 0.0986f, 0.1021f, 0.1022f, 0.1024f, 0.1024f,
                   0.1028f, 0.1039f, 0.1071f, 0.1094f},
                  {0.0806f, 0.0807f, 0.0836f, 0.0844f, 0.0866f, 0.0878f, 0.0892f, 0.0897f,
                   0.0925f, 0.0941f, 0.0944f, 0.0976f, 0.0979f, 0.1019f, 0.1042f, 0.1051f,
                   0.1057f, 0.1058f, 0.1082f, 0.1125f}};
  d.filterOrder = 14;
  d.filterCutoff = 2200.0f;
  d.allpassDelays = {0.0028125f, 0.0042625f, 0.0055125f, 0.00695f};
  d.allpassGains = {0.4f, 0.55f, 0.7f, 0.84f};
  ReverbSource s;
  s.name = d.name;
  s.P_dB = static_cast<float>(20.0 * std::log10(0.3));  // -10.4576 dB
  s.room_size = 15.0f;
  s.resampling_factor = 1.0f;
  s.rv_duration = 0.9f;
  d.sources = {s};
  return d;
}

// Unlike the other definitions, this one lists no source; it sets a single channel delay of zero.
ReverbDefinition externalWav() {
  ReverbDefinition d;
  d.name = "Custom impulse";
  d.id = "external_wav";
  d.kind = 4;
  d.reserved = 1.8f;
  d.channelDelays = {0.0f};
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::vector<ReverbDefinition> defs;
  for (int i = 2; i < argc; ++i) {
    Room room;
    ReverbDefinition d;
    // The first bad room ends the run before the output is opened, so an existing OUTPUT stays as
    // it was.
    if (!readRoom(argv[i], room) || !Builder(argv[i], room).build(d)) return 2;
    defs.push_back(d);
  }
  defs.push_back(legacyReverb());
  defs.push_back(externalWav());

  std::stringstream text;
  {
    // Despite its name, the archive writes when given an output stream, and readReverbBlockText()
    // then emits defs. The cast picks that constructor, as a stringstream is both an input and an
    // output stream.
    TextArchiveReader ar(static_cast<std::ostream&>(text));
    readReverbBlockText(defs, ar);
    if (ar.failed()) return fail(argv[1], ar.error()), 1;
  }
  // The block must read back to what was generated (empty tables come back in their stored
  // form, so the check compares the text written again).
  std::vector<ReverbDefinition> back;
  {
    std::istringstream in(text.str());
    TextArchiveReader ar(static_cast<std::istream&>(in));
    readReverbBlockText(back, ar);
    if (ar.failed()) return fail(argv[1], "reading back: " + ar.message()), 1;
  }
  std::stringstream again;
  {
    TextArchiveReader ar(static_cast<std::ostream&>(again));
    readReverbBlockText(back, ar);
  }
  // Comparing the second writing with the first catches a value that changes on the way through
  // the text; the size check catches definitions lost or added.
  if (back.size() != defs.size() || again.str() != text.str())
    return fail(argv[1], "the text form did not read back unchanged"), 1;

  std::string error;
  tools::OutputFile out;
  // The order matters: || stops at the first failure, so commit runs only after the whole text has
  // been written.
  if (!out.open(argv[1], error) || !out.write(text.str(), error) || !out.commit(error)) {
    std::fprintf(stderr, "reverbgen: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
