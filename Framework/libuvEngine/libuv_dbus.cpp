// Bus engine: the module table, the runtime record and its accessors.
#include "libuv_dbus_internal.h"

#include "common/module_table.h"

#include <cstdio>
#include <cstring>

#define ZEL_MODULE_ROW(id, name) {id, ZEL_OBJ_PATH_PREFIX name, ZEL_BUS_NAME_PREFIX name},
constexpr ModInfo g_pModInfoTable[MODULE_MAX] = {ZEL_MODULE_LIST(ZEL_MODULE_ROW)};
#undef ZEL_MODULE_ROW

LibuvDBusParam g_LibuvDBusParam;
WorkDayRecord g_workDayArray;
std::atomic<int> g_WifiConnStatus{0};

const ModInfo *DBusLookupModule(const char *pBusName) {
    if (pBusName == nullptr) return nullptr;
    for (const ModInfo &row : g_pModInfoTable) {
        if (std::strcmp(row.pBusName, pBusName) == 0) return &row;
    }
    return nullptr;
}

const ModInfo *DBusModuleById(long modId) {
    if (!zel::ValidModuleId(modId)) return nullptr;
    return &g_pModInfoTable[modId];
}

int DBusFormatBanner(char *buf, size_t len, const char *tag, const char *version) {
    return std::snprintf(buf, len, "%s Ver:%s (Build: %s %s  GCC Ver:%s) With %d(bits) OS\n",
                         tag ? tag : "", version ? version : "", __DATE__, __TIME__, __VERSION__,
                         static_cast<int>(sizeof(void *) * 8));
}

extern "C" {

ZEL_API int DBusLibGetModName(void) {
    return g_LibuvDBusParam.modId;
}

ZEL_API LibuvDBusParam *DBusLibuvGetRuntime(void) {
    if (g_LibuvDBusParam.pConn == nullptr || g_LibuvDBusParam.pLoop == nullptr) return nullptr;
    return &g_LibuvDBusParam;
}

ZEL_API uv_loop_t *GetDBusDefaultLoop(void) {
    if (g_LibuvDBusParam.pConn == nullptr || g_LibuvDBusParam.pLoop == nullptr) return uv_default_loop();
    return g_LibuvDBusParam.pLoop;
}

ZEL_API int GetCurrWIFIConnStatus(void) {
    return g_WifiConnStatus.load(std::memory_order_relaxed);
}

}  // extern "C"
