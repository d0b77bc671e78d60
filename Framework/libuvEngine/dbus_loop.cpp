// The bus connection on the libuv loop: libdbus's watches become poll handles,
// its timeouts timers, its wake-up an async handle whose callback reads, writes
// and dispatches; an idle handle paces the loop.
//
// libdbus calls the watch and timeout functions on whatever thread uses the
// connection (an asynchronous send on a libuv worker enables the write watch
// when the socket is full), while libuv handles may only be touched on the
// loop's thread. So the functions only record what libdbus wants, under
// g_watchLock, and the loop's thread brings the handles in line (ApplyChanges)
// at the end of each of its callbacks and at every turn of the idle handle.
//
// One poll handle per descriptor: its events are those of the watches that
// are enabled on it, so the socket is watched for writing while libdbus has
// output queued, and read again once libdbus re-enables its read watch after
// the module has caught up with a flood.
//
// One turn of the loop reads and dispatches within a budget (a number of
// messages and a time, docs/bus.md) and leaves the rest to the next turns, so
// that a flood to a slow callback does not hold the loop's timers and other
// handles. While the polling queue is over its bound the socket is not read
// at all (and nothing is dispatched): the commands wait in the bus.
//
// Two modes (Global.Bus.EventDriven). Paced, the default: an idle handle
// sleeps 1 ms at every turn, so the loop never waits in its poll phase and
// every handle is served within about a millisecond. Event-driven: a prepare
// handle begins each turn instead, the loop waits in its poll phase until a
// descriptor, a timer or the async handle is ready, and every change made on
// another thread wakes it through the async handle. The loop's own thread
// needs no wake-up for its changes: they are applied at the end of the
// engine's callbacks and, for those made in a module's own callbacks, by the
// prepare handle before the loop waits again.
#include "libuv_dbus_internal.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "common/locks.h"
#include "zel_log.h"

