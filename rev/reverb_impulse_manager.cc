/*
 * Turns a reverb request into impulse responses and routes for convolution, and keeps recent
 * results. update() reduces the request to a digest and looks it up in a list ordered by last use;
 * a hit becomes current, while a miss has computeImpulse() fill a new entry and may push out the
 * oldest. computeImpulse() synthesises, takes or reads raw impulses, then delays, fades, resamples
 * and levels them. impulses() hands out the current entry's list, so update() has to come first,
 * and the manager owns what that pointer leads to.
 */
#include "rev/reverb_impulse_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "bas/crypto/md5.h"
#include "bas/error.h"
#include "bas/ustream.h"
#include "dsp/fft_conv_fftw.h"
#include "dsp/pqresample.h"
#include "dsp/wavio.h"
#include "eng/archive.h"
#include "eng/interpolated_data.h"
#include "rev/reverb_impulse_synth.h"
#include "rev/reverb_param_io.h"

namespace vesk {

namespace {

constexpr const char* kReverbImpulseManagerFile = "rev/reverb_impulse_manager.cc";
constexpr int kResamplerQuality = 10;
constexpr double kMaxSeconds = 60.0;
// Shared by all managers, so the limit on messages holds for the whole process.
std::atomic<int> readFailures{0};

// Hashes the bit pattern, so 0.0 and -0.0 count as different values.
void md5Float(MD5& md5, float v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  md5.process(b, 4);
}

void md5U32(MD5& md5, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  md5.process(b, 4);
}

// Opens and reads one audio file; 3 on success.
int readAudioFile(const std::string& path, AudioFileInfo& info, SimdVector& samples,
                  bool report) {
  CFileUStream in;
  if (!in.open(path, "rb")) return 0;
  const int header = info.read(in);
  if (header != 3) return header;
  // The divisor is clamped because the sample rate is tested only after the division.
  if (static_cast<double>(info.frames) / std::max<uint32_t>(1, info.sampleRate) > kMaxSeconds ||
      info.sampleRate < 1000)
    return 0;
  const int r = readAudioData(in, info, samples);
  if (r != 3) {
    samples = SimdVector();
    if (report && readFailures.fetch_add(1) < 5)
      fprintf(stderr, "failed to read %s\n", path.c_str());
  }
  return r;
}

// The partner of a "-L"/"-R" file and whether this file gives the left pair.
bool stereoPartner(const std::string& path, std::string& partner, bool& left) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot starts an extension only after the last slash, so a dotted folder name does not split
  // the path.
  const size_t stemEnd = (dot != std::string::npos && (slash == std::string::npos || dot > slash))
                             ? dot
                             : path.size();
  const std::string stem = path.substr(0, stemEnd), ext = path.substr(stemEnd);
  if (stem.size() < 2 || (slash != std::string::npos && stem.size() - 2 <= slash)) return false;
  const std::string tail = stem.substr(stem.size() - 2), base = stem.substr(0, stem.size() - 2);
  static const char* const kPairs[4][2] = {{"-L", "-R"}, {"-l", "-r"}, {"-R", "-L"}, {"-r", "-l"}};
  // "hall-R.wav" gives "hall-L.wav" with left = false. Case is kept, so "-l" pairs only with "-r".
  for (int i = 0; i < 4; ++i)
    if (tail == kPairs[i][0]) {
      partner = base + kPairs[i][1] + ext;
      left = i < 2;
      return true;
    }
  return false;
}

}  // namespace

ReverbImpulseManager* ReverbImpulseManager::create() { return new ReverbImpulseManager(); }

void ReverbImpulseManager::destroy(ReverbImpulseManager* manager) { delete manager; }

ReverbImpulseManager::~ReverbImpulseManager() {
  for (ImpulseCacheEntry* e : entries_) {
    e->impulses.clear();
    delete e;
  }
}

