// Receipt: the message filter that decodes every command of the interface,
// drops what is not for this module or not from whom it claims, processes the
// commands that the library consumes and hands the rest to the module, at once
// (callback mode) or through the queue that DBusGetMessage empties (polling).
#include "libuv_dbus_internal.h"

#include <pthread.h>
#include <unistd.h>
#include <utlist.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/locks.h"
#include "common/module_table.h"
#include "zel_companion.h"
#include "zel_log.h"

std::atomic<int32_t> g_EnHBLExit{1};

namespace {

struct MsgProcItem {
    int isApiCall;     // 1: method call "API", 0: signal "Notify"
    BusMsgRecord msg;  // pMsgText: a heap copy owned by the item
    MsgProcItem *next, *prev;
};

// Polling mode's queue, oldest first. Every access holds the lock for
// writing; DBusGetMessage holds it while it processes the command it takes.
MsgProcItem *g_pMsgProcList = nullptr;
uv_rwlock_t g_uvMsgProcRwLock = PTHREAD_RWLOCK_INITIALIZER;
// What the queue holds, in bytes (items and texts), under the lock. Past the
// bound the loop stops reading the connection, so that a module that polls
// slowly leaves its commands waiting in the bus rather than in its memory;
// below half of the bound it reads again. Set and cleared under the lock,
// read by the loop's thread without it.
size_t g_queuedBytes = 0;
std::atomic<bool> g_receiptPaused{false};

size_t ItemBytes(const char *text) {
    return sizeof(MsgProcItem) + std::strlen(text) + 1;
}

// The unique bus name that owns each module's well-known name ("" for none),
// kept from the bus's own NameOwnerChanged signals. Written and read on the
// loop's thread (and by start-up before the loop runs); the lock is a leaf.
uv_mutex_t g_ownerLock = PTHREAD_MUTEX_INITIALIZER;
std::string g_owners[MODULE_MAX];

constexpr char kOwnerMatchRule[] = "type='signal',sender='" DBUS_SERVICE_DBUS "',interface='" DBUS_INTERFACE_DBUS
                                   "',member='NameOwnerChanged',arg0namespace='velmora.zel'";

void SetOwner(const char *busName, const char *owner) {
    const ModInfo *row = DBusLookupModule(busName);
    if (row == nullptr) return;
    zel::MutexGuard guard(&g_ownerLock);
    try {
        g_owners[row->modId] = owner ? owner : "";
    } catch (const std::bad_alloc &) {
        // An owner that cannot be recorded is no owner: that module's commands
        // are dropped until its name changes hands again.
        g_owners[row->modId].clear();
    }
}

bool SenderOwnsModule(uint32_t srcModId, const char *sender) {
    if (!zel::ValidModuleId(srcModId) || sender == nullptr) return false;
    zel::MutexGuard guard(&g_ownerLock);
    return !g_owners[srcModId].empty() && g_owners[srcModId] == sender;
}

// A blocking call to the bus daemon; the reply or null.
DBusMessage *CallBus(DBusConnection *conn, const char *method, const char *arg) {
    DBusMessage *call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, method);
    if (call == nullptr) return nullptr;
    if (arg != nullptr && !dbus_message_append_args(call, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID)) {
        dbus_message_unref(call);
        return nullptr;
    }
    DBusError err;
    dbus_error_init(&err);
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn, call, DBUS_TIMEOUT_USE_DEFAULT, &err);
    dbus_message_unref(call);
    dbus_error_free(&err);
    return reply;
}

void NoteOwnerChange(DBusMessage *msg) {
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (!dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner, DBUS_TYPE_STRING,
                               &newOwner, DBUS_TYPE_INVALID)) {
        return;
    }
    SetOwner(name, newOwner);
}

void LogConfigCommand(const char *text) {
    int err = 0;
    auto *update = static_cast<LogConfigUpdate *>(Json2Struct(text, JSON_LOG_CONFIG_TYPE, 0, &err));
    if (update != nullptr && err == 0) UpgradLogConfigure(update);
    std::free(update);
}

void CallModule(BusMsgRecord *pMsg) {
    if (g_LibuvDBusParam.pOnMsgCb != nullptr) {
        g_LibuvDBusParam.pOnMsgCb(g_LibuvDBusParam.pLoop, g_LibuvDBusParam.pConn, pMsg);
    }
}

