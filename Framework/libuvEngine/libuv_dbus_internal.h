// State of the bus engine shared by its source files and by the families that
// read it (the log asks the module identifier and the Wi-Fi status).
//
//   libuv_dbus.cpp   module table, runtime record, start-up, RunUVLoop
//   dbus_loop.cpp    libdbus watches, timeouts and wake-up on the libuv loop
//   dbus_receive.cpp the message filter, the consumed commands, polling, the
//                    owners of the module names, heartbeat notices
//   dbus_send.cpp    point-to-point commands and broadcasts
//   workday.cpp      the workday calendar
//   key_event.cpp    the key event reader
//
// Who owns what:
//   g_LibuvDBusParam   written by start-up only (before the loop runs), then read
//                      by any thread without a lock
//   g_workDayArray     g_uvWorkDayLock (readers: lookups; writer: the receipt path)
//   g_WifiConnStatus   atomic; written by the receipt path
//   received queue     g_uvMsgProcRwLock (dbus_receive.cpp)
//   module name owners g_ownerLock (dbus_receive.cpp), a leaf
//   watches, timeouts  g_watchLock (dbus_loop.cpp), a leaf; their libuv handles
//                      are touched on the loop's thread only
//   key reader         the loop's thread only (key_event.cpp)
//   g_busLimits        written by start-up, read by any thread (atomic)
//   turn budget        the loop's thread only (dbus_loop.cpp)
//   idle / turn handle the loop's thread only (dbus_loop.cpp)
#ifndef ZEL_LIBUV_DBUS_INTERNAL_H
#define ZEL_LIBUV_DBUS_INTERNAL_H

#include <atomic>
#include <cstddef>

#include "zel_bus.h"

// The constant module table, in identifier order.
extern const ModInfo g_pModInfoTable[MODULE_MAX];

extern LibuvDBusParam g_LibuvDBusParam;
extern WorkDayRecord g_workDayArray;
extern uv_rwlock_t g_uvWorkDayLock;
// Written by the receipt path, read by any thread without a lock.
extern std::atomic<int> g_WifiConnStatus;

// The row of the module table whose bus name equals pBusName exactly, or null.
const ModInfo *DBusLookupModule(const char *pBusName);
// The row of a module identifier, or null when it is out of range.
const ModInfo *DBusModuleById(long modId);

// The engine's limits, from the configuration store at start-up (docs/bus.md,
// Settings). Atomic: a module may poll from a thread of its own that it
// started before the engine.
struct DBusLimits {
    // Polling queue, in bytes: above it the connection is not read, below
    // half of it reading resumes.
    std::atomic<size_t> pollQueueBytes;
    // What one turn of the loop reads and dispatches: at most so many
    // messages, for at most so many milliseconds.
    std::atomic<int> turnCommands;
    std::atomic<int> turnMs;
    // The loop's mode: false, paced by the idle handle's sleep with a pause
    // after each send; true, event-driven (it waits in its poll phase until
    // something happens, and sends do not pause).
    std::atomic<bool> eventDriven;
};
constexpr size_t kDefaultPollQueueBytes = 8u << 20;
constexpr int kDefaultTurnCommands = 256;
constexpr int kDefaultTurnMs = 5;
extern DBusLimits g_busLimits;

// The start-up banner (logged at LOG_Info without prefix) for a module's tag.
// Returns what snprintf returns.
int DBusFormatBanner(char *buf, size_t len, const char *tag, const char *version);

// ---- Loop coupling (dbus_loop.cpp) -------------------------------------------
// Steps 13 to 15 of start-up: watch and timeout functions, the wake-up handle
// and the dispatch-status hook. 0, or -6 / -7 when libdbus refuses.
int DBusLoopAttach(DBusConnection *pConn, uv_loop_t *pLoop);
// Starts the handle that begins each turn of the loop: the idle handle that
// paces it, or in event-driven mode a prepare handle that lets it wait.
void DBusLoopStartIdle(DBusConnection *pConn, uv_loop_t *pLoop);
// Any thread: the polling queue stopped or resumed reading; the loop's
// thread brings the poll handle in line and dispatches again.
void DBusLoopReceiptChanged();

// ---- Receipt (dbus_receive.cpp) ----------------------------------------------
DBusHandlerResult DBusOnMsgCb(DBusConnection *pConn, DBusMessage *pMsg, void *pData);
int DBusOnMsgWorkAPICb(BusMsgRecord *pMsg);
int DBusOnBoardcastMsgWorkCb(BusMsgRecord *pMsg);
void __dBusDeameonCb(int modId, int status);
extern std::atomic<int32_t> g_EnHBLExit;
// Whether the polling queue is over its bound: the loop then neither reads
// the connection nor dispatches, and the messages wait in the bus.
bool DBusReceiptPaused();
// Subscribes to the owner changes of the module names and asks the bus for the
// current owners. 0, or -1 when the subscription is refused.
int DBusTrackModuleOwners(DBusConnection *pConn);

// ---- Workday calendar (workday.cpp) ------------------------------------------
int __reqWorkDayInfo(int year);
// Replaces the calendar with rec and marks it synced, under the calendar lock.
void WorkDayStore(const WorkDayRecord &rec);
// Clears the calendar (start-up).
void WorkDayClear();

// ---- Key reader (key_event.cpp) ----------------------------------------------
void KeyEventStart(uv_loop_t *pLoop);

#endif  // ZEL_LIBUV_DBUS_INTERNAL_H
