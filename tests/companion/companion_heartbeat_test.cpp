// Heartbeat daemon: connect and disconnect notices, refreshes that keep a
// module alive, the order of notices, out-of-range identifiers, repeated
// start-up, callbacks that call back into the daemon, forked children that
// do not exec, and module names.
//
// Timeouts are tested on the test clock of the companion objects that this
// binary links (the static archive): a 60 s timeout passes when the case
// moves the clock, in no real time. The clock is switched on before
// HeartDaemonInit, so that every refresh is stamped by it.
//
// The daemon and the recorders below are process-wide, so every case that
// starts the daemon runs in a process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "zel_companion.h"
#include "zel_test.h"

namespace {

using zel::test::WaitFor;
using Notice = std::pair<int, int>;
using Notices = std::vector<Notice>;

constexpr int kUp = 0;
constexpr int kDown = 1;

// Generous limits: the notices come from another thread and sanitizers are slow.
constexpr int kWaitMs = 10000;

// Two test environments cannot start a thread in the child of a fork made
// while other threads run, whatever the code under test does: TSan keeps the
// parent's threads in its registry and glibc gives their stacks and ids to the
// child's new ones; qemu's user-mode emulation (the board's build) keeps the
// parent's virtual CPUs and aborts. There a forked child checks only what needs
// no thread of its own.
bool ForkedChildMayStartThreads() {
#if defined(__SANITIZE_THREAD__)
    return false;
#else
    return zel::test::EmulatorPrefix().empty();
#endif
}

constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000 * kMs;
constexpr int kTimeoutMs = 60000;
constexpr int64_t kTimeout = kTimeoutMs * kMs;

void StartTestClock() {
    zel::clock::UseTestClock(zel::clock::WallTime{1700000000, 0}, 1000 * kSec);
}
void Advance(int64_t ns) {
    zel::clock::AdvanceTestClock(ns);
}

class Recorder {
public:
    void Add(int modId, int status) {
        std::lock_guard<std::mutex> guard(lock_);
        notices_.emplace_back(modId, status);
        count_.fetch_add(1);
    }
    Notices Get() {
        std::lock_guard<std::mutex> guard(lock_);
        return notices_;
    }
    bool WaitCount(size_t n) {
        return WaitFor([&] { return Get().size() >= n; }, kWaitMs);
    }
    // Without the lock: a forked child reads it even when the parent's worker
    // held the lock at the fork.
    size_t Count() const { return count_.load(); }

private:
    std::mutex lock_;
    Notices notices_;
    std::atomic<size_t> count_{0};
};

Recorder g_first;
Recorder g_second;
void FirstCb(int modId, int status) {
    g_first.Add(modId, status);
}
void SecondCb(int modId, int status) {
    g_second.Add(modId, status);
}

TEST(CompanionHeartbeat, RefusesBadArgumentsAndRefreshesBeforeStart) {
    ZEL_IN_CHILD([] {
        EXPECT_EQ(-ENODEV, HeartDaemonUpgrade(3));
        EXPECT_EQ(-EINVAL, HeartDaemonInit(-1, 100, FirstCb));
        EXPECT_EQ(-EINVAL, HeartDaemonInit(24, 100, FirstCb));
        EXPECT_EQ(-EINVAL, HeartDaemonInit(0, 0, FirstCb));
        EXPECT_EQ(-EINVAL, HeartDaemonInit(0, -5, FirstCb));
        EXPECT_EQ(-ENODEV, HeartDaemonUpgrade(3));
    });
}

// Alive from the refresh until the timeout has passed: still alive 1 ns
// before, disconnected at the timeout without any refresh to wake the worker,
// connected again by the next refresh. A first refresh of another module
// marks where the worker stands: notices come in the order they happened.
TEST(CompanionHeartbeat, DisconnectsExactlyWhenTheTimeoutPasses) {
    ZEL_IN_CHILD([] {
        StartTestClock();
        ASSERT_EQ(0, HeartDaemonInit(0, kTimeoutMs, FirstCb));
        ASSERT_EQ(0, HeartDaemonUpgrade(5));
        ASSERT_TRUE(g_first.WaitCount(1));

        Advance(kTimeout - 1);
        ASSERT_EQ(0, HeartDaemonUpgrade(6));
        ASSERT_TRUE(g_first.WaitCount(2));
        EXPECT_EQ((Notices{{5, kUp}, {6, kUp}}), g_first.Get());

        Advance(1);
        ASSERT_TRUE(g_first.WaitCount(3));
        EXPECT_EQ((Notices{{5, kUp}, {6, kUp}, {5, kDown}}), g_first.Get());

        ASSERT_EQ(0, HeartDaemonUpgrade(5));
        ASSERT_TRUE(g_first.WaitCount(4));
        EXPECT_EQ((Notices{{5, kUp}, {6, kUp}, {5, kDown}, {5, kUp}}), g_first.Get());
    });
}

// Without the test clock the worker sleeps until the next timeout on the
// system's monotonic clock: a short one still ends in a disconnect.
TEST(CompanionHeartbeat, DisconnectsOnTheRealClockToo) {
    ZEL_IN_CHILD([] {
        ASSERT_EQ(0, HeartDaemonInit(0, 50, FirstCb));
        ASSERT_EQ(0, HeartDaemonUpgrade(5));
        ASSERT_TRUE(g_first.WaitCount(2));
        EXPECT_EQ((Notices{{5, kUp}, {5, kDown}}), g_first.Get());
    });
}

TEST(CompanionHeartbeat, RefreshesKeepAModuleAlive) {
    ZEL_IN_CHILD([] {
        StartTestClock();
        ASSERT_EQ(0, HeartDaemonInit(0, kTimeoutMs, FirstCb));
        ASSERT_EQ(0, HeartDaemonUpgrade(9));
        // Ten minutes in steps just short of the timeout, a refresh after each.
        for (int i = 0; i < 10; ++i) {
            Advance(kTimeout - kMs);
            ASSERT_EQ(0, HeartDaemonUpgrade(9));
        }
        ASSERT_EQ(0, HeartDaemonUpgrade(10));
        ASSERT_TRUE(g_first.WaitCount(2));
        EXPECT_EQ((Notices{{9, kUp}, {10, kUp}}), g_first.Get());  // one connect, no disconnect while refreshed

        // The timeout counts from the last refresh.
        Advance(kTimeout - 1);
        ASSERT_EQ(0, HeartDaemonUpgrade(11));
        ASSERT_TRUE(g_first.WaitCount(3));
        EXPECT_EQ((Notices{{9, kUp}, {10, kUp}, {11, kUp}}), g_first.Get());
        Advance(1);
        ASSERT_TRUE(g_first.WaitCount(5));
        EXPECT_EQ((Notices{{9, kUp}, {10, kUp}, {11, kUp}, {9, kDown}, {10, kDown}}), g_first.Get());
        ASSERT_EQ(0, HeartDaemonUpgrade(9));
        ASSERT_TRUE(g_first.WaitCount(6));
        EXPECT_EQ(Notice(9, kUp), g_first.Get().back());
    });
}

// A callback that holds the worker on module 7's connect until released, so
// that what happens meanwhile queues up behind it.
std::atomic<bool> g_gateEntered{false};
std::atomic<bool> g_gateOpen{false};
void GateCb(int modId, int status) {
    g_first.Add(modId, status);
    if (modId == 7 && status == kUp) {
        g_gateEntered = true;
        while (!g_gateOpen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Disconnects that fall due during one move of the clock come in the order
// their time ran out, and before a refresh made after the move.
TEST(CompanionHeartbeat, NoticesComeInTheOrderTheyHappened) {
    ZEL_IN_CHILD([] {
        StartTestClock();
        ASSERT_EQ(0, HeartDaemonInit(0, 1000, GateCb));
        ASSERT_EQ(0, HeartDaemonUpgrade(5));  // due at 1000 ms
        ASSERT_TRUE(g_first.WaitCount(1));
        Advance(500 * kMs);
        ASSERT_EQ(0, HeartDaemonUpgrade(7));  // due at 1500 ms; holds the worker
        ASSERT_TRUE(WaitFor([] { return g_gateEntered.load(); }, kWaitMs));

        Advance(600 * kMs);                   // 1100 ms: 5 is gone
        ASSERT_EQ(0, HeartDaemonUpgrade(6));  // due at 2100 ms
        Advance(2000 * kMs);                  // 3100 ms: 7 and then 6 are gone
        ASSERT_EQ(0, HeartDaemonUpgrade(8));
        g_gateOpen = true;

        ASSERT_TRUE(g_first.WaitCount(7));
        EXPECT_EQ((Notices{{5, kUp}, {7, kUp}, {5, kDown}, {6, kUp}, {7, kDown}, {6, kDown}, {8, kUp}}), g_first.Get());
    });
}

TEST(CompanionHeartbeat, OwnAndOutOfRangeModulesGiveNoNotice) {
    ZEL_IN_CHILD([] {
        StartTestClock();
        ASSERT_EQ(0, HeartDaemonInit(4, kTimeoutMs, FirstCb));
        EXPECT_EQ(0, HeartDaemonUpgrade(4));  // the own module is not watched
        for (int modId : {-1, 24, 1000, -1000}) EXPECT_EQ(-EINVAL, HeartDaemonUpgrade(modId)) << modId;
        ASSERT_EQ(0, HeartDaemonUpgrade(23));
        ASSERT_EQ(0, HeartDaemonUpgrade(0));
        Advance(kTimeout);
        // Notices come in order, so nothing from the calls before can still
        // arrive. Timeouts that run out at the same instant go by module.
        ASSERT_TRUE(g_first.WaitCount(4));
        EXPECT_EQ((Notices{{23, kUp}, {0, kUp}, {0, kDown}, {23, kDown}}), g_first.Get());
    });
}

TEST(CompanionHeartbeat, RepeatedInitReplacesTheCallback) {
    ZEL_IN_CHILD([] {
        StartTestClock();
        ASSERT_EQ(0, HeartDaemonInit(0, kTimeoutMs, FirstCb));
        ASSERT_EQ(0, HeartDaemonUpgrade(2));
        ASSERT_TRUE(g_first.WaitCount(1));

        ASSERT_EQ(0, HeartDaemonInit(0, 100, SecondCb));
        ASSERT_EQ(0, HeartDaemonUpgrade(2));  // an empty table: connected again, for the new owner
        Advance(100 * kMs);                   // the new timeout
        ASSERT_TRUE(g_second.WaitCount(2));
        EXPECT_EQ((Notices{{2, kUp}, {2, kDown}}), g_second.Get());
        EXPECT_EQ((Notices{{2, kUp}}), g_first.Get());
    });
}

std::atomic<bool> g_slowInside{false};
std::atomic<bool> g_slowDone{false};
void SlowCb(int, int) {
    g_slowInside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    g_slowDone = true;
}

TEST(CompanionHeartbeat, InitWaitsForTheOldCallbackToReturn) {
    ZEL_IN_CHILD([] {
        ASSERT_EQ(0, HeartDaemonInit(0, 60000, SlowCb));
        ASSERT_EQ(0, HeartDaemonUpgrade(6));
        ASSERT_TRUE(WaitFor([] { return g_slowInside.load(); }, kWaitMs));
        ASSERT_EQ(0, HeartDaemonInit(0, 60000, FirstCb));
        EXPECT_TRUE(g_slowDone.load());  // once Init returned, the old callback is over
        ASSERT_EQ(0, HeartDaemonUpgrade(6));
        ASSERT_TRUE(g_first.WaitCount(1));
        EXPECT_EQ((Notices{{6, 0}}), g_first.Get());
    });
}

// Calls back into the daemon from the notice: would deadlock if the table's
// lock were held around the callback.
std::atomic<int> g_reentrantCalls{0};
void ReentrantCb(int modId, int status) {
    g_first.Add(modId, status);
    if (status != 0 && g_reentrantCalls++ == 0) {
        HeartDaemonUpgrade(modId);
    } else if (status != 0) {
        HeartDaemonInit(0, kTimeoutMs, SecondCb);
        HeartDaemonUpgrade(modId);
    }
}

TEST(CompanionHeartbeat, CallbacksMayCallTheDaemon) {
    ZEL_IN_CHILD([] {
        StartTestClock();
        ASSERT_EQ(0, HeartDaemonInit(0, kTimeoutMs, ReentrantCb));
        ASSERT_EQ(0, HeartDaemonUpgrade(7));
        ASSERT_TRUE(g_first.WaitCount(1));
        Advance(kTimeout);
        ASSERT_TRUE(g_first.WaitCount(3));  // the disconnect, and the connect its callback made
        Advance(kTimeout);
        ASSERT_TRUE(g_first.WaitCount(4));
        EXPECT_EQ((Notices{{7, 0}, {7, 1}, {7, 0}, {7, 1}}), g_first.Get());
        ASSERT_TRUE(g_second.WaitCount(1));  // re-initialised from inside the callback
        EXPECT_EQ((Notices{{7, 0}}), g_second.Get());
    });
}

// Refreshes from several threads while the clock moves under them: every
// module's notices alternate from a connect, and all end disconnected.
TEST(CompanionHeartbeat, ConcurrentRefreshesAlternateConnectAndDisconnect) {
    ZEL_IN_CHILD([] {
        StartTestClock();
        ASSERT_EQ(0, HeartDaemonInit(0, 20, FirstCb));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < 400; ++i) {
                    HeartDaemonUpgrade(1 + (i + t) % 23);
                    if (i % 50 == 0) Advance(30 * kMs);
                }
            });
        }
        for (std::thread &th : threads) th.join();
        Advance(30 * kMs);
        // Every module was refreshed: each ends with as many disconnects as connects.
        ASSERT_TRUE(WaitFor(
            [] {
                int balance[24] = {};
                int seen[24] = {};
                for (const Notice &n : g_first.Get()) {
                    balance[n.first] += n.second == 0 ? 1 : -1;
                    seen[n.first]++;
                }
                for (int id = 1; id < 24; ++id) {
                    if (balance[id] != 0 || seen[id] == 0) return false;
                }
                return true;
            },
            kWaitMs));
        int last[24];
        for (int &l : last) l = 1;
        for (const Notice &n : g_first.Get()) {
            ASSERT_NE(last[n.first], n.second) << "module " << n.first;
            last[n.first] = n.second;
        }
        EXPECT_GE(g_first.Get().size(), 46u);  // 23 modules, each connected and disconnected at least once
    });
}

