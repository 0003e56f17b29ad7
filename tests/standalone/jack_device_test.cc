// The JACK device against a real server with the dummy driver: ports and auto-connection, a
// sine recorded back by a JACK recorder, MIDI from a JACK sequencer, freewheel, session
// requests, the server going away, and no server at all.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "standalone/jack_audio_device.h"
#include "tests/standalone/jack_recorder.h"
#include "tests/standalone/jack_server.h"
#include "tests/standalone/jack_test_callback.h"
#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace jack_device_test {

using test::JackServer;
using test::JackTestCallback;
using test::TempDir;

const char* const kClient = "Sorvanta Ember10";

// Runs the message loop until `done` or `seconds` have passed; the last answer of `done`.
template <typename F>
bool pumpUntil(F done, double seconds = 120.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
  }
  return true;
}

// Every port of the server with the ports it is connected to, from jack_lsp -c.
std::map<std::string, std::vector<std::string>> portsAndConnections(const TempDir& dir) {
  const std::string out = dir / "lsp.txt";
  test::runQuietly({"jack_lsp", "-c"}, out);
  std::map<std::string, std::vector<std::string>> ports;
  std::istringstream lines(test::readFile(out));
  std::string line, current;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') {
      ports[current].push_back(line.substr(line.find_first_not_of(" \t")));
    } else {
      current = line;
      ports[current];
    }
  }
  return ports;
}

// The test's sequencer. JACK names a client's notification socket after the client alone, so
// two clients of one name opening at once on two servers of the machine can take each other's:
// the name is this process's own.
const std::string kSeq = "seq" + std::to_string(getpid());
const std::string kSeqOut = kSeq + ":out";

// Connects the sequencer to the device's MIDI input, trying again until the server lists the
// connection (a connection asked for before the port exists, or by a helper that could not join
// the server, is not made); false when it never was.
bool connectSequencer(const TempDir& dir) {
  const std::string input = std::string(kClient) + ":midi_in";
  return test::waitFor([&] {
    const auto ports = portsAndConnections(dir);
    const auto seq = ports.find(kSeqOut);
    if (seq == ports.end()) return false;
    if (std::find(seq->second.begin(), seq->second.end(), input) != seq->second.end()) return true;
    test::runQuietly({"jack_connect", kSeqOut, input});
    return false;
  });
}

// Waits until `callback` has `events` MIDI events, while they can still come: the sequencer
// connected to the device and the device playing. Empty when they came, else what stood in
// their way.
std::string awaitEvents(const TempDir& dir, JackTestCallback& callback, int events) {
  const std::string input = std::string(kClient) + ":midi_in";
  std::string obstacle;
  int checks = 0;
  test::waitFor([&] {
    if (callback.eventCount() >= events) return true;
    if (callback.stopped.load()) obstacle = "the device stopped";
    // The connection is looked at now and then: each look starts a program.
    if (++checks % 100 == 0) {
      const auto ports = portsAndConnections(dir);
      const auto seq = ports.find(kSeqOut);
      if (seq == ports.end())
        obstacle = "the sequencer left the server";
      else if (std::find(seq->second.begin(), seq->second.end(), input) == seq->second.end())
        obstacle = "the sequencer is not connected to " + input;
    }
    return !obstacle.empty();
  });
  if (callback.eventCount() >= events) return "";
  if (obstacle.empty()) obstacle = "no event in time";
  return obstacle + ": " + std::to_string(callback.eventCount()) + " events in " +
         std::to_string(callback.blocks.load()) + " blocks";
}

class JackDeviceTest : public ::testing::Test {
 protected:
  void TearDown() override { jackSessionHandler = nullptr; }

  std::unique_ptr<JackAudioIODevice> openDevice(bool autoConnect) {
    auto device = std::make_unique<JackAudioIODevice>(autoConnect, JackClientSettings());
    EXPECT_EQ(device->open({}, juce::BigInteger(3), 44100.0, 512), "");
    return device;
  }

  juce::ScopedJuceInitialiser_GUI juce_;
  TempDir dir_;
};