namespace {

struct WatchEntry {
    DBusWatch *watch;
    unsigned flags;  // DBUS_WATCH_READABLE | DBUS_WATCH_WRITABLE
    bool enabled;
};

struct FdPoll {
    int fd;
    std::vector<WatchEntry> watches;  // g_watchLock
    uv_poll_t *poll = nullptr;        // loop's thread only
    int started = 0;                  // events the handle runs with; loop's thread only
};

struct TimeoutEntry {
    DBusTimeout *timeout;  // null once libdbus has removed it
    bool enabled;
    int intervalMs;
    bool restart = false;         // enabled again: count the interval anew
    uv_timer_t *timer = nullptr;  // loop's thread only
};

// 2 MiB and more per readable event, in libdbus's slices.
constexpr int kMaxReadsPerEvent = 1024;

// A leaf: held only to read or change the tables below; nothing logs or calls
// libdbus while holding it.
uv_mutex_t g_watchLock = PTHREAD_MUTEX_INITIALIZER;
std::vector<std::unique_ptr<FdPoll>> g_fdPolls;
std::vector<std::unique_ptr<TimeoutEntry>> g_timeouts;
std::atomic<bool> g_changed{false};

uv_loop_t *g_pLoop = nullptr;
std::atomic<uv_async_t *> g_wakeup{nullptr};
uv_idle_t g_uvIdleHandle;
bool g_idleStarted = false;
uv_prepare_t g_uvTurnHandle;  // event-driven mode's start of a turn
bool g_turnStarted = false;
// Set on the thread that runs the loop by its first event-driven turn.
thread_local bool t_onLoopThread = false;

// What the current turn has read and dispatched; the idle handle starts a new
// turn. Loop's thread only.
struct TurnBudget {
    int dispatched = 0;
    uint64_t startNs = 0;  // 0: no work yet in this turn
};
TurnBudget g_turn;

bool EventDriven() {
    return g_busLimits.eventDriven.load(std::memory_order_relaxed);
}

// Whether something done on this thread must wake the loop to be taken up:
// always in the paced mode; in event-driven mode only on another thread than
// the loop's (see the top of this file).
bool WakeNeeded() {
    return !(t_onLoopThread && EventDriven());
}

void Wake() {
    if (uv_async_t *wake = g_wakeup.load(std::memory_order_acquire)) uv_async_send(wake);
}

void Changed() {
    g_changed.store(true, std::memory_order_release);
    if (WakeNeeded()) Wake();
}

int UvEvents(unsigned dbusFlags) {
    return ((dbusFlags & DBUS_WATCH_READABLE) ? UV_READABLE : 0) |
           ((dbusFlags & DBUS_WATCH_WRITABLE) ? UV_WRITABLE : 0);
}

void CloseAndDelete(uv_handle_t *h) {
    uv_close(h, [](uv_handle_t *closed) {
        if (closed->type == UV_POLL) {
            delete reinterpret_cast<uv_poll_t *>(closed);
        } else {
            delete reinterpret_cast<uv_timer_t *>(closed);
        }
    });
}

void uvPollCb(uv_poll_t *handle, int status, int events);
void uvTimeoutCb(uv_timer_t *timer);

// Whether the turn's budget is used up. The first question of a turn starts
// its clock, so a turn always does some work. Real time: it measures work,
// not what a test clock shows.
bool TurnSpent() {
    const uint64_t now = uv_hrtime();
    if (g_turn.startNs == 0) {
        g_turn.startNs = now;
        return false;
    }
    const uint64_t budgetNs = static_cast<uint64_t>(g_busLimits.turnMs.load(std::memory_order_relaxed)) * 1000000u;
    return g_turn.dispatched >= g_busLimits.turnCommands.load(std::memory_order_relaxed) ||
           now - g_turn.startNs >= budgetNs;
}

// Whether libdbus may hold messages that are not dispatched yet: set by its
// dispatch status function whenever it reports data (on any thread), at
// start-up, and after each of the engine's own calls that may read (libdbus
// does not report what dbus_connection_read_write queues); cleared by the
// loop's thread just before a look at the status that finds none. Asking
// libdbus costs as much as a small message's dispatch when its queue is empty
// (it parses what its loader holds), and the event-driven loop would ask
// three times per command.
std::atomic<bool> g_mayHoldMessages{true};

void NoteMayHoldMessages() {
    g_mayHoldMessages.store(true, std::memory_order_release);
}

// A status libdbus gave the loop's thread: a call made after the clear that
// preceded it, so that a report of data from another thread in between is
// not lost.
DBusDispatchStatus NoteStatus(DBusDispatchStatus status) {
    if (status != DBUS_DISPATCH_COMPLETE) NoteMayHoldMessages();
    return status;
}

// Whether libdbus holds messages that are not dispatched yet. The socket is
// read only when it holds none, so that a module that lags behind leaves the
// rest in the bus rather than in its memory. Event-driven, libdbus is asked
// only when it may hold some; the paced loop asks every time.
bool Backlog(DBusConnection *conn) {
    if (EventDriven() && !g_mayHoldMessages.load(std::memory_order_acquire)) return false;
    g_mayHoldMessages.store(false, std::memory_order_release);
    return NoteStatus(dbus_connection_get_dispatch_status(conn)) == DBUS_DISPATCH_DATA_REMAINS;
}

// Dispatches what libdbus has read, one message at a time, within the turn's
// budget and while the polling queue takes more. True when messages are left
// for the next turn.
bool DispatchSome(DBusConnection *conn) {
    if (DBusReceiptPaused() || !Backlog(conn)) return false;
    for (;;) {
        if (TurnSpent()) return true;
        g_turn.dispatched++;
        // The dispatch tells what is left: no second look per message.
        g_mayHoldMessages.store(false, std::memory_order_release);
        if (NoteStatus(dbus_connection_dispatch(conn)) != DBUS_DISPATCH_DATA_REMAINS || DBusReceiptPaused()) {
            return false;
        }
    }
}

// The polls brought in line with the watches, with g_watchLock held: one per
// descriptor that has watches, started for what its enabled watches want
// (reading not while the receipt is paused), closed once it has none. The
// descriptors of new polls go to created (at most kCreatedMax of them), to be
// logged once the lock is released.
constexpr size_t kCreatedMax = 8;

void ApplyPollsLocked(bool paused, int *created, size_t *pCreatedCount) {
    for (auto it = g_fdPolls.begin(); it != g_fdPolls.end();) {
        FdPoll &fp = **it;
        int want = 0;
        for (const WatchEntry &w : fp.watches) {
            if (w.enabled) want |= UvEvents(w.flags);
        }
        if (paused) want &= ~UV_READABLE;
        if (fp.watches.empty()) {
            if (fp.poll) {
                fp.poll->data = nullptr;
                uv_poll_stop(fp.poll);
                CloseAndDelete(reinterpret_cast<uv_handle_t *>(fp.poll));
            }
            it = g_fdPolls.erase(it);
            continue;
        }
        if (fp.poll == nullptr && want != 0) {
            auto *poll = new (std::nothrow) uv_poll_t;
            if (poll != nullptr && uv_poll_init(g_pLoop, poll, fp.fd) == 0) {
                poll->data = &fp;
                fp.poll = poll;
                // The socket alone must not keep the loop alive.
                uv_unref(reinterpret_cast<uv_handle_t *>(poll));
                if (*pCreatedCount < kCreatedMax) created[(*pCreatedCount)++] = fp.fd;
            } else {
                delete poll;
                g_changed.store(true, std::memory_order_relaxed);  // try again next turn
            }
        }
        if (fp.poll != nullptr && want != fp.started) {
            if (want != 0) {
                uv_poll_start(fp.poll, want, uvPollCb);
            } else {
                uv_poll_stop(fp.poll);
            }
            fp.started = want;
        }
        ++it;
    }
}

// The timers brought in line with the time-outs, with g_watchLock held: one
// per enabled time-out, started again on a restart, closed once the time-out
// is disabled or gone.
void ApplyTimeoutsLocked() {
    for (auto it = g_timeouts.begin(); it != g_timeouts.end();) {
        TimeoutEntry &te = **it;
        bool want = te.timeout != nullptr && te.enabled;
        if (!want && te.timer) {
            te.timer->data = nullptr;
            uv_timer_stop(te.timer);
            CloseAndDelete(reinterpret_cast<uv_handle_t *>(te.timer));
            te.timer = nullptr;
        }
        if (te.timeout == nullptr) {
            it = g_timeouts.erase(it);
            continue;
        }
        if (want && te.timer != nullptr && te.restart) {
            uv_timer_start(te.timer, uvTimeoutCb, static_cast<uint64_t>(std::max(te.intervalMs, 0)), 0);
        }
        te.restart = false;
        if (want && te.timer == nullptr) {
            auto *timer = new (std::nothrow) uv_timer_t;
            if (timer != nullptr && uv_timer_init(g_pLoop, timer) == 0) {
                timer->data = &te;
                te.timer = timer;
                uv_timer_start(timer, uvTimeoutCb, static_cast<uint64_t>(std::max(te.intervalMs, 0)), 0);
            } else {
                delete timer;
                g_changed.store(true, std::memory_order_relaxed);
            }
        }
        ++it;
    }
}

// Loop's thread: the poll handles and timers as libdbus last asked for them.
void ApplyChanges() {
    if (!g_changed.exchange(false, std::memory_order_acq_rel) || g_pLoop == nullptr) return;
    // Read after the exchange: a change of it made since is applied next time.
    const bool paused = DBusReceiptPaused();
    int created[kCreatedMax];
    size_t nCreated = 0;
    {
        zel::MutexGuard guard(&g_watchLock);
        ApplyPollsLocked(paused, created, &nCreated);
        ApplyTimeoutsLocked();
    }
    for (size_t i = 0; i < nCreated; i++) LOG_EX(LOG_Debug, "Create POOL by FD: %d\n", created[i]);
}

bool StillEnabled(DBusWatch *watch) {
    zel::MutexGuard guard(&g_watchLock);
    for (const auto &p : g_fdPolls) {
        for (const WatchEntry &w : p->watches) {
            if (w.watch == watch) return w.enabled;
        }
    }
    return false;
}

bool Readable(int fd) {
    struct pollfd pfd = {fd, POLLIN, 0};
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) != 0;
}

