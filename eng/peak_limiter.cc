/*
 * Holds peaks under a ceiling by deriving a gain from a filtered level and applying it to a
 * delayed copy of the same channel. The building thread creates a Data payload in setData, and its
 * constructor works out the gain curve, detector coefficients, delay and zeroed rings. The audio
 * thread adopts that payload in rtUpdate and only then may call process, which raises an internal
 * error without one. Each channel has its own ring and therefore its own gain, while the
 * minimum-gain meter is shared by the channels.
 */
#include "eng/peak_limiter.h"

#include <algorithm>
#include <cmath>

#include "bas/error.h"
#include "dsp/filter.h"
#include "dsp/samples_chunk.h"

namespace vesk {

namespace {

constexpr const char* kPeakLimiterFile = "eng/peak_limiter.cc";

uint64_t powerOfTwoAtLeast(uint64_t n) {
  uint64_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

// The position moves downwards, so before the step p + j is the sample j + 1 steps old, and
// decrementing from 0 wraps to the last pair through the mask. That works only while the pair
// count is a power of two. The ring stores the raw x and rectifies it on reading, so it serves the
// audio delay too; a delay of 0 returns x itself.
float PeakLimiter::Data::detect(ChannelState& st, float x, float& delayed) const {
  const float* c = coefficients.data();
  if (coefficients.size() != 2 * static_cast<size_t>(order) + 1)
    internalError(kPeakLimiterFile, 67);
  float* r = st.ring.data();
  const uint64_t mask = st.ring.size() / 2 - 1;
  uint64_t p = st.position;
  float y = std::fabs(x) * c[0];
  for (int32_t j = 0; j < order; ++j) {
    const uint64_t k = (p + static_cast<uint64_t>(j)) & mask;
    y += std::fabs(r[2 * k]) * c[2 * j + 2] - c[2 * j + 1] * r[2 * k + 1];
  }
  p = (p - 1) & mask;
  r[2 * p] = x;
  r[2 * p + 1] = y;
  st.position = p;
  delayed = r[2 * ((p + st.delay) & mask)];
  return y;
}

PeakLimiter::Data::Data(const Settings& s) {
  active = s.enabled != 0 && s.thresholdDb > -200.0f;
  sampleRate = s.sampleRate;
  ceiling = std::pow(10.0f, 0.05f * std::fmin(std::fmax(s.thresholdDb, -200.0f), 96.0f));

  const float a = std::pow(10.0f, -0.015f);
  // fmin/fmax rather than clamp: a NaN gain (which the parameter file lets through) becomes
  // the bound instead of a NaN curve.
  const float b = std::pow(10.0f, 0.05f * std::fmin(std::fmax(s.gainDb, -100.0f), 100.0f));
  // The curve is fixed so that the gain at level b is a, 0.3 dB down. A gain setting of 0 dB makes
  // b 1, h about 2.0026 and q about 0.0051. The denominator of h would be zero at b = 1/a - a, and
  // the added 0.001 keeps it negative.
  const float cc = std::max(1.0f / a - a + 0.001f, b) * a;
  h = 2.0f * a * (1.0f - a - cc) / (1.0f - a * a - cc);
  // With this q the root in limit equals h - 1 at level 0, so silence gets the gain h / (1 + h -
  // 1) = 1.
  q = h * (h - 2.0f);

  order = s.order;
  if (order < 1 || order > 9) internalError(kPeakLimiterFile, 171);
  std::vector<double> fa, fb;
  designShelvingFilter(static_cast<unsigned>(order), fa, fb, s.shelfGainDb,
                       s.shelfFrequency / (0.5 * s.sampleRate));
  coefficients.assign(2 * static_cast<size_t>(order) + 1, 0.0f);
  coefficients[0] = static_cast<float>(fb[0]);
  for (int32_t k = 1; k <= order; ++k) {
    coefficients[2 * k - 1] = static_cast<float>(fa[k]);
    coefficients[2 * k] = static_cast<float>(fb[k]);
  }

  // Delay = where the detector's impulse response peaks within the first millisecond, so the
  // gain computed from a sample's level meets that sample (one more would let a fast edge
  // through unlimited).
  const auto n = static_cast<int64_t>(std::round(0.001 * static_cast<double>(s.sampleRate)));
  // The coefficients must be complete here, because the probe runs the real detector. At 48 kHz it
  // tries lags 0 to 47, and a tie keeps the earliest.
  ChannelState probe;
  probe.order = static_cast<uint64_t>(order);
  probe.ring.assign(2 * powerOfTwoAtLeast(static_cast<uint64_t>(order) + 1), 0.0f);
  int64_t m = 0;
  float best = 0.0f;
  for (int64_t i = 0; i < n; ++i) {
    float unused;
    const float y = detect(probe, i == 0 ? 1.0f : 0.0f, unused);
    if (i == 0 || y > best) {
      best = y;
      m = i;
    }
  }
  const uint64_t delay = static_cast<uint64_t>(m);

  channelStates.resize(s.channels);
  for (ChannelState& st : channelStates) {
    st.order = static_cast<uint64_t>(order);
    st.delay = delay;
    // Order 2 with delay 5 needs 8 pairs and gets 8; delay 6 needs 9 and gets 16.
    st.ring.assign(2 * powerOfTwoAtLeast(static_cast<uint64_t>(order) + delay + 1), 0.0f);
    st.position = 0;
  }
  antiClickIn.setup(s.channels, s.sampleRate);
  antiClickOut.setup(s.channels, s.sampleRate);
}

PeakLimiter::PeakLimiter(RtUpdatableManager* manager) : RtUpdatable(manager) {}

void PeakLimiter::setData(const Settings& settings) {
  if (payloadCount() != 0 && settings == settings_) return;
  settings_ = settings;
  setPayload(new Data(settings));
}

void PeakLimiter::rtUpdate() {
  auto* fresh = static_cast<Data*>(peekNewPayload());
  if (fresh == nullptr) return;
  // This has to precede adoptNewPayload, while current still returns the old payload. The new
  // rings start at zero instead of inheriting the old audio, so the output stage takes over its
  // predecessor's state.
  if (const Data* old = current<Data>()) {
    fresh->antiClickOut.copyStateFrom(old->antiClickOut);
    fresh->antiClickIn.reset();
    fresh->antiClickIn.trigger(~uint64_t{0});
    fresh->antiClickOut.trigger(~uint64_t{0});
  }
  holdCounter_ = 0;
  minGain_ = 1.0f;
  holdFrames_ = static_cast<uint32_t>(0.1f * fresh->sampleRate);
  adoptNewPayload(kAdoptReplace);
}

void PeakLimiter::process(SamplesChunk& chunk) {
  Data* d = current<Data>();
  if (d == nullptr) internalError(kPeakLimiterFile, 236);
  if (resetRequested_) {
    for (Data::ChannelState& st : d->channelStates) {
      std::fill(st.ring.begin(), st.ring.end(), 0.0f);
      st.position = 0;
    }
    d->antiClickIn.reset();
    d->antiClickOut.reset();
    resetRequested_ = 0;
  }
  d->antiClickIn.process(chunk, false);
  if (d->active)
    limit(*d, chunk);
  else
    minGain_ = 1.0f;
  d->antiClickOut.process(chunk, false);
}

void PeakLimiter::limit(Data& d, SamplesChunk& chunk) {
  if (chunk.channels != d.channelStates.size()) internalError(kPeakLimiterFile, 256);
  holdCounter_ += chunk.frames;
  // The meter restarts in whole windows. With 4800 hold frames and blocks of 64, the count reaches
  // 4800 after 75 blocks and the 76th resets it.
  if (holdCounter_ > holdFrames_) {
    holdCounter_ = 0;
    minGain_ = 1.0f;
  }
  const uint32_t frames = chunk.frames & ~3u;
  const float h = d.h, q = d.q, ceiling = d.ceiling;
  for (uint32_t c = 0; c < chunk.channels; ++c) {
    Data::ChannelState& st = d.channelStates[c];
    float* s = chunk.channel(c);
    for (uint32_t i = 0; i < frames; i += 4) {
      float y[4], dl[4], g[4];
      for (int k = 0; k < 4; ++k) {
        float delayed;
        y[k] = d.detect(st, s[i + k], delayed);
        dl[k] = delayed * ceiling;
      }
      for (int k = 0; k < 4; ++k) {
        const float t = std::fabs(y[k]) * h * 0.5f;
        // Clamped at 0: above a gain_db of about 0.3 dB the argument can turn negative.
        const float r = std::sqrt(std::max(0.0f, (t - 1.0f) * (t - 1.0f) + q));
        // For loud input the root approaches t - 1 and the gain approaches 1 / |y|, which brings
        // the output to the ceiling. At 0 dB gain and y = 1, t is 1.0013, r about 0.072 and the
        // gain 0.966.
        g[k] = h / (t + 1.0f + r);
        s[i + k] = dl[k] * g[k];
      }
      minGain_ = std::min(minGain_, g[0]);
    }
  }
}

}  // namespace vesk
