// The per-pipe voices of the organ and their engine component: each generator binds a flue
// voice to its pipe's model and knows whether the pipe sounds; the manager owns one per pipe,
// keeps the sounding list and carries sounding pipes across a rebuild of the organ model.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "dsp/decimator.h"
#include "dsp/samples_chunk.h"
#include "eng/modeled_pipe.h"
#include "eng/pipe_flue_synthesis.h"
#include "eng/rtupdatable.h"

namespace vesk {

struct Param;
class ModeledOrgan;

// One pipe: keyboard, rank of that keyboard, position in the rank.
struct PipeRef {
  uint32_t group = 0;
  int32_t row = 0;
  int32_t column = 0;
};

class PipeGenerator {
 public:
  PipeGenerator() = default;
  PipeGenerator(const PipeGenerator&) = delete;
  PipeGenerator& operator=(const PipeGenerator&) = delete;

  // With `sharedInputs`, the voice is set up without its own block input arrays and renders
  // alone from that area (kBlockInputs x its block size at least), which the generators of one
  // organ share with renderEach's scratch: they all render on one thread.
  void init(const ModeledPipe& pipe, double* sharedInputs = nullptr);
  void noteOn(uint32_t offset);
  void noteOff(uint32_t offset);
  void reset();
  void takeOverState(PipeGenerator& previous);
  // One engine block into `target` (one or two channels of the model's block size).
  void render(SamplesChunk& target);
  // One block of each generator into its voice's own output (writeOutput hands it on); the
  // voices are stepped in the order given, neighbours together in vector lanes.
  static void renderEach(PipeGenerator* const* generators, FlueSynthesis** voices,
                         uint32_t count, uint32_t frames);
  // The same with the voices' block inputs in `scratch` (`scratchRoom` doubles; see
  // scratchSize), reused batch after batch; without enough room a batch uses the voices' own,
  // which voices set up without them must never need.
  static void renderEach(PipeGenerator* const* generators, FlueSynthesis** voices,
                         uint32_t count, uint32_t frames, double* scratch, size_t scratchRoom);
  // The scratch renderEach needs for voices of at most `voiceFrames` frames a block.
  static size_t scratchSize(uint32_t voiceFrames);
  void writeOutput(SamplesChunk& target) const;
  // The block writeOutput hands on, where it lies: one or two channels of the device's block.
  const SamplesChunk& outputBlock() const {
    return model.decimation == 1 ? voice.output : decimated_;
  }

  bool isSounding() const { return sounding; }
  uint32_t outputChannels() const { return voice.outputChannels(); }

  FlueSynthesis voice;
  // The pipe's model without its tables (modes, harmonics, radiators): the voice has taken
  // what it needs of them, and the organ's model keeps them for its next build.
  ModeledPipe model;
  uint32_t pressCount = 0;
  bool sounding = false;

 private:
  // Stops a pipe whose release has rung down; true if it did.
  bool stopIfRungDown();
  // finishBlock of each generator, their decimators stepped together.
  static void finishEach(PipeGenerator* const* generators, uint32_t count, uint32_t frames);
  void finishBlock();
  void clearDecimated();

  // A voice running at a multiple of the device's rate: its block brought down to it.
  Decimator decimators_[2];
  SamplesChunk decimated_;
  double* sharedInputs_ = nullptr;
};

class PipeGeneratorsManager : public RtUpdatable {
 public:
  class Data : public Payload {
   public:
    std::vector<uint32_t> rowCounts, strides, firstIndex;
    std::vector<PipeGenerator> generators;
    std::vector<uint64_t> spareList;
    std::vector<PipeRef> soundingPipes;
    // Room for one block's sounding generators and their voices, in order of mode count.
    std::vector<PipeGenerator*> renderOrder;
    std::vector<FlueSynthesis*> renderVoices;
    std::vector<double> renderScratch;
    int32_t blockSize = 0;
    float sampleRate = 0.0f;
  };

  explicit PipeGeneratorsManager(RtUpdatableManager* manager) : RtUpdatable(manager) {}

  // Off the audio thread, inside an open update of the manager.
  void buildData(int32_t blockSize, float sampleRate, const ModeledOrgan& organ);
  void buildData(const Param& params, const ModeledOrgan& organ);
  static Data* makeData(int32_t blockSize, float sampleRate, const ModeledOrgan& organ);

  // Audio thread.
  int rtUpdate();
  void noteOn(const std::vector<PipeRef>& pipes, int64_t offset);
  void noteOff(const std::vector<PipeRef>& pipes, int64_t offset);
  void purgeFinished();
  // One block of every sounding pipe into its voice's output, voices of like mode counts
  // together.
  void renderSounding(uint32_t frames);
  void resetAll();
  const std::vector<PipeRef>& soundingPipes() const;
  std::pair<PipeGenerator*, size_t> generatorFor(const PipeRef& pipe) const;
  // Null when the reference names no pipe of the current payload.
  PipeGenerator* findGenerator(const PipeRef& pipe) const;

 private:
  std::vector<PipeRef> none_;
};

}  // namespace vesk