void uvAsyncCb(uv_async_t *handle);

// After the read of a readable event: libdbus reads a few kilobytes per call,
// so take what the socket holds now instead of one slice per paced turn,
// dispatching what each slice completes. Stops when the socket is drained,
// when libdbus no longer wants to read (the module lags behind), when the
// polling queue is full, or when the turn's budget is spent.
void ReadAndDispatch(DBusWatch *watch, int fd, DBusConnection *conn) {
    for (int n = 0; n < kMaxReadsPerEvent; n++) {
        if (DispatchSome(conn)) return;
        if (DBusReceiptPaused() || TurnSpent() || !StillEnabled(watch) || !Readable(fd)) return;
        dbus_watch_handle(watch, DBUS_WATCH_READABLE);
        NoteMayHoldMessages();
    }
}

void uvPollCb(uv_poll_t *handle, int status, int events) {
    // libdbus keeps one read and one write watch per socket.
    constexpr size_t kMaxWatches = 4;
    WatchEntry ready[kMaxWatches];
    size_t nReady = 0;
    int fd;
    {
        zel::MutexGuard guard(&g_watchLock);
        auto *fp = static_cast<FdPoll *>(handle->data);
        if (fp == nullptr) return;
        fd = fp->fd;
        for (const WatchEntry &w : fp->watches) {
            if (w.enabled && nReady < kMaxWatches) ready[nReady++] = w;
        }
    }
    uv_async_t *wake = g_wakeup.load(std::memory_order_acquire);
    auto *conn = wake != nullptr ? static_cast<DBusConnection *>(wake->data) : nullptr;
    // Not read: while the polling queue is full (an event already under way
    // when it filled), and while earlier messages wait for their dispatch.
    const bool readNow = !DBusReceiptPaused() && (conn == nullptr || !Backlog(conn));
    unsigned cond = 0;
    if ((events & UV_READABLE) && readNow) cond |= DBUS_WATCH_READABLE;
    if (events & UV_WRITABLE) cond |= DBUS_WATCH_WRITABLE;
    unsigned trouble = 0;
    if (status < 0) trouble |= DBUS_WATCH_ERROR;
    if (events & UV_DISCONNECT) trouble |= DBUS_WATCH_HANGUP;
    // Watches are removed only when the connection goes, and libdbus then ends
    // the process; a watch collected above is still alive here.
    bool read = false;
    for (size_t i = 0; i < nReady; i++) {
        const WatchEntry &w = ready[i];
        unsigned c = (cond & w.flags) | trouble;
        trouble = 0;  // told once
        if (c == 0) continue;
        dbus_watch_handle(w.watch, c);
        NoteMayHoldMessages();
        if ((c & DBUS_WATCH_READABLE) == 0) continue;
        read = true;
        if (conn != nullptr && !EventDriven()) ReadAndDispatch(w.watch, fd, conn);
    }
    // Event-driven, the next turn follows at once: one read per event (libdbus
    // reads until the socket is empty or it has a few kilobytes), dispatched
    // now, and the socket, still readable, brings the loop back for the rest.
    if (EventDriven()) {
        if (conn != nullptr && DispatchSome(conn)) Wake();
        ApplyChanges();
        return;
    }
    // What was read (or waits) is dispatched now, by the wake-up's own
    // callback, rather than after the next paced turn of the loop.
    if ((read || (events & UV_READABLE)) && wake != nullptr) {
        uvAsyncCb(wake);
    } else {
        ApplyChanges();
    }
}

