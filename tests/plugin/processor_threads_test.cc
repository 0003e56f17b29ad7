// The processor under the threads that meet it in the program: the audio thread renders with
// MIDI in its blocks, another thread plays through the message route, a third edits the user
// interface's parameters and remaps, and the message thread runs the timer. Nothing may race
// and every note must reach the organ. VESK_PROCESSOR_SECONDS sets the duration (default 2).
//
// The organ takes a bounded number of events per block and the blackboard a bounded number
// of messages per timer tick; past them, events are dropped by design. So the notes are paced
// by the threads that take them, not by the clock: a thread stalled on a loaded machine must
// not let the others run ahead into that bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "eng/organ_engine.h"
#include "eng/vorgan.h"
#include "tests/plugin/processor_fixture.h"

namespace vesk {
namespace {

using test::ProcessorHost;

double testSeconds() {
  const char* s = std::getenv("VESK_PROCESSOR_SECONDS");
  const double v = s ? std::atof(s) : 0.0;
  return v > 0.0 ? v : 2.0;
}

TEST(ProcessorThreads, AudioMidiParametersAndTimerTogetherLoseNothing) {
  ProcessorHost host;
  BrovaneJucePlugin processor(test::writeSmallOrgan(host.home()));
  BrovaneJucePlugin* p = &processor;
  ProcessorHost::prepare(processor, 2, 48000, 256);
  HeadlessUIManager& ui = ProcessorHost::ui(*p);
  // Built before the threads start, so every note can sound whatever the load.
  ASSERT_GE(p->getEngine()->organ()->rebuildCount(), 1u);
  AllUserParams& uiParams = ui.params();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> blockSent{0}, routeSent{0}, edits{0};
  std::atomic<uint64_t> blocksDone{0}, ticks{0};
  std::atomic<float> peak{0.0f};

  // Device MIDI: a note-on and its release, notes 50..73, at most every fourth block and once
  // per timer tick. The blocks come at most at the device's pace.
  std::thread audio([&] {
    juce::AudioBuffer<float> buffer(2, 256);
    juce::MidiBuffer midi;
    midi.ensureSize(1024);
    auto next = std::chrono::steady_clock::now();
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(256 / 48000.0));
    uint64_t lastNoteBlock = 0, lastNoteTick = 0, notes = 0;
    for (uint64_t block = 1; !stop.load(std::memory_order_acquire); ++block) {
      next += period;
      std::this_thread::sleep_until(next);
      midi.clear();
      const uint64_t tick = ticks.load(std::memory_order_acquire);
      if (block - lastNoteBlock >= 4 && tick != lastNoteTick) {
        lastNoteBlock = block;
        lastNoteTick = tick;
        const int note = 50 + static_cast<int>(notes++ % 24);
        midi.addEvent(juce::MidiMessage::noteOn(1, note, juce::uint8(90)), 3);
        midi.addEvent(juce::MidiMessage::noteOff(1, note), 200);
        blockSent.fetch_add(2, std::memory_order_relaxed);
      }
      p->processBlock(buffer, midi);
      blocksDone.store(block, std::memory_order_release);
      const float level = buffer.getMagnitude(0, 0, 256);
      if (level > peak.load(std::memory_order_relaxed))
        peak.store(level, std::memory_order_relaxed);
    }
    juce::MidiBuffer none;
    for (int i = 0; i < 8; ++i) p->processBlock(buffer, none);  // takes the last queued ones
  });
  // The on-screen keyboard's route: a note and its release once per block and timer tick.
  std::thread keyboard([&] {
    uint64_t lastBlock = 0, lastTick = 0;
    for (int i = 0; !stop.load(std::memory_order_acquire);) {
      const uint64_t block = blocksDone.load(std::memory_order_acquire);
      const uint64_t tick = ticks.load(std::memory_order_acquire);
      if (block == lastBlock || tick == lastTick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      lastBlock = block;
      lastTick = tick;
      const int32_t note = 50 + i++ % 24;
      p->sendMidiMessage(MidiMsg(MidiMsg::NoteOn, note, 80, 7, 0), 0);
      p->sendMidiMessage(MidiMsg(MidiMsg::NoteOff, note, 0, 7, 0), 0);
      routeSent.fetch_add(2, std::memory_order_relaxed);
    }
  });
  // A console: the volume moves and a mapping outside the played notes comes and goes.
  std::thread console([&] {
    for (int i = 0; !stop.load(std::memory_order_acquire); ++i) {
      {
        AllUserParams::EditLock lock(uiParams, AllUserParams::kPartUser);
        uiParams.mix().mixage_volume_db = -1.0f - static_cast<float>(i % 3);
      }
      {
        AllUserParams::EditLock lock(uiParams, AllUserParams::kPartMappings);
        MidiMapping m;
        m.source = MidiMsg(MidiMsg::NoteOn, 100 + i % 2, 64, 7, -1);
        m.target = MidiMappingTarget::toggleStop(0, 2);
        uiParams.mappings().setMapping(m, true);
        uiParams.mappings().sort();
      }
      edits.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
  });

  // The message thread's timer: at least the set duration, and then until every thread has
  // done its share, however long a loaded machine takes; the cap only catches a stalled one.
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(testSeconds());
  const auto cap = start + std::chrono::seconds(240);
  const auto enough = [&] {
    return blockSent.load() > 20u && routeSent.load() > 20u && edits.load() > 10u;
  };
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if ((now >= end && enough()) || now >= cap) break;
    p->timerCallback();
    ticks.fetch_add(1, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.store(true, std::memory_order_release);
  keyboard.join();
  console.join();
  audio.join();
  p->timerCallback();

  EXPECT_GT(blockSent.load(), 20u);
  EXPECT_GT(routeSent.load(), 20u);
  EXPECT_GT(edits.load(), 10u);
  // The notes reached the pipes: the organ sounded, below full scale (its noise alone, with
  // no stop drawn, peaks near 0.01; the notes near 0.3).
  EXPECT_GT(peak.load(), 0.05f);
  EXPECT_LT(peak.load(), 1.0f);
  // Every message was dispatched once (the blackboard saw it) and every event the
  // dispatcher made was taken by the organ.
  EXPECT_EQ(ui.midiEventsSeen, blockSent.load() + routeSent.load());
  EXPECT_EQ(p->getEngine()->organ()->engine().droppedEvents(), 0u);
  AllUserParams& engineParams = p->getEngine()->params();
  AllUserParams::Lock lock(engineParams, AllUserParams::kPartMappings);
  EXPECT_EQ(engineParams.mappings().size(), 2u);
}

}  // namespace
}  // namespace vesk