// Polling mode: the record and a copy of its text at the tail of the queue.
bool Enqueue(const BusMsgRecord &rec, int isApiCall) {
    auto *item = static_cast<MsgProcItem *>(std::calloc(1, sizeof(MsgProcItem)));
    size_t len = std::strlen(rec.pMsgText);
    char *text = static_cast<char *>(std::malloc(len + 1));
    if (item == nullptr || text == nullptr) {
        std::free(item);
        std::free(text);
        LOG_EX(LOG_Error, "Receive Message: No Memory\n");
        return false;
    }
    std::memcpy(text, rec.pMsgText, len + 1);
    item->isApiCall = isApiCall;
    item->msg = rec;
    item->msg.pMsgText = text;
    bool paused = false;
    {
        zel::WriteGuard guard(&g_uvMsgProcRwLock);
        DL_APPEND(g_pMsgProcList, item);
        g_queuedBytes += ItemBytes(text);
        if (!g_receiptPaused.load(std::memory_order_relaxed) &&
            g_queuedBytes > g_busLimits.pollQueueBytes.load(std::memory_order_relaxed)) {
            g_receiptPaused.store(true, std::memory_order_release);
            paused = true;
        }
    }
    if (paused) DBusLoopReceiptChanged();
    return true;
}

// The arguments of a command; false (logged) when they are not the
// interface's. The signature is checked whole: extra arguments make a command
// that no module sent. Once it matches, the values are read straight off the
// message's iterator: libdbus validated the body against the signature when it
// loaded the message, so no read can fail.
bool Decode(DBusMessage *msg, bool isApi, BusMsgRecord *rec) {
    const char *want = isApi ? "uuuus" : "uuus";
    if (!dbus_message_has_signature(msg, want)) {
        LOG_EX(LOG_Error, "Receive %s Message Error: Arguments of signature \"%s\", not \"%s\"\n",
               isApi ? "API" : "Notify", dbus_message_get_signature(msg), want);
        return false;
    }
    uint32_t *const numbers[] = {&rec->srcModId, &rec->dstMask, &rec->busCmd, &rec->msgSize};
    const int count = isApi ? 4 : 3;
    DBusMessageIter it;
    dbus_message_iter_init(msg, &it);
    for (int i = 0; i < count; i++) {
        dbus_message_iter_get_basic(&it, numbers[i]);
        dbus_message_iter_next(&it);
    }
    const char *text = nullptr;
    dbus_message_iter_get_basic(&it, &text);
    rec->pMsgText = const_cast<char *>(text);
    if (!isApi) rec->msgSize = static_cast<uint32_t>(std::strlen(text));
    return true;
}

// Processes the head item and takes it off the queue; the record for the
// module, or null when the command was consumed or dropped, or (*pLost set)
// when no record could be made for it. Under the lock.
BusMsgRecord *TakeHead(MsgProcItem *head, bool *pLost) {
    int forModule;
    if (head->isApiCall) {
        forModule = DBusOnMsgWorkAPICb(&head->msg);
    } else {
        head->msg.msgKind = 1;
        forModule = head->msg.msgSize < DBUS_MSG_MAX_PAD_SIZE ? DBusOnBoardcastMsgWorkCb(&head->msg) : 0;
    }
    BusMsgRecord *out = nullptr;
    if (forModule) {
        out = static_cast<BusMsgRecord *>(std::malloc(sizeof(BusMsgRecord)));
        if (out != nullptr) {
            // The item's text moves to the caller's record: no second copy.
            *out = head->msg;
            head->msg.pMsgText = nullptr;
        } else {
            *pLost = true;
        }
    }
    DL_DELETE(g_pMsgProcList, head);
    std::free(head->msg.pMsgText);
    std::free(head);
    return out;
}

}  // namespace

bool DBusReceiptPaused() {
    return g_receiptPaused.load(std::memory_order_acquire);
}