TEST_F(JackDeviceTest, RegistersItsPortsAndConnectsAudioToThePhysicalOutputs) {
  struct Case {
    int physicalOutputs;
    bool autoConnect;
    std::vector<std::string> connected;  // of out_1, out_2
  };
  const Case cases[] = {
      {2, true, {"system:playback_1", "system:playback_2"}},
      {1, true, {"system:playback_1", ""}},
      {2, false, {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.physicalOutputs) + (c.autoConnect ? " ON" : " OFF"));
    JackServer server(c.physicalOutputs);
    ASSERT_TRUE(server.running());
    auto device = openDevice(c.autoConnect);
    ASSERT_TRUE(device->hasClient());
    EXPECT_EQ(device->getName(), c.autoConnect ? "Auto-connect ON" : "Auto-connect OFF");
    EXPECT_EQ(device->getTypeName(), "JACK");
    EXPECT_EQ(device->getCurrentSampleRate(), 48000.0);  // JACK's, not the request
    EXPECT_EQ(device->getCurrentBufferSizeSamples(), 256);
    EXPECT_EQ(device->getAvailableBufferSizes(), juce::Array<int>({256}));
    EXPECT_EQ(device->getOutputChannelNames(),
              juce::StringArray({"out_1", "out_2", "out_3", "out_4"}));
    EXPECT_TRUE(device->getInputChannelNames().isEmpty());
    EXPECT_EQ(device->getActiveOutputChannels(), juce::BigInteger(15));
    EXPECT_TRUE(device->getActiveInputChannels().isZero());
    EXPECT_EQ(device->getInputLatencyInSamples(), 0);

    const auto ports = portsAndConnections(dir_);
    std::vector<std::string> ours;
    for (const auto& [name, links] : ports)
      if (name.rfind(std::string(kClient) + ":", 0) == 0) ours.push_back(name.substr(17));
    EXPECT_EQ(ours, (std::vector<std::string>{"midi_in", "out_1", "out_2", "out_3", "out_4"}));
    for (int i = 0; i < 4; ++i) {
      const auto& links = ports.at(std::string(kClient) + ":out_" + std::to_string(i + 1));
      const std::string expected = i < 2 ? c.connected[static_cast<size_t>(i)] : "";
      EXPECT_EQ(links, expected.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{expected})
          << "out_" << i + 1;
    }
    if (c.autoConnect) {
      EXPECT_GT(device->getOutputLatencyInSamples(), 0);
    }
  }
}

TEST_F(JackDeviceTest, TypeOffersTheTwoConnectionChoices) {
  JackServer server;
  ASSERT_TRUE(server.running());
  std::unique_ptr<juce::AudioIODeviceType> type(createJackAudioIODeviceType());
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->getTypeName(), "JACK");
  EXPECT_EQ(type->getDeviceNames(false), juce::StringArray({"Auto-connect ON", "Auto-connect OFF"}));
  EXPECT_EQ(type->getDefaultDeviceIndex(false), 0);
  EXPECT_FALSE(type->hasSeparateInputsAndOutputs());
  std::unique_ptr<juce::AudioIODevice> on(type->createDevice("Auto-connect ON", ""));
  EXPECT_EQ(type->getIndexOfDevice(on.get(), false), 0);
  on.reset();
  std::unique_ptr<juce::AudioIODevice> off(type->createDevice("anything else", ""));
  EXPECT_EQ(off->getName(), "Auto-connect OFF");
  EXPECT_EQ(type->getIndexOfDevice(off.get(), false), 1);
  EXPECT_EQ(type->getIndexOfDevice(nullptr, false), -1);
}