// Null after a kind-3 request. Otherwise the pointer lasts until a later update() drops the entry
// or the manager is destroyed.
const ConvPartitionList* ReverbImpulseManager::impulses(const ReverbImpulseManager* m) {
  return m->current_ ? &m->current_->impulses : nullptr;
}

void ReverbImpulseManager::update(ReverbImpulseManager* m, const ImpulseRequest& request) {
  // Kind 3 is computed without an impulse. The cached entries stay for later requests.
  if (request.definition.kind == 3) {
    m->current_ = nullptr;
    return;
  }
  uint8_t key[16];
  digest(request, true, key);
  for (auto it = m->entries_.begin(); it != m->entries_.end(); ++it) {
    if (std::memcmp((*it)->digest, key, 16) == 0) {
      // The entry is copied out before erase() invalidates the iterator. Moving it to the front
      // keeps the back as the one unused for longest.
      ImpulseCacheEntry* e = *it;
      m->entries_.erase(it);
      m->entries_.push_front(e);
      m->current_ = e;
      return;
    }
  }
  ImpulseCacheEntry* e = new ImpulseCacheEntry();
  std::memcpy(e->digest, key, 16);
  m->entries_.push_front(e);
  // Checked after the insertion, so the list briefly holds one entry more than kCacheSize.
  if (m->entries_.size() > kCacheSize) {
    ImpulseCacheEntry* last = m->entries_.back();
    m->entries_.pop_back();
    last->impulses.clear();
    delete last;
  }
  m->current_ = e;
  computeImpulse(m, request, e->impulses, *e);
}

void ReverbImpulseManager::digest(const ImpulseRequest& request, bool normalise,
                                  uint8_t out[16]) {
  // Gives the first source's level a fixed value, so requests that differ only there share one
  // cache entry. The change is made on a copy to leave the request as it was, and at(0) throws if
  // the definition has no source.
  if (normalise) {
    ImpulseRequest copy = request;
    copy.definition.sources.at(0).P_dB = 6666.0f;
    digest(copy, false, out);
    return;
  }
  MD5 md5;
  {
    DynamicMemUStream stream;
    BinaryArchiveWriter ar(stream);
    ReverbDefinition def = request.definition;
    writeBinary(def, ar);
    const std::vector<uint8_t>& bytes = stream.content();
    if (!bytes.empty()) md5.process(bytes.data(), bytes.size());
  }
  md5Float(md5, request.sampleRate);
  md5U32(md5, request.channels);
  DigestArchiveWriter strings(md5);
  strings.writeString(request.impulseFile);
  // Size and modification time stand in for the file's content, so an edited file gets a new key
  // without being read. A missing file hashes as three zeros, and the key changes once it appears.
  if (request.definition.kind == 4) {
    struct stat st;
    const bool exists = ::stat(request.impulseFile.c_str(), &st) == 0;
    md5U32(md5, exists ? 1 : 0);
    md5U32(md5, exists ? static_cast<uint32_t>(st.st_size) : 0);
    md5U32(md5, exists ? static_cast<uint32_t>(st.st_mtime) : 0);
  }
  // Samples held in memory have no such stamp, so they are hashed themselves.
  if (request.definition.kind == 2 && request.impulseData) {
    const ImpulseData& d = *request.impulseData;
    md5Float(md5, d.sampleRate);
    md5U32(md5, d.channels);
    if (d.samples.size()) md5.process(d.samples.data(), d.samples.size() * sizeof(float));
  }
  std::memcpy(out, md5.digest(), 16);
}

