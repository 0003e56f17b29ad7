/*
 * Asks for round-robin scheduling for the calling thread through one shared, replaceable set of
 * calls.
 */
#include "standalone/realtime_priority.h"

#include <stdio.h>
#include <string.h>

namespace vesk {

RealtimeSchedulingCalls& realtimeSchedulingCalls() {
  static RealtimeSchedulingCalls calls;
  return calls;
}

int acquireRealtimeScheduling(int firstPriority, const char* who) {
  const RealtimeSchedulingCalls& calls = realtimeSchedulingCalls();
  if (calls.maxPriority(SCHED_RR) < 1) return 0;
  int error = 0;
  // A first priority of 80 tries 80, 40, 20, 10, 5, 2 and 1; halving 1 gives 0, which ends the
  // loop.
  for (int priority = firstPriority; priority >= 1; priority /= 2) {
    sched_param param{};
    param.sched_priority = priority;
    error = calls.setScheduling(pthread_self(), SCHED_RR, &param);
    if (error == 0) return priority;
  }
  char text[256];
  // This strerror_r may return a string outside `text`, so the returned pointer is printed.
  const char* reason = strerror_r(error, text, sizeof text);
  fprintf(stderr, "%s thread could not acquire real-time scheduling, error %d -- %s\n", who, error,
          reason);
  return 0;
}

}  // namespace vesk
