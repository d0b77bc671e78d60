// Heartbeat daemon: a liveness table of the device's modules. Every command
// received from a module refreshes it; a module that has not been refreshed
// for the timeout is reported disconnected, and its next refresh reports it
// connected again.
//
// One worker thread delivers every notice, connects and disconnects alike, in
// the order they happened, and never while holding the table's lock: a
// callback may block (the bus engine's sleeps a second for the controller)
// without holding up the thread that refreshes.
#include "zel_companion.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "companion/companion_guard.h"
#include "zel_bus.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kModuleNames[MODULE_MAX] = {
    "controller",  "alarm",       "call",        "voice_engine", "player",      "config",
    "ota",         "wifi",        "bt",          "kplayer",      "kplayerTest", "splayer",
    "splayerTest", "light_mcu",   "blukc",       "bluekcTest",   "manufacture", "btdemo",
    "skins",       "logCtrl",     "wirelessTest", "wirelessTestDemo", "manufacture_controller", "wifiDemo",
};

bool ValidModule(int modId) { return modId >= 0 && modId < MODULE_MAX; }

struct Liveness {
    bool alive = false;
    Clock::time_point last{};
};

enum : int { kConnected = 0, kDisconnected = 1 };

constexpr Clock::duration kRetryAfterNoMemory = std::chrono::milliseconds(10);

// Allocated once and never destroyed: the worker runs until the process ends.
struct Daemon {
    std::mutex lock;
    std::condition_variable wake;  // the worker: a new notice or a new table
    std::condition_variable idle;  // HeartDaemonInit: the callback in flight returned
    bool started = false;          // the worker exists
    bool running = false;          // HeartDaemonInit succeeded once
    std::thread::id worker;
    int ownModId = -1;
    Clock::duration timeout{};
    HeartDaemonCallback cb = nullptr;
    bool delivering = false;
    Liveness table[MODULE_MAX];
    std::deque<std::pair<int, int>> notices;  // (module, status), oldest first
};

Daemon &TheDaemon() {
    static Daemon *daemon = new Daemon;
    return *daemon;
}

// Marks the modules whose time is up and returns when the next one falls due.
Clock::time_point ExpireLocked(Daemon &d, Clock::time_point now) {
    Clock::time_point next = Clock::time_point::max();
    for (int id = 0; id < MODULE_MAX; ++id) {
        Liveness &entry = d.table[id];
        if (!entry.alive) continue;
        Clock::time_point due = entry.last + d.timeout;
        if (due <= now) {
            try {
                d.notices.emplace_back(id, kDisconnected);
                entry.alive = false;
            } catch (const std::bad_alloc &) {
                // No room for the notice: the module stays alive and is tried again shortly.
                next = std::min(next, now + kRetryAfterNoMemory);
            }
        } else if (due < next) {
            next = due;
        }
    }
    return next;
}

void WorkerMain() {
    Daemon &d = TheDaemon();
    std::unique_lock<std::mutex> guard(d.lock);
    for (;;) {
        if (!d.notices.empty()) {
            std::pair<int, int> notice = d.notices.front();
            d.notices.pop_front();
            HeartDaemonCallback cb = d.cb;
            d.delivering = true;
            guard.unlock();
            if (cb != nullptr) cb(notice.first, notice.second);
            guard.lock();
            d.delivering = false;
            d.idle.notify_all();
            continue;
        }
        Clock::time_point next = ExpireLocked(d, Clock::now());
        if (!d.notices.empty()) continue;
        if (next == Clock::time_point::max()) d.wake.wait(guard);
        else d.wake.wait_until(guard, next);
    }
}

// HeartDaemonInit's work, with valid arguments.
int StartDaemon(int modId, int timeoutMs, HeartDaemonCallback cb) {
    Daemon &d = TheDaemon();
    std::unique_lock<std::mutex> guard(d.lock);
    if (!d.started) {
        try {
            std::thread worker(WorkerMain);
            d.worker = worker.get_id();
            worker.detach();
        } catch (const std::system_error &) {
            return -EAGAIN;
        }
        d.started = true;
    }
    d.ownModId = modId;
    d.timeout = std::chrono::milliseconds(timeoutMs);
    d.cb = cb;
    d.notices.clear();
    for (Liveness &entry : d.table) entry = Liveness{};
    d.running = true;
    // From inside a callback the worker itself is the caller: nothing to wait for.
    if (std::this_thread::get_id() != d.worker) d.idle.wait(guard, [&d] { return !d.delivering; });
    d.wake.notify_all();
    return 0;
}

// HeartDaemonUpgrade's work, with a valid module.
int Refresh(int modId) {
    Daemon &d = TheDaemon();
    std::lock_guard<std::mutex> guard(d.lock);
    if (!d.running) return -ENODEV;
    if (modId == d.ownModId) return 0;
    Liveness &entry = d.table[modId];
    if (!entry.alive) {
        d.notices.emplace_back(modId, kConnected);  // first: it may run out of memory
        entry.alive = true;
        d.wake.notify_one();
    }
    entry.last = Clock::now();
    return 0;
}

}  // namespace

// Starts (or restarts) the table for the own module with a timeout in
// milliseconds. A repeated call installs the new callback and timeout with an
// empty table: notices still pending for the old callback are dropped, and once
// it returns the old callback is not called again. The callback may be NULL.
// Returns 0, -EINVAL for a module outside the table or a timeout of 0 or less,
// -EAGAIN when the worker thread can't start, -ENOMEM.
int HeartDaemonInit(int modId, int timeoutMs, HeartDaemonCallback cb) {
    if (!ValidModule(modId) || timeoutMs <= 0) return -EINVAL;
    return zel::companion::Guarded(-ENOMEM, [=] { return StartDaemon(modId, timeoutMs, cb); });
}

// Refreshes a module; the first refresh of a module that is not alive reports
// it connected. The own module is not watched. Returns 0, -EINVAL for a module
// outside the table, -ENODEV before HeartDaemonInit, -ENOMEM when the notice
// can't be queued (the module then stays as it was).
int HeartDaemonUpgrade(int modId) {
    if (!ValidModule(modId)) return -EINVAL;
    return zel::companion::Guarded(-ENOMEM, [modId] { return Refresh(modId); });
}

const char *ModuleNameToString(int modId) { return ValidModule(modId) ? kModuleNames[modId] : "Unknown"; }