// Measures how loud an impulse is, as the larger of a frequency-weighted figure over its first
// part and a plain energy figure over its whole length. An empty impulse gives 0.
double ReverbImpulseManager::loudness(const float* x, size_t n, float rate) {
  static const InterpolatedData weighting = [] {
    InterpolatedData t;
    for (auto [f, db] : {std::pair{0.0f, -120.0f}, {50.0f, 40.0f}, {160.0f, 70.0f},
                         {800.0f, 70.0f}, {5000.0f, 30.0f}, {10000.0f, -10.0f},
                         {15000.0f, -20.0f}})
      t.insertPoint(&db, f);
    return t;
  }();
  constexpr size_t kN = OrderedRealFft2048::kPoints;
  std::vector<double> W(kN / 2 + 1);
  for (size_t l = 0; l <= kN / 2; ++l) {
    // Bin l lies at l * rate / kN Hz. Weights below -100 dB become exactly 0.
    const float db =
        weighting.evaluate(1, static_cast<float>(l) * rate * static_cast<float>(1.0 / kN));
    W[l] = db < -100.0f ? 0.0 : std::pow(10.0, 0.05 * db);
  }

  const int64_t a = static_cast<int64_t>(std::round(0.4 * rate));
  const int64_t b = static_cast<int64_t>(std::round(1.2 * rate));
  // The factor per sample that lowers the amplitude by 90 dB between 0.4 s and 1.2 s. At 44100 Hz
  // that is 35280 samples, and q^35280 = 10^-4.5.
  const double q = std::pow(10.0, -4.5 / static_cast<double>(std::max<int64_t>(1, b - a)));
  const int64_t rounded = static_cast<int64_t>((n + kN - 1) / kN * kN);

  OrderedRealFft2048 fft;
  std::vector<float> frame(kN), spec(kN);
  double weight = 1.0, acc = 0.0;
  int64_t i = 0;
  // Frames that start at 1.2 s or later are left out, and the last frame is filled up with zeros.
  // weight carries over from frame to frame, so the fade has no steps.
  for (int64_t start = 0; start < rounded && start < b; start += kN) {
    for (size_t k = 0; k < kN; ++k, ++i) {
      const float v = i < static_cast<int64_t>(n) ? x[i] : 0.0f;
      frame[k] = static_cast<float>(v * weight);
      if (i >= a) weight *= q;
    }
    fft.transform(frame.data(), spec.data());
    // The transform packs two real values first, the bin at 0 Hz and the one at half the sample
    // rate; the other bins follow as real and imaginary pairs.
    double e = std::pow(spec[0] * W[0], 2) + std::pow(spec[1] * W[kN / 2], 2);
    for (size_t k = 1; k < kN / 2; ++k) {
      const double re = spec[2 * k], im = spec[2 * k + 1];
      e += (re * re + im * im) * W[k] * W[k];
    }
    acc += e / (static_cast<double>(kN) * rate);
  }
  double energy = 0.0;
  for (size_t k = 0; k < n; ++k) energy += static_cast<double>(x[k]) * x[k];
  const double spectral = std::sqrt(acc) * kLoudnessScale;
  const double plain = 50.0 * std::sqrt(energy / rate);
  // The plain figure has neither weighting nor fade, so a long tail or sound outside the weighted
  // range still counts.
  return std::max(plain, spectral);
}

