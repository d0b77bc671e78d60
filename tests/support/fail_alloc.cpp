// The failing allocator of fail_alloc.h. The next allocator's entry points are
// found with dlsym(RTLD_NEXT); the few blocks asked for while that lookup runs
// come from a static arena that free recognises and ignores.
#include "fail_alloc.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using MallocFn = void *(*)(size_t);
using CallocFn = void *(*)(size_t, size_t);
using ReallocFn = void *(*)(void *, size_t);
using FreeFn = void (*)(void *);
using MemalignFn = int (*)(void **, size_t, size_t);

// Filled in by Resolve and called directly by the wrappers below, so a request that passes the
// failure check goes on without re-entering this file's malloc.
MallocFn g_malloc = nullptr;
CallocFn g_calloc = nullptr;
ReallocFn g_realloc = nullptr;
FreeFn g_free = nullptr;
MemalignFn g_memalign = nullptr;

// Aligned for every ordinary type, so a block cut from it at a rounded offset suits whatever
// malloc's caller puts there.
alignas(std::max_align_t) unsigned char g_arena[64 * 1024];
std::atomic<size_t> g_arenaUsed{0};
// Thread-local, because only the thread inside dlsym must be served from the arena. It is a depth
// rather than a flag, so nested lookups unwind correctly.
thread_local int t_resolving = 0;
// Also a depth: Exempt scopes may nest, and counting resumes when the outermost one ends.
thread_local int t_exempt = 0;
thread_local bool t_armer = false;

std::atomic<bool> g_armed{false};
std::atomic<long> g_calls{0};
std::atomic<long> g_failAt{0};
std::atomic<bool> g_failed{false};
std::atomic<bool> g_armerOnly{false};

// Half-open range: the address just past the arena belongs to someone else and must reach the real
// free.
bool InArena(const void *p) {
    auto *b = static_cast<const unsigned char *>(p);
    return b >= g_arena && b < g_arena + sizeof(g_arena);
}

