#include "eng/pipe_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "eng/modeled_organ.h"
#include "tests/eng/expect_fatal.h"
#include "tests/eng/voice_fixture.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace pipe_generator_test {

// Renders one block of the generator; returns the block's channel 0.
std::vector<float> renderBlock(PipeGenerator& g, SamplesChunk& chunk) {
  g.render(chunk);
  return std::vector<float>(chunk.channel(0), chunk.channel(0) + chunk.frames);
}

bool allZero(const std::vector<float>& s) {
  for (float v : s)
    if (v != 0.0f) return false;
  return true;
}

TEST(PipeGenerator, SoundsFromPressUntilReleaseAndTailAreOver) {
  PipeGenerator g;
  g.init(test::quietPipe(0, 2));
  SamplesChunk chunk;
  chunk.allocate(2, g.model.outputFrames());
  g.voice.time = 3.0;  // left over from an earlier note
  g.noteOn(40);
  EXPECT_TRUE(g.sounding);
  EXPECT_EQ(g.pressCount, 1u);
  EXPECT_EQ(g.voice.time, 0.0);  // the clock restarts at the start of the block
  std::vector<float> out;
  for (int b = 0; b < 40; ++b) {
    const std::vector<float> s = renderBlock(g, chunk);
    out.insert(out.end(), s.begin(), s.end());
  }
  EXPECT_GT(test::rms(out, out.size() / 2, out.size()), 0.0);
  g.noteOff(0);
  EXPECT_EQ(g.pressCount, 0u);
  const double t0 = g.voice.time;
  const double end = t0 + g.voice.releaseTime + g.voice.decayTail;
  int blocks = 0;
  std::vector<float> last;
  while (g.sounding && blocks < 1000) {
    last = renderBlock(g, chunk);
    ++blocks;
  }
  ASSERT_FALSE(g.sounding);
  // The block in which the stop test succeeds is delivered as silence, voice primed again.
  EXPECT_TRUE(allZero(last));
  const double blocksToEnd = (end - t0) * g.voice.sampleRate / chunk.frames;
  EXPECT_EQ(blocks, static_cast<int>(std::floor(blocksToEnd)) + 1);
  EXPECT_EQ(g.voice.segmentCount(), 1u);
  EXPECT_EQ(g.voice.segment(0).kind, SupplySegment::Rest);
}

// A pipe left silent has no voice: pressed and released directly, as a tool that plays chosen
// pipes does, it never sounds and its release is no error.
TEST(PipeGenerator, SilentPipeIgnoresItsPressAndRelease) {
  ModeledPipe silent = test::quietPipe(0, 2);
  const uint32_t frames = silent.outputFrames();
  silent.silent = 1;
  PipeGenerator g;
  g.init(silent);
  g.noteOn(0);
  EXPECT_FALSE(g.sounding);
  EXPECT_EQ(g.pressCount, 0u);
  g.noteOff(0);
  EXPECT_EQ(g.pressCount, 0u);

  // Handed over to a pipe that sounds again, the key is free to press.
  PipeGenerator next;
  next.init(test::quietPipe(0, 2));
  next.takeOverState(g);
  next.noteOn(0);
  SamplesChunk chunk;
  chunk.allocate(2, frames);
  for (int b = 0; b < 20; ++b) next.render(chunk);
  EXPECT_TRUE(next.sounding);
  next.noteOff(0);
  EXPECT_EQ(next.pressCount, 0u);
}

// More pipes than one pass of the voices takes, of every ending, some running at twice or
// four times the output rate, so that their voices' block sizes differ as those of the
// organ's treble do.
constexpr uint32_t kBatchPipes = 21;
std::vector<ModeledPipe> batchPipes() {
  std::vector<ModeledPipe> pipes;
  for (uint32_t i = 0; i < kBatchPipes; ++i) {
    pipes.push_back(test::testPipe(i % 3, i % 13));
    ModeledPipe& p = pipes.back();
    p.decimation = i % 4 == 1 ? 2 : i % 4 == 3 ? 4 : 1;
    p.nchunk *= p.decimation;
  }
  return pipes;
}