TEST_F(JackDeviceTest, PlaysASineThatAJackRecorderRecordsBack) {
  JackServer server;
  ASSERT_TRUE(server.running());
  // Declared before the device, which points at it until it is destroyed.
  JackTestCallback sine;
  auto device = openDevice(false);
  device->start(&sine);
  // Recorded in this process: a recorder that hands its frames to a disk thread drops them
  // when a loaded machine holds that thread back.
  const std::vector<float> all =
      test::recordJackPort(std::string(kClient) + ":out_1", 2 * 48000).samples;
  device->stop();
  ASSERT_GT(all.size(), 48000u);
  // A second from the middle, away from the connection and the end of the take.
  const std::vector<float> s(all.begin() + 12000, all.begin() + 60000);
  double sum = 0;
  for (float v : s) sum += double(v) * v;
  EXPECT_NEAR(std::sqrt(sum / s.size()), 0.5 / std::sqrt(2.0), 0.005);
  // Rising zero crossings, placed between samples.
  std::vector<double> crossings;
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0) crossings.push_back(i - 1 + s[i - 1] / (s[i - 1] - s[i]));
  ASSERT_GT(crossings.size(), 400u);
  // The median period: a cycle the loaded server skips for our client breaks the phase once,
  // which would bias a mean over the whole second.
  std::vector<double> periods;
  for (size_t i = 1; i < crossings.size(); ++i) periods.push_back(crossings[i] - crossings[i - 1]);
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  const double hz = 48000.0 / periods[periods.size() / 2];
  EXPECT_NEAR(1200.0 * std::log2(hz / 440.0), 0.0, 1.0) << hz << " Hz";
}

TEST_F(JackDeviceTest, MidiFromASequencerArrivesAtItsFramePositions) {
  JackServer server;
  ASSERT_TRUE(server.running());
  JackTestCallback callback;
  callback.allocationWindowEvents = 8;
  auto device = openDevice(false);
  device->start(&callback);
  // A loop of 96 blocks: C4 at 0 for 8000 frames, D#4 at 12000 for 8000. Each event's frame
  // within its block is then fixed by where the loop started and which event it is.
  test::EndsOnExit seq(test::spawnProgram(
      {"jack_midiseq", kSeq, "24576", "0", "60", "8000", "12000", "63", "8000"}));
  ASSERT_TRUE(connectSequencer(dir_));
  const std::string heard = awaitEvents(dir_, callback, 12);
  seq.end();
  device->stop();
  ASSERT_EQ(heard, "");
  // Blocks with MIDI in them, and the copy into the shared buffer, allocate nothing.
  EXPECT_EQ(callback.allocations.load(), 0);

  struct Expected {
    uint8_t status, note;
    int64_t loopFrame;
  };
  const Expected kinds[] = {{0x90, 60, 0}, {0x80, 60, 8000}, {0x90, 63, 12000}, {0x80, 63, 20000}};
  int64_t loopStart = -1;  // in-block frame of the loop's start
  int seen[4] = {0, 0, 0, 0};
  for (int i = 0; i < callback.eventCount(); ++i) {
    const auto& e = callback.event(i);
    const Expected* kind = nullptr;
    for (const Expected& k : kinds)
      if (k.status == e.status && k.note == e.data1) kind = &k;
    ASSERT_NE(kind, nullptr) << std::hex << int(e.status) << " " << int(e.data1);
    if (loopStart < 0) loopStart = ((e.position - kind->loopFrame) % 256 + 256) % 256;
    // Whole blocks are not compared: a loaded server may leave a client out of a cycle.
    EXPECT_EQ(((e.position - kind->loopFrame - loopStart) % 256 + 256) % 256, 0)
        << "event " << i << " at frame " << e.position % 256 << " of its block";
    ++seen[kind - kinds];
  }
  for (int n : seen) EXPECT_GE(n, 2);
}

TEST_F(JackDeviceTest, FreewheelReachesTheDeviceAndClosingEndsIt) {
  JackServer server;
  ASSERT_TRUE(server.running());
  JackTestCallback callback;
  auto device = openDevice(false);
  device->start(&callback);
  ASSERT_EQ(test::runQuietly({"jack_freewheel", "y"}), 0);
  EXPECT_TRUE(test::waitFor([] { return jackFreewheel.load() == 1; }));
  ASSERT_EQ(test::runQuietly({"jack_freewheel", "n"}), 0);
  EXPECT_TRUE(test::waitFor([] { return jackFreewheel.load() == 0; }));
  device->close();
  EXPECT_EQ(jackFreewheel.load(), -1);
  EXPECT_TRUE(callback.stopped);
}

