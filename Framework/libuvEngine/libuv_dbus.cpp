// Bus engine: the module table, the runtime record and its accessors.
#include "libuv_dbus_internal.h"

#include <cstdio>
#include <cstring>

namespace {

#define ZEL_MODULE_ROW(id, name) {id, "/velmora/zel/" name, "velmora.zel." name}

}  // namespace

constexpr ModInfo g_pModInfoTable[MODULE_MAX] = {
    ZEL_MODULE_ROW(MODULE_CONTROLLER, "controller"),
    ZEL_MODULE_ROW(MODULE_ALARM, "alarm"),
    ZEL_MODULE_ROW(MODULE_CALL, "call"),
    ZEL_MODULE_ROW(MODULE_VOICEENGINE, "voice_engine"),
    ZEL_MODULE_ROW(MODULE_PLAYER, "player"),
    ZEL_MODULE_ROW(MODULE_CONFIGURE, "config"),
    ZEL_MODULE_ROW(MODULE_OTA, "ota"),
    ZEL_MODULE_ROW(MODULE_WIFI, "wifi"),
    ZEL_MODULE_ROW(MODULE_BT, "bt"),
    ZEL_MODULE_ROW(MODULE_KPLAYER, "kplayer"),
    ZEL_MODULE_ROW(MODULE_KPLAYER_TEST, "kplayerTest"),
    ZEL_MODULE_ROW(MODULE_SPLAYER, "splayer"),
    ZEL_MODULE_ROW(MODULE_SPLAYER_TEST, "splayerTest"),
    ZEL_MODULE_ROW(MODULE_LIGHT_MCU, "light_mcu"),
    ZEL_MODULE_ROW(MODULE_BLUEKC, "blukc"),
    ZEL_MODULE_ROW(MODULE_BLUEKC_TEST, "bluekcTest"),
    ZEL_MODULE_ROW(MODULE_MANUFACTURE, "manufacture"),
    ZEL_MODULE_ROW(MODULE_BT_DEMO, "btdemo"),
    ZEL_MODULE_ROW(MODULE_SKINS, "skins"),
    ZEL_MODULE_ROW(MODULE_LOG_CTRL, "logCtrl"),
    ZEL_MODULE_ROW(MODULE_WIRELESSTEST, "wirelessTest"),
    ZEL_MODULE_ROW(MODULE_WIRELESSTEST_DEMO, "wirelessTestDemo"),
    ZEL_MODULE_ROW(MODULE_MANUFACTURE_CONTROLLER, "manufacture_controller"),
    ZEL_MODULE_ROW(MODULE_WIFI_DEMO, "wifiDemo"),
};

LibuvDBusParam g_LibuvDBusParam;
WorkDayRecord g_workDayArray;
std::atomic<int> g_WifiConnStatus{0};

// Field orders of the records that cross the library's interface.
static_assert(offsetof(ModInfo, modId) == 0, "ModInfo layout");
static_assert(offsetof(ModInfo, pObjPath) < offsetof(ModInfo, pBusName), "ModInfo layout");
static_assert(offsetof(BusMsgRecord, srcModId) == 0 && offsetof(BusMsgRecord, dstMask) == 4 &&
                  offsetof(BusMsgRecord, busCmd) == 8 && offsetof(BusMsgRecord, msgSize) == 12 &&
                  offsetof(BusMsgRecord, reserved) == 16 && offsetof(BusMsgRecord, pMsgText) >= 20 &&
                  offsetof(BusMsgRecord, msgKind) > offsetof(BusMsgRecord, pMsgText),
              "BusMsgRecord layout");
static_assert(offsetof(WorkDayRecord, synced) == 0 && offsetof(WorkDayRecord, year) == 4 &&
                  offsetof(WorkDayRecord, dayFlags) == 8 && sizeof(WorkDayRecord) == 8 + 366 + 2,
              "WorkDayRecord layout");
static_assert(offsetof(LibuvDBusParam, pLoop) == 0 &&
                  offsetof(LibuvDBusParam, pBusLoop) == sizeof(void *) &&
                  offsetof(LibuvDBusParam, pConn) == 2 * sizeof(void *) &&
                  offsetof(LibuvDBusParam, modId) == 3 * sizeof(void *) &&
                  offsetof(LibuvDBusParam, pBusName) > offsetof(LibuvDBusParam, modId) &&
                  offsetof(LibuvDBusParam, pObjPath) > offsetof(LibuvDBusParam, pBusName) &&
                  offsetof(LibuvDBusParam, pOnMsgCb) > offsetof(LibuvDBusParam, pObjPath) &&
                  offsetof(LibuvDBusParam, pOnKeyCb) > offsetof(LibuvDBusParam, pOnMsgCb) &&
                  offsetof(LibuvDBusParam, pOnDaemonCb) > offsetof(LibuvDBusParam, pOnKeyCb) &&
                  offsetof(LibuvDBusParam, pCfgEnv) > offsetof(LibuvDBusParam, pOnDaemonCb),
              "LibuvDBusParam layout");

namespace {

constexpr bool TableRowsInOrder() {
    for (int i = 0; i < MODULE_MAX; i++) {
        if (g_pModInfoTable[i].modId != i) return false;
    }
    return true;
}

}  // namespace

static_assert(TableRowsInOrder(), "module table rows must be in identifier order");

const ModInfo *DBusLookupModule(const char *pBusName) {
    if (pBusName == nullptr) return nullptr;
    for (const ModInfo &row : g_pModInfoTable) {
        if (std::strcmp(row.pBusName, pBusName) == 0) return &row;
    }
    return nullptr;
}

const ModInfo *DBusModuleById(long modId) {
    if (modId < 0 || modId >= MODULE_MAX) return nullptr;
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