void uvTimeoutCb(uv_timer_t *timer) {
    DBusTimeout *timeout = nullptr;
    {
        zel::MutexGuard guard(&g_watchLock);
        auto *te = static_cast<TimeoutEntry *>(timer->data);
        if (te != nullptr) timeout = te->timeout;
    }
    if (timeout != nullptr) {
        // A pending call's time-out queues its error reply.
        dbus_timeout_handle(timeout);
        NoteMayHoldMessages();
    }
    ApplyChanges();
}

// ---- libdbus's watch functions ------------------------------------------------

dbus_bool_t DBusAddWatchCb(DBusWatch *watch, void *data) {
    (void)data;
    int fd = dbus_watch_get_unix_fd(watch);
    // Out of memory is libdbus's to handle: the watch is refused.
    try {
        zel::MutexGuard guard(&g_watchLock);
        FdPoll *fp = nullptr;
        for (auto &p : g_fdPolls) {
            if (p->fd == fd) fp = p.get();
        }
        if (fp == nullptr) {
            auto entry = std::unique_ptr<FdPoll>(new (std::nothrow) FdPoll{fd, {}, nullptr, 0});
            if (!entry) return FALSE;
            fp = entry.get();
            g_fdPolls.push_back(std::move(entry));
        }
        fp->watches.push_back(WatchEntry{watch, dbus_watch_get_flags(watch), dbus_watch_get_enabled(watch) != 0});
    } catch (const std::bad_alloc &) {
        return FALSE;
    }
    Changed();
    return TRUE;
}

