// The request record's own life: the table of the requests in flight, keyed
// by their identifier, the identifier itself, and the freeing of a request
// that never started. What the engine does with a request (starting,
// reporting, ending it) is in inet_api.cpp.
// The table gives up an entry it cannot make room for (the start call then
// fails) rather than ending the process, uthash's default.
#define HASH_NONFATAL_OOM 1
#include "inet_internal.h"

#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdlib>
#include <cstring>

#include "common/clock.h"
#include "common/locks.h"

uv_rwlock_t g_uvHashRwLock;
ReqHandleItem *g_ReqHandleTbl = nullptr;
void (*g_pInetUuidGenerate)(unsigned char *) = uuid_generate_random;

// ---- Request table -------------------------------------------------------------

bool __addReqIdToTable(char *pReqId, InetReqContext *pReq) {
    ReqHandleItem *item = nullptr;
    HASH_FIND_STR(g_ReqHandleTbl, pReqId, item);
    if (item != nullptr) {
        item->pReq = pReq;
        // The entry keeps its own key text; the request points at it.
        if (item->pReqId != pReqId) {
            std::free(pReqId);
            pReq->pReqId = item->pReqId;
        }
        return true;
    }
    item = static_cast<ReqHandleItem *>(std::calloc(1, sizeof(ReqHandleItem)));
    if (item == nullptr) return false;
    item->pReqId = pReqId;
    item->pReq = pReq;
    zel::WriteGuard lock(&g_uvHashRwLock);
    HASH_ADD_KEYPTR(hh, g_ReqHandleTbl, item->pReqId, std::strlen(item->pReqId), item);
    // Without memory for the table itself uthash leaves the entry out.
    ReqHandleItem *added = nullptr;
    HASH_FIND_STR(g_ReqHandleTbl, pReqId, added);
    if (added == item) return true;
    std::free(item);
    return false;
}

void __removeReqIdFromTable(const char *pReqId) {
    if (pReqId == nullptr) return;
    zel::WriteGuard lock(&g_uvHashRwLock);
    ReqHandleItem *item = nullptr;
    HASH_FIND_STR(g_ReqHandleTbl, pReqId, item);
    if (item == nullptr) return;
    HASH_DEL(g_ReqHandleTbl, item);
    std::free(item->pReqId);
    std::free(item);
}

InetReqContext *InetFindRequest(const char *pReqId) {
    if (pReqId == nullptr || pReqId[0] == '\0') return nullptr;
    ReqHandleItem *item = nullptr;
    HASH_FIND_STR(g_ReqHandleTbl, pReqId, item);
    return item ? item->pReq : nullptr;
}

uint32_t InetNowSec() {
    return static_cast<uint32_t>(zel::clock::MonotonicNs() / 1000000000);
}

char *InetNewRequestId() {
    uuid_t uuid;
    g_pInetUuidGenerate(uuid);
    char *text = static_cast<char *>(std::malloc(37));
    if (text != nullptr) uuid_unparse_lower(uuid, text);
    return text;
}

void InetDiscardRequest(InetReqContext *pReq) {
    if (pReq->pEasy != nullptr) curl_easy_cleanup(pReq->pEasy);
    if (pReq->fd >= 0) {
        ::close(pReq->fd);
        // A working file is this request's own; a destination may hold what
        // was there before, so it is left.
        if (std::strcmp(pReq->tmpPath, pReq->dlPath) != 0) ::unlink(pReq->tmpPath);
    }
    if (pReq->reqType == INET_REQ_MEMORY) std::free(pReq->dataBuf.base);
    std::free(pReq->pUrl);
    std::free(pReq->pReqId);
    std::free(pReq);
}