int DBusTrackModuleOwners(DBusConnection *pConn) {
    DBusError err;
    dbus_error_init(&err);
    // Subscribe first, then ask: a change in between is seen in the signals,
    // which are dispatched after the answers.
    dbus_bus_add_match(pConn, kOwnerMatchRule, &err);
    if (dbus_error_is_set(&err)) {
        LOG_EX(LOG_Error, "dbus_bus_add_match [%s] error: %s\n", DBUS_INTERFACE_DBUS, err.message);
        dbus_error_free(&err);
        return -1;
    }
    DBusMessage *names = CallBus(pConn, "ListNames", nullptr);
    if (names == nullptr) return 0;
    DBusMessageIter it, sub;
    if (dbus_message_iter_init(names, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
        dbus_message_iter_recurse(&it, &sub);
        while (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_STRING) {
            const char *name = nullptr;
            dbus_message_iter_get_basic(&sub, &name);
            if (DBusLookupModule(name) != nullptr) {
                if (DBusMessage *owner = CallBus(pConn, "GetNameOwner", name)) {
                    const char *unique = nullptr;
                    if (dbus_message_get_args(owner, nullptr, DBUS_TYPE_STRING, &unique, DBUS_TYPE_INVALID)) {
                        SetOwner(name, unique);
                    }
                    dbus_message_unref(owner);
                }
            }
            dbus_message_iter_next(&sub);
        }
    }
    dbus_message_unref(names);
    return 0;
}

DBusHandlerResult DBusOnMsgCb(DBusConnection *pConn, DBusMessage *pMsg, void *pData) {
    (void)pConn;
    (void)pData;
    // The type first: a command (a method call) is then matched once, not
    // against the two signals before.
    const int type = dbus_message_get_type(pMsg);
    const bool isSignal = type == DBUS_MESSAGE_TYPE_SIGNAL;
    if (isSignal && dbus_message_is_signal(pMsg, DBUS_INTERFACE_DBUS, "NameOwnerChanged") &&
        dbus_message_has_sender(pMsg, DBUS_SERVICE_DBUS)) {
        NoteOwnerChange(pMsg);
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    bool isNotify = isSignal && dbus_message_is_signal(pMsg, DBUS_INTERFACE_NAME, DBUS_SIGNAL_NOTIFY);
    bool isApi = type == DBUS_MESSAGE_TYPE_METHOD_CALL &&
                 dbus_message_is_method_call(pMsg, DBUS_INTERFACE_NAME, DBUS_METHOD_API);
    if (!isNotify && !isApi) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

    BusMsgRecord rec;
    std::memset(&rec, 0, sizeof(rec));
    if (!Decode(pMsg, isApi, &rec)) return DBUS_HANDLER_RESULT_HANDLED;

    const uint32_t ownId = static_cast<uint32_t>(g_LibuvDBusParam.modId);
    if (rec.srcModId == ownId) return DBUS_HANDLER_RESULT_HANDLED;
    const char *sender = dbus_message_get_sender(pMsg);
    if (!SenderOwnsModule(rec.srcModId, sender)) {
        LOG_EX(LOG_Warn, "Drop %s Message: busCmd = %u, srcModId = %u is not sender %s\n", isApi ? "API" : "Notify",
               rec.busCmd, rec.srcModId, sender ? sender : "(none)");
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (g_LibuvDBusParam.pOnDaemonCb != nullptr) HeartDaemonUpgrade(static_cast<int>(rec.srcModId));

    const uint32_t ownBit = MODULE_BIT(ownId);
    if (isApi ? rec.dstMask != ownBit : (rec.dstMask & ownBit) == 0) return DBUS_HANDLER_RESULT_HANDLED;

    if (g_LibuvDBusParam.pOnMsgCb != nullptr) {
        if (isApi) {
            DBusOnMsgWorkAPICb(&rec);
        } else {
            rec.msgKind = 1;
            if (rec.msgSize < DBUS_MSG_MAX_PAD_SIZE) DBusOnBoardcastMsgWorkCb(&rec);
        }
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (!Enqueue(rec, isApi ? 1 : 0)) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    return DBUS_HANDLER_RESULT_HANDLED;
}

int DBusOnMsgWorkAPICb(BusMsgRecord *pMsg) {
    pMsg->msgKind = 0;
    if (pMsg->msgSize >= DBUS_MSG_MAX_PAD_SIZE) {
        LOG_EX(LOG_Error, "Receive Message Error Size: %d\n", static_cast<int>(pMsg->msgSize));
        return 0;
    }
    // The declared size must be the text's: a module that copies msgSize
    // bytes would otherwise read past the end of a shorter text.
    size_t realSize = std::strlen(pMsg->pMsgText);
    if (realSize != pMsg->msgSize) {
        LOG_EX(LOG_Warn, "Drop API Message: busCmd = %u declares %u bytes, text has %u\n", pMsg->busCmd, pMsg->msgSize,
               static_cast<unsigned>(realSize));
        return 0;
    }
    switch (pMsg->busCmd) {
    case 0: return 0;
    case BUS_CMD_LOG_CONFIG: LogConfigCommand(pMsg->pMsgText); return 0;
    case BUS_CMD_WORKDAY_ANSWER: {
        int err = 0;
        auto *rec = static_cast<WorkDayRecord *>(Json2Struct(pMsg->pMsgText, JSON_WORKDAY_TYPE, 0, &err));
        if (rec != nullptr && err == 0) {
            WorkDayStore(*rec);
            LOG_EX(LOG_Debug, "Sync Alarm Database: %s\n", pMsg->pMsgText);
        }
        std::free(rec);
        return 0;
    }
    default: break;
    }
    if (pMsg->busCmd >= BUS_CMD_CFG_FIRST && pMsg->busCmd <= BUS_CMD_CFG_LAST) {
        OnCfgMsgProcess(static_cast<int>(pMsg->srcModId), static_cast<int>(pMsg->busCmd), pMsg->pMsgText);
        return 0;
    }
    CallModule(pMsg);
    return 1;
}

int DBusOnBoardcastMsgWorkCb(BusMsgRecord *pMsg) {
    switch (pMsg->busCmd) {
    case BUS_CMD_WIFI_STATUS: {
        int err = 0;
        auto *rec = static_cast<WifiStatusRecord *>(Json2Struct(pMsg->pMsgText, JSON_WIFI_STATUS_TYPE, 0, &err));
        if (rec != nullptr && err == 0) {
            g_WifiConnStatus.store(rec->wifiConnStatus != 0 ? 1 : 0, std::memory_order_relaxed);
        }
        std::free(rec);
        return 0;
    }
    case BUS_CMD_CFG_NOTIFY:
    case 0: return 0;
    case BUS_CMD_LOG_CONFIG: LogConfigCommand(pMsg->pMsgText); return 0;
    default:
        pMsg->dstMask = 0xFFFFFFFFU;
        CallModule(pMsg);
        return 1;
    }
}

void __dBusDeameonCb(int modId, int status) {
    if (status == 0) {
        LOG_EX(LOG_Info, "Daemon %s(%d) Msg: [%s]\n", ModuleNameToString(modId), modId, "Connect");
        return;
    }
    LOG_EX(LOG_Error, "Daemon %s(%d) Msg: [%s]\n", ModuleNameToString(modId), modId, "Disconnect");
    if (modId == MODULE_CONTROLLER && g_EnHBLExit.load(std::memory_order_relaxed)) sleep(1);
}

extern "C" {

ZEL_API BusMsgRecord *DBusGetMessage(void) {
    if (g_LibuvDBusParam.pOnMsgCb != nullptr) return nullptr;
    bool resumed = false;
    bool lost = false;
    BusMsgRecord *out = nullptr;
    {
        zel::WriteGuard guard(&g_uvMsgProcRwLock);
        MsgProcItem *head = g_pMsgProcList;
        if (head == nullptr) return nullptr;
        const size_t bytes = ItemBytes(head->msg.pMsgText);
        out = TakeHead(head, &lost);
        g_queuedBytes -= bytes;
        if (g_receiptPaused.load(std::memory_order_relaxed) &&
            g_queuedBytes < g_busLimits.pollQueueBytes.load(std::memory_order_relaxed) / 2) {
            g_receiptPaused.store(false, std::memory_order_release);
            resumed = true;
        }
    }
    if (resumed) DBusLoopReceiptChanged();
    // A command taken off the queue without a record for it is lost; the
    // line says so, as the filter's does (logged without the queue's lock).
    if (lost) LOG_EX(LOG_Error, "Receive Message: No Memory\n");
    return out;
}

ZEL_API void DBusMsgCleanup(BusMsgRecord *pMsg) {
    if (pMsg == nullptr) return;
    std::free(pMsg->pMsgText);
    std::free(pMsg);
}

}  // extern "C"
