// State of the bus engine shared by its source files and by the families that
// read it (the log asks the module identifier and the Wi-Fi status).
#ifndef ZEL_LIBUV_DBUS_INTERNAL_H
#define ZEL_LIBUV_DBUS_INTERNAL_H

#include <atomic>
#include <cstddef>

#include "zel_bus.h"

// The constant module table, in identifier order.
extern const ModInfo g_pModInfoTable[MODULE_MAX];

extern LibuvDBusParam g_LibuvDBusParam;
extern WorkDayRecord g_workDayArray;
// Written by the receipt path, read by any thread without a lock.
extern std::atomic<int> g_WifiConnStatus;

// The row of the module table whose bus name equals pBusName exactly, or null.
const ModInfo *DBusLookupModule(const char *pBusName);
// The row of a module identifier, or null when it is out of range.
const ModInfo *DBusModuleById(long modId);

// The start-up banner (logged at LOG_Info without prefix) for a module's tag.
// Returns what snprintf returns.
int DBusFormatBanner(char *buf, size_t len, const char *tag, const char *version);

#endif  // ZEL_LIBUV_DBUS_INTERNAL_H
