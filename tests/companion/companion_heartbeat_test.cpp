// Heartbeat daemon: connect and disconnect notices with short timeouts,
// refreshes that keep a module alive, out-of-range identifiers, repeated
// start-up and callbacks that call back into the daemon. Module names.
// The daemon and the recorders below are process-wide, so every case that
// starts the daemon runs in a process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zel_companion.h"
#include "zel_test.h"

namespace {

using zel::test::WaitFor;
using Notice = std::pair<int, int>;
using Notices = std::vector<Notice>;

// Generous limits: the notices come from another thread and sanitizers are slow.
constexpr int kWaitMs = 10000;

class Recorder {
public:
    void Add(int modId, int status) {
        std::lock_guard<std::mutex> guard(lock_);
        notices_.emplace_back(modId, status);
    }
    Notices Get() {
        std::lock_guard<std::mutex> guard(lock_);
        return notices_;
    }
    bool WaitCount(size_t n) {
        return WaitFor([&] { return Get().size() >= n; }, kWaitMs);
    }

private:
    std::mutex lock_;
    Notices notices_;
};

Recorder g_first;
Recorder g_second;
void FirstCb(int modId, int status) { g_first.Add(modId, status); }
void SecondCb(int modId, int status) { g_second.Add(modId, status); }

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

TEST(CompanionHeartbeat, ConnectThenDisconnectAfterTheTimeout) {
    ZEL_IN_CHILD([] {
        ASSERT_EQ(0, HeartDaemonInit(0, 100, FirstCb));
        ASSERT_EQ(0, HeartDaemonUpgrade(5));
        ASSERT_TRUE(g_first.WaitCount(2)) << g_first.Get().size();
        EXPECT_EQ((Notices{{5, 0}, {5, 1}}), g_first.Get());

        // Back again after the disconnect: a new connect notice.
        ASSERT_EQ(0, HeartDaemonUpgrade(5));
        ASSERT_TRUE(g_first.WaitCount(4));
        EXPECT_EQ((Notices{{5, 0}, {5, 1}, {5, 0}, {5, 1}}), g_first.Get());
    });
}

TEST(CompanionHeartbeat, RefreshesKeepAModuleAlive) {
    ZEL_IN_CHILD([] {
        ASSERT_EQ(0, HeartDaemonInit(0, 1000, FirstCb));
        auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
            ASSERT_EQ(0, HeartDaemonUpgrade(9));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ((Notices{{9, 0}}), g_first.Get());  // one connect, no disconnect while refreshed
        ASSERT_TRUE(g_first.WaitCount(2));
        EXPECT_EQ((Notices{{9, 0}, {9, 1}}), g_first.Get());
    });
}

TEST(CompanionHeartbeat, OwnAndOutOfRangeModulesGiveNoNotice) {
    ZEL_IN_CHILD([] {
        ASSERT_EQ(0, HeartDaemonInit(4, 100, FirstCb));
        EXPECT_EQ(0, HeartDaemonUpgrade(4));  // the own module is not watched
        for (int modId : {-1, 24, 1000, -1000}) EXPECT_EQ(-EINVAL, HeartDaemonUpgrade(modId)) << modId;
        ASSERT_EQ(0, HeartDaemonUpgrade(23));
        ASSERT_EQ(0, HeartDaemonUpgrade(0));
        // Notices come in order, so nothing from the calls before can still arrive.
        ASSERT_TRUE(g_first.WaitCount(4));
        Notices got = g_first.Get();
        ASSERT_EQ(4u, got.size());
        EXPECT_EQ((Notices{{23, 0}, {0, 0}}), Notices(got.begin(), got.begin() + 2));
    });
}

TEST(CompanionHeartbeat, RepeatedInitReplacesTheCallback) {
    ZEL_IN_CHILD([] {
        ASSERT_EQ(0, HeartDaemonInit(0, 60000, FirstCb));
        ASSERT_EQ(0, HeartDaemonUpgrade(2));
        ASSERT_TRUE(g_first.WaitCount(1));

        ASSERT_EQ(0, HeartDaemonInit(0, 100, SecondCb));
        ASSERT_EQ(0, HeartDaemonUpgrade(2));  // an empty table: connected again, for the new owner
        ASSERT_TRUE(g_second.WaitCount(2));
        EXPECT_EQ((Notices{{2, 0}, {2, 1}}), g_second.Get());
        EXPECT_EQ((Notices{{2, 0}}), g_first.Get());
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
        HeartDaemonInit(0, 60000, SecondCb);
        HeartDaemonUpgrade(modId);
    }
}

TEST(CompanionHeartbeat, CallbacksMayCallTheDaemon) {
    ZEL_IN_CHILD([] {
        ASSERT_EQ(0, HeartDaemonInit(0, 50, ReentrantCb));
        ASSERT_EQ(0, HeartDaemonUpgrade(7));
        ASSERT_TRUE(g_first.WaitCount(4));
        EXPECT_EQ((Notices{{7, 0}, {7, 1}, {7, 0}, {7, 1}}), g_first.Get());
        ASSERT_TRUE(g_second.WaitCount(1));  // re-initialised from inside the callback
        EXPECT_EQ((Notices{{7, 0}}), g_second.Get());
    });
}

TEST(CompanionHeartbeat, ConcurrentRefreshesAlternateConnectAndDisconnect) {
    ZEL_IN_CHILD([] {
        ASSERT_EQ(0, HeartDaemonInit(0, 20, FirstCb));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < 400; ++i) {
                    HeartDaemonUpgrade(1 + (i + t) % 23);
                    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
                }
            });
        }
        for (std::thread &th : threads) th.join();
        // Every module ends disconnected, and each one's notices alternate from a connect.
        ASSERT_TRUE(WaitFor(
            [] {
                int balance[24] = {};
                for (const Notice &n : g_first.Get()) balance[n.first] += n.second == 0 ? 1 : -1;
                for (int b : balance) {
                    if (b != 0) return false;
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

TEST(CompanionHeartbeat, ModuleNames) {
    const char *const names[24] = {
        "controller",  "alarm",     "call",         "voice_engine",     "player",
        "config",      "ota",       "wifi",         "bt",               "kplayer",
        "kplayerTest", "splayer",   "splayerTest",  "light_mcu",        "blukc",
        "bluekcTest",  "manufacture", "btdemo",     "skins",            "logCtrl",
        "wirelessTest", "wirelessTestDemo", "manufacture_controller", "wifiDemo",
    };
    for (int id = 0; id < 24; ++id) EXPECT_STREQ(names[id], ModuleNameToString(id)) << id;
    for (int id : {-1, 24, 1 << 30}) EXPECT_STREQ("Unknown", ModuleNameToString(id)) << id;
}

}  // namespace
