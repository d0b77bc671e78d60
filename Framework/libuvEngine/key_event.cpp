// The key event reader: Linux input event records from the key device, read
// on libuv's thread pool and delivered to the module's key callback on the
// loop's thread.
//
// Each cycle opens the device, reads one record, closes it and opens it again,
// so the process never holds more than one descriptor of it. A read may bring
// part of a record (a pipe standing in for the device does that); the bytes
// are kept and the record is completed by the next read, never delivered
// misaligned. Records have the layout of the platform the program is built for:
// 16 bytes on the 32-bit board, 24 on a 64-bit host.
//
// The read blocks one thread of libuv's pool for as long as no key is pressed
// (with a pipe, the open blocks until a writer comes). The other threads of
// the pool serve everything else: a module that sets UV_THREADPOOL_SIZE leaves
// it at 2 or more.
#include "libuv_dbus_internal.h"

#include <linux/input.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/device_paths.h"
#include "zel_log.h"

namespace {

constexpr size_t kRecordSize = sizeof(struct input_event);

// The one request of the reader: every open, read and close goes through it.
uv_fs_t g_uvKeyEvent;
unsigned char keyEvent[kRecordSize];
size_t g_keyBytes = 0;  // bytes of the record in keyEvent so far
uv_buf_t uvIoV;
uv_loop_t *g_keyLoop = nullptr;
std::string g_keyPath;
bool g_keyStarted = false;

void uvOpenKeyEventCb(uv_fs_t *req);

void OpenKeyDevice() {
    if (uv_fs_open(g_keyLoop, &g_uvKeyEvent, g_keyPath.c_str(), O_RDONLY, 0, uvOpenKeyEventCb) != 0) {
        LOG_EX(LOG_Error, "Open Key Event File[%s] Error: %d\n", g_keyPath.c_str(), -1);
    }
}

void CloseKeyDevice(uv_file fd) {
    uv_fs_t closeReq;
    uv_fs_close(nullptr, &closeReq, fd, nullptr);
    uv_fs_req_cleanup(&closeReq);
}

void uvReadKeyEventCb(uv_fs_t *req) {
    ssize_t n = req->result;
    auto fd = static_cast<uv_file>(reinterpret_cast<intptr_t>(req->data));
    uv_fs_req_cleanup(req);
    if (n < 0) {
        CloseKeyDevice(fd);
        return;
    }
    if (n > 0) {
        g_keyBytes += static_cast<size_t>(n);
        if (g_keyBytes == kRecordSize) {
            g_keyBytes = 0;
            struct input_event ev;
            std::memcpy(&ev, keyEvent, sizeof(ev));
            if (g_LibuvDBusParam.pOnKeyCb != nullptr) {
                g_LibuvDBusParam.pOnKeyCb(ev.type, ev.code, static_cast<int32_t>(ev.value));
            }
        }
    }
    CloseKeyDevice(fd);
    usleep(1000);
    OpenKeyDevice();
}

void uvOpenKeyEventCb(uv_fs_t *req) {
    auto fd = static_cast<uv_file>(req->result);
    uv_fs_req_cleanup(req);
    if (fd < 0) {
        LOG_EX(LOG_Error, "Open Key Event File[%s] Error: %d\n", g_keyPath.c_str(), fd);
        return;
    }
    uvIoV =
        uv_buf_init(reinterpret_cast<char *>(keyEvent) + g_keyBytes, static_cast<unsigned>(kRecordSize - g_keyBytes));
    g_uvKeyEvent.data = reinterpret_cast<void *>(static_cast<intptr_t>(fd));
    if (uv_fs_read(g_keyLoop, &g_uvKeyEvent, fd, &uvIoV, 1, -1, uvReadKeyEventCb) != 0) CloseKeyDevice(fd);
}

}  // namespace

void KeyEventStart(uv_loop_t *pLoop) {
    // One reader per process, on the loop of the first start.
    if (g_keyStarted) return;
    g_keyStarted = true;
    g_keyLoop = pLoop;
    g_keyPath = zel::DevicePath(zel::kKeyInputDevice);
    OpenKeyDevice();
}