void DBusRemoveWatchCb(DBusWatch *watch, void *data) {
    (void)data;
    {
        zel::MutexGuard guard(&g_watchLock);
        for (auto &p : g_fdPolls) {
            auto &ws = p->watches;
            ws.erase(std::remove_if(ws.begin(), ws.end(), [watch](const WatchEntry &w) { return w.watch == watch; }),
                     ws.end());
        }
    }
    Changed();
}

void DBusNotifyWatchCb(DBusWatch *watch, void *data) {
    (void)data;
    bool enabled = dbus_watch_get_enabled(watch) != 0;
    {
        zel::MutexGuard guard(&g_watchLock);
        for (auto &p : g_fdPolls) {
            for (WatchEntry &w : p->watches) {
                if (w.watch == watch) w.enabled = enabled;
            }
        }
    }
    Changed();
}

// ---- libdbus's timeout functions ----------------------------------------------

dbus_bool_t DBusAddTimeoutCb(DBusTimeout *timeout, void *data) {
    (void)data;
    try {
        zel::MutexGuard guard(&g_watchLock);
        auto entry = std::unique_ptr<TimeoutEntry>(new (std::nothrow) TimeoutEntry{
            timeout, dbus_timeout_get_enabled(timeout) != 0, dbus_timeout_get_interval(timeout)});
        if (!entry) return FALSE;
        g_timeouts.push_back(std::move(entry));
    } catch (const std::bad_alloc &) {
        return FALSE;
    }
    Changed();
    return TRUE;
}

void DBusRemoveTimeoutCb(DBusTimeout *timeout, void *data) {
    (void)data;
    {
        zel::MutexGuard guard(&g_watchLock);
        for (auto &te : g_timeouts) {
            if (te->timeout == timeout) te->timeout = nullptr;
        }
    }
    Changed();
}

void DBusNotifyTimeoutCb(DBusTimeout *timeout, void *data) {
    (void)data;
    bool enabled = dbus_timeout_get_enabled(timeout) != 0;
    int interval = dbus_timeout_get_interval(timeout);
    {
        zel::MutexGuard guard(&g_watchLock);
        for (auto &te : g_timeouts) {
            if (te->timeout != timeout) continue;
            // A timeout enabled again starts over with its interval.
            if (enabled) te->restart = true;
            te->enabled = enabled;
            te->intervalMs = interval;
        }
    }
    Changed();
}

// ---- Wake-up, dispatch and idle -----------------------------------------------

void DBusWakeupMainLoopCb(void *data) {
    if (WakeNeeded()) uv_async_send(static_cast<uv_async_t *>(data));
}

void DBusDispatchStatusCb(DBusConnection *conn, DBusDispatchStatus status, void *data) {
    (void)conn;
    if (status == DBUS_DISPATCH_COMPLETE) return;
    NoteMayHoldMessages();
    // Messages were read outside the async callback (by a poll event, or by a
    // thread that sent): have the loop dispatch them.
    if (status == DBUS_DISPATCH_DATA_REMAINS && WakeNeeded()) uv_async_send(static_cast<uv_async_t *>(data));
}

void uvAsyncCb(uv_async_t *handle) {
    auto *conn = static_cast<DBusConnection *>(handle->data);
    ApplyChanges();
    if (conn == nullptr) return;
    // Neither while the polling queue is full nor while a backlog waits is
    // the socket read; what libdbus has to send goes out through the write
    // watch meanwhile.
    if (!DBusReceiptPaused() && !Backlog(conn)) {
        dbus_connection_read_write(conn, 0);
        NoteMayHoldMessages();
    }
    // The rest waits for the next turn, after the loop's timers and handles.
    if (DispatchSome(conn)) uv_async_send(handle);
    ApplyChanges();
}

