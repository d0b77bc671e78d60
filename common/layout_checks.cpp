// Every record layout check of the library, in one place. The library runs
// on a 32-bit ARM target, where modules built apart from it share these
// records and where the key device delivers 16-byte input events; a build for
// that target must not compile if any of them drifts. The host build checks the same field orders with the
// pointer width taken into account.
#include <linux/input.h>
#include <sys/time.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <type_traits>

#include "zel_bus.h"
#include "zel_fifo.h"
#include "zel_log.h"
#include "zel_types.h"

namespace {

constexpr size_t kPtr = sizeof(void *);

// Rounds n up to a multiple of a (a power of two).
constexpr size_t AlignUp(size_t n, size_t a) {
    return (n + a - 1) & ~(a - 1);
}

}  // namespace

#if defined(__arm__) && !defined(__aarch64__)
static_assert(sizeof(void *) == 4 && sizeof(long) == 4 && CHAR_BIT == 8, "the board is an ILP32 target");
static_assert(sizeof(size_t) == 4 && sizeof(uintptr_t) == 4, "the board is an ILP32 target");
#endif

// ---- Records whose field order holds for every build ----------------------
static_assert(offsetof(LogConfigUpdate, kind) == 0 && offsetof(LogConfigUpdate, setting) == 4 &&
                  offsetof(LogConfigUpdate, extra) == 8 && sizeof(LogConfigUpdate) == 12,
              "LogConfigUpdate: three 32-bit fields, 12 bytes");

static_assert(offsetof(WorkDayRecord, synced) == 0 && offsetof(WorkDayRecord, year) == 4 &&
                  offsetof(WorkDayRecord, dayFlags) == 8 && sizeof(WorkDayRecord) == 376,
              "WorkDayRecord: 8-byte head and 366 day flags");

static_assert(offsetof(PostParam, name) == 0 && sizeof(PostParam::name) == 64 && offsetof(PostParam, value) == 64 &&
                  sizeof(PostParam::value) == 1024 && offsetof(PostParam, next) == 64 + 1024 &&
                  sizeof(PostParam) == AlignUp(64 + 1024 + kPtr, alignof(PostParam *)),
              "PostParam: name[64], value[1024], next");

static_assert(std::is_same<decltype(__kfifo::in), uint32_t>::value &&
                  std::is_same<decltype(__kfifo::out), uint32_t>::value,
              "__kfifo: the counters are 32-bit");
static_assert(offsetof(__kfifo, in) == 0 && offsetof(__kfifo, out) == 4 && offsetof(__kfifo, mask) == 8 &&
                  offsetof(__kfifo, esize) == 12 && offsetof(__kfifo, data) == 16 &&
                  offsetof(__kfifo, lock) == AlignUp(16 + kPtr, alignof(uv_mutex_t)),
              "__kfifo: in, out, mask, esize, data, lock");

static_assert(offsetof(BusMsgRecord, srcModId) == 0 && offsetof(BusMsgRecord, dstMask) == 4 &&
                  offsetof(BusMsgRecord, busCmd) == 8 && offsetof(BusMsgRecord, msgSize) == 12 &&
                  offsetof(BusMsgRecord, reserved) == 16 &&
                  offsetof(BusMsgRecord, pMsgText) == AlignUp(20, alignof(char *)) &&
                  offsetof(BusMsgRecord, msgKind) == offsetof(BusMsgRecord, pMsgText) + kPtr,
              "BusMsgRecord: five 32-bit fields, the text pointer, the kind");

static_assert(offsetof(ModInfo, modId) == 0 && offsetof(ModInfo, pObjPath) == AlignUp(4, kPtr) &&
                  offsetof(ModInfo, pBusName) == offsetof(ModInfo, pObjPath) + kPtr,
              "ModInfo: identifier, object path, bus name");

static_assert(offsetof(LibuvDBusParam, pLoop) == 0 && offsetof(LibuvDBusParam, pBusLoop) == kPtr &&
                  offsetof(LibuvDBusParam, pConn) == 2 * kPtr && offsetof(LibuvDBusParam, modId) == 3 * kPtr &&
                  offsetof(LibuvDBusParam, pBusName) == AlignUp(3 * kPtr + 4, kPtr) &&
                  offsetof(LibuvDBusParam, pObjPath) == offsetof(LibuvDBusParam, pBusName) + kPtr &&
                  offsetof(LibuvDBusParam, pOnMsgCb) == offsetof(LibuvDBusParam, pBusName) + 2 * kPtr &&
                  offsetof(LibuvDBusParam, pOnKeyCb) == offsetof(LibuvDBusParam, pBusName) + 3 * kPtr &&
                  offsetof(LibuvDBusParam, pOnDaemonCb) == offsetof(LibuvDBusParam, pBusName) + 4 * kPtr &&
                  offsetof(LibuvDBusParam, pCfgEnv) == offsetof(LibuvDBusParam, pBusName) + 5 * kPtr,
              "LibuvDBusParam: three pointers, the identifier, six pointers");

// ---- The 32-bit target's exact figures ------------------------------------
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(BusMsgRecord) == 28 && offsetof(BusMsgRecord, pMsgText) == 20 &&
                  offsetof(BusMsgRecord, msgKind) == 24,
              "BusMsgRecord on the board: 28 bytes, no padding");
static_assert(sizeof(ModInfo) == 12, "ModInfo on the board: 12 bytes");
static_assert(sizeof(LibuvDBusParam) == 40 && offsetof(LibuvDBusParam, modId) == 12 &&
                  offsetof(LibuvDBusParam, pBusName) == 16 && offsetof(LibuvDBusParam, pCfgEnv) == 36,
              "LibuvDBusParam on the board: ten 4-byte fields");
static_assert(sizeof(PostParam) == 1092, "PostParam on the board: 64 + 1024 + a 4-byte pointer");
static_assert(offsetof(__kfifo, lock) == 20, "__kfifo on the board: the lock follows the 4-byte data pointer");

// Linux's input event as the key device delivers it: seconds and microseconds
// as 32-bit words, then type, code, value. The kernel header keeps this layout
// on a 32-bit target even when the C library's time_t is 64-bit.
static_assert(sizeof(struct input_event) == 16, "input_event on the board: 16 bytes");
static_assert(offsetof(struct input_event, type) == 8 && offsetof(struct input_event, code) == 10 &&
                  offsetof(struct input_event, value) == 12,
              "input_event on the board: type at 8, code at 10, value at 12");

// The board's C library has a 32-bit time_t. A toolchain that builds for
// 64-bit time (_TIME_BITS=64, glibc then defines __USE_TIME_BITS64) produces
// a library for another ABI than the device's modules; only the device's
// own ABI is pinned here.
#if !defined(__USE_TIME_BITS64)
static_assert(sizeof(time_t) == 4 && sizeof(struct timeval) == 8, "time_t on the board: 32 bits");
#endif
#endif  // __SIZEOF_POINTER__ == 4
