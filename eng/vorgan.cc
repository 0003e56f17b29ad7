#include "eng/vorgan.h"

#include <cmath>

#include "bas/chrono.h"
#include "bas/error.h"
#include "dsp/samples_chunk.h"
#include "eng/modeled_organ.h"
#include "eng/organ_engine.h"

namespace vesk {

namespace {

double monotonicSeconds() {
  uint64_t ns = 0;
  monotonicNanoseconds(ns);
  return static_cast<double>(ns) * 1e-9;
}

// The engine accepts only an output it can build for: a positive rate and 0, 2 or 4
// channels. Parameters that never had an output configured (the defaults) give a model only.
bool outputConfigured(const OutputParams& out) {
  const uint32_t c = out.final_nb_channels;
  return out.final_sample_rate > 0.0f && std::isfinite(out.final_sample_rate) &&
         (c == 0 || c == 2 || c == 4) && out.nchunk > 0;
}

}  // namespace

Vorgan::Vorgan(EngineStatus* status, Mutex* statusMutex)
    : status_(status), statusMutex_(statusMutex) {
  {
    MutexLock lock(*statusMutex_);
    status_->reset();
    ++status_->changeCount;
  }
  model_ = std::make_unique<ModeledOrgan>();
  engine_ = std::make_unique<Engine>();
  pendingFlag_ = true;
  state_ = 2;
}

Vorgan::~Vorgan() {
  stopWorker();
  model_.reset();
  tickListeners.disconnectAll();
  engine_.reset();
}

void Vorgan::setParams(const Param& param, bool asynchronous) {
  workerMutex_.lock();
  if (&param == &pending_) internalError("eng/vorgan.cc", 129);
  pending_ = param;
  pendingFlag_ = true;
  {
    // Marked before the build can start: set afterwards, a build finished in between would
    // leave the flag standing with nothing pending.
    MutexLock lock(*statusMutex_);
    status_->modelPending = 1;
    ++status_->changeCount;
  }
  if (asynchronous)
    workerWake_.signal();
  else
    rebuildLocked();
  workerMutex_.unlock();
}

void Vorgan::rebuildLocked() {
  // Without an output nothing can sound, and the model has no rate to be solved at: both
  // wait for parameters that configure one.
  const bool engineBuilt = outputConfigured(pending_.output);
  if (engineBuilt) {
    model_->compute(pending_, buildThreads_.load());
    engine_->rebuild(pending_, *model_);
  }
  {
    MutexLock lock(*statusMutex_);
    status_->modelPending = 0;
    status_->modelReady = 1;
    if (engineBuilt) EngineStatus::resizeForOrgan(*status_, pending_, *model_);
    ++status_->changeCount;
  }
  current_.swap(pending_);
  pendingFlag_ = false;
  rebuilds_.fetch_add(1);
}

void Vorgan::render(SamplesChunk& chunk, bool realtime) {
  realtime_.store(realtime ? 1 : 0);
  renders_.fetch_add(1, std::memory_order_relaxed);
  if (!realtime) {
    MutexLock lock(workerMutex_);
    if (pendingFlag_) rebuildLocked();
  }
  if (state_ == 2) {
    engine_->process(chunk, realtime);
    if (!realtime) reportEventOverflow();
  } else {
    for (uint32_t c = 0; c < chunk.channels; ++c)
      for (uint32_t i = 0; i < chunk.frames; ++i) chunk.channel(c)[i] = 0.0f;
  }
}

int32_t Vorgan::postAction(const EngineEvent& event) {
  return state_ == 2 ? engine_->pushEvent(event) : 0;
}

int32_t Vorgan::resetEngine() { return state_ == 2 ? engine_->pushReset() : 0; }

void Vorgan::startWorker() {
  if (worker_.isRunning()) return;
  runFlag_.store(1);
  worker_.setEntry(&Vorgan::workerEntry, this);
  worker_.start(1);
}

void Vorgan::stopWorker() {
  if (!worker_.isRunning()) return;
  runFlag_.store(0);
  {
    // Under the mutex, so the wake cannot fall between the worker's test and its wait.
    MutexLock lock(workerMutex_);
    workerWake_.signal();
  }
  worker_.join();
}

bool Vorgan::isWorkerRunning() const { return worker_.isRunning(); }

bool Vorgan::isStopOn(unsigned row, unsigned stop) {
  MutexLock lock(*statusMutex_);
  const auto& stops = status_->stops;
  return row < stops.size() && stop < stops[row].size() && stops[row][stop];
}

void Vorgan::reportEventOverflow() {
  if (overflowReported_.load(std::memory_order_relaxed)) return;
  const uint64_t dropped = engine_->droppedEvents();
  const uint64_t carried = engine_->carriedReleases();
  if (dropped == 0 && carried == 0) return;
  if (overflowReported_.exchange(true)) return;
  warning("evqf",
          "More events than the organ takes in one block: %llu dropped, %llu releases applied "
          "late",
          static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(carried));
}

double Vorgan::engineTime() const { return engine_->engineTime(); }

void Vorgan::workerEntry(void* self) { static_cast<Vorgan*>(self)->workerLoop(); }

void Vorgan::workerLoop() {
  double lastTick = monotonicSeconds();
  uint32_t rendersAtTick = renders_.load(std::memory_order_relaxed);
  // Without a block between two ticks the worker ticks at the idle pace; a block brings the
  // normal pace back at the next tick. The first ticks after a start keep the normal pace.
  bool idle = false;
  while (runFlag_.load() != 0) {
    workerMutex_.lock();
    if (!pendingFlag_ && runFlag_.load() != 0)
      workerWake_.timedWait(workerMutex_, idle ? kIdleWaitMs : kWaitMs);
    workerMutex_.unlock();

    while (realtime_.load() != 0) {
      MutexLock lock(workerMutex_);
      if (!pendingFlag_) break;
      rebuildLocked();
    }

    const double now = monotonicSeconds();
    if (std::fabs(now - lastTick) <= kTickSeconds) continue;
    const uint32_t renders = renders_.load(std::memory_order_relaxed);
    idle = renders == rendersAtTick;
    rendersAtTick = renders;
    {
      MutexLock lock(*statusMutex_);
      engine_->readStatus(*status_);
      ++status_->changeCount;
    }
    reportEventOverflow();
    tickListeners.emit();
    lastTick = now;
  }
}

}  // namespace vesk
