// What the companion stand-ins share among themselves and nothing else sees.
//
// Who owns what. The companion's locks are its own: none is ordered with
// libzel's (common/locks.h), and none is held while it calls back into
// libzel (the heartbeat's callback runs with the daemon's lock released).
// Its process-wide state is made on first use and never destroyed, so that
// threads still reading while the process exits meet no destroyed object.
//   what                        writer                      readers, and what guards it
//   configuration store         CfgFileInit, the commands   every getter, any thread;
//     (companion_cfg.cpp: the   of OnCfgMsgProcess (set,    the store's lock for the
//     files, the texts handed   remove, reload, save),      state; its load lock keeps
//     out, env[])               CfgGlobalEnvInit; any       loads and its save lock
//                               thread                      saves one at a time, with
//                                                           the files read and written
//                                                           outside the store's lock
//   KeepForProcess's texts      any thread                  any thread; its own lock
//   heartbeat daemon            HeartDaemonInit,            the worker thread; the
//     (companion_heartbeat.cpp) HeartDaemonUpgrade, any     daemon's lock, released
//                               thread                      while the callback runs
//   JSON kinds                  JsonRegisterType, any       the converters, any
//     (companion_json.cpp)      thread                      thread; the registry's lock
//   server mode                 SetCurrentServerMode        any thread; atomic
//     (companion_server.cpp)
//   CPU identity, skin          made once on first use      any thread; read-only
//     catalogue                 (call_once, a function's    after that
//                               static)
// Fork: the store and the heartbeat register handlers so that a child that
// does not exec finds their locks free (companion/README.md).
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