TEST(PipeGenerator, PipesRenderedTogetherSoundAsEachAlone) {
  // One pipe is released so that it stops on the way.
  const uint32_t kPipes = kBatchPipes;
  const std::vector<ModeledPipe> pipes = batchPipes();
  std::vector<std::unique_ptr<PipeGenerator>> together, alone;
  for (uint32_t i = 0; i < kPipes; ++i) {
    for (auto* list : {&together, &alone}) {
      std::srand(100 + i);  // the twins draw the same turbulence
      list->push_back(std::make_unique<PipeGenerator>());
      list->back()->init(pipes[i]);
      list->back()->noteOn(i % 5);
    }
  }
  std::vector<PipeGenerator*> order;
  for (auto& g : together) order.push_back(g.get());
  std::vector<FlueSynthesis*> voices(kPipes);
  SamplesChunk a, b;
  for (int block = 0; block < 40; ++block) {
    if (block == 3)
      for (auto* list : {&together, &alone}) (*list)[7]->noteOff(10);
    PipeGenerator::renderEach(order.data(), voices.data(), kPipes, order[0]->model.outputFrames());
    for (uint32_t i = 0; i < kPipes; ++i) {
      a.allocate(2, together[i]->model.outputFrames());
      b.allocate(2, alone[i]->model.outputFrames());
      together[i]->writeOutput(a);
      alone[i]->render(b);
      for (uint32_t c = 0; c < 2; ++c)
        ASSERT_EQ(std::vector<float>(a.channel(c), a.channel(c) + a.frames),
                  std::vector<float>(b.channel(c), b.channel(c) + b.frames))
            << "pipe " << i << ", block " << block << ", channel " << c;
    }
  }
  EXPECT_FALSE(together[7]->sounding);
  EXPECT_GT(test::rms(std::vector<float>(a.channel(0), a.channel(0) + a.frames), 0, a.frames),
            0.0);
}

// The block inputs of every batch in one scratch area, reused batch after batch and block
// after block, voices of one rate stepped together in lanes; a scratch too small for a batch
// leaves its voices on their own arrays; voices set up without arrays of their own (as the
// organ's are) take theirs from the scratch, in a batch and alone. Every pipe must sound
// exactly as it does alone with its own arrays.
TEST(PipeGenerator, PipesRenderedWithSharedBlockInputsSoundAsEachAlone) {
  const uint32_t kPipes = kBatchPipes;
  const std::vector<ModeledPipe> pipes = batchPipes();
  uint32_t longest = 0;
  for (const ModeledPipe& p : pipes) longest = std::max(longest, p.nchunk);
  const size_t enough = PipeGenerator::scratchSize(longest);
  for (int variant = 0; variant < 3; ++variant) {
    const bool shared = variant == 2;
    const size_t room = variant == 1 ? FlueSynthesis::kBlockInputs * static_cast<size_t>(longest)
                                     : enough;
    SCOPED_TRACE(variant == 0   ? "enough scratch"
                 : variant == 1 ? "too little scratch"
                                : "no arrays of their own");
    std::vector<double> scratch(room, std::nan("")), solo(enough, std::nan(""));
    std::vector<std::unique_ptr<PipeGenerator>> together, alone, sharedAlone;
    for (uint32_t i = 0; i < kPipes; ++i)
      for (auto* list : {&together, &alone, &sharedAlone}) {
        std::srand(100 + i);
        list->push_back(std::make_unique<PipeGenerator>());
        double* area = list == &together ? scratch.data() : solo.data();
        list->back()->init(pipes[i], shared && list != &alone ? area : nullptr);
        list->back()->noteOn(i % 5);
      }
    EXPECT_EQ(together[0]->voice.hasOwnBlockInputs(), !shared);
    std::vector<PipeGenerator*> order;
    for (auto& g : together) order.push_back(g.get());
    std::stable_sort(order.begin(), order.end(),
                     [](const PipeGenerator* x, const PipeGenerator* y) {
                       return x->model.decimation < y->model.decimation;
                     });
    std::vector<FlueSynthesis*> voices(kPipes);
    SamplesChunk a, b, c;
    for (int block = 0; block < 12; ++block) {
      if (block == 3)
        for (auto* list : {&together, &alone, &sharedAlone}) (*list)[7]->noteOff(10);
      PipeGenerator::renderEach(order.data(), voices.data(), kPipes,
                                order[0]->model.outputFrames(), scratch.data(), scratch.size());
      for (uint32_t i = 0; i < kPipes; ++i) {
        a.allocate(2, together[i]->model.outputFrames());
        b.allocate(2, alone[i]->model.outputFrames());
        c.allocate(2, alone[i]->model.outputFrames());
        together[i]->writeOutput(a);
        alone[i]->render(b);
        sharedAlone[i]->render(c);
        for (uint32_t ch = 0; ch < 2; ++ch) {
          const std::vector<float> expected(b.channel(ch), b.channel(ch) + b.frames);
          ASSERT_EQ(std::vector<float>(a.channel(ch), a.channel(ch) + a.frames), expected)
              << "pipe " << i << ", block " << block << ", channel " << ch;
          ASSERT_EQ(std::vector<float>(c.channel(ch), c.channel(ch) + c.frames), expected)
              << "pipe " << i << " alone, block " << block << ", channel " << ch;
        }
      }
    }
  }
}

