/*
 * Turns the engine's reverb selection into a room configuration that can run, and keeps the thread
 * that does the convolver's background work. create builds the parts and loads the definitions;
 * setReverb picks a definition, brings the values into range and configures the room between the
 * convolver's beginUpdate and commitUpdate. On the audio thread, rtUpdate updates the convolver
 * before the room, and process runs the room and wakes the worker. Apart from the const queries,
 * the calls use the implementation without a null test, so create must come first.
 */
#include "rev/simple_reverb.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "bas/error.h"
#include "bas/mutex.h"
#include "bas/threads.h"
#include "dsp/fft_conv_fftw.h"
#include "dsp/samples_chunk.h"
#include "eng/mtconvolver.h"
#include "rev/reverb_definitions.h"
#include "rev/room_reverb.h"

namespace vesk {

namespace {
constexpr const char* kSimpleReverbFile = "rev/simple_reverb.cc";
}  // namespace

class SimpleReverb::Impl {
 public:
  Impl(RtUpdatableManager* manager, MTConvolver* shared, const uint8_t* block, size_t size) {
    if (shared == nullptr) {
      // The convolver is given the factory's address, so the factory is made first and, in the
      // destructor, released after it.
      factory_ = std::make_unique<FFTW_ConvBlockFactory>();
      ownConvolver_ = std::make_unique<MTConvolver>(manager, factory_.get());
      convolver_ = ownConvolver_.get();
    } else {
      convolver_ = shared;
    }
    room_ = std::make_unique<RoomReverb>(manager, convolver_);
    if (block == nullptr) {
      block = builtinReverbBlock();
      size = builtinReverbBlockSize();
    }
    // A block that cannot be read, or one in which no definition has a source, ends in an internal
    // error.
    if (!readReverbDefinitions(block, size, definitions_)) internalError(kSimpleReverbFile, 26);
    bool anySource = false;
    for (const ReverbDefinition& d : definitions_) anySource = anySource || !d.sources.empty();
    if (!anySource) internalError(kSimpleReverbFile, 104);
    choices_ = reverbChoices(definitions_);
  }

  ~Impl() {
    // The worker calls into the convolver, so it has to be joined before anything is released. A
    // shared convolver is left to its owner.
    stopWorker();
    ownConvolver_.reset();
    factory_.reset();
    definitions_.clear();
    room_.reset();
  }

  void setReverb(const ReverbSelection& sel) {
    if (sel.threaded && !worker_.isRunning()) {
      {
        // The flag is still set after an earlier stopWorker; left that way, the new thread would
        // return at once.
        MutexLock lock(mutex_);
        stopRequested_ = false;
      }
      worker_.setEntry(&Impl::runEntry, this);
      worker_.setName("reverb");
      worker_.start(1);
      workerActive_.store(worker_.isRunning());
    }
    MTConvolver::Settings s;
    s.blockSize = static_cast<int32_t>(sel.blockSize);
    s.sampleRate = sel.sampleRate;
    s.threaded = sel.threaded;
    convolver_->beginUpdate(s);
    // stopWorker joins the thread, so no background work runs past this line in unthreaded mode.
    if (!sel.threaded && worker_.isRunning()) stopWorker();

    const std::string id = sel.externalImpulse != nullptr ? "external_wav" : sel.id;
    RoomReverbConfig config;
    config.definition = definitions_[selectReverbDefinition(definitions_, id)];
    // The definition is a copy, so the loaded ones stay as they are. It is brought to exactly one
    // source: an empty list gains one, a longer list is cut.
    std::vector<ReverbSource>& sources = config.definition.sources;
    if (sources.empty()) sources.emplace_back();
    sources.resize(1);
    ReverbSource& src = sources[0];
    src.name = sel.name;
    src.room_size = sel.room_size;
    // A room of no size would divide by zero further on, and one of absurd size would ask for
    // impulses and delay lines no memory holds: bring it within range.
    if (!(src.room_size >= kMinRoomSize && src.room_size <= kMaxRoomSize)) {
      // A size of 5000 becomes 1000 and 0 becomes 0.1. NaN fails both comparisons of the negated
      // test, so it gets here too and ends as the minimum.
      src.room_size = src.room_size > kMaxRoomSize ? kMaxRoomSize : kMinRoomSize;
      warning("rvsz", "Reverb room size %g out of range, using %g", double(sel.room_size),
              double(src.room_size));
    }
    src.resampling_factor = sel.resampling_factor;
    src.rv_duration = sel.rv_duration;
    src.envelope_decay_db = sel.envelope_decay_db;
    // An impulse read from data is resampled by this factor and shaped by a decaying envelope;
    // other values would stop the program there.
    const bool fromData = config.definition.kind == 2 || config.definition.kind == 4;
    // The limits themselves are excluded, and NaN fails the test as well; both end as 1.
    if (fromData && !(src.resampling_factor > 0.1f && src.resampling_factor < 10.0f)) {
      warning("rvrf", "Reverb resampling factor %g out of range, using 1",
              double(sel.resampling_factor));
      src.resampling_factor = 1.0f;
    }
    if (fromData && !(src.envelope_decay_db <= 0.0f)) {
      warning("rved", "Reverb envelope decay %g dB out of range, using 0 dB",
              double(sel.envelope_decay_db));
      src.envelope_decay_db = 0.0f;
    }
    src.predelay = sel.predelay;
    // A negative pre-delay would overflow the impulse's delay, an absurd one exhaust memory.
    if (!(src.predelay >= 0.0f && src.predelay <= kMaxPredelay)) {
      // 20 seconds become 10; a negative value or NaN becomes 0.
      src.predelay = src.predelay > kMaxPredelay ? kMaxPredelay : 0.0f;
      warning("rvpd", "Reverb pre-delay %g s out of range, using %g s", double(sel.predelay),
              double(src.predelay));
    }
    src.reflections_db = sel.reflections_db;
    src.tone_control = sel.tone_control;
    config.enabled = sel.enabled;
    config.blockSize = sel.blockSize;
    config.channels = sel.channels;
    // Settings the room reverb cannot run with would stop the program: the reverb goes off.
    const bool algorithmic = config.definition.kind == 3;
    // convolvable is asked last, once the rate and block size have passed, and only for kinds that
    // convolve. For the algorithmic kind 256 frames pass, 510 fail as no multiple of 4, and 1024
    // fail as too long.
    if (config.enabled && (!(sel.sampleRate > 0.0f) || !std::isfinite(sel.sampleRate) ||
                           sel.blockSize == 0 || sel.blockSize > 999999 ||
                           (algorithmic && (sel.blockSize > 512 || sel.blockSize % 4 != 0)) ||
                           (!algorithmic && !room_->convolvable(config)))) {
      warning("rvsz", "Reverb cannot run at %g Hz in blocks of %u frames, switched off",
              double(sel.sampleRate), sel.blockSize);
      config.enabled = false;
    }
    config.wetGains.assign(sel.channels, sel.wetGain);
    config.dryGains.assign(sel.channels, sel.dryGain);
    room_->configure(config);
    convolver_->commitUpdate();
  }