void DBusAsyncFreeCb(void *data) {
    auto *handle = static_cast<uv_async_t *>(data);
    uv_async_t *expected = handle;
    g_wakeup.compare_exchange_strong(expected, nullptr);
    handle->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t *>(handle),
             [](uv_handle_t *closed) { delete reinterpret_cast<uv_async_t *>(closed); });
}

void uvIdleCb(uv_idle_t *handle) {
    (void)handle;
    // The loop's pace: an active idle handle keeps the loop from blocking in
    // its poll phase, and this sleep spends the rest of each turn.
    usleep(1000);
    g_turn = TurnBudget();
    ApplyChanges();
}

// Event-driven mode: begins a turn as the idle handle does, without the sleep,
// just before the loop waits. What the loop's own thread changed since the
// engine's last callback is applied now, and messages that it read outside
// them (a blocking call of the module, a libdbus time-out) are dispatched
// instead of waiting for the next event.
void uvTurnCb(uv_prepare_t *handle) {
    t_onLoopThread = true;
    g_turn = TurnBudget();
    ApplyChanges();
    auto *conn = static_cast<DBusConnection *>(handle->data);
    if (conn != nullptr && !DBusReceiptPaused() && Backlog(conn)) Wake();
}

// Initialises a handle once (a start-up tried again keeps it), gives it the
// connection and starts it.
template <typename Handle, typename Callback>
void StartOnce(Handle *handle, bool *initialised, int (*init)(uv_loop_t *, Handle *), int (*start)(Handle *, Callback),
               Callback cb, uv_loop_t *loop, DBusConnection *conn) {
    if (!*initialised) {
        init(loop, handle);
        *initialised = true;
    }
    handle->data = conn;
    start(handle, cb);
}

}  // namespace

int DBusLoopAttach(DBusConnection *pConn, uv_loop_t *pLoop) {
    g_pLoop = pLoop;
    if (!dbus_connection_set_watch_functions(pConn, DBusAddWatchCb, DBusRemoveWatchCb, DBusNotifyWatchCb, pLoop,
                                             nullptr)) {
        return ZEL_BUS_WATCH_REFUSED;
    }
    if (!dbus_connection_set_timeout_functions(pConn, DBusAddTimeoutCb, DBusRemoveTimeoutCb, DBusNotifyTimeoutCb, pLoop,
                                               nullptr)) {
        return ZEL_BUS_TIMEOUT_REFUSED;
    }
    auto *wake = new (std::nothrow) uv_async_t;
    if (wake == nullptr || uv_async_init(pLoop, wake, uvAsyncCb) != 0) {
        delete wake;
        return ZEL_BUS_WATCH_REFUSED;
    }
    wake->data = pConn;
    uv_unref(reinterpret_cast<uv_handle_t *>(wake));
    // Replacing an earlier handle (a start-up tried again) frees it through
    // DBusAsyncFreeCb; the new one is current from here on.
    dbus_connection_set_wakeup_main_function(pConn, DBusWakeupMainLoopCb, wake, DBusAsyncFreeCb);
    g_wakeup.store(wake, std::memory_order_release);
    dbus_connection_set_dispatch_status_function(pConn, DBusDispatchStatusCb, wake, nullptr);
    return 0;
}

void DBusLoopReceiptChanged() {
    Changed();
}

void DBusLoopStartIdle(DBusConnection *pConn, uv_loop_t *pLoop) {
    // Either handle keeps the loop alive; an active idle handle also keeps it
    // from waiting, a prepare handle does not.
    if (EventDriven()) {
        if (g_idleStarted) uv_idle_stop(&g_uvIdleHandle);
        StartOnce(&g_uvTurnHandle, &g_turnStarted, uv_prepare_init, uv_prepare_start, uvTurnCb, pLoop, pConn);
    } else {
        if (g_turnStarted) uv_prepare_stop(&g_uvTurnHandle);
        StartOnce(&g_uvIdleHandle, &g_idleStarted, uv_idle_init, uv_idle_start, uvIdleCb, pLoop, pConn);
    }
    // Messages that came in during start-up (before libdbus had a status
    // function to report them to) are dispatched on the first turn.
    NoteMayHoldMessages();
    Changed();
}