TEST(PipeGenerator, ReleaseAndPressInOneBlockContinueTheSound) {
  PipeGenerator g;
  g.init(test::quietPipe(0, 2));
  SamplesChunk chunk;
  chunk.allocate(2, g.model.outputFrames());
  g.noteOn(0);
  std::vector<float> out;
  for (int b = 0; b < 40; ++b) {
    const std::vector<float> s = renderBlock(g, chunk);
    out.insert(out.end(), s.begin(), s.end());
  }
  const size_t at = out.size();
  g.noteOff(10);
  g.noteOn(20);
  EXPECT_TRUE(g.sounding);
  EXPECT_EQ(g.pressCount, 1u);
  for (int b = 0; b < 40; ++b) {
    const std::vector<float> s = renderBlock(g, chunk);
    out.insert(out.end(), s.begin(), s.end());
  }
  const double steady = test::largestStep(out, at - 10 * chunk.frames, at);
  EXPECT_LT(test::largestStep(out, at, at + 4 * chunk.frames), 1.3 * steady);
  EXPECT_NEAR(test::rms(out, out.size() - 4800, out.size()), test::rms(out, at - 4800, at),
              0.05 * test::rms(out, at - 4800, at));
}

TEST(PipeGenerator, BrokenPreconditionsAreInternalErrors) {
  struct Case {
    const char* where;
    void (*body)(PipeGenerator&);
  };
  const Case cases[] = {
      {"eng/pipe_generator.cc:121", [](PipeGenerator& g) { g.noteOn(0), g.noteOn(1); }},
      {"eng/pipe_generator.cc:109", [](PipeGenerator& g) { g.pressCount = 1, g.noteOn(0); }},
      {"eng/pipe_generator.cc:129", [](PipeGenerator& g) { g.noteOff(0); }},
      {"eng/pipe_generator.cc:49",
       [](PipeGenerator& g) {
         SamplesChunk c;
         c.allocate(2, g.model.outputFrames() / 2);
         g.render(c);
       }},
      {"eng/pipe_generator.cc:99",
       [](PipeGenerator& g) {
         SamplesChunk c;
         c.allocate(2, g.model.outputFrames());
         g.noteOn(0);
         g.voice.releaseStart = -100.0;  // a held pipe whose release looks long over
         g.render(c);
       }},
      {"eng/pipe_generator.cc:56",
       [](PipeGenerator& g) {
         // A voice without arrays of its own, in a batch that is lent no scratch.
         static std::vector<double> area(PipeGenerator::scratchSize(g.model.nchunk));
         g.init(test::quietPipe(0, 0), area.data());
         PipeGenerator* list[] = {&g};
         FlueSynthesis* voices[1];
         g.noteOn(0);
         PipeGenerator::renderEach(list, voices, 1, g.model.outputFrames());
       }},
  };
  for (const Case& c : cases)
    test::expectInternalError(
        [&c] {
          PipeGenerator g;
          g.init(test::quietPipe(0, 0));
          c.body(g);
        },
        c.where);
}

// ---------------------------------------------------------------- manager

struct Rig {
  RtUpdatableManager updates;
  PipeGeneratorsManager pipes{&updates};
  SamplesChunk chunk;

