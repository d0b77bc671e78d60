// Every companion function has C linkage and is called from C code, so no
// exception may leave one: an entry point that allocates through the standard
// library runs its body through Guarded, which turns an exception into the
// function's failure result.
#ifndef ZEL_COMPANION_GUARD_H
#define ZEL_COMPANION_GUARD_H

#include <utility>

namespace zel::companion {

template <typename R, typename F>
R Guarded(R onFailure, F &&body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return onFailure;
    }
}

}  // namespace zel::companion

#endif  // ZEL_COMPANION_GUARD_H
