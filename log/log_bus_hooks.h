// What the log learns from the bus engine. The log sits below the engine and
// never calls up into it: the engine's start-up hands the log these two
// questions instead (DBusWithLibuvInit, before anything it logs).
#ifndef ZEL_LOG_BUS_HOOKS_H
#define ZEL_LOG_BUS_HOOKS_H

namespace zel::log {

// pfnModuleId: the module identifier (the UDP port is the base port plus it);
// pfnWifiStatus: the Wi-Fi status (no datagrams while it is not 0). Any
// thread, at any time. Until it is called, or for a null hook, the log answers
// as it does in a process without an engine: module 0, Wi-Fi status 0.
void LogSetBusHooks(int (*pfnModuleId)(void), int (*pfnWifiStatus)(void)) noexcept;

}  // namespace zel::log

#endif  // ZEL_LOG_BUS_HOOKS_H