  void build(int32_t blockSize = 256, float rate = 48000.0f) {
    updates.beginUpdate();
    pipes.buildData(blockSize, rate, test::voiceTestOrgan());
    updates.commitUpdate();
  }
  // One audio block: adoption, events, every sounding pipe rendered and summed, purge.
  std::vector<float> sum;

  const std::vector<float>& block(const std::vector<PipeRef>& on = {},
                           const std::vector<PipeRef>& off = {}, uint32_t offset = 0) {
    updates.enterRealTimeThread();
    if (updates.acquireForBlock()) pipes.rtUpdate();
    if (!off.empty()) pipes.noteOff(off, offset);
    if (!on.empty()) pipes.noteOn(on, offset);
    auto* d = pipes.current<PipeGeneratorsManager::Data>();
    sum.resize(static_cast<size_t>(d->blockSize));
    std::fill(sum.begin(), sum.end(), 0.0f);
    if (chunk.frames != static_cast<uint32_t>(d->blockSize))
      chunk.allocate(2, static_cast<uint32_t>(d->blockSize));
    for (const PipeRef& p : pipes.soundingPipes()) {
      pipes.generatorFor(p).first->render(chunk);
      for (size_t i = 0; i < sum.size(); ++i) sum[i] += chunk.channel(0)[i];
    }
    pipes.purgeFinished();
    updates.releaseIndex();
    updates.leaveRealTimeThread();
    return sum;
  }
};

const std::vector<PipeRef> kChord = {{0, 0, 0}, {0, 1, 4}, {0, 2, 7}};

TEST(PipeGeneratorsManager, BuildsOneGeneratorPerPipeFromTheOrgansTables) {
  Rig r;
  r.build();
  r.block();
  const ModeledOrgan& organ = test::voiceTestOrgan();
  auto* d = r.pipes.current<PipeGeneratorsManager::Data>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->rowCounts, organ.pipes.rowCount);
  EXPECT_EQ(d->strides, organ.pipes.stride);
  EXPECT_EQ(d->generators.size(), organ.pipes.elements.size());
  const auto [g, index] = r.pipes.generatorFor({0, 2, 5});
  EXPECT_EQ(index, organ.pipes.index(0, 2, 5));
  EXPECT_EQ(g->model.f0, organ.pipes.at(0, 2, 5).f0);
  EXPECT_EQ(g->model.endingType, 2u);
  // The organ's voices take their block inputs from the one render scratch, and the tables of
  // the pipe's model stay with the organ alone.
  EXPECT_FALSE(g->voice.hasOwnBlockInputs());
  EXPECT_TRUE(g->model.modeFreq.empty() && g->model.hbAmp.empty());
  EXPECT_EQ(g->voice.modeCount, organ.pipes.at(0, 2, 5).modeCount);
}

TEST(PipeGeneratorsManager, StartingASoundingPipeKeepsOneEntry) {
  Rig r;
  r.build();
  r.block({{0, 0, 3}});
  r.block({}, {{0, 0, 3}});
  r.block({{0, 0, 3}});  // pressed again while dying away
  ASSERT_EQ(r.pipes.soundingPipes().size(), 1u);
  EXPECT_EQ(r.pipes.generatorFor({0, 0, 3}).first->pressCount, 1u);
}

TEST(PipeGeneratorsManager, StaleReferencesAndReleasesOfSilentPipesAreIgnored) {
  Rig r;
  r.build();
  r.block({{0, 0, 3}});
  r.pipes.resetAll();  // as a rebuild at another rate leaves the key still down
  r.block({}, {{0, 0, 3}});
  EXPECT_EQ(r.pipes.generatorFor({0, 0, 3}).first->pressCount, 0u);
  const std::vector<PipeRef> stale = {{7, 0, 0}, {0, 99, 0}, {0, 0, 100000}, {0, -1, 0}};
  r.block(stale, stale);
  EXPECT_TRUE(r.pipes.soundingPipes().empty());
}

