// The libzel module program: DBusWithLibuvInit on the default loop, commands
// received through the callback on that loop (uv_run), sent with
// DBusSendToCommand / DBusBoardcastCommand from a callback on the same loop.
// The configuration under its ZEL_ROOT (--root) chooses the paced or the
// event-driven loop.
#include <uv.h>

#include <cstdlib>

#include "bus_role.h"
#include "zel_bus.h"

namespace zel::busbench {

namespace {

RoleArgs g_args;
Tally *g_tally = nullptr;
uv_timer_t g_timer;

void Finish() {
    g_tally->ReportResult();
    // The engine's threads (log, heartbeat) are left as they are.
    std::_Exit(0);
}

void OnMsg(uv_loop_t *, DBusConnection *, BusMsgRecord *msg) {
    if (g_tally->OnCommand(msg->busCmd, msg->pMsgText)) Finish();
}

void OnStallCheck(uv_timer_t *) {
    if (g_tally->Stalled()) Finish();
}

void OnSendTime(uv_timer_t *) {
    const RoleArgs &a = g_args;
    std::string target = BusName(a.targetId);
    uint32_t mask = BroadcastMask(a.modId);
    RunSendSequence(a, [&](uint32_t cmd, const char *text) {
        return a.mode == Mode::Broadcast ? DBusBoardcastCommand(nullptr, mask, cmd, text)
                                         : DBusSendToCommand(nullptr, target.c_str(), cmd, text);
    });
    // The engine writes what the socket did not take when its loop turns;
    // the program ends here, so it writes it now.
    if (LibuvDBusParam *rt = DBusLibuvGetRuntime()) dbus_connection_flush(rt->pConn);
    WaitFor("quit");
    std::_Exit(0);
}

}  // namespace

int RunRole(const RoleArgs &a) {
    g_args = a;
    if (!a.root.empty()) ::setenv("ZEL_ROOT", a.root.c_str(), 1);
    uv_loop_t *loop = uv_default_loop();
    static Tally tally(a);
    g_tally = &tally;
    int err = 0;
    std::string name = BusName(a.modId);
    // Every role takes its commands through the callback; only receivers get any.
    if (DBusWithLibuvInit(loop, name.c_str(), OnMsg, nullptr, nullptr, &err) == nullptr) {
        Report("error init " + std::to_string(err));
        return 1;
    }
    uv_timer_init(loop, &g_timer);
    if (a.as == "idle") {
        ArmIdleReport();
        Report("ready");
    } else if (a.as == "recv") {
        uv_timer_start(&g_timer, OnStallCheck, 500, 500);
        Report("ready");
    } else {
        Report("ready");
        if (!WaitFor("go")) return 1;
        uv_timer_start(&g_timer, OnSendTime, 0, 0);
    }
    uv_run(loop, UV_RUN_DEFAULT);
    return 0;
}

}  // namespace zel::busbench
