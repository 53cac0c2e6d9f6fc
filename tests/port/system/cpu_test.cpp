// Moving the calling thread off its processor, on Linux: it goes on on
// another one it may run on, and may afterwards run wherever it could before.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <thread>

#include "common/TestCpus.h"
#include "port/System.h"

namespace {

bool MayRunOn(const cpu_set_t& expected) {
  cpu_set_t now;
  CPU_ZERO(&now);
  return pthread_getaffinity_np(pthread_self(), sizeof(now), &now) == 0 && CPU_EQUAL(&now, &expected);
}

TEST(MoveToAnotherCpu, GoesOnElsewhereAndKeepsWhereTheThreadMayRun) {
  int cpus[2] = {-1, -1};
  if (!FirstTwoAllowedCpus(&cpus[0], &cpus[1])) GTEST_SKIP() << "needs two processors";
  // On a thread of its own, so that the test thread keeps its processors.
  std::thread([&] {
    const cpu_set_t both = CpuSetOf({cpus[0], cpus[1]});
    ASSERT_TRUE(RunOnly(both));
    const int before = port::CurrentCpu();
    ASSERT_TRUE(before == cpus[0] || before == cpus[1]);
    EXPECT_TRUE(port::MoveToAnotherCpu());
    EXPECT_EQ(port::CurrentCpu(), before == cpus[0] ? cpus[1] : cpus[0]);
    EXPECT_TRUE(MayRunOn(both));

    const cpu_set_t one = CpuSetOf({cpus[1]});
    ASSERT_TRUE(RunOnly(one));
    EXPECT_FALSE(port::MoveToAnotherCpu()) << "no other processor to go to";
    EXPECT_EQ(port::CurrentCpu(), cpus[1]);
    EXPECT_TRUE(MayRunOn(one));
  }).join();
}

}  // namespace