  void process(const SamplesChunk& in, SamplesChunk& out) {
    // The room works in place on the output, so the input is copied there first unless both are
    // the same object. The input must hold at least as many frames as the output; output channels
    // beyond the input's keep their content.
    if (&in != &out)
      for (uint32_t c = 0; c < out.channels && c < in.channels; ++c)
        std::memcpy(out.channel(c), in.channel(c), sizeof(float) * out.frames);
    room_->process(out);
    // Signalled without the mutex, so the audio thread does not wait for the worker. A signal that
    // falls between the worker's look for work and its wait is lost, and the time-out in run makes
    // up for it.
    if (workerActive_.load(std::memory_order_relaxed)) condition_.signal();
  }

  void stopWorker() {
    if (!worker_.isRunning()) return;
    workerActive_.store(false);
    mutex_.lock();
    // Set under the mutex, so the worker either sees it before it waits or is already waiting and
    // gets the signal.
    stopRequested_ = true;
    condition_.signal();
    mutex_.unlock();
    worker_.join();
  }

  bool stopped() {
    MutexLock lock(mutex_);
    return stopRequested_;
  }

  static void runEntry(void* self) { static_cast<Impl*>(self)->run(); }

  void run() {
    for (;;) {
      if (stopped()) return;
      if (convolver_->doBackgroundWork()) continue;
      mutex_.lock();
      // Tested again under the lock that the wait releases; a stop requested since the first test
      // would otherwise be slept through until the time-out.
      if (stopRequested_) {
        mutex_.unlock();
        return;
      }
      // Any wake-up, signalled or not, goes back to look for work.
      condition_.timedWait(mutex_, 100);
      mutex_.unlock();
    }
  }

  std::unique_ptr<FFTW_ConvBlockFactory> factory_;
  std::unique_ptr<MTConvolver> ownConvolver_;
  MTConvolver* convolver_ = nullptr;
  std::unique_ptr<RoomReverb> room_;
  std::vector<ReverbDefinition> definitions_;
  std::vector<ReverbChoice> choices_;
  Thread worker_;
  Mutex mutex_;
  Condition condition_;
  bool stopRequested_ = false;
  // What the audio thread reads to decide whether to wake the worker.
  std::atomic<bool> workerActive_{false};
};

SimpleReverb::SimpleReverb() = default;
SimpleReverb::~SimpleReverb() = default;

void SimpleReverb::create(SimpleReverb& holder, RtUpdatableManager* manager, MTConvolver* shared,
                          const uint8_t* block, size_t size) {
  // The old implementation goes before the new one is built, so the two never exist side by side.
  holder.impl_.reset();
  holder.impl_ = std::make_unique<Impl>(manager, shared, block, size);
}

void SimpleReverb::setReverb(const ReverbSelection& selection) { impl_->setReverb(selection); }

void SimpleReverb::rtUpdate() {
  impl_->convolver_->rtUpdate();
  impl_->room_->rtUpdate();
}

void SimpleReverb::process(const SamplesChunk& in, SamplesChunk& out) { impl_->process(in, out); }

void SimpleReverb::requestClear() { impl_->room_->requestClear(); }

const std::vector<ReverbChoice>& SimpleReverb::choices() const {
  // A static list, because the returned reference has to outlive the call.
  static const std::vector<ReverbChoice> kNone;
  return impl_ ? impl_->choices_ : kNone;
}

bool SimpleReverb::workerRunning() const { return impl_ && impl_->worker_.isRunning(); }
RoomReverb* SimpleReverb::room() const { return impl_ ? impl_->room_.get() : nullptr; }
MTConvolver* SimpleReverb::convolver() const { return impl_ ? impl_->convolver_ : nullptr; }

}  // namespace vesk
