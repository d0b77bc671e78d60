#include "common/std_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zel {

void FillClosedStdDescriptors() noexcept {
    for (int fd = 0; fd <= 2; fd++) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Opened the other way round (write-only for 0, read-only for 1 and
        // 2): the number is held, yet a read or write there still fails as on
        // a closed descriptor, so a tool still sees that its output went
        // nowhere. Inherited on purpose: a child started from here finds it too.
        int opened = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (opened < 0) return;
        // The lowest free number is fd, unless another thread opened a
        // descriptor in between: then fd is that thread's.
        if (opened != fd) ::close(opened);
    }
}

namespace {

// Before main runs: the first descriptors a program opens (its loop's, before
// any call into the library) must not take the numbers it was started without.
__attribute__((constructor)) void FillAtLoad() {
    FillClosedStdDescriptors();
}

}  // namespace
}  // namespace zel
