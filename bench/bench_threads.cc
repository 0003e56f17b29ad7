// Latencies of the thread primitives as the organ worker uses them: how long stopping a
// waiting worker takes (word 0, signal, join), and one signal-and-answer round trip between
// two threads through a mutex and its condition.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bas/mutex.h"
#include "bas/threads.h"

namespace {

using vesk::Condition;
using vesk::Mutex;
using vesk::MutexLock;
using vesk::Thread;

// The worker shape: waits on its condition in 14 ms steps until its keep-running word drops.
class Worker {
 public:
  void start() {
    waiting_.store(false);
    keepRunning_.exchange(1);
    thread_.setEntry(&Worker::entry, this);
    thread_.start(1);
  }
  // Returns once the worker has taken its mutex and entered its first wait.
  void awaitWaiting() {
    while (!waiting_.load()) std::this_thread::yield();
    MutexLock guard(mutex_);  // the worker released it inside the wait
  }
  void stop() {
    keepRunning_.exchange(0);
    condition_.signal();
    thread_.join();
  }

 private:
  static void entry(void* p) { static_cast<Worker*>(p)->loop(); }
  void loop() {
    mutex_.lock();
    while (keepRunning_.load() != 0) {
      waiting_.store(true);
      condition_.timedWait(mutex_, 14);
    }
    mutex_.unlock();
  }

  std::atomic<int> keepRunning_{0};
  std::atomic<bool> waiting_{false};
  Mutex mutex_;
  Condition condition_;
  Thread thread_;
};

void BM_WorkerStopLatency(benchmark::State& state) {
  Worker w;
  for (auto _ : state) {
    w.start();
    w.awaitWaiting();
    const auto t0 = std::chrono::steady_clock::now();
    w.stop();
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetLabel("word 0 + signal + join of a waiting worker");
}
BENCHMARK(BM_WorkerStopLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Two threads hand a turn back and forth; one iteration is one signal each way.
void BM_ConditionRoundTrip(benchmark::State& state) {
  struct Shared {
    Mutex mutex;
    Condition toPeer, toMain;
    int turn = 0;  // 1: the peer's turn, 2: the main thread's; guarded by mutex
    bool quit = false;
  } s;
  Thread peer;
  peer.setEntry(
      [](void* p) {
        auto* x = static_cast<Shared*>(p);
        x->mutex.lock();
        while (!x->quit) {
          if (x->turn == 1) {
            x->turn = 2;
            x->toMain.signal();
          }
          x->toPeer.timedWait(x->mutex, 1000);
        }
        x->mutex.unlock();
      },
      &s);
  peer.start(1);
  s.mutex.lock();
  for (auto _ : state) {
    s.turn = 1;
    s.toPeer.signal();
    while (s.turn != 2) s.toMain.timedWait(s.mutex, 1000);
  }
  s.quit = true;
  s.toPeer.signal();
  s.mutex.unlock();
  peer.join();
  state.SetLabel("signal + wake-up, both ways");
}
BENCHMARK(BM_ConditionRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_UncontendedLockUnlock(benchmark::State& state) {
  Mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
}
BENCHMARK(BM_UncontendedLockUnlock);

}  // namespace

BENCHMARK_MAIN();
