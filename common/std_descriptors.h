// Standard descriptors that a program was started without. A program run with
// one of descriptors 0 to 2 closed hands that number to the next descriptor
// it opens (the loop's epoll descriptor, the bus socket, a log file), and the
// console lines written to standard output then go into it.
#ifndef ZEL_COMMON_STD_DESCRIPTORS_H
#define ZEL_COMMON_STD_DESCRIPTORS_H

namespace zel {

// Puts /dev/null on each of descriptors 0 to 2 that is closed, opened so that
// reading or writing there fails as before (EBADF). Runs when
// libzel is loaded and again at the start of the bus engine and of the log,
// for a program that closes them itself. Any thread: a number that another
// thread takes meanwhile is left to that thread.
void FillClosedStdDescriptors() noexcept;

}  // namespace zel

#endif  // ZEL_COMMON_STD_DESCRIPTORS_H