// Asks every client for a save-and-quit as a session manager does, through the library's own
// request (the example notifier of this JACK cannot send one); the command our client replied.
std::string requestSaveAndQuit(const std::string& folder) {
  struct Command {
    const char* uuid;
    const char* clientName;
    const char* command;
    int flags;
  };
  using Notify = Command* (*)(jack_client_t*, const char*, int, const char*);
  using Free = void (*)(Command*);
  const auto notify = reinterpret_cast<Notify>(jackSymbol("jack_session_notify"));
  const auto release = reinterpret_cast<Free>(jackSymbol("jack_session_commands_free"));
  jack_status_t status = 0;
  jack_client_t* manager = jack_client_open("manager", JackNoStartServer, &status);
  if (notify == nullptr || release == nullptr || manager == nullptr) return "";
  std::string reply;
  std::atomic<bool> done{false};
  // The request waits for the replies, which are given on the message thread.
  std::thread request([&] {
    Command* commands = notify(manager, nullptr, JackSessionSaveAndQuit, folder.c_str());
    for (Command* c = commands; c != nullptr && c->uuid != nullptr; ++c)
      if (std::string(c->clientName) == kClient) reply = c->command;
    release(commands);
    done = true;
  });
  pumpUntil([&] { return done.load(); });
  request.join();
  jack_client_close(manager);
  return reply;
}

TEST_F(JackDeviceTest, SessionRequestIsAnsweredWithARestartLineThatSurvivesAShell) {
  // The program lives in a folder with a quote in its name, the session in one with a space.
  const std::string program = dir_ / "it's here/sorvanta";
  const std::string argsFile = dir_ / "args.txt";
  test::writeFile(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                               argsFile + "'\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  const std::string sessions = dir_ / "my sessions/";

  for (const bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "save and quit" : "save");
    JackServer server;
    ASSERT_TRUE(server.running());
    std::vector<JackSessionEvent> seen;
    jackSessionHandler = [&](JackSessionEvent& e) {
      EXPECT_TRUE(juce::MessageManager::existsAndIsCurrentThread());
      seen.push_back(e);
      e.commandLine = jackRestartCommand(program, e.clientUuid);
    };
    auto device = openDevice(false);
    std::string script;
    if (quit) {
      const std::string command = requestSaveAndQuit(sessions);
      ASSERT_FALSE(seen.empty());
      script = "export SESSION_DIR='" + seen[0].sessionFolder + "'\n" + command + "\n";
    } else {
      // The example notifier prints what a session manager would run.
      const std::string reply = dir_ / "notify.txt";
      const pid_t notify = test::spawnProgram({"jack_session_notify", "save", sessions}, reply);
      ASSERT_GT(notify, 0);
      int status = -2;
      pumpUntil([&] {
        int s = 0;
        if (waitpid(notify, &s, WNOHANG) != notify) return false;
        status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
        return true;
      });
      ASSERT_EQ(status, 0);
      // Its pause before reconnecting ports is of no use here.
      std::istringstream lines(test::readFile(reply));
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("sleep ", 0) != 0) script += line + "\n";
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].quit, quit);
    EXPECT_EQ(seen[0].sessionFolder.rfind(sessions, 0), 0u) << seen[0].sessionFolder;
    EXPECT_FALSE(seen[0].clientUuid.empty());

    ASSERT_NE(script.find("--jack-uuid"), std::string::npos) << script;
    std::remove(argsFile.c_str());
    ASSERT_EQ(test::runQuietly({"sh", "-c", script + "wait\n"}), 0) << script;
    EXPECT_EQ(test::readFile(argsFile), "--jack-uuid\n" + seen[0].clientUuid +
                                            "\n--jack-session\n" + seen[0].sessionFolder + "\n")
        << script;
    jackSessionHandler = nullptr;
  }
}

