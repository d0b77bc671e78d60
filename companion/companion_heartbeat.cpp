// Heartbeat daemon: a liveness table of the device's modules. Every command
// received from a module refreshes it; a module that has not been refreshed
// for the timeout is reported disconnected, and its next refresh reports it
// connected again.
//
// One worker thread delivers every notice, connects and disconnects alike, in
// the order they happened, and never while holding the table's lock: a
// callback may block (the bus engine's sleeps a second for the controller)
// without holding up the thread that refreshes.
//
// Time is read through the clock seam (common/clock.h), so that a test moves
// the clock instead of sleeping through a timeout.
//
// A module may fork and go on without exec. The child has none of the
// parent's threads, so it gets a daemon state of its own that has never run:
// refreshes answer -ENODEV until the child calls HeartDaemonInit, which starts
// the child's own worker.
#include "zel_companion.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "common/boundary.h"
#include "common/clock.h"
#include "common/module_table.h"

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNever = INT64_MAX;
constexpr int64_t kRetryAfterNoMemoryNs = 10 * kNsPerMs;

// While the test clock stands in, the worker also looks again after this much
// real time: a move that comes between its reading of the clock and its wait
// wakes nobody, and is seen at the next look.
constexpr std::chrono::milliseconds kTestClockRecheck{10};

struct Liveness {
    bool alive = false;
    int64_t lastNs = 0;  // zel::clock::MonotonicNs() of the last refresh
};

enum : int { kConnected = 0, kDisconnected = 1 };

// One per process image, never destroyed: the worker runs until the process
// ends. A fork leaves the parent's state behind in the child (see ForkChild).
struct Daemon {
    std::mutex lock;
    std::condition_variable wake;  // the worker: a new notice, a new table or a clock move
    std::condition_variable idle;  // HeartDaemonInit: the callback in flight returned
    bool started = false;          // the worker exists
    bool running = false;          // HeartDaemonInit succeeded once
    std::thread::id worker;
    int ownModId = -1;
    int64_t timeoutNs = 0;
    HeartDaemonCallback cb = nullptr;
    bool delivering = false;
    Liveness table[MODULE_MAX];
    // No alive module falls due before this: a refresh walks the table for
    // the modules that fell due only once the time has come, not per call.
    int64_t nextDueNs = kNever;
    std::deque<std::pair<int, int>> notices;  // (module, status), oldest first
    std::atomic<uint64_t> clockMoves{0};      // moves of the test clock seen by the listener
};

// The process's state; null until HeartDaemonInit makes it, and again in a
// child after a fork.
std::atomic<Daemon *> g_daemon{nullptr};

// Runs in the child of a fork, on its only thread. The parent's state cannot
// be used here: its worker does not exist, and its mutex and condition
// variables may have been held or waited on by threads that are gone, so
// neither unlocking nor destroying them is defined. It is leaked on purpose,
// and the child starts without a state. Nothing is allocated here (only
// async-signal-safe work belongs in a child handler): HeartDaemonInit makes
// the child's state when it is called.
void ForkChild() {
    g_daemon.store(nullptr, std::memory_order_release);
}

// The clock seam's listener: a move of the test clock wakes the worker.
void OnClockMoved() {
    if (Daemon *d = g_daemon.load(std::memory_order_acquire)) {
        d->clockMoves.fetch_add(1, std::memory_order_acq_rel);
        d->wake.notify_all();
    }
}

// Registers the fork handler and the clock listener before the first state
// is published. Two threads that make the first state together may both
// register; the second run of the child handler then finds nothing to do.
void HookProcess() {
    static std::atomic<bool> hooked{false};
    if (hooked.load(std::memory_order_acquire)) return;
    if (pthread_atfork(nullptr, nullptr, ForkChild) != 0) throw std::bad_alloc();
    // Without a free slot the worker still looks again every kTestClockRecheck.
    zel::clock::OnTestClockAdvance(OnClockMoved);
    hooked.store(true, std::memory_order_release);
}

