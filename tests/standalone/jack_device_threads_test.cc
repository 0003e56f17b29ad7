// Start, stop, close and reopen on the message thread while JACK's process thread runs blocks:
// no block reaches a callback that was stopped, and nothing is shared without order.

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "standalone/jack_audio_device.h"
#include "tests/standalone/jack_server.h"
#include "tests/standalone/jack_test_callback.h"

namespace vesk {
namespace {

TEST(JackDeviceThreads, StartStopAndCloseRaceTheProcessThread) {
  juce::ScopedJuceInitialiser_GUI juce;
  test::JackServer server;
  ASSERT_TRUE(server.running());
  JackAudioIODevice device(false, JackClientSettings());
  ASSERT_TRUE(device.hasClient());
  int64_t blocks = 0;
  for (int round = 0; round < 30; ++round) {
    if (round % 3 == 0) {
      ASSERT_EQ(device.open({}, juce::BigInteger(3), 48000.0, 256), "");
    }
    test::JackTestCallback callback;
    device.start(&callback);
    // Some rounds stop as soon as a block ran, some at once, racing the first block.
    if (round % 2 == 0) {
      ASSERT_TRUE(test::waitFor([&] { return callback.blocks.load() > 0; }));
    }
    if (round % 3 == 2)
      device.close();
    else
      device.stop();
    const int64_t seen = callback.blocks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EXPECT_EQ(callback.blocks.load(), seen);
    EXPECT_FALSE(callback.calledAfterStop);
    EXPECT_TRUE(callback.stopped);
    blocks += seen;
  }
  EXPECT_GT(blocks, 0);
}

}  // namespace
}  // namespace vesk
