// The C boundary kit: guards turn exceptions into the entry point's rule, the
// lock guards release on every path, and the clock seam stands still until a
// test moves it.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/boundary.h"
#include "common/clock.h"
#include "common/locks.h"
#include "common/module_table.h"
#include "zel_test.h"

namespace zel::test {
namespace {

TEST(Boundary, GuardedTurnsExceptionsIntoTheFailureResult) {
    EXPECT_EQ(7, zel::Guarded(-12, [] { return 7; }));
    EXPECT_EQ(-12, zel::Guarded(-12, []() -> int { throw std::bad_alloc(); }));
    EXPECT_EQ(-12, zel::Guarded(-12, []() -> int { throw 42; }));
    // With two results: out of memory and anything else apart.
    EXPECT_EQ(-12, zel::Guarded(-12, -22, []() -> int { throw std::bad_alloc(); }));
    EXPECT_EQ(-22, zel::Guarded(-12, -22, []() -> int { throw std::runtime_error("x"); }));
    EXPECT_EQ(nullptr, zel::Guarded<const char *>(nullptr, []() -> const char * { throw std::bad_alloc(); }));
    int ran = 0;
    zel::GuardedVoid([&ran] {
        ran++;
        throw std::logic_error("stop");
    });
    EXPECT_EQ(1, ran);
}

TEST(Boundary, OutOfMemoryUnderTheLogRuleEndsTheProcessWithMinusOne) {
    ChildResult r = RunInChild([] {
        zel::GuardedOrExit([] { throw std::bad_alloc(); });
        _exit(5);  // not reached
    });
    EXPECT_EQ(255, r.exitCode) << "exit(-1)";
    r = RunInChild([] {
        zel::GuardedOrExit([] { throw std::runtime_error("not memory"); });
        _exit(6);
    });
    EXPECT_EQ(6, r.exitCode) << "any other exception ends only the guarded body";
}

// From one of the log's own threads the process ends there and then: the
// exit handlers and static destructors do not run under the feet of the main
// thread, which goes on with its work (here, a handler that would print, and
// a main thread that would outlive the thread by far), and standard output's
// buffer still reaches the console.
void PrintAtExit() {
    std::printf("exit handlers ran\n");
}

TEST(Boundary, OutOfMemoryOnAnotherThreadEndsWithoutTheExitHandlers) {
    ChildResult r = RunInChild([] {
        std::atexit(PrintAtExit);
        std::printf("buffered, not yet written");
        std::thread([] { zel::GuardedOrExit([] { throw std::bad_alloc(); }); }).detach();
        for (int i = 0; i < 500; i++) usleep(10000);
        _exit(5);  // not reached
    });
    EXPECT_EQ(255, r.exitCode);
    EXPECT_EQ("buffered, not yet written", r.console);
}

void *ThrowingThread(void *) {
    throw std::runtime_error("from a thread");
}
void *ReturningThread(void *arg) {
    return arg;
}

TEST(Boundary, AThreadEntryThatThrowsEndsOnlyTheThread) {
    pthread_t t;
    ASSERT_EQ(0, pthread_create(&t, nullptr, zel::GuardedThread<ThrowingThread>, nullptr));
    void *result = reinterpret_cast<void *>(1);
    ASSERT_EQ(0, pthread_join(t, &result));
    EXPECT_EQ(nullptr, result);
    int value = 3;
    ASSERT_EQ(0, pthread_create(&t, nullptr, zel::GuardedThread<ReturningThread>, &value));
    ASSERT_EQ(0, pthread_join(t, &result));
    EXPECT_EQ(&value, result);
}

TEST(LockGuards, ReleaseOnEveryPath) {
    uv_mutex_t mutex;
    uv_rwlock_t rw;
    ASSERT_EQ(0, uv_mutex_init(&mutex));
    ASSERT_EQ(0, uv_rwlock_init(&rw));
    EXPECT_EQ(-1, zel::Guarded(-1, [&]() -> int {
        zel::MutexGuard g(&mutex);
        zel::WriteGuard w(&rw);
        throw std::bad_alloc();
    }));
    EXPECT_EQ(0, uv_mutex_trylock(&mutex)) << "the guard released the mutex";
    uv_mutex_unlock(&mutex);
    EXPECT_EQ(0, uv_rwlock_trywrlock(&rw)) << "the guard released the write lock";
    uv_rwlock_wrunlock(&rw);
    {
        zel::ReadGuard r1(&rw);
        zel::ReadGuard r2(&rw);  // readers share
        EXPECT_NE(0, uv_rwlock_trywrlock(&rw));
    }
    EXPECT_EQ(0, uv_rwlock_trywrlock(&rw));
    uv_rwlock_wrunlock(&rw);
    uv_rwlock_destroy(&rw);
    uv_mutex_destroy(&mutex);
}

std::atomic<int> g_advances{0};
void CountAdvance() {
    g_advances.fetch_add(1);
}

TEST(ClockSeam, TestClockStandsStillUntilMoved) {
    clock::WallTime realBefore = clock::WallNow();
    EXPECT_FALSE(clock::TestClockActive());
    EXPECT_GT(realBefore.sec, 1600000000) << "the real wall clock";

    ASSERT_TRUE(clock::OnTestClockAdvance(CountAdvance));
    ASSERT_TRUE(clock::OnTestClockAdvance(CountAdvance)) << "registering twice keeps one slot";
    clock::UseTestClock({2000000000, 999999}, 5);
    EXPECT_TRUE(clock::TestClockActive());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(2000000000, clock::WallNow().sec);
    EXPECT_EQ(999999, clock::WallNow().usec);
    EXPECT_EQ(5, clock::MonotonicNs());

    clock::AdvanceTestClock(1001);  // 1.001 us: the wall clock carries into the next second
    EXPECT_EQ(1, g_advances.load()) << "each listener once per move";
    EXPECT_EQ(2000000001, clock::WallNow().sec);
    EXPECT_EQ(0, clock::WallNow().usec);
    EXPECT_EQ(1006, clock::MonotonicNs());
    clock::AdvanceTestClock(int64_t{86400} * 1000000000);
    EXPECT_EQ(2000086401, clock::WallNow().sec);

    clock::UseRealClock();
    EXPECT_FALSE(clock::TestClockActive());
    EXPECT_GE(clock::WallNow().sec, realBefore.sec);
    int64_t a = clock::MonotonicNs();
    int64_t b = clock::MonotonicNs();
    EXPECT_LE(a, b);
}

TEST(ModuleTable, ShortNamesFollowTheIdentifiers) {
    EXPECT_STREQ("controller", kModuleShortNames[MODULE_CONTROLLER]);
    EXPECT_STREQ("logCtrl", kModuleShortNames[MODULE_LOG_CTRL]);
    EXPECT_STREQ("wifiDemo", kModuleShortNames[MODULE_WIFI_DEMO]);
    EXPECT_TRUE(ValidModuleId(0));
    EXPECT_TRUE(ValidModuleId(MODULE_MAX - 1));
    EXPECT_FALSE(ValidModuleId(-1));
    EXPECT_FALSE(ValidModuleId(MODULE_MAX));
}

}  // namespace
}  // namespace zel::test
