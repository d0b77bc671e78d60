// The module table, written once. libzel builds its g_pModInfoTable from this
// list and the companion library its module names; nothing else spells the
// modules or counts them.
//
// ZEL_MODULE_LIST(X) calls X(identifier, short name) for every module, in
// identifier order; the bus name is "velmora.zel." and the object path
// "/velmora/zel/" followed by the short name.
#ifndef ZEL_COMMON_MODULE_TABLE_H
#define ZEL_COMMON_MODULE_TABLE_H

#include "zel_bus.h"

#define ZEL_BUS_NAME_PREFIX "velmora.zel."
#define ZEL_OBJ_PATH_PREFIX "/velmora/zel/"

#define ZEL_MODULE_LIST(X)                                     \
    X(MODULE_CONTROLLER, "controller")                         \
    X(MODULE_ALARM, "alarm")                                   \
    X(MODULE_CALL, "call")                                     \
    X(MODULE_VOICEENGINE, "voice_engine")                      \
    X(MODULE_PLAYER, "player")                                 \
    X(MODULE_CONFIGURE, "config")                              \
    X(MODULE_OTA, "ota")                                       \
    X(MODULE_WIFI, "wifi")                                     \
    X(MODULE_BT, "bt")                                         \
    X(MODULE_KPLAYER, "kplayer")                               \
    X(MODULE_KPLAYER_TEST, "kplayerTest")                      \
    X(MODULE_SPLAYER, "splayer")                               \
    X(MODULE_SPLAYER_TEST, "splayerTest")                      \
    X(MODULE_LIGHT_MCU, "light_mcu")                           \
    X(MODULE_BLUEKC, "blukc")                                  \
    X(MODULE_BLUEKC_TEST, "bluekcTest")                        \
    X(MODULE_MANUFACTURE, "manufacture")                       \
    X(MODULE_BT_DEMO, "btdemo")                                \
    X(MODULE_SKINS, "skins")                                   \
    X(MODULE_LOG_CTRL, "logCtrl")                              \
    X(MODULE_WIRELESSTEST, "wirelessTest")                     \
    X(MODULE_WIRELESSTEST_DEMO, "wirelessTestDemo")            \
    X(MODULE_MANUFACTURE_CONTROLLER, "manufacture_controller") \
    X(MODULE_WIFI_DEMO, "wifiDemo")

namespace zel {

// The short names by identifier ("controller", "alarm", ...).
#define ZEL_MODULE_SHORT_NAME(id, name) name,
inline constexpr const char *kModuleShortNames[MODULE_MAX] = {ZEL_MODULE_LIST(ZEL_MODULE_SHORT_NAME)};
#undef ZEL_MODULE_SHORT_NAME

constexpr bool ValidModuleId(long modId) {
    return modId >= 0 && modId < MODULE_MAX;
}

namespace detail {
#define ZEL_MODULE_ID(id, name) id,
inline constexpr int kModuleIds[] = {ZEL_MODULE_LIST(ZEL_MODULE_ID)};
#undef ZEL_MODULE_ID
constexpr bool ModuleIdsInOrder() {
    for (int i = 0; i < MODULE_MAX; i++) {
        if (kModuleIds[i] != i) return false;
    }
    return true;
}
}  // namespace detail

static_assert(sizeof(detail::kModuleIds) / sizeof(int) == MODULE_MAX, "one row per module");
static_assert(detail::ModuleIdsInOrder(), "module rows must be in identifier order");

}  // namespace zel

#endif  // ZEL_COMMON_MODULE_TABLE_H