int ReverbImpulseManager::readImpulseFile(const std::string& path, ImpulseCacheEntry& entry,
                                          ImpulseData& data) {
  // These defaults remain when reading fails. computeImpulse() ignores the return code and relies
  // on the empty samples to end up with no impulses.
  data.sampleRate = 44100.0f;
  data.channels = 2;
  data.samples = SimdVector();
  entry.trueStereo = false;

  AudioFileInfo info;
  SimdVector samples;
  const int r = readAudioFile(path, info, samples, true);
  if (r != 3) return r;
  data.channels = info.channels;
  data.sampleRate = static_cast<float>(info.sampleRate);

  std::string partnerPath;
  bool left = true;
  if (info.channels == 2 && stereoPartner(path, partnerPath, left)) {
    AudioFileInfo pinfo;
    SimdVector psamples;
    // The partner is optional: if it cannot be read, or differs in rate or channel count, the file
    // is used alone as plain stereo.
    if (readAudioFile(partnerPath, pinfo, psamples, false) == 3 &&
        pinfo.sampleRate == info.sampleRate && pinfo.channels == 2) {
      const size_t fa = samples.size() / 2, fb = psamples.size() / 2;
      const size_t frames = std::max(fa, fb);
      SimdVector joined(frames * 4);
      // Puts the left file's pair first whichever of the two files was named, which is the order
      // the true-stereo routes rely on.
      const SimdVector& l = left ? samples : psamples;
      const SimdVector& rr = left ? psamples : samples;
      for (size_t f = 0; f < frames; ++f) {
        if (f < l.size() / 2) {
          joined[4 * f] = l[2 * f];
          joined[4 * f + 1] = l[2 * f + 1];
        }
        if (f < rr.size() / 2) {
          joined[4 * f + 2] = rr[2 * f];
          joined[4 * f + 3] = rr[2 * f + 1];
        }
      }
      data.samples.swap(joined);
      data.channels = 4;
      entry.trueStereo = true;
      return r;
    }
  }
  data.samples.swap(samples);
  return r;
}

