// The organ facade: the parameter block in a current and a pending copy, the physical model,
// the real-time engine, and the model worker that rebuilds model and engine off the audio
// thread and publishes the engine's status about 70 times a second.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "bas/mutex.h"
#include "bas/sigslot.h"
#include "bas/threads.h"
#include "eng/engine_event.h"
#include "eng/engine_status.h"
#include "eng/param.h"

namespace vesk {

class ModeledOrgan;
class SamplesChunk;
template <class Parts>
class RealTimeOrganEngine;
struct OrganParts;

class Vorgan {
 public:
  using Engine = RealTimeOrganEngine<OrganParts>;

  static constexpr uint32_t kWaitMs = 14;
  // The worker's wait while no block has been rendered since its last tick: the status cannot
  // change then, and parameter merges need not keep pace with a device that does not run.
  static constexpr uint32_t kIdleWaitMs = 100;
  static constexpr double kTickSeconds = 1.0 / 70.0;

  // `status` and its mutex belong to the caller and outlive the organ.
  Vorgan(EngineStatus* status, Mutex* statusMutex);
  ~Vorgan();
  Vorgan(const Vorgan&) = delete;
  Vorgan& operator=(const Vorgan&) = delete;

  // Asynchronous: the worker builds within a tick. Otherwise the build runs now, on the
  // calling thread.
  void setParams(const Param& param, bool asynchronous);

  // Audio thread. Off-line (realtime false) the call builds pending parameters first.
  void render(SamplesChunk& chunk, bool realtime);

  // Any thread. 1 when queued, 0 when dropped (queue full or organ not running).
  int32_t postAction(const EngineEvent& event);
  int32_t resetEngine();

  void startWorker();
  void stopWorker();
  bool isWorkerRunning() const;

  bool isStopOn(unsigned row, unsigned stop);
  double engineTime() const;

  // Threads a model build uses (0: one per core). Results do not depend on it.
  void setBuildThreads(unsigned threads) { buildThreads_.store(threads); }
  uint64_t rebuildCount() const { return rebuilds_.load(); }

  // For tools and tests; the engine is the audio thread's, the model the builder's.
  Engine& engine() { return *engine_; }
  const ModeledOrgan& model() const { return *model_; }

  sigslot::Signal0 tickListeners;

 private:
  static void workerEntry(void* self);
  void workerLoop();
  void rebuildLocked();
  // Off the audio thread: the first overflow of the event queue gives one warning.
  void reportEventOverflow();

  Param current_;
  Param pending_;
  std::unique_ptr<ModeledOrgan> model_;
  std::unique_ptr<Engine> engine_;
  EngineStatus* status_;
  Mutex* statusMutex_;
  Mutex workerMutex_;
  Condition workerWake_;
  bool pendingFlag_ = true;
  std::atomic<int32_t> realtime_{1};
  std::atomic<int32_t> runFlag_{0};
  // Blocks rendered so far (wraps); the worker compares it between ticks.
  std::atomic<uint32_t> renders_{0};
  Thread worker_;
  int32_t state_ = 0;
  std::atomic<unsigned> buildThreads_{0};
  std::atomic<uint64_t> rebuilds_{0};
  std::atomic<bool> overflowReported_{false};
};

}  // namespace vesk
