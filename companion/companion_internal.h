// What the companion stand-ins share among themselves and nothing else sees.
#ifndef ZEL_COMPANION_INTERNAL_H
#define ZEL_COMPANION_INTERNAL_H

namespace zel::companion {

// A copy of text that stays valid for the life of the process; the same text
// always gives the same copy, so memory grows with the number of distinct
// texts only. For the identity texts and server addresses, which callers keep
// for good and which change rarely, if ever. Null for a null text, and when out
// of memory.
const char *KeepForProcess(const char *text) noexcept;

}  // namespace zel::companion

#endif  // ZEL_COMPANION_INTERNAL_H