Daemon *MakeDaemon() {
    Daemon *d = g_daemon.load(std::memory_order_acquire);
    if (d != nullptr) return d;
    HookProcess();
    auto fresh = std::make_unique<Daemon>();
    if (g_daemon.compare_exchange_strong(d, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
        return fresh.release();
    }
    return d;  // another thread made it first
}

// Marks the modules whose time is up at `now`, in the order their time ran
// out (a move of the test clock, or a late wake-up, may pass several), and
// returns when the next one falls due (kNever when none is alive).
int64_t ExpireLocked(Daemon &d, int64_t now) {
    std::pair<int64_t, int> expired[MODULE_MAX];  // (due, module)
    int count = 0;
    int64_t next = kNever;
    for (int id = 0; id < MODULE_MAX; ++id) {
        const Liveness &entry = d.table[id];
        if (!entry.alive) continue;
        int64_t due = entry.lastNs + d.timeoutNs;
        if (due <= now)
            expired[count++] = {due, id};
        else
            next = std::min(next, due);
    }
    std::sort(expired, expired + count);
    for (int i = 0; i < count; ++i) {
        try {
            d.notices.emplace_back(expired[i].second, kDisconnected);
        } catch (const std::bad_alloc &) {
            // No room for the notice: this module and the ones after it stay
            // alive and are tried again shortly, still in order.
            d.nextDueNs = std::min(next, now + kRetryAfterNoMemoryNs);
            return d.nextDueNs;
        }
        d.table[expired[i].second].alive = false;
    }
    d.nextDueNs = next;
    return next;
}

// The worker's loop. It returns only in the child of a fork made from inside
// a callback, where this thread is the only one left and the state it works
// on is the parent's.
void WorkerLoop(Daemon &d) {
    std::unique_lock<std::mutex> guard(d.lock);
    for (;;) {
        if (!d.notices.empty()) {
            std::pair<int, int> notice = d.notices.front();
            d.notices.pop_front();
            HeartDaemonCallback cb = d.cb;
            d.delivering = true;
            guard.unlock();
            if (cb != nullptr) cb(notice.first, notice.second);
            if (g_daemon.load(std::memory_order_acquire) != &d) return;  // never relock the parent's mutex
            guard.lock();
            d.delivering = false;
            d.idle.notify_all();
            continue;
        }
        uint64_t moves = d.clockMoves.load(std::memory_order_acquire);
        int64_t now = zel::clock::MonotonicNs();
        int64_t next = ExpireLocked(d, now);
        if (!d.notices.empty()) continue;
        if (zel::clock::TestClockActive()) {
            if (d.clockMoves.load(std::memory_order_acquire) == moves) d.wake.wait_for(guard, kTestClockRecheck);
        } else if (next == kNever) {
            d.wake.wait(guard);
        } else {
            d.wake.wait_for(guard, std::chrono::nanoseconds(next - now));
        }
    }
}

// The worker's thread entry. When an exception ends the loop, the next
// HeartDaemonInit starts a new worker.
void WorkerMain(Daemon *d) noexcept {
    bool forkedAway = zel::Guarded(false, [d] {
        WorkerLoop(*d);
        return true;
    });
    if (forkedAway) return;
    zel::GuardedVoid([d] {
        std::lock_guard<std::mutex> guard(d->lock);
        d->started = false;
        d->delivering = false;
        d->idle.notify_all();
    });
}

// HeartDaemonInit's work, with valid arguments.
int StartDaemon(int modId, int timeoutMs, HeartDaemonCallback cb) {
    Daemon &d = *MakeDaemon();
    std::unique_lock<std::mutex> guard(d.lock);
    if (!d.started) {
        try {
            std::thread worker(WorkerMain, &d);
            d.worker = worker.get_id();
            worker.detach();
        } catch (const std::system_error &) {
            return -EAGAIN;
        }
        d.started = true;
    }
    d.ownModId = modId;
    d.timeoutNs = static_cast<int64_t>(timeoutMs) * kNsPerMs;
    d.cb = cb;
    d.notices.clear();
    for (Liveness &entry : d.table) entry = Liveness{};
    d.nextDueNs = kNever;
    d.running = true;
    // From inside a callback the worker itself is the caller: nothing to wait for.
    if (std::this_thread::get_id() != d.worker) d.idle.wait(guard, [&d] { return !d.delivering; });
    d.wake.notify_all();
    return 0;
}

// HeartDaemonUpgrade's work, with a valid module.
int Refresh(int modId) {
    Daemon *pd = g_daemon.load(std::memory_order_acquire);
    if (pd == nullptr) return -ENODEV;
    Daemon &d = *pd;
    std::lock_guard<std::mutex> guard(d.lock);
    if (!d.running) return -ENODEV;
    if (modId == d.ownModId) return 0;
    int64_t now = zel::clock::MonotonicNs();
    size_t queued = d.notices.size();
    // What fell due before this refresh is told before it.
    if (now >= d.nextDueNs) ExpireLocked(d, now);
    int rc = 0;
    Liveness &entry = d.table[modId];
    if (!entry.alive) {
        try {
            d.notices.emplace_back(modId, kConnected);
            entry.alive = true;
            d.nextDueNs = std::min(d.nextDueNs, now + d.timeoutNs);
        } catch (const std::bad_alloc &) {
            rc = -ENOMEM;  // the module stays as it was
        }
    }
    if (rc == 0) entry.lastNs = now;
    if (d.notices.size() != queued) d.wake.notify_one();
    return rc;
}

}  // namespace

// Starts (or restarts) the table for the own module with a timeout in
// milliseconds. A repeated call installs the new callback and timeout with an
// empty table: notices still pending for the old callback are dropped, and once
// it returns the old callback is not called again. The callback may be NULL.
// Returns 0, -EINVAL for a module outside the table or a timeout of 0 or less,
// -EAGAIN when the worker thread can't start, -ENOMEM.
int HeartDaemonInit(int modId, int timeoutMs, HeartDaemonCallback cb) {
    if (!zel::ValidModuleId(modId) || timeoutMs <= 0) return -EINVAL;
    return zel::Guarded(-ENOMEM, [=] { return StartDaemon(modId, timeoutMs, cb); });
}

// Refreshes a module; the first refresh of a module that is not alive reports
// it connected. The own module is not watched. Returns 0, -EINVAL for a module
// outside the table, -ENODEV before HeartDaemonInit (in a forked child: before
// the child's own HeartDaemonInit), -ENOMEM when the notice can't be queued
// (the module then stays as it was).
int HeartDaemonUpgrade(int modId) {
    if (!zel::ValidModuleId(modId)) return -EINVAL;
    return zel::Guarded(-ENOMEM, [modId] { return Refresh(modId); });
}

const char *ModuleNameToString(int modId) {
    return zel::Guarded("Unknown",
                        [modId] { return zel::ValidModuleId(modId) ? zel::kModuleShortNames[modId] : "Unknown"; });
}
