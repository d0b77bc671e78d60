// The C boundary. An exported C function or a thread entry whose C++ body may
// throw runs it through one of these guards, so that no C++ exception crosses
// into a module's C code or ends a daemon through std::terminate. What an
// exception turns into is the entry point's own rule:
//   Guarded      the function's failure result (usually its out-of-memory code)
//   GuardedVoid  nothing: the call does nothing more (a lost message, say);
//                also the network's libuv pool job
//   GuardedOrExit  the growable-string rule of the log: out of memory ends the
//                process with status -1, as utstring does when it cannot grow;
//                the log's output, console and backup threads run under it.
//                On a thread other than the main one the process ends without
//                its exit handlers and static destructors (EndForWantOfMemory)
//   GuardedThread  a pthread entry with no rule of its own: an exception ends
//                the thread only (the heartbeat's worker, a std::thread, uses
//                Guarded and GuardedVoid instead)
// An entry whose body cannot throw needs none. A guard never logs: the log may be what ran
// out of memory.
#ifndef ZEL_COMMON_BOUNDARY_H
#define ZEL_COMMON_BOUNDARY_H

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

namespace zel {

template <typename R, typename F>
R Guarded(R onFailure, F &&body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return onFailure;
    }
}

// Like Guarded, with a result for running out of memory and another for any
// other exception (a library's own error, a logic fault).
template <typename R, typename F>
R Guarded(R onNoMemory, R onOther, F &&body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::bad_alloc &) {
        return onNoMemory;
    } catch (...) {
        return onOther;
    }
}

template <typename F>
void GuardedVoid(F &&body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {
    }
}

// Status -1 for want of memory. exit() runs the exit handlers and destroys
// the static objects while the process's other threads go on using them: from
// the main thread that is every program's exit, but from one of the log's own
// threads it would pull the module's objects from under its loop (a crash, or
// a handler that waits on the very thread that is ending). There standard
// output's buffer is written when no other thread holds it, and the process
// ends at once.
[[noreturn]] inline void EndForWantOfMemory() noexcept {
    if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) std::exit(-1);
    if (ftrylockfile(stdout) == 0) {
        fflush_unlocked(stdout);
        funlockfile(stdout);
    }
    ::_exit(-1);
}

template <typename F>
void GuardedOrExit(F &&body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (const std::bad_alloc &) {
        EndForWantOfMemory();
    } catch (...) {
    }
}

// A thread entry for pthread_create: the body runs guarded, and an exception
// ends only the thread, never the process.
template <void *(*Body)(void *)>
void *GuardedThread(void *arg) noexcept {
    try {
        return Body(arg);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace zel

#endif  // ZEL_COMMON_BOUNDARY_H