void ReverbImpulseManager::computeImpulse(ReverbImpulseManager*, const ImpulseRequest& request,
                                          ConvPartitionList& target, ImpulseCacheEntry& entry) {
  const ReverbDefinition& def = request.definition;
  const ReverbSource& src = def.sources.at(0);
  target.clear();
  // The target is emptied first because the routes address signals by their index from 0.
  target.setBlockSizes(1, 2, 3);

  std::vector<SimdVector> imps;
  std::vector<size_t> delays;
  double native = 0.0, envelope = 1.0;
  if (def.kind == 1) {
    synthesizeReverbImpulses(ReverbSynthParams::fromDefinition(def, src, request.channels), imps);
    native = def.synthRate;
    delays.assign(imps.size(), static_cast<size_t>(std::ceil(native * src.predelay)));
  } else if (def.kind == 2 || def.kind == 4) {
    ImpulseData fileData;
    const ImpulseData* data = &fileData;
    if (def.kind == 4) {
      readImpulseFile(request.impulseFile, entry, fileData);
    } else {
      if (!request.impulseData) internalError(kReverbImpulseManagerFile, 233);
      data = request.impulseData;
    }
    // Written so that a NaN factor fails too.
    if (!(src.resampling_factor > 0.1f && src.resampling_factor < 10.0f))
      internalError(kReverbImpulseManagerFile, 241);
    if (src.envelope_decay_db > 0.0f) internalError(kReverbImpulseManagerFile, 242);
    native = data->sampleRate;
    const uint32_t nch = data->channels;
    if (nch > 0 && data->samples.size() >= nch) {
      SimdVector resampled;
      PqResampler rs;
      // Only the number of samples changes here while native stays the data's own rate, so a
      // factor of 2 makes the impulse last twice as long and sound an octave lower.
      if (rs.setup(kResamplerQuality, src.resampling_factor)) {
        rs.process(data->samples, resampled, static_cast<int>(nch));
      } else {
        resampled = data->samples;
      }
      const size_t frames = resampled.size() / nch;
      imps.assign(nch, SimdVector(frames));
      for (size_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < nch; ++c) imps[c][f] = resampled[f * nch + c];
      for (uint32_t c = 0; c < nch; ++c) {
        // The delays are taken in turn when there are fewer of them than channels.
        const double d =
            def.channelDelays.empty() ? 0.0 : def.channelDelays[c % def.channelDelays.size()];
        delays.push_back(static_cast<size_t>(std::ceil((d + src.predelay) * native)));
      }
    }
    // A factor per sample that adds up to envelope_decay_db over one second: -60 dB leaves 0.001
    // after native samples.
    envelope = std::pow(10.0, 0.05 * src.envelope_decay_db / native);
  }
  // Also the way out for an unreadable file and for kinds without an impulse; the target then has
  // neither signals nor routes.
  if (imps.empty()) return;
  if (!(native > 0.0 && native < 300000.0)) internalError(kReverbImpulseManagerFile, 262);

  PqResampler rs;
  const bool resample = rs.setup(kResamplerQuality, static_cast<float>(request.sampleRate / native));
  double loudSum = 0.0;
  for (size_t i = 0; i < imps.size(); ++i) {
    const size_t len = imps[i].size();
    std::vector<float> buf(delays[i] + len, 0.0f);
    double env = 1.0;
    for (size_t k = 0; k < len; ++k) {
      buf[delays[i] + k] = static_cast<float>(imps[i][k] * env);
      env *= envelope;
      // Below -200 dB the envelope becomes exactly 0, which keeps it from sinking into denormals
      // and lets the loop below cut the silent end.
      if (env < 1e-10) env = 0.0;
    }
    while (!buf.empty() && std::fabs(buf.back()) <= 1e-8f) buf.pop_back();
    // Measured at the native rate, before resampling. buf includes the leading delay, so a longer
    // pre-delay moves the sound further into the fade of loudness().
    loudSum += loudness(buf.data(), buf.size(), static_cast<float>(native));
    SimdVector v(buf);
    if (resample && !buf.empty()) {
      SimdVector out;
      rs.process(v, out, 1);
      imps[i].swap(out);
    } else {
      imps[i].swap(v);
    }
  }
  // One gain for all impulses preserves the balance between channels. native / request.sampleRate
  // offsets the larger sum that more samples per second give in a convolution: from 44100 to 88200
  // Hz with a mean loudness of 2 the gain is 0.5 / 2 = 0.25. The floor avoids a division by zero
  // for silence.
  const double gain =
      native / std::max(0.00001, loudSum / static_cast<double>(imps.size())) / request.sampleRate;

  for (size_t i = 0; i < imps.size(); ++i) {
    imps[i].scale(static_cast<float>(gain));
    if (target.signals.size() != i) internalError(kReverbImpulseManagerFile, 301);
    ConvSignal s;
    s.sliceStart = 0;
    // Length and digest have to be taken before the samples are moved out of imps[i] below.
    s.sliceLength = imps[i].size();
    MD5 md5;
    if (imps[i].size()) md5.process(imps[i].data(), imps[i].size() * sizeof(float));
    std::memcpy(s.digest, md5.digest(), 16);
    s.impulse = SharedSimdVector(std::move(imps[i]));
    target.signals.push_back(std::move(s));
  }

  // At least 1 because of the early return for empty imps, so the modulo operations below are
  // valid.
  const uint64_t N = target.signals.size();
  const uint32_t channels = request.channels;
  if (entry.trueStereo && channels >= 2) {
    uint32_t j = 0;
    uint64_t c = 0;
    // Each channel pair uses four signals, two straight and two crossed, wrapping around when they
    // run out. With 5 channels and 4 signals, both pairs use signals 0 to 3, and the odd channel 4
    // gets signal (8 + 0) % 4 = 0.
    for (; j + 1 < channels; j += 2, c += 4) {
      target.routes.push_back({j, j, c % N, 1.0f});
      target.routes.push_back({j, j + 1, (c + 1) % N, 1.0f});
      target.routes.push_back({j + 1, j, (c + 2) % N, 1.0f});
      target.routes.push_back({j + 1, j + 1, (c + 3) % N, 1.0f});
    }
    const uint32_t firstRemaining = j;
    for (; j < channels; ++j) target.routes.push_back({j, j, (c + j - firstRemaining) % N, 1.0f});
  } else {
    // Without crossed routes, channels take the signals in turn: 4 channels on 2 signals use 0, 1,
    // 0, 1.
    for (uint32_t j = 0; j < channels; ++j) target.routes.push_back({j, j, j % N, 1.0f});
  }
}

}  // namespace vesk
