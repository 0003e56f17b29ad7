// Start, stop, close and reopen on the message thread while JACK's process thread runs blocks:
// no block reaches a callback that was stopped, and nothing is shared without order.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <memory>
#include <thread>

#include "standalone/jack_audio_device.h"
#include "tests/standalone/jack_server.h"
#include "tests/standalone/jack_test_callback.h"

namespace vesk {
namespace {

// The test's sequencer, named after this process: JACK names a client's notification socket
// after the client alone, so two clients of one name opening at once on two servers of the
// machine can take each other's.
const std::string kSeq = "seq" + std::to_string(getpid());

// True when the server lists a connection from `from` to `to` (jack_lsp -c).
bool connectionListed(const std::string& from, const std::string& to) {
  char name[] = "/tmp/vesk-jack-lsp-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return false;
  close(fd);
  test::runQuietly({"jack_lsp", "-c"}, name);
  std::ifstream in(name);
  bool underFrom = false, found = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != ' ' && line[0] != '\t')
      underFrom = line == from;
    else if (underFrom && line.find_first_not_of(" \t") != std::string::npos)
      found = found || line.substr(line.find_first_not_of(" \t")) == to;
  }
  std::remove(name);
  return found;
}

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
    // A round that stops early leaves no callback of its own installed.
    const struct StopsOnExit {
      JackAudioIODevice& device;
      ~StopsOnExit() { device.stop(); }
    } stops{device};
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

// The server goes while MIDI arrives and blocks run, and comes back under its name: the
// shutdown is handled on the message thread, the dead client closed on a thread of its own,
// and a new device joins the server again once that close has ended.
TEST(JackDeviceThreads, AServerThatGoesAndComesBackMeetsEveryThreadInOrder) {
  juce::ScopedJuceInitialiser_GUI juce;
  test::JackServer server;
  ASSERT_TRUE(server.running());
  for (int round = 0; round < 3; ++round) {
    // Declared before the device, which points at it until it is destroyed.
    test::JackTestCallback callback;
    auto device = std::make_unique<JackAudioIODevice>(false, JackClientSettings());
    ASSERT_TRUE(device->hasClient());
    ASSERT_EQ(device->open({}, juce::BigInteger(3), 48000.0, 256), "");
    device->start(&callback);
    test::EndsOnExit seq(test::spawnProgram({"jack_midiseq", kSeq, "256", "0", "60", "100"}));
    // Asked again until the server lists the connection (one asked for before the sequencer's
    // port exists is not made); the events come while the device plays.
    ASSERT_TRUE(test::waitFor([] {
      if (connectionListed(kSeq + ":out", "Sorvanta Ember10:midi_in")) return true;
      test::runQuietly({"jack_connect", kSeq + ":out", "Sorvanta Ember10:midi_in"});
      return false;
    }));
    ASSERT_TRUE(test::waitFor(
        [&] { return callback.eventCount() > 4 || callback.stopped.load(); }));
    ASSERT_GT(callback.eventCount(), 4) << "the device stopped first";
    server.kill9();
    // Only a hang takes this long.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!callback.stopped.load() && std::chrono::steady_clock::now() < end)
      juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    seq.end(SIGKILL);
    ASSERT_TRUE(callback.stopped);
    EXPECT_TRUE(device->lostServer());
    EXPECT_FALSE(device->hasClient());
    EXPECT_EQ(jackMidiInput.getNumEvents(), 0);
    device.reset();
    ASSERT_TRUE(server.restart());
  }
}

}  // namespace
}  // namespace vesk