TEST(PipeGeneratorsManager, ResetAllSilencesEveryPipe) {
  Rig r;
  r.build();
  r.block();
  r.pipes.resetAll();  // nothing sounds: nothing happens
  EXPECT_TRUE(r.pipes.soundingPipes().empty());
  r.block(kChord);
  EXPECT_EQ(r.pipes.soundingPipes().size(), 3u);
  r.pipes.resetAll();
  EXPECT_TRUE(r.pipes.soundingPipes().empty());
  for (const PipeRef& p : kChord) {
    EXPECT_FALSE(r.pipes.generatorFor(p).first->sounding);
    EXPECT_EQ(r.pipes.generatorFor(p).first->pressCount, 0u);
  }
}

TEST(PipeGeneratorsManager, ReleasedPipesLeaveTheSoundingList) {
  Rig r;
  r.build();
  r.block(kChord);
  for (int b = 0; b < 20; ++b) r.block();
  r.block({}, {kChord[1]});
  for (int b = 0; b < 400 && r.pipes.soundingPipes().size() == 3; ++b) r.block();
  ASSERT_EQ(r.pipes.soundingPipes().size(), 2u);
  EXPECT_EQ(r.pipes.soundingPipes()[0].row, 0);  // order of the others kept
  EXPECT_EQ(r.pipes.soundingPipes()[1].row, 2);
}

TEST(PipeGeneratorsManager, RebuildWithEqualTablesKeepsPipesSoundingAndGliding) {
  Rig r;
  r.build();
  std::vector<float> out = r.block(kChord);
  out.reserve(256 * 61);
  for (int b = 0; b < 30; ++b) {
    const std::vector<float> s = r.block();
    out.insert(out.end(), s.begin(), s.end());
  }
  const size_t at = out.size();
  r.build();
  for (int b = 0; b < 30; ++b) {
    const std::vector<float> s = r.block();
    out.insert(out.end(), s.begin(), s.end());
    if (b == 0) {
      ASSERT_EQ(r.pipes.soundingPipes().size(), 3u);
      for (const PipeRef& p : kChord) {
        const PipeGenerator& g = *r.pipes.generatorFor(p).first;
        EXPECT_TRUE(g.sounding);
        EXPECT_EQ(g.pressCount, 1u);
        EXPECT_GT(g.voice.glideCountdown, 0);
      }
    }
  }
  for (float s : out) ASSERT_TRUE(std::isfinite(s));
  const double steady = test::largestStep(out, at - 10 * 256, at);
  EXPECT_LT(test::largestStep(out, at - 256, at + 2 * 256), 1.3 * steady);
}

TEST(PipeGeneratorsManager, RebuildWithOtherBlockSizeOrRateSilences) {
  struct Case {
    int32_t blockSize;
    float rate;
  };
  for (const Case& c : {Case{128, 48000.0f}, Case{256, 44100.0f}}) {
    Rig r;
    r.build();
    r.block(kChord);
    r.block();
    r.build(c.blockSize, c.rate);
    r.block();
    EXPECT_TRUE(r.pipes.soundingPipes().empty());
    EXPECT_EQ(r.pipes.current<PipeGeneratorsManager::Data>()->blockSize, c.blockSize);
  }
}

// Start, sound, glide after a rebuild, release and stop: nothing on the audio side allocates.
TEST(PipeGeneratorsManager, AudioThreadAllocatesNothing) {
  Rig r;
  r.build();
  r.block();
  const std::vector<PipeRef> more = {{0, 0, 12}, {0, 1, 0}, {0, 2, 12}};
  std::vector<float> out;
  out.reserve(1 << 20);
  r.chunk.allocate(2, 256);
  {
    test::MallocCounter counter;
    r.block(kChord, {}, 17);
    for (int b = 0; b < 20; ++b) r.block();
    r.block(more, {}, 3);
    for (int b = 0; b < 10; ++b) r.block();
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(counter.frees(), 0u);
  }
  r.build();  // the building thread's work
  {
    test::MallocCounter counter;
    for (int b = 0; b < 15; ++b) r.block();  // adoption, take-over and the whole glide
    r.block({}, kChord, 5);
    r.block({}, more, 9);
    for (int b = 0; b < 2000 && !r.pipes.soundingPipes().empty(); ++b) r.block();
    EXPECT_TRUE(r.pipes.soundingPipes().empty());
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(counter.frees(), 0u);
  }
}

}  // namespace pipe_generator_test
}  // namespace vesk
