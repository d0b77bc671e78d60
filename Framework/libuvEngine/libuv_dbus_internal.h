// State of the bus engine shared by its source files; no other family includes
// this header (they use the exported calls of zel_bus.h).
//
//   libuv_dbus.cpp   module table, runtime record, start-up, RunUVLoop
//   dbus_loop.cpp    libdbus watches, timeouts and wake-up on the libuv loop
//   dbus_receive.cpp the message filter, the consumed commands, polling, the
//                    owners of the module names, heartbeat notices
//   dbus_send.cpp    point-to-point commands and broadcasts
//   workday.cpp      the workday calendar
//   key_event.cpp    the key event reader
//
// Who owns what (the locks' order and rules: common/locks.h):
//   what                writer                        readers, and what guards it
//   g_LibuvDBusParam    DBusWithLibuvInit (cleared,   any thread, without a lock:
//                       then filled, before the loop  DBusLibGetModName,
//                       runs)                         DBusLibuvGetRuntime, the loop
//     .pCfgEnv          DBusWithLibuvCfgInit, on its  the module only (libzel never
//                       caller's thread, whenever it  reads it); the start-up's
//                       is called, also after start-  clearing wipes a value set
//                       up; no lock                   before it
//   g_pModInfoTable     constant                      any thread
//   g_workDayArray      WorkDayClear (start-up),      lookups on any thread
//                       WorkDayStore (the receipt     (CurrentIsWorkDay ...), under
//                       path: the loop's thread, or   g_uvWorkDayLock, a leaf
//                       the polling thread)
//   g_WifiConnStatus    the receipt path              any thread; atomic
//   g_EnHBLExit         SetHBLAutoExit, any thread    the heartbeat's worker; atomic
//   g_busLimits         start-up                      any thread; atomic (a module
//                                                     may poll from a thread it
//                                                     started before the engine)
//   received queue and  the filter (loop's thread),   g_uvMsgProcRwLock, always for
//     its byte count    DBusGetMessage (polling       writing (dbus_receive.cpp)
//                       thread)
//   receipt paused      under g_uvMsgProcRwLock       the loop's thread, without the
//                                                     lock; atomic
//   module name owners  the filter (NameOwnerChanged) the sender check in the
//                       and the owner replies of      filter; all under
//                       DBusTrackModuleOwners         g_ownerLock, a leaf
//   watches, timeouts   libdbus's watch functions,    the loop's thread, under
//                       any thread                    g_watchLock, a leaf; their
//                                                     libuv handles are touched on
//                                                     the loop's thread only
//                                                     (dbus_loop.cpp)
//   wake-up handle      the loop's thread (start-up)  any thread (atomic pointer)
//   idle / turn handle, the loop's thread only        the loop's thread
//     turn budget
//   key reader          the loop's thread only        the loop's thread and one
//                                                     libuv pool job at a time
//                                                     (key_event.cpp)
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
