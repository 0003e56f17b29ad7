/*
 * Each channel keeps its last two output samples and a decaying two-term recursion. A trigger only
 * sets a flag; the next process call turns it into two starting corrections taken from those
 * samples, adds the recursion to the block in place and then stores the new last samples. setup
 * must run with the chunk's channel count before process, because the two counts have to match.
 */
#include "dsp/anti_click.h"

#include <cmath>
#include <cstdio>

#include "bas/error.h"
#include "dsp/samples_chunk.h"

namespace vesk {

void AntiClick::setup(uint64_t channelCount, float sampleRate) {
  chan.resize(channelCount);
  if (chan.empty()) return;
  // Rounded to single before the ceiling so that 48 kHz gives exactly 128 frames.
  const float span = static_cast<float>(static_cast<double>(sampleRate) * 0.0026666666666666666);
  const uint32_t length = static_cast<uint32_t>(std::ceil(span));
  const float inv = 1.0f / sampleRate;
  // The recursion's poles have radius c and angle w, so corrections shrink by c per frame: at 48
  // kHz exp(-2500/48000) is about 0.949.
  const float c = std::exp(-(inv * 2500.0f));
  const float w = static_cast<float>(inv * 1256.6370614359173);
  const float a1 = static_cast<float>(2.0 * std::cos(static_cast<double>(w)) * c);
  const float a2 = -(c * c);
  for (ChannelState& s : chan) {
    s.length = length;
    s.a1 = a1;
    s.a2 = a2;
  }
}

void AntiClick::process(SamplesChunk& chunk, bool reversed) {
  const uint32_t F = chunk.frames;
  if (F < 2 || chunk.channels != chan.size()) {
    fprintf(stderr, "AntiClick, N=%u, nc=%u, chan.size=%zu\n", F, chunk.channels, chan.size());
    internalError("dsp/anti_click.cc", 120);
  }
  for (uint32_t c = 0; c < chunk.channels; ++c) {
    ChannelState& s = chan[c];
    float* data = chunk.channel(c);
    // Walks the block in processing order through an index map instead of copying it.
    const ptrdiff_t stepBy = reversed ? -1 : 1;
    float* x = reversed ? data + (F - 1) : data;
    if (s.triggered) {
      s.triggered = false;
      s.remaining = s.length;
      // Straight-line continuation of the previous block minus this block's first samples.
      s.corr0 = 2.0f * s.prev1 - s.prev2 - x[0];
      s.corr1 = 3.0f * s.prev1 - 2.0f * s.prev2 - x[stepBy];
    }
    // The correction covers whole blocks: with a length of 128, blocks of 64 take two calls, while
    // a block of 512 is corrected throughout in one.
    if (s.remaining > 0) {
      float e = s.corr0;
      float g = s.corr1;
      for (uint32_t i = 0; i < F; ++i) {
        x[stepBy * static_cast<ptrdiff_t>(i)] += e;
        const float next = s.a1 * g + s.a2 * e;
        e = g;
        g = next;
      }
      // Flushing tiny values keeps denormals out of the recursion.
      s.corr0 = std::fabs(e) <= 1e-10f ? 0.0f : e;
      s.corr1 = std::fabs(g) <= 1e-10f ? 0.0f : g;
      s.remaining -= s.remaining < F ? s.remaining : F;
    }
    // Taken after the correction was added, so a later trigger continues from what was really
    // output. These two reads are why a block needs at least two frames.
    s.prev2 = x[stepBy * static_cast<ptrdiff_t>(F - 2)];
    s.prev1 = x[stepBy * static_cast<ptrdiff_t>(F - 1)];
  }
}

void AntiClick::trigger(uint64_t channel) {
  if (channel == UINT64_MAX) {
    for (ChannelState& s : chan) s.triggered = true;
    return;
  }
  chan.at(channel).triggered = true;
}

void AntiClick::clearTriggers() {
  for (ChannelState& s : chan) s.triggered = false;
}

void AntiClick::reset() {
  for (ChannelState& s : chan) {
    s.prev2 = s.prev1 = s.corr0 = s.corr1 = 0.0f;
    s.triggered = false;
    s.remaining = 0;
  }
}

void AntiClick::copyStateFrom(const AntiClick& other) {
  for (size_t i = 0; i < chan.size(); ++i) {
    ChannelState& s = chan[i];
    // The coefficients and the length stay this object's own, since they follow from its setup,
    // and a pending trigger is neither copied nor dropped.
    if (i < other.chan.size()) {
      const ChannelState& o = other.chan[i];
      s.prev2 = o.prev2;
      s.prev1 = o.prev1;
      s.corr0 = o.corr0;
      s.corr1 = o.corr1;
      s.remaining = o.remaining;
    } else {
      s.prev2 = s.prev1 = s.corr0 = s.corr1 = 0.0f;
      s.remaining = 0;
      s.triggered = true;
    }
  }
}

}  // namespace vesk