TEST_F(JackDeviceTest, ServerGoneStopsTheDeviceOnTheMessageThread) {
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    JackServer server;
    ASSERT_TRUE(server.running());
    JackTestCallback callback;
    auto device = openDevice(true);
    device->start(&callback);
    ASSERT_TRUE(test::waitFor([&] { return callback.blocks.load() > 10; }));
    server.stop(signal);
    ASSERT_TRUE(pumpUntil([&] { return callback.stopped.load(); }));
    EXPECT_TRUE(callback.stoppedOnMessageThread);
    EXPECT_FALSE(device->isOpen());
    EXPECT_FALSE(device->isPlaying());
    EXPECT_FALSE(device->hasClient());
    EXPECT_EQ(jackFreewheel.load(), -1);
    EXPECT_EQ(device->open({}, juce::BigInteger(3), 48000.0, 256), "Jack server is not running");
    EXPECT_EQ(device->getCurrentSampleRate(), 0.0);
    EXPECT_FALSE(callback.calledAfterStop);
  }
}

// The MIDI buffer is shared with every device's blocks: what a JACK device received must be
// gone once it stops, however it stops, or the next device plays it again in every block.
TEST_F(JackDeviceTest, AStoppedDeviceLeavesNoMidiForTheNextDevicesBlocks) {
  for (const bool serverGoes : {false, true}) {
    SCOPED_TRACE(serverGoes ? "the server goes" : "stopped and closed");
    JackServer server;
    ASSERT_TRUE(server.running());
    JackTestCallback callback;
    auto device = openDevice(false);
    device->start(&callback);
    // A note on and off in every block of 256 frames.
    test::EndsOnExit seq(test::spawnProgram({"jack_midiseq", kSeq, "256", "0", "60", "100"}));
    ASSERT_TRUE(connectSequencer(dir_));
    ASSERT_EQ(awaitEvents(dir_, callback, 20), "");
    if (serverGoes) {
      server.stop(SIGKILL);
      ASSERT_TRUE(pumpUntil([&] { return callback.stopped.load(); }));
    } else {
      device->close();
    }
    seq.end(serverGoes ? SIGKILL : SIGTERM);
    EXPECT_TRUE(callback.stopped);
    EXPECT_EQ(jackMidiInput.getNumEvents(), 0);
  }
}

TEST_F(JackDeviceTest, NoBlockReachesACallbackAfterStop) {
  JackServer server;
  ASSERT_TRUE(server.running());
  auto device = openDevice(false);
  for (int round = 0; round < 20; ++round) {
    JackTestCallback callback;
    // A round that stops early leaves no callback of its own installed.
    const struct StopsOnExit {
      JackAudioIODevice& device;
      ~StopsOnExit() { device.stop(); }
    } stops{*device};
    device->start(&callback);
    EXPECT_TRUE(device->isPlaying());
    ASSERT_TRUE(test::waitFor([&] { return callback.blocks.load() > 0; }));
    device->stop();
    const int64_t blocks = callback.blocks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(callback.blocks.load(), blocks);
    EXPECT_FALSE(callback.calledAfterStop);
  }
  // Not open: start installs nothing.
  device->close();
  JackTestCallback idle;
  device->start(&idle);
  EXPECT_FALSE(device->isPlaying());
  EXPECT_FALSE(idle.started);
}

TEST_F(JackDeviceTest, APortJackRefusesLeavesTheOtherChannelsPlaying) {
  JackServer server;
  ASSERT_TRUE(server.running());
  JackClientSettings settings;
  settings.outputChannelNames = {"same", "same", ""};  // the second is not unique
  JackTestCallback sine;
  JackAudioIODevice device(false, settings);
  ASSERT_TRUE(device.hasClient());
  EXPECT_EQ(device.getOutputChannelNames(), juce::StringArray({"same", "same", "out_3"}));
  ASSERT_EQ(device.open({}, juce::BigInteger(7), 48000.0, 256), "");
  device.start(&sine);
  const std::vector<float> s = test::recordJackPort(std::string(kClient) + ":same", 48000).samples;
  device.stop();
  EXPECT_GT(sine.blocks.load(), 100);
  EXPECT_FALSE(sine.sawMissingChannel);  // every channel gets a buffer to write
  ASSERT_GT(s.size(), 24000u);
  float peak = 0;
  for (size_t i = 12000; i < s.size(); ++i) peak = std::max(peak, std::fabs(s[i]));
  EXPECT_NEAR(peak, 0.5f, 0.01f);
}

