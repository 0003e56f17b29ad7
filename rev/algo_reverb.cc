/*
 * Builds a room reverb from a definition's numbers and runs it block by block, each channel on its
 * own delay lines. The constructor derives delays and gains from room size, duration and sample
 * rate, and sizes each line for the longest delay later read from it. process() sends the input
 * through early taps, parallel combs, an optional low-pass and all-passes in series, then adds the
 * delayed result to the early part. clear() empties the signal history but keeps the design.
 * Successive process() calls share that history, so blocks must arrive in order.
 */
#include "rev/algo_reverb.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <iostream>

#include "bas/error.h"
#include "dsp/samples_chunk.h"
#include "rev/reverb_definition.h"

namespace vesk {

namespace {

constexpr const char* kAlgoReverbFile = "rev/room_reverb.cc";
constexpr double kSoundSpeed = 340.0;

uint32_t ceilSamples(double seconds, double sr) {
  return static_cast<uint32_t>(std::ceil(sr * seconds));
}

}  // namespace

AlgoReverb::AlgoReverb(const ReverbDefinition& def, float sampleRate, uint32_t blockSize,
                       uint32_t channels) {
  const double sr = sampleRate;
  const ReverbSource src = def.sources.empty() ? ReverbSource() : def.sources[0];
  const double R = src.room_size;
  const double T = src.rv_duration;
  std::cerr << "AlgoReverb: room_size=" << src.room_size << "\n";
  // A room size of 21 leaves the duration as it is. A duration of 2 with exponent 0.5 in a room of
  // 84 gives 2 * 4^0.5 = 4 seconds. The floor keeps a zero duration from becoming a zero divisor
  // in the comb feedback.
  t60_ = std::min(12.0, std::max(T, 0.000001) * std::pow(R / 21.0, def.durationExponent));

  for (uint32_t c = 0; c < channels; ++c) {
    // Taps: distances in metres, nearest first, signs alternating from the nearest.
    std::vector<double> dist;
    // Channels take the lists in turn, so with two lists channel 2 uses the first again. Position
    // 1 lies at R, position 0 at distanceOffset * R.
    if (!def.tapPositions.empty())
      for (float x : def.tapPositions[c % def.tapPositions.size()])
        dist.push_back((x * (1.0 - def.distanceOffset) + def.distanceOffset) * R);
    std::sort(dist.begin(), dist.end());
    auto taps = std::make_unique<EarlyTapLine>();
    uint32_t largestTap = 0;
    for (size_t j = 0; j < dist.size(); ++j) {
      // 17 m at 48000 Hz gives 17 * 48000 / 340 = 2400 samples.
      const uint32_t d = static_cast<uint32_t>(std::ceil(dist[j] * sr / kSoundSpeed));
      taps->delays.push_back(d);
      taps->gains.push_back(static_cast<float>((j % 2 == 0 ? -1.0 : 1.0) / dist[j]));
      largestTap = std::max(largestTap, d);
    }
    // Reached with zero when there are no taps or none lies at a distance above zero; front() and
    // back() below need at least one tap.
    if (largestTap == 0) internalError(kAlgoReverbFile, 420);
    taps->line.setup(blockSize, largestTap);

    std::vector<double> D;
    if (!def.combDelays.empty())
      for (float x : def.combDelays[c % def.combDelays.size()]) D.push_back(x * R / 42.0);
    // The first comb already delays by D[0], so that much is taken off: R = 34 and an offset of
    // 0.2 give 0.1 s, and D[0] = 0.04 leaves 0.06 s.
    const double predelay =
        std::max(0.0, R * (1.2 - def.distanceOffset) / kSoundSpeed - (D.empty() ? 0.0 : D[0]));
    // Equals the nearest distance over the farthest, which is the last tap's level against the
    // first.
    const double r = std::fabs(taps->gains.back() / taps->gains.front());

    auto ch = std::make_unique<AlgoReverbChannel>();
    uint32_t largestComb = 0;
    for (size_t k = 0; k < D.size(); ++k) {
      auto comb = std::make_unique<CombLine>();
      // A pass through the loop lasts D[k] and loses 60 * D[k] / t60_ dB, so combs of different
      // lengths fall by 60 dB in the same time. With D[k] = 0.05 and t60_ = 1.5 a pass loses 2 dB,
      // a feedback of about 0.794.
      comb->feedback = static_cast<float>(std::pow(10.0, -3.0 * D[k] / t60_));
      const double gain = (k % 2 == 0 ? -1.0 : 1.0) * std::sqrt(D[0] / D[k]) * r;
      // The negated comparison also catches a NaN, as from 0 / 0 under the root.
      if (!(std::fabs(gain) < 10000.0)) internalError(kAlgoReverbFile, 36);
      comb->outputGain = static_cast<float>(gain);
      comb->delaySamples = std::max<uint32_t>(1, ceilSamples(D[k], sr));
      largestComb = std::max(largestComb, comb->delaySamples);
      ch->combs.push_back(std::move(comb));
    }

    // Normalised so that 1 is half the sample rate: 12000 Hz at 48000 Hz gives 0.5.
    const double fc = std::min(0.5 * sr - 1.0, double(def.filterCutoff)) * 2.0 / sr;
    ch->filterOrder = 0;
    if (def.filterOrder != 0) {
      // The length follows the sample rate so that the filter spans the same time: order 32
      // becomes 64 at 88200 Hz. ch->filterOrder keeps the unscaled number, which process() uses
      // only as an on/off switch.
      const long n = std::lround(def.filterOrder * sr / 44100.0);
      if (n > 1) {
        std::vector<double> taps2;
        designFromPrototype(static_cast<int>(n), taps2, fc);
        ch->filter.setCoefficients(taps2);
        ch->filterOrder = static_cast<uint32_t>(def.filterOrder);
      }
    }

    if (def.allpassDelays.size() != def.allpassGains.size()) internalError(kAlgoReverbFile, 94);
    for (size_t k = 0; k < def.allpassDelays.size(); ++k) {
      auto ap = std::make_unique<AllpassStage>();
      ap->gain = def.allpassGains[k];
      ap->delaySamples = std::max<uint32_t>(1, ceilSamples(def.allpassDelays[k], sr));
      ch->allpasses.push_back(std::move(ap));
    }
    ch->predelaySamples = ceilSamples(predelay, sr);

    for (auto& comb : ch->combs) comb->line.setup(blockSize, comb->delaySamples);
    ch->earlyLine.setup(blockSize, largestComb);
    // The reader of this line is the first all-pass, or the pre-delay when there is none.
    ch->combSumLine.setup(blockSize, ch->allpasses.empty() ? ch->predelaySamples
                                                           : ch->allpasses[0]->delaySamples);
    for (size_t k = 0; k < ch->allpasses.size(); ++k) {
      // An all-pass line has two readers, its own feedback and the next stage, with the pre-delay
      // taking that place after the last.
      const uint32_t next = k + 1 < ch->allpasses.size() ? ch->allpasses[k + 1]->delaySamples
                                                         : ch->predelaySamples;
      ch->allpasses[k]->line.setup(blockSize, std::max(ch->allpasses[k]->delaySamples, next));
    }
    ch->outputLine.setup(blockSize, 0);

    // Cancels the 1 / distance of the nearest tap, whose level thus becomes earlyGain whatever the
    // room size.
    earlyGains.push_back(static_cast<float>(def.earlyGain * dist.front()));
    earlyTaps.push_back(std::move(taps));
    reverbChannels.push_back(std::move(ch));
  }
}

void AlgoReverb::clear() {
  for (auto& t : earlyTaps) t->line.clear();
  for (auto& ch : reverbChannels) {
    for (auto& comb : ch->combs) comb->line.clear();
    for (auto& ap : ch->allpasses) ap->line.clear();
    ch->earlyLine.clear();
    ch->combSumLine.clear();
    ch->outputLine.clear();
    if (ch->filter.history.size() != 0)
      zeroFloat4Blocks(ch->filter.history.data(), ch->filter.history.size() / 4);
    ch->filter.position = 0;
  }
}

void AlgoReverb::process(const SamplesChunk& in, SamplesChunk& out) {
  // The delay lines are given no length here and work in the block size passed to setup(), so
  // in.frames has to match it.
  if (in.channels != reverbChannels.size()) internalError(kAlgoReverbFile, 477);
  const uint32_t groups = in.frames / 4;
  for (uint32_t c = 0; c < in.channels; ++c) {
    EarlyTapLine& taps = *earlyTaps[c];
    AlgoReverbChannel& ch = *reverbChannels[c];

    // Silence decays into a tiny alternating offset rather than into denormals.
    taps.line.push(in.channel(c));
    float* x = taps.line.currentBlock();
    for (uint32_t g = 0; g < groups; ++g) {
      const float k = g % 2 == 0 ? -1e-21f : 1e-21f;
      for (int i = 0; i < 4; ++i) x[4 * g + i] += k;
    }

    float* E = ch.earlyLine.advance(true);
    for (size_t j = 0; j < taps.delays.size(); ++j)
      taps.line.accumulateDelayed(taps.delays[j], E, taps.gains[j]);

    float* sum = ch.combSumLine.advance(true);
    // Each comb computes y[n] = early[n - d] + feedback * y[n - d], fed by the early reflections
    // and not by the dry input.
    for (auto& comb : ch.combs) {
      float* y = comb->line.advance(true);
      ch.earlyLine.accumulateDelayed(comb->delaySamples, y, 1.0f);
      comb->line.accumulateDelayed(comb->delaySamples, y, comb->feedback);
      for (uint32_t i = 0; i < groups * 4; ++i) sum[i] += comb->outputGain * y[i];
    }

    // Filtering in place in the line's current block means that the delayed reads below, in this
    // block and later ones, get filtered samples.
    if (ch.filterOrder != 0)
      for (uint32_t g = 0; g < groups; ++g)
        _mm_storeu_ps(sum + 4 * g, ch.filter.process(_mm_loadu_ps(sum + 4 * g)));

    DelayBuffer* s = &ch.combSumLine;
    // Each stage computes y[n] = x[n - d] - g * x[n] + g * y[n - d], which alters phase but not
    // the level of a frequency. s then moves to this stage's line, so the next stage reads its
    // output.
    for (auto& ap : ch.allpasses) {
      float* y = ap->line.advance(true);
      s->accumulateDelayed(ap->delaySamples, y, 1.0f);
      s->accumulateDelayed(0, y, -ap->gain);
      ap->line.accumulateDelayed(ap->delaySamples, y, ap->gain);
      s = &ap->line;
    }

    float* late = ch.outputLine.advance(false);
    s->readDelayed(ch.predelaySamples, late);

    // E was taken before the combs ran and is read again below, so the line must not have advanced
    // since.
    if (ch.earlyLine.currentBlock() != E) internalError(kAlgoReverbFile, 502);
    float* o = out.channel(c);
    const float eg = earlyGains[c];
    for (uint32_t i = 0; i < groups * 4; ++i) o[i] = eg * E[i] + late[i];
  }
}

}  // namespace vesk