// A module forks and goes on without exec while another of its threads
// refreshes at full speed. Each child finds no daemon (its parent's worker
// does not exist there), starts its own and gets its own notices only; none
// hangs on a lock the parent held at the fork. The parent goes on as before.
TEST(CompanionHeartbeat, ForkedChildStartsItsOwnDaemon) {
    ZEL_IN_CHILD(
        [] {
            StartTestClock();
            ASSERT_EQ(0, HeartDaemonInit(0, kTimeoutMs, FirstCb));
            std::atomic<bool> stop{false};
            std::atomic<long> refreshes{0};
            std::atomic<long> failures{0};
            std::thread refresher([&] {
                for (long i = 0; !stop; ++i) {
                    if (HeartDaemonUpgrade(1 + static_cast<int>(i % 22)) != 0) failures++;
                    refreshes++;
                }
            });
            auto stopRefresher = [&] {
                stop = true;
                if (refresher.joinable()) refresher.join();
            };
            if (!g_first.WaitCount(22)) {  // modules 1 to 22 connected in the parent
                stopRefresher();
                FAIL() << "no connect notices in the parent";
            }
            const bool childMayStartThreads = ForkedChildMayStartThreads();

            for (int fork = 0; fork < 5; ++fork) {
                SCOPED_TRACE("fork " + std::to_string(fork));
                long before = refreshes.load();
                // Fork in the middle of refreshes, not before the next one started.
                EXPECT_TRUE(WaitFor([&] { return refreshes.load() > before + 1000; }, kWaitMs));
                zel::test::ChildResult child = zel::test::RunInChild(
                    [childMayStartThreads] {
                        const size_t parentNotices = g_first.Count();
                        EXPECT_EQ(-ENODEV, HeartDaemonUpgrade(3));
                        if (!childMayStartThreads) return;
                        ASSERT_EQ(0, HeartDaemonInit(0, kTimeoutMs, SecondCb));
                        ASSERT_EQ(0, HeartDaemonUpgrade(23));
                        ASSERT_TRUE(g_second.WaitCount(1));
                        Advance(kTimeout);
                        ASSERT_TRUE(g_second.WaitCount(2));
                        EXPECT_EQ((Notices{{23, kUp}, {23, kDown}}), g_second.Get());
                        EXPECT_EQ(parentNotices, g_first.Count());  // nothing for the parent's callback
                    },
                    10000);
                EXPECT_FALSE(child.timedOut) << "child hung";
                EXPECT_EQ(0, child.exitCode) << child.console;
            }
            stopRefresher();
            EXPECT_EQ(0, failures.load());
            ASSERT_EQ(0, HeartDaemonUpgrade(23));
            ASSERT_TRUE(g_first.WaitCount(23));
            EXPECT_EQ(Notice(23, kUp), g_first.Get().back());
            EXPECT_TRUE(g_second.Get().empty());
        },
        120000);  // longer than the five children's deadlines together
}

TEST(CompanionHeartbeat, ModuleNames) {
    const char *const names[24] = {
        "controller",
        "alarm",
        "call",
        "voice_engine",
        "player",
        "config",
        "ota",
        "wifi",
        "bt",
        "kplayer",
        "kplayerTest",
        "splayer",
        "splayerTest",
        "light_mcu",
        "blukc",
        "bluekcTest",
        "manufacture",
        "btdemo",
        "skins",
        "logCtrl",
        "wirelessTest",
        "wirelessTestDemo",
        "manufacture_controller",
        "wifiDemo",
    };
    for (int id = 0; id < 24; ++id) EXPECT_STREQ(names[id], ModuleNameToString(id)) << id;
    for (int id : {-1, 24, 1 << 30}) EXPECT_STREQ("Unknown", ModuleNameToString(id)) << id;
}

}  // namespace
