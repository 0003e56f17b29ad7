// Raises the calling thread to round-robin real-time scheduling for the device threads:
// tries a priority and halves it after each refusal, down to 1, and says once on stderr
// when even that is refused. The scheduling call is injectable so refusals can be tested.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <vector>

namespace vesk {

using SetSchedulingCall = int (*)(pthread_t, int, const sched_param*);
using MaxPriorityCall = int (*)(int);

struct RealtimeSchedulingCalls {
  SetSchedulingCall setScheduling = pthread_setschedparam;
  MaxPriorityCall maxPriority = sched_get_priority_max;
};

// The calls the device threads use; tests swap them.
RealtimeSchedulingCalls& realtimeSchedulingCalls();

// `who` starts the refusal line ("Alsa", "Midi"). Returns the priority obtained, 0 when none
// was (or the policy has no priorities).
int acquireRealtimeScheduling(int firstPriority, const char* who);

}  // namespace vesk
