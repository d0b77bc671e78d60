// Sending: a command to one module (method call "API") or to a set of modules
// (signal "Notify"), plain or converted from a record by the companion
// converter, and the asynchronous JSON send on libuv's thread pool.
#include "libuv_dbus_internal.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "zel_companion.h"
#include "zel_log.h"

namespace {

// libdbus has copied the arguments once the message is queued; the pause
// spaces out bursts of commands so that one sender cannot flood the bus.
// An event-driven engine sends at the caller's pace: its receivers wait for
// commands instead of turning on a clock, and take them as fast as they come.
constexpr useconds_t kPauseAfterSendUs = 100;

void PauseAfterSend() {
    if (!g_busLimits.eventDriven.load(std::memory_order_relaxed)) usleep(kPauseAfterSendUs);
}

struct SendJob {
    DBusConnection *pConn;
    const char *pBusName;
    uint32_t busCmd;
    int jsonType;
    void *pData;
    size_t dataSize;
    OnSendDoneCallback pOnDone;
    int jsonOpt;
};

DBusConnection *ConnOrOwn(DBusConnection *pConn) {
    return pConn ? pConn : g_LibuvDBusParam.pConn;
}

// The record as the converter's JSON text, handed to send; the converter's
// error when no text comes back (0 for none without an error: nothing sent).
template <typename Send>
int SendAsJson(void *pData, int jsonType, int jsonOpt, Send send) {
    int err = 0;
    char *text = Struct2Json(pData, jsonType, jsonOpt, &err);
    if (text == nullptr || err != 0) {
        std::free(text);
        return err;
    }
    int rc = send(text);
    std::free(text);
    return rc;
}

void DBusSendToAsyncCb(uv_work_t *work) {
    auto *job = static_cast<SendJob *>(work->data);
    job->pOnDone(SendAsJson(job->pData, job->jsonType, job->jsonOpt, [job](const char *text) {
        return DBusSendToCommand(job->pConn, job->pBusName, job->busCmd, text);
    }));
}

void FreeDBusSendToAsyncCb(uv_work_t *work, int status) {
    (void)status;
    auto *job = static_cast<SendJob *>(work->data);
    std::free(job->pData);
    std::free(job);
    std::free(work);
}

}  // namespace

