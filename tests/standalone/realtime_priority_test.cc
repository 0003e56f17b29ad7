/*
 * Tests how acquireRealtimeScheduling lowers its request when a priority is refused. The fixture
 * swaps a recording fake into the shared table of scheduling calls and puts the whole table back
 * afterwards. The fake logs each request in asked and grants or refuses it by acceptFrom, which
 * the fixture does not reset, so a test that reaches the fake sets it first.
 */
#include "standalone/realtime_priority.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "tests/support/capture.h"

namespace vesk {
namespace {

std::vector<int> asked;
int acceptFrom = 0;  // the highest priority granted; 0 refuses all

int recordScheduling(pthread_t, int policy, const sched_param* p) {
  EXPECT_EQ(policy, SCHED_RR);
  asked.push_back(p->sched_priority);
  return acceptFrom > 0 && p->sched_priority <= acceptFrom ? 0 : EPERM;
}
int noPriorities(int) { return 0; }

class RealtimePriorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = realtimeSchedulingCalls();
    realtimeSchedulingCalls().setScheduling = &recordScheduling;
    asked.clear();
  }
  void TearDown() override { realtimeSchedulingCalls() = saved_; }
  RealtimeSchedulingCalls saved_;
};

TEST_F(RealtimePriorityTest, HalvesAfterEachRefusalAndSaysWhenAllAreRefused) {
  struct Case {
    int first;
    const char* who;
    std::vector<int> tried;
  };
  const Case cases[] = {
      {65, "Alsa", {65, 32, 16, 8, 4, 2, 1}},
      {90, "Midi", {90, 45, 22, 11, 5, 2, 1}},
  };
  for (const Case& c : cases) {
    acceptFrom = 0;
    // The child's additions to asked stay in the child, so the second case starts from an empty
    // list without a clear.
    const test::ChildResult r = test::runInChild([&] {
      printf("%d:", acquireRealtimeScheduling(c.first, c.who));
      for (int p : asked) printf("%d,", p);
    });
    std::string tried = "0:";
    for (int p : c.tried) tried += std::to_string(p) + ",";
    EXPECT_EQ(r.out, tried);
    EXPECT_EQ(r.err, std::string(c.who) +
                         " thread could not acquire real-time scheduling, error 1 -- "
                         "Operation not permitted\n");
  }
}

TEST_F(RealtimePriorityTest, StopsAtTheFirstPriorityGrantedSilently) {
  acceptFrom = 10;
  const test::ChildResult r = test::runInChild([] {
    const int granted = acquireRealtimeScheduling(65, "Alsa");
    printf("%d:%zu", granted, asked.size());
  });
  // 65, 32 and 16 exceed 10 and are refused; 8 is granted on the fourth request.
  EXPECT_EQ(r.out, "8:4");
  EXPECT_EQ(r.err, "");
}

TEST_F(RealtimePriorityTest, APolicyWithoutPrioritiesIsNotAsked) {
  realtimeSchedulingCalls().maxPriority = &noPriorities;
  EXPECT_EQ(acquireRealtimeScheduling(65, "Alsa"), 0);
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace vesk
