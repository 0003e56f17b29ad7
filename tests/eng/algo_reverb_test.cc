/*
 * Drives the algorithmic reverb with a single impulse and judges the recorded response: its decay
 * time, how channels beyond the second are fed and what remains after clear(). impulseResponse()
 * renders block by block, and measuredT60() derives a decay time from one channel of the result.
 * The remaining tests look at the filter order, memory use while processing and the errors raised
 * for unusable parameters.
 */
#include "rev/algo_reverb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/samples_chunk.h"
#include "rev/reverb_definition.h"
#include "tests/eng/expect_fatal.h"
#include "tests/eng/legacy_room_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace {

using test::legacyRoom;

// Output of an impulse on every channel, per channel, over `seconds`.
std::vector<std::vector<float>> impulseResponse(AlgoReverb& rv, uint32_t channels, float sr,
                                                double seconds, uint32_t block = 64) {
  SamplesChunk in, out;
  in.allocate(channels, block);
  out.allocate(channels, block);
  // Only whole blocks are rendered: 0.3 s at 44100 Hz gives 206 blocks of 64, or 13184 samples.
  const size_t blocks = size_t(seconds * sr) / block;
  std::vector<std::vector<float>> y(channels);
  for (size_t k = 0; k < blocks; ++k) {
    // Just the first sample of each block is written, so the rest of the input has to be zero from
    // allocate() on.
    for (uint32_t c = 0; c < channels; ++c) in.channel(c)[0] = k == 0 ? 1.0f : 0.0f;
    rv.process(in, out);
    for (uint32_t c = 0; c < channels; ++c)
      y[c].insert(y[c].end(), out.channel(c), out.channel(c) + block);
  }
  return y;
}

// Decay time from the backward-integrated energy, fitted between -5 and -25 dB.
double measuredT60(const std::vector<float>& y, float sr) {
  std::vector<double> e(y.size() + 1, 0.0);
  // e[i] is the energy from sample i to the end. The extra last element stays 0 and starts the
  // sum, which is why e is one longer than y.
  for (size_t i = y.size(); i-- > 0;) e[i] = e[i + 1] + double(y[i]) * y[i];
  double t5 = -1, t25 = -1;
  for (size_t i = 0; i < y.size(); ++i) {
    const double db = 10.0 * std::log10(e[i] / e[0]);
    if (t5 < 0 && db <= -5.0) t5 = i / double(sr);
    if (t25 < 0 && db <= -25.0) t25 = i / double(sr);
  }
  // The fit spans 20 dB, so the time is tripled: 0.5 s between the two points means 1.5 s for 60
  // dB. If neither level is reached, both times stay -1 and the result is 0.
  return (t25 - t5) * 60.0 / 20.0;
}

// The room's decay time is its duration scaled by its size against a 21 m room: 0.9 s at
// 15 m, 2 s at 30 m and 1.5 s at 21 m decay in 0.643, 2.857 and 1.5 s.
TEST(AlgoReverb, MeasuredDecayMatchesTheRoomsSizeAndDuration) {
  struct Case {
    float room, duration, sr;
    double t60;
  };
  for (const Case& c : {Case{15, 0.9f, 44100, 0.643}, Case{30, 2.0f, 48000, 2.857},
                        Case{21, 1.5f, 44100, 1.5}}) {
    SCOPED_TRACE(testing::Message() << c.room << " m, " << c.duration << " s");
    AlgoReverb rv(legacyRoom(c.room, c.duration), c.sr, 64, 2);
    const auto y = impulseResponse(rv, 2, c.sr, c.t60 * 1.5 + 0.3);
    for (int ch = 0; ch < 2; ++ch) {
      const double t = measuredT60(y[ch], c.sr);
      EXPECT_NEAR(t, c.t60, 0.08 * c.t60) << "channel " << ch;
    }
  }
}

TEST(AlgoReverb, ExtraChannelsReuseTheListsCyclically) {
  AlgoReverb rv(legacyRoom(15, 0.9f), 44100, 64, 3);
  const auto y = impulseResponse(rv, 3, 44100, 0.3);
  // Channel 2 takes the lists of channel 0 and gets the same input, so the samples must be equal
  // bit for bit.
  EXPECT_EQ(y[2], y[0]);
  EXPECT_NE(y[1], y[0]);
}

TEST(AlgoReverb, ClearLeavesOnlyTheAntiDenormalResidue) {
  AlgoReverb rv(legacyRoom(15, 0.9f), 44100, 64, 2);
  impulseResponse(rv, 2, 44100, 0.2);
  rv.clear();
  SamplesChunk in, out;
  in.allocate(2, 64);
  out.allocate(2, 64);
  // Starts after the chunks are allocated, so only process() and peakAbs() are counted.
  test::MallocCounter counter;
  float peak = 0;
  for (int k = 0; k < 500; ++k) {
    rv.process(in, out);
    peak = std::max(peak, out.peakAbs());
  }
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_LT(peak, 1e-18f);
}

TEST(AlgoReverb, LowFilterOrderMeansNoFilter) {
  ReverbDefinition d = legacyRoom(15, 0.9f);
  // An order of 1 is turned into 0, while the unchanged fixture ends up with 14.
  d.filterOrder = 1;
  AlgoReverb rv(d, 44100, 64, 2);
  EXPECT_EQ(rv.reverbChannels[0]->filterOrder, 0u);
  AlgoReverb withFilter(legacyRoom(15, 0.9f), 44100, 64, 2);
  EXPECT_EQ(withFilter.reverbChannels[0]->filterOrder, 14u);
}

TEST(AlgoReverb, AnnouncesRoomSizeAndRefusesBrokenParameters) {
  // The whole stderr text is compared, so one more line of output from the constructor would fail
  // here.
  const test::ChildResult r = test::runInChild([] { AlgoReverb(legacyRoom(15, 0.9f), 44100, 64, 2); });
  EXPECT_EQ(r.err, "AlgoReverb: room_size=15\n");
  test::expectInternalError([] { AlgoReverb(legacyRoom(0, 0.9f), 44100, 64, 2); },
                            "rev/room_reverb.cc:420");
  test::expectInternalError(
      [] {
        ReverbDefinition d = legacyRoom(15, 0.9f);
        d.allpassGains.pop_back();
        AlgoReverb(d, 44100, 64, 2);
      },
      "rev/room_reverb.cc:94");
  test::expectInternalError(
      [] {
        // The reverb is built for two channels and then given chunks with one.
        AlgoReverb rv(legacyRoom(15, 0.9f), 44100, 64, 2);
        SamplesChunk c;
        c.allocate(1, 64);
        rv.process(c, c);
      },
      "rev/room_reverb.cc:477");
}

}  // namespace
}  // namespace vesk