extern "C" {

ZEL_API int DBusSendToCommand(DBusConnection *pConn, const char *pBusName, uint32_t busCmd, const char *pText) {
    const char *text = pText ? pText : "";
    size_t len = std::strlen(text);
    char *buf = static_cast<char *>(std::calloc(len + 1, 1));
    if (buf == nullptr) {
        LOG_EX(LOG_Error, "Malloc memory %d error\n", static_cast<int>(len + 1));
        return ZEL_BUS_NO_MEMORY;
    }
    DBusConnection *conn = ConnOrOwn(pConn);
    // A null or unknown name has no row, hence no path: nothing is built.
    const ModInfo *row = DBusLookupModule(pBusName);
    DBusMessage *msg =
        row ? dbus_message_new_method_call(row->pBusName, row->pObjPath, DBUS_INTERFACE_NAME, DBUS_METHOD_API)
            : nullptr;
    if (msg == nullptr) {
        std::free(buf);
        LOG_EX(LOG_Error, "DBus Create Message Error\n");
        return ZEL_BUS_NO_SUCH_MODULE;
    }
    dbus_message_set_no_reply(msg, TRUE);
    if (len >= DBUS_MSG_MAX_PAD_SIZE) {
        std::free(buf);
        dbus_message_unref(msg);
        LOG_EX(LOG_Error, "Send Message size %d more than DBUS_MSG_MAX_PAD_SIZE, busCmd = %u, pBusName = %s\n",
               static_cast<int>(len), busCmd, pBusName);
        return ZEL_BUS_SEND_TOO_LONG;
    }
    std::memcpy(buf, text, len);
    dbus_uint32_t srcModId = static_cast<dbus_uint32_t>(g_LibuvDBusParam.modId);
    dbus_uint32_t dstMask = MODULE_BIT(row->modId);
    dbus_uint32_t cmd = busCmd;
    dbus_uint32_t size = static_cast<dbus_uint32_t>(len);
    const char *arg = buf;
    // libdbus aborts the process on a string that is not UTF-8; such a text
    // is refused here instead, as a command that could not be queued.
    dbus_bool_t built =
        dbus_validate_utf8(buf, nullptr) &&
        dbus_message_append_args(msg, DBUS_TYPE_UINT32, &srcModId, DBUS_TYPE_UINT32, &dstMask, DBUS_TYPE_UINT32, &cmd,
                                 DBUS_TYPE_UINT32, &size, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID);
    std::free(buf);
    if (!built || conn == nullptr || !dbus_connection_send(conn, msg, nullptr)) {
        dbus_message_unref(msg);
        LOG_EX(LOG_Error, "Send Message Error\n");
        return ZEL_BUS_NOT_QUEUED;
    }
    dbus_message_unref(msg);
    PauseAfterSend();
    return 0;
}

ZEL_API int DBusBoardcastCommand(DBusConnection *pConn, uint32_t dstMask, uint32_t busCmd, const char *pText) {
    const char *text = pText ? pText : "";
    size_t len = std::strlen(text);
    if (len >= DBUS_MSG_MAX_PAD_SIZE) {
        LOG_EX(LOG_Error, "Msg size = %u more than DBUS_MSG_MAX_PAD_SIZE\n", static_cast<unsigned>(len));
        return ZEL_BUS_BROADCAST_TOO_LONG;
    }
    DBusConnection *conn = ConnOrOwn(pConn);
    const char *path = g_LibuvDBusParam.pObjPath;
    DBusMessage *msg = path ? dbus_message_new_signal(path, DBUS_INTERFACE_NAME, DBUS_SIGNAL_NOTIFY) : nullptr;
    if (msg == nullptr) return ZEL_BUS_NO_SUCH_MODULE;
    dbus_message_set_no_reply(msg, TRUE);
    dbus_uint32_t srcModId = static_cast<dbus_uint32_t>(g_LibuvDBusParam.modId);
    dbus_uint32_t mask = dstMask;
    dbus_uint32_t cmd = busCmd;
    dbus_bool_t built = dbus_validate_utf8(text, nullptr) &&
                        dbus_message_append_args(msg, DBUS_TYPE_UINT32, &srcModId, DBUS_TYPE_UINT32, &mask,
                                                 DBUS_TYPE_UINT32, &cmd, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    if (!built || conn == nullptr || !dbus_connection_send(conn, msg, nullptr)) {
        dbus_message_unref(msg);
        return ZEL_BUS_NOT_QUEUED;
    }
    dbus_message_unref(msg);
    PauseAfterSend();
    return 0;
}

ZEL_API int DBusJsonSendToCommand(DBusConnection *pConn, const char *pBusName, uint32_t busCmd, int jsonType,
                                  void *pData, int jsonOpt) {
    return SendAsJson(pData, jsonType, jsonOpt,
                      [&](const char *text) { return DBusSendToCommand(pConn, pBusName, busCmd, text); });
}

ZEL_API int DBusJsonBoardcastCommand(DBusConnection *pConn, uint32_t dstMask, uint32_t busCmd, int jsonType,
                                     void *pData, int jsonOpt) {
    return SendAsJson(pData, jsonType, jsonOpt,
                      [&](const char *text) { return DBusBoardcastCommand(pConn, dstMask, busCmd, text); });
}

ZEL_API int DBusJsonSendToCommandAsync(DBusConnection *pConn, const char *pBusName, uint32_t busCmd, int jsonType,
                                       void *pData, size_t dataSize, OnSendDoneCallback pOnDone, int jsonOpt) {
    if (pOnDone == nullptr) return 0;
    if (pData == nullptr) dataSize = 0;
    uv_loop_t *loop = g_LibuvDBusParam.pLoop;
    auto *job = static_cast<SendJob *>(std::calloc(1, sizeof(SendJob)));
    auto *work = static_cast<uv_work_t *>(std::calloc(1, sizeof(uv_work_t)));
    void *copy = dataSize ? std::malloc(dataSize) : nullptr;
    // Nothing can be queued without the engine's loop or without memory; the
    // caller still hears of it, on its own thread, as a send that failed.
    int failure = loop == nullptr ? ZEL_BUS_NOT_QUEUED : ZEL_OK;
    if (job == nullptr || work == nullptr || (dataSize && copy == nullptr)) failure = ZEL_BUS_NO_MEMORY;
    if (failure == 0) {
        if (dataSize) std::memcpy(copy, pData, dataSize);
        *job = SendJob{pConn, pBusName, busCmd, jsonType, copy, dataSize, pOnDone, jsonOpt};
        work->data = job;
        if (uv_queue_work(loop, work, DBusSendToAsyncCb, FreeDBusSendToAsyncCb) == 0) return 0;
        failure = ZEL_BUS_NOT_QUEUED;
    }
    std::free(copy);
    std::free(job);
    std::free(work);
    LOG_EX(LOG_Error, "Send Message Error\n");
    pOnDone(failure);
    return 0;
}

}  // extern "C"
