// An allocator that fails the Nth call on request, for the fault-injection
// suites (every allocation of a path failed in turn). Linking fail_alloc.cpp
// into a test program replaces malloc, calloc, realloc, posix_memalign,
// aligned_alloc, free and the operator new/delete family of the whole process
// (libzel, libcurl, libdbus, libuv and the C++ runtime alike); the calls go on
// to the next allocator in line (the C library's, or a sanitizer's, whose leak
// check then still sees every block).
//
// Nothing is counted until Arm(); while armed, every allocating call on any
// thread counts (or only those of the thread that armed), except on a thread
// inside an Exempt scope (the test's own bookkeeping). Only the Nth call fails (returns null, or throws
// std::bad_alloc from operator new), as a real shortage of one block would.
#ifndef ZEL_FAIL_ALLOC_H
#define ZEL_FAIL_ALLOC_H

namespace zel::test::alloc {

// Starts counting from zero; failAt > 0 makes that call fail, 0 only counts.
// With thisThreadOnly, other threads' calls are neither counted nor failed
// (a synchronous call's allocations then come in the same order every run).
void Arm(long failAt, bool thisThreadOnly = false);
// Stops counting; the number of calls counted since Arm.
long Disarm();
// Calls counted so far, and whether the armed call has failed.
long Calls();
bool Failed();

// While one lives, the calls of its thread are neither counted nor failed.
class Exempt {
public:
    Exempt();
    ~Exempt();
    Exempt(const Exempt &) = delete;
    Exempt &operator=(const Exempt &) = delete;
};

}  // namespace zel::test::alloc

#endif  // ZEL_FAIL_ALLOC_H