void *ArenaAlloc(size_t n) {
    // Rounds up to the alignment, which keeps the next offset aligned too: where max_align_t needs
    // 16 bytes, a request for 20 takes 32.
    size_t want = (n + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    // The atomic add gives each caller a range of its own without a lock. Nothing is ever given
    // back, and a request that does not fit still moves the offset on.
    size_t at = g_arenaUsed.fetch_add(want);
    if (at + want > sizeof(g_arena)) return nullptr;
    return g_arena + at;
}

void Resolve() {
    // g_free doubles as the mark that the lookup is done, so it has to stay the last pointer
    // assigned below. Were it set earlier, a nested call could take the others as ready while they
    // are still null.
    if (g_free != nullptr) return;
    // dlsym may itself allocate, which lands in the wrappers of this file. The raised depth sends
    // those requests to the arena instead of back into Resolve without end.
    t_resolving++;
    g_malloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
    g_calloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
    g_realloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
    g_memalign = reinterpret_cast<MemalignFn>(dlsym(RTLD_NEXT, "posix_memalign"));
    g_free = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
    t_resolving--;
}

// True when this call is the one to fail.
bool ShouldFail() {
    // An exempt call returns before the counter is touched, so bookkeeping does not shift the
    // number of the calls that follow.
    if (!g_armed.load(std::memory_order_relaxed) || t_exempt > 0) return false;
    if (g_armerOnly.load(std::memory_order_relaxed) && !t_armer) return false;
    // Numbers start at 1. With Arm(3) the third counted call gets n == 3 and fails, while the
    // fourth gets 4 and passes; with failAt 0 no n matches, so calls are only counted.
    long n = g_calls.fetch_add(1) + 1;
    if (n != g_failAt.load()) return false;
    g_failed.store(true);
    // ZEL_FAULTS_TRACE shows where the failed call came from, on standard error.
    t_exempt++;
    // The trace runs exempt because backtrace may allocate, and those calls would otherwise be
    // counted as the tested code's. It prints with write and backtrace_symbols_fd, which need no
    // heap buffer for the text.
    if (std::getenv("ZEL_FAULTS_TRACE") != nullptr) {
        void *frames[48];
        int depth = backtrace(frames, 48);
        static const char kHead[] = "failed allocation at:\n";
        ssize_t w = write(STDERR_FILENO, kHead, sizeof(kHead) - 1);
        (void)w;
        backtrace_symbols_fd(frames, depth, STDERR_FILENO);
    }
    t_exempt--;
    return true;
}

void *Malloc(size_t n) {
    // Tested before Resolve: a request made by dlsym must neither start another lookup nor be
    // counted.
    if (t_resolving > 0) return ArenaAlloc(n);
    Resolve();
    if (ShouldFail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return g_malloc(n);
}

void Free(void *p) {
    // Arena blocks were never known to the next allocator, so handing one to its free would
    // corrupt or abort. This test also needs no resolved pointers.
    if (p == nullptr || InArena(p)) return;
    Resolve();
    g_free(p);
}

void *AlignedNew(size_t n, size_t align) {
    if (ShouldFail()) return nullptr;
    Resolve();
    void *p = nullptr;
    // posix_memalign refuses alignments below the size of a pointer, so smaller ones are raised. A
    // size of 0 becomes 1, since operator new must return a distinct non-null pointer even for an
    // empty object.
    if (g_memalign(&p, align < sizeof(void *) ? sizeof(void *) : align, n ? n : 1) != 0) return nullptr;
    return p;
}

// Goes through Malloc, not malloc plus a check of its own, so one new expression counts as one
// call.
void *New(size_t n) {
    void *p = Malloc(n ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

// With ZEL_FAULTS_TRACE, an abort shows where it came from as well.
void ShowAbort(int) {
    // Not lowered again, since the process is about to end.
    t_exempt++;
    static const char kHead[] = "abort at:\n";
    ssize_t w = write(STDERR_FILENO, kHead, sizeof(kHead) - 1);
    (void)w;
    void *frames[48];
    backtrace_symbols_fd(frames, backtrace(frames, 48), STDERR_FILENO);
    // The default action comes back before the raise, so the process really dies of SIGABRT
    // instead of entering this handler again.
    signal(SIGABRT, SIG_DFL);
    raise(SIGABRT);
}

}  // namespace

namespace zel::test::alloc {

void Arm(long failAt, bool thisThreadOnly) {
    if (std::getenv("ZEL_FAULTS_TRACE") != nullptr) signal(SIGABRT, ShowAbort);
    // Disarmed while the counters are reset and armed as the last step, so that calls on other
    // threads are not measured against half-updated settings.
    g_armed.store(false);
    g_calls.store(0);
    g_failed.store(false);
    g_failAt.store(failAt);
    g_armerOnly.store(thisThreadOnly);
    t_armer = true;
    g_armed.store(true);
}

long Disarm() {
    g_armed.store(false);
    // The mark belongs to the calling thread, so Disarm has to run on the thread that called Arm.
    // The counter and the failed flag stay readable until the next Arm.
    t_armer = false;
    return g_calls.load();
}

long Calls() {
    return g_calls.load();
}
bool Failed() {
    return g_failed.load();
}

Exempt::Exempt() {
    t_exempt++;
}
Exempt::~Exempt() {
    t_exempt--;
}

}  // namespace zel::test::alloc

extern "C" {

void *malloc(size_t n) noexcept {
    return Malloc(n);
}

void free(void *p) noexcept {
    Free(p);
}

void *calloc(size_t count, size_t size) noexcept {
    if (t_resolving > 0) {
        // The product is checked by division before it is formed: a count and size whose product
        // wraps round would otherwise yield a block that is too small.
        if (size != 0 && count > SIZE_MAX / size) return nullptr;
        void *p = ArenaAlloc(count * size);
        if (p != nullptr) std::memset(p, 0, count * size);
        return p;
    }
    Resolve();
    if (ShouldFail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return g_calloc(count, size);
}

void *realloc(void *p, size_t n) noexcept {
    if (t_resolving > 0 || InArena(p)) {
        void *q = ArenaAlloc(n);
        if (q != nullptr && p != nullptr) std::memcpy(q, p, n);
        return q;
    }
    Resolve();
    if (ShouldFail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return g_realloc(p, n);
}

int posix_memalign(void **out, size_t align, size_t n) noexcept {
    Resolve();
    // The error is the return value here, as POSIX has it for this function; errno and *out are
    // left alone.
    if (ShouldFail()) return ENOMEM;
    return g_memalign(out, align, n);
}

void *aligned_alloc(size_t align, size_t n) noexcept {
    void *p = nullptr;
    Resolve();
    if (ShouldFail()) {
        errno = ENOMEM;
        return nullptr;
    }
    if (g_memalign(&p, align < sizeof(void *) ? sizeof(void *) : align, n) != 0) return nullptr;
    return p;
}

// A sanitizer's runtime sets each new thread up through pthread_getattr_np,
// whose CPU set comes from this allocator, and aborts when it is refused: the
// build's allocation, not the code under test's, so it is neither failed nor
// counted. (Default visibility: the runtime's own reference to the function
// then makes the executable export it.)
__attribute__((visibility("default"))) int pthread_getattr_np(pthread_t thread, pthread_attr_t *attr) noexcept {
    using Fn = int (*)(pthread_t, pthread_attr_t *);
    // Starts as a constant null, so no initialisation guard runs on the first call. Two threads
    // may both do the lookup, but they store the same address.
    static std::atomic<Fn> next{nullptr};
    if (next.load() == nullptr) {
        t_resolving++;
        next.store(reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_getattr_np")));
        t_resolving--;
    }
    t_exempt++;
    int rc = next.load()(thread, attr);
    t_exempt--;
    return rc;
}

}  // extern "C"

void *operator new(size_t n) {
    return New(n);
}
void *operator new[](size_t n) {
    return New(n);
}
void *operator new(size_t n, const std::nothrow_t &) noexcept {
    // Calls Malloc directly rather than New, so a refusal comes back as null with no exception to
    // catch.
    return Malloc(n ? n : 1);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
    return Malloc(n ? n : 1);
}
void *operator new(size_t n, std::align_val_t a) {
    void *p = AlignedNew(n, static_cast<size_t>(a));
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void *operator new[](size_t n, std::align_val_t a) {
    return operator new(n, a);
}
void *operator new(size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
    return AlignedNew(n, static_cast<size_t>(a));
}
void *operator new[](size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
    return AlignedNew(n, static_cast<size_t>(a));
}
void operator delete(void *p) noexcept {
    Free(p);
}
void operator delete[](void *p) noexcept {
    Free(p);
}
void operator delete(void *p, size_t) noexcept {
    Free(p);
}
void operator delete[](void *p, size_t) noexcept {
    Free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
    Free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    Free(p);
}
void operator delete(void *p, std::align_val_t) noexcept {
    // The alignment can be ignored: memory from posix_memalign is released with the ordinary free.
    Free(p);
}
void operator delete[](void *p, std::align_val_t) noexcept {
    Free(p);
}
void operator delete(void *p, size_t, std::align_val_t) noexcept {
    Free(p);
}
void operator delete[](void *p, size_t, std::align_val_t) noexcept {
    Free(p);
}
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept {
    Free(p);
}
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept {
    Free(p);
}