TEST_F(JackDeviceTest, WithoutAServerTheDeviceSaysSoAndDoesNotOpen) {
  setenv("JACK_NO_START_SERVER", "1", 1);
  setenv("JACK_DEFAULT_SERVER", test::uniqueJackServerName().c_str(), 1);
  const test::ChildResult r = test::runInChild([] {
    JackAudioIODevice device(true, JackClientSettings());
    std::fprintf(stderr, "open: %s|\n",
                 device.open({}, juce::BigInteger(3), 48000.0, 256).toRawUTF8());
    std::fprintf(stderr, "rate %g, sizes %d\n", device.getCurrentSampleRate(),
                 device.getAvailableBufferSizes().size());
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.out, "Unable to connect to JACK server\n");
  EXPECT_NE(r.err.find("open: Jack server is not running|\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("rate 0, sizes 0\n"), std::string::npos) << r.err;
  // The library's own complaint arrives through the device's error function.
  EXPECT_NE(r.err.find("Jack error: "), std::string::npos) << r.err;
}

TEST(JackErrorCallback, PrefixesTheMessageAndExplainsAMixedWordSize) {
  const test::ChildResult r = test::runInChild([] {
    JackAudioIODevice::errorCallback("plain");
    JackAudioIODevice::errorCallback("Only external clients need attach port segments");
    JackAudioIODevice::errorCallback(std::string(2000, 'x').c_str());
  });
  const std::string mixed =
      "Jack error: Only external clients need attach port segments\nThis probably means that "
      "you are trying to connect a 32-bit jack client to a 64-bit server -- you need to make "
      "sure that you are using a recent version of jack (at least 0.116)\n";
  EXPECT_EQ(r.err, "Jack error: plain\n" + mixed + "Jack error: " + std::string(1023 - 12, 'x') +
                       "\n");
}

}  // namespace jack_device_test
}  // namespace vesk

namespace vesk {
namespace jack_device_test {

// A client library whose close never ends once its server has gone (as the real one's did
// once at a quit): the device's notice of the server going, its deletion and a new device all
// come back, a hundred more devices wait for the close no more, and the program ends.
TEST(JackDeviceClose, AClientCloseThatNeverEndsHoldsNothingUp) {
  setenv("LD_LIBRARY_PATH", VESK_BINARY_DIR "/tests/standalone/jack_stub_stuck", 1);
  const std::string out = std::string(VESK_BINARY_DIR) + "/tests/standalone/jack_close_probe.txt";
  const pid_t probe = test::spawnProgram(
      {VESK_BINARY_DIR "/tests/standalone/vesk_jack_close_probe"}, out);
  unsetenv("LD_LIBRARY_PATH");
  ASSERT_GT(probe, 0);
  int status = 0;
  // Only a hang takes this long.
  const bool ended =
      test::waitFor([&] { return waitpid(probe, &status, WNOHANG) == probe; }, 60.0);
  if (!ended) {
    kill(probe, SIGKILL);
    test::waitProgram(probe);
  }
  const std::string said = test::readFile(out);
  ASSERT_TRUE(ended) << said;
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
  EXPECT_NE(said.find("closed on the notice: not open, no client\n"), std::string::npos) << said;
  EXPECT_NE(said.find("deleted\n"), std::string::npos) << said;
  EXPECT_NE(said.find("a new device while the close hangs: no client\n"), std::string::npos)
      << said;
  EXPECT_NE(said.find("a hundred more: no client\n"), std::string::npos) << said;
  EXPECT_NE(said.find("done\n"), std::string::npos) << said;
}

}  // namespace jack_device_test
}  // namespace vesk
