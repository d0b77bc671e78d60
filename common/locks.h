// Scoped guards for libuv's mutex and read-write lock: one owner, released on
// every path. Every lock of libzel is taken through one of these, but by the
// log's fork handlers.
//
// This is the one place where the lock rules are written; the family headers
// and pages refer here.
//
// Lock order. A lock may be taken while holding only the locks listed above
// it; a lock marked "leaf" is never held while taking another lock, calling
// the configuration store, or logging.
//
//   alarm timer table (g_uvHashRwLock, timer)   the tick holds it while it asks
//                                               the workday calendar and may log;
//                                               never while a timer callback
//                                               runs, so that a callback may add
//                                               and remove timers
//   received-message queue (g_uvMsgProcRwLock)  DBusGetMessage holds it while it
//                                               processes a command: may log, call
//                                               the configuration store and
//                                               replace the calendar
//   log archive upload (g_logUploadLock,        one HttpPostLogFile at a time
//     log_upload.cpp)                           (it fills shared upload fields).
//                                               Held across the backup script
//                                               (std::system, which spawns and
//                                               waits) and the blocking uploads:
//                                               may log and call the
//                                               configuration store; takes no
//                                               other lock of libzel. A timer
//                                               callback may take it
//   network request table (g_uvHashRwLock,      leaf: taken for writing by the
//     Framework/Network)                        loop's thread around one insertion
//                                               or removal; every lookup runs on
//                                               that same thread without it. It
//                                               orders nothing: the table is the
//                                               loop thread's alone
//   workday calendar (g_uvWorkDayLock)          leaf: one copy in or one lookup
//   bus name owners (g_ownerLock)               leaf: one lookup or one change
//   bus watches and timeouts (g_watchLock)      leaf: taken by libdbus's watch
//                                               functions on any thread, and by
//                                               the loop's thread to apply them;
//                                               never held across a libdbus call
//   log backup list (g_uvLogBackLock)           leaf: the backup thread's sweep
//   log UDP socket (g_logSockLock)              leaf: taken by the output thread
//                                               for one send, by the
//                                               configuration for one swap
//   log queue (g_uvLogLock)                     leaf: taken for one append or
//                                               one batch hand-over
//   log console buffer (ConsoleOut's lock)      leaf: taken by the output thread
//                                               for the room and the hand-over
//                                               of a batch, by the console
//                                               thread to take what to write
//   log file stream (g_logFileLock)             leaf: taken by the output thread
//                                               for one write or flush of the
//                                               log file, and by a fork
//   log time (g_logTimeLock)                    leaf: taken for one localtime_r
//                                               of the log's, and by a fork
//
// No two leaf locks of the log are held together, but by the log's fork
// handler, which takes the socket, queue and backup locks in that order around
// a fork (no other thread ever waits for a second one, so this cannot
// deadlock). A FIFO record's lock (struct __kfifo) is the module's: libzel
// makes and destroys it and never takes it. The companion library's locks are
// its own (companion/companion_internal.h) and are never held while it calls
// back into libzel.
//
// Fork. Every call that may fork (popen, std::system) spawns a child that
// execs at once, without fork handlers: a lock held across it, as the upload
// lock is, stays the parent's. Between a fork and an exec no lock is needed.
// For a child that does not exec, the log re-makes its locks in the child,
// the upload lock included, which the fork does not wait for
// (log/log_config.cpp registers the handlers); its fork handler alone holds
// the log's leaf locks together (and standard output's stdio lock, for a
// bounded time), in the fork's own thread.
#ifndef ZEL_COMMON_LOCKS_H
#define ZEL_COMMON_LOCKS_H

#include <uv.h>

namespace zel {

class MutexGuard {
public:
    explicit MutexGuard(uv_mutex_t *m) : m_(m) { uv_mutex_lock(m_); }
    ~MutexGuard() { uv_mutex_unlock(m_); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

private:
    uv_mutex_t *m_;
};

class ReadGuard {
public:
    explicit ReadGuard(uv_rwlock_t *l) : l_(l) { uv_rwlock_rdlock(l_); }
    ~ReadGuard() { uv_rwlock_rdunlock(l_); }
    ReadGuard(const ReadGuard &) = delete;
    ReadGuard &operator=(const ReadGuard &) = delete;

private:
    uv_rwlock_t *l_;
};

class WriteGuard {
public:
    explicit WriteGuard(uv_rwlock_t *l) : l_(l) { uv_rwlock_wrlock(l_); }
    ~WriteGuard() { uv_rwlock_wrunlock(l_); }
    WriteGuard(const WriteGuard &) = delete;
    WriteGuard &operator=(const WriteGuard &) = delete;

private:
    uv_rwlock_t *l_;
};

}  // namespace zel

#endif  // ZEL_COMMON_LOCKS_H
