// The transfer engine: libcurl's multi-socket interface on the module's loop,
// the making of the requests shared by downloads and posts, the end of a transfer
// (the closing chain of a download, the report of a post) and the watchdog.
#include "inet_internal.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <utlist.h>

#include "common/boundary.h"
#include "common/clock.h"
#include "common/locks.h"
#include "zel_bus.h"
#include "zel_companion.h"
#include "zel_log.h"

uv_loop_t *g_pMainLoop = nullptr;
CURLM *g_pCurl = nullptr;
uv_timer_t g_uvCurlTm;
uv_timer_t g_uvDlTm;
uint32_t g_InetEndsByTimer = 0;
uint32_t g_InetInOutWatches = 0;
uint32_t g_InetPauses = 0;
int (*g_pInetPollInit)(uv_loop_t *, uv_poll_t *, uv_os_sock_t) = uv_poll_init_socket;
int (*g_pInetCopyFile)(const char *, const char *) = CopyFile;

namespace {

// One watched socket. Every live context is also on g_pContexts, so that a
// shut-down closes the handles libcurl did not remove itself.
struct CurlContext {
    uv_poll_t pollHandle;  // data points back to this context
    curl_socket_t sockfd;
    CURL *easy;  // the transfer that last asked for the socket
    CurlContext *prev;
    CurlContext *next;
};

CurlContext *g_pContexts = nullptr;
// Atomic so that a call from another thread can be told apart and refused.
std::atomic<bool> g_bEngineRunning{false};
std::atomic<bool> g_bLoopThreadKnown{false};
std::atomic<pthread_t> g_loopThread{};  // the thread that started the engine
bool g_bTimersReady = false;            // the engine's timers are initialised on g_pMainLoop
bool g_bLockReady = false;
// Transfers whose socket could not be watched, waiting to be failed.
int g_iUnwatched = 0;

// A caller's callback is running (progress or completion), and one of them
// runs inside a libcurl call (progress). What the caller asks of the engine
// there waits for g_uvPendingTm, which fires once the callback has returned:
// libcurl refuses calls into its multi handle from its own callbacks, and the
// engine's own walks must not lose requests under their feet.
int g_iInCallback = 0;
int g_iInLibcurl = 0;
uv_timer_t g_uvPendingTm;
bool g_bStopping = false;   // InetUnInit is ending the requests
bool g_bUnInitDue = false;  // InetUnInit was called from a callback

struct CallbackScope {
    bool inLibcurl;
    explicit CallbackScope(bool libcurl) : inLibcurl(libcurl) {
        g_iInCallback++;
        if (inLibcurl) g_iInLibcurl++;
    }
    ~CallbackScope() {
        g_iInCallback--;
        if (inLibcurl) g_iInLibcurl--;
    }
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;
};

void __onPendingCb(uv_timer_t *);
// The watchdog's timer runs while transfers are in the multi handle only, so
// that an idle engine costs the loop no wake-up.
void WatchdogTake();
void WatchdogRelease();

void ArmPending() {
    uv_timer_start(&g_uvPendingTm, __onPendingCb, 0, 0);
}

void CancelCopy(InetReqContext *pReq);

// libcurl's result for a transfer whose socket the engine could not watch.
constexpr CURLcode kUnwatchedResult = CURLE_FAILED_INIT;

// The share of one turn of the loop that transfers have taken. The check
// handle ends each turn (after the poll phase) and starts the next share; the
// resume timer, armed there while transfers wait, resumes them at the start of
// the next turn, before the poll phase reads more. The time is the real
// clock's: it measures how long the loop is held.
struct TurnShare {
    uint64_t startNs = 0;  // the turn's first transfer work; 0 before
    uint64_t bytes = 0;
    uint32_t chunks = 0;
    uint32_t starts = 0;  // transfers handed to libcurl
};

TurnShare g_turn;
uint64_t g_turnMaxBytes = kInetTurnMaxBytesDefault;
uint64_t g_turnMaxNs = uint64_t{kInetTurnMaxUsDefault} * 1000;
uint32_t g_turnMaxStarts = kInetTurnMaxStartsDefault;
bool g_bStartsLeft = false;  // transfers wait to be handed over at the next turn
uv_check_t g_uvTurnCheck;
uv_timer_t g_uvResumeTm;
InetReqContext *g_pPaused = nullptr;  // paused transfers, oldest first

void BeginTurnWork() {
    if (g_turn.startNs == 0) g_turn.startNs = uv_hrtime();
}

// The turn's share is spent once it has begun and taken its bytes or its time.
bool TurnSpent() {
    return g_turn.startNs != 0 && (g_turn.bytes >= g_turnMaxBytes || uv_hrtime() - g_turn.startNs >= g_turnMaxNs);
}

void Unpause(InetReqContext *pReq) {
    if (!pReq->paused) return;
    pReq->paused = 0;
    DL_DELETE2(g_pPaused, pReq, pausedPrev, pausedNext);
}

}  // namespace

bool InetTurnTaken() {
    BeginTurnWork();
    return g_turn.chunks > 0 && TurnSpent();
}

void InetTurnTake(size_t bytes) {
    g_turn.chunks++;
    g_turn.bytes += bytes;
}

size_t InetPauseTransfer(InetReqContext *pReq) {
    if (!pReq->paused) {
        pReq->paused = 1;
        DL_APPEND2(g_pPaused, pReq, pausedPrev, pausedNext);
        g_InetPauses++;
    }
    return CURL_WRITEFUNC_PAUSE;
}

bool InetOnLoopThread(const char *pCall) {
    if (!g_bLoopThreadKnown.load(std::memory_order_acquire)) return true;
    if (pthread_equal(pthread_self(), g_loopThread.load(std::memory_order_relaxed))) return true;
    LOG_EX(LOG_Error, "%s called outside the loop's thread: refused\n", pCall);
    return false;
}

InetReqContext *InetNewRequest(int reqType, const char *pUrl, InetResultCb pResultCb, void *pUserData) {
    if (!InetOnLoopThread(reqType == INET_REQ_FILE ? "InetHttpDlFileAsync" : "InetHttpWebServicePostAsync")) {
        return nullptr;
    }
    if (g_bStopping) {
        LOG_EX(LOG_Error, "Transfer engine stopping: %s\n", pUrl);
        return nullptr;
    }
    auto *req = static_cast<InetReqContext *>(std::calloc(1, sizeof(InetReqContext)));
    if (req == nullptr) return nullptr;
    req->fd = -1;
    req->reqType = reqType;
    req->pEasy = curl_easy_init();
    req->pUrl = strdup(pUrl);
    req->pReqId = InetNewRequestId();
    if (req->pEasy == nullptr || req->pUrl == nullptr || req->pReqId == nullptr) {
        LOG_EX(LOG_Error, "curl_easy_init() Error\n");
        InetDiscardRequest(req);
        return nullptr;
    }
    req->pResultCb = pResultCb;
    req->pUserData = pUserData;
    return req;
}

namespace {

int HandOver(InetReqContext *pReq) {
    CURLMcode rc = curl_multi_add_handle(g_pCurl, pReq->pEasy);
    if (rc != CURLM_OK) {
        LOG_EX(LOG_Error, "Add Handle Error: %d\n", static_cast<int>(rc));
        return static_cast<int>(rc);
    }
    WatchdogTake();
    return 0;
}

void CallResult(InetReqContext *pReq, const char *pData, uint32_t size, int result) {
    if (pReq->pResultCb == nullptr) return;
    CallbackScope scope(false);
    pReq->pResultCb(pData, size, pReq->pUrl ? pReq->pUrl : "", pReq->dlPath, pReq->pReqId, result, pReq->pUserData);
}

// The -28 that a cancel made inside libcurl still owes.
void ReportCancelDue(InetReqContext *pReq) {
    if (!pReq->cancelDue) return;
    pReq->cancelDue = 0;
    CallResult(pReq, nullptr, pReq->dataSize, ZEL_INET_TIMED_OUT);
}

}  // namespace

int InetAddTransfer(InetReqContext *pReq) {
    // libcurl starts what it is given at its next call, all of it at once (a
    // connection each), so the turn's starts are counted as well.
    if (g_iInCallback > 0 || g_turn.starts >= g_turnMaxStarts) {
        pReq->pending = 1;
        ArmPending();
        return 0;
    }
    g_turn.starts++;
    return HandOver(pReq);
}

const char *InetStartRequest(InetReqContext *pReq) {
    if (!__addReqIdToTable(pReq->pReqId, pReq)) {
        LOG_EX(LOG_Error, "No memory for the request table: %s\n", pReq->pReqId);
        InetDiscardRequest(pReq);
        return nullptr;
    }
    // Once in the table the request is undone here, also after an exception
    // (its log line finding no memory), and never by the caller.
    int rc = zel::Guarded(-1, [pReq] { return InetAddTransfer(pReq); });
    if (rc != 0) {
        // The entry owned the identifier's text and freed it with itself.
        __removeReqIdFromTable(pReq->pReqId);
        pReq->pReqId = nullptr;
        InetDiscardRequest(pReq);
        return nullptr;
    }
    return pReq->pReqId;
}

void InetReport(InetReqContext *pReq, const char *pData, uint32_t size, int result) {
    if (pReq->isCanceled) return;
    pReq->isCanceled = 1;
    CancelCopy(pReq);
    CallResult(pReq, pData, size, result);
}

void InetCancelRequest(InetReqContext *pReq) {
    if (pReq->isCanceled) return;
    if (g_iInLibcurl == 0) {
        InetReport(pReq, nullptr, pReq->dataSize, ZEL_INET_TIMED_OUT);
        return;
    }
    // Marked at once, so that the transfer stops at libcurl's next callback
    // and nothing else reports it.
    pReq->isCanceled = 1;
    pReq->cancelDue = 1;
    CancelCopy(pReq);
    ArmPending();
}

void InetReportProgress(InetReqContext *pReq, uint8_t percent) {
    CallbackScope scope(true);
    pReq->pProgressCb(pReq->pUrl, pReq->pReqId, percent, pReq->pUserData);
}

void InetReleaseRequest(InetReqContext *pReq) {
    ReportCancelDue(pReq);
    if (pReq->reqType == INET_REQ_MEMORY) std::free(pReq->dataBuf.base);
    std::free(pReq->pUrl);
    __removeReqIdFromTable(pReq->pReqId);
    std::free(pReq);
}

// ---- Closing chain of a download ---------------------------------------------

static void __uvFsDataSyncCb(uv_fs_t *req);
static void __uvFsCloseCb(uv_fs_t *req);

// The end of a working file, in libuv's pool: a copy may take seconds (a
// gigabyte to the flash) and the removal of a large file a good part of one,
// so neither holds the loop. The job is the request's until its end has run on
// the loop; meanwhile the loop writes nothing that the work reads.
struct InetCopyJob {
    uv_work_t work;
    InetReqContext *pReq;
    bool complete;                       // the download succeeded: copy it
    std::atomic<bool> cancelled{false};  // a cancel or InetUnInit came
    bool began = false;                  // the copy was begun (no cancel before)
    bool copied = false;                 // the destination holds the download
    int rc = 0;                          // the destination check's or the copy's result
};

namespace {

// Only a download that succeeded reaches its destination, and only when no
// cancel came before the copy began: a failed or cancelled one leaves the
// destination as it was, and its working file goes. The destination is
// checked again right before the copy: a link may have been planted there
// while the data came, and the copy would follow it.
void EndWorkingFile(uv_work_t *work) {
    auto *job = static_cast<InetCopyJob *>(work->data);
    zel::GuardedVoid([job] {
        InetReqContext *pReq = job->pReq;
        if (job->complete && !job->cancelled.load(std::memory_order_acquire)) {
            job->began = true;
            job->rc = InetProbeDestination(pReq->dlPath);
            if (job->rc == 0) job->rc = g_pInetCopyFile(pReq->tmpPath, pReq->dlPath);
            job->copied = job->rc == 0;
        }
        // A complete download that could not be copied stays, so its data is not lost.
        if (!job->began || job->copied) ::unlink(pReq->tmpPath);
    });
}

void ReportDownload(InetReqContext *pReq) {
    int result = 0;
    if (pReq->curlResult != CURLE_OK) {
        result = -pReq->curlResult;
    } else if (pReq->localError) {
        result = -CURLE_WRITE_ERROR;
    }
    InetReport(pReq, nullptr, pReq->dataSize, result);
    InetReleaseRequest(pReq);
}

// Back on the loop once the pool is done: report and release.
void AfterWorkingFile(uv_work_t *work, int) {
    auto *job = static_cast<InetCopyJob *>(work->data);
    InetReqContext *pReq = job->pReq;
    pReq->pCopy = nullptr;
    if (job->began && !job->copied) {
        LOG_EX(LOG_Error, "Copy %s --> %s Error: %d\n", pReq->tmpPath, pReq->dlPath, job->rc);
        LOG_EX(LOG_Error, "Download kept in %s\n", pReq->tmpPath);
        pReq->localError = 1;
    }
    delete job;
    zel::GuardedVoid([pReq] { ReportDownload(pReq); });
}

// A download's file is closed: a working file goes to the pool, which copies
// it or removes it, and the report follows; a destination written directly
// holds the bytes that came, whatever the end, and is reported at once.
void CompleteDownload(InetReqContext *pReq) {
    if (std::strcmp(pReq->tmpPath, pReq->dlPath) == 0) {
        ReportDownload(pReq);
        return;
    }
    auto *job = new InetCopyJob;
    job->work.data = job;
    job->pReq = pReq;
    job->complete = pReq->curlResult == CURLE_OK && !pReq->localError && !pReq->isCanceled;
    pReq->pCopy = job;
    if (uv_queue_work(g_pMainLoop, &job->work, EndWorkingFile, AfterWorkingFile) != 0) {
        EndWorkingFile(&job->work);
        AfterWorkingFile(&job->work, 0);
    }
}

// A cancel or InetUnInit while the pool holds the working file: a copy that
// has not begun is not made.
void CancelCopy(InetReqContext *pReq) {
    if (pReq->pCopy != nullptr) pReq->pCopy->cancelled.store(true, std::memory_order_release);
}

void StartClose(InetReqContext *pReq) {
    int fd = pReq->fd;
    pReq->fd = -1;
    int rc = uv_fs_close(g_pMainLoop, &pReq->closeReq, fd, __uvFsCloseCb);
    if (rc < 0) {
        LOG_EX(LOG_Error, "[%s] Error: %d\n", "uv_fs_close", rc);
        uv_fs_req_cleanup(&pReq->closeReq);
        ::close(fd);
        pReq->localError = 1;
        CompleteDownload(pReq);
    }
}

void StartFlush(InetReqContext *pReq) {
    int rc = uv_fs_fdatasync(g_pMainLoop, &pReq->syncReq, pReq->fd, __uvFsDataSyncCb);
    if (rc < 0) {
        LOG_EX(LOG_Error, "[%s] Error: %d\n", "uv_fs_fdatasync", rc);
        uv_fs_req_cleanup(&pReq->syncReq);
        pReq->localError = 1;
        StartClose(pReq);
    }
}

// The end of a transfer, whichever sweep collected it: a download goes down
// its closing chain, a post is reported and released.
void FinishTransfer(InetReqContext *pReq, CURLcode code) {
    if (pReq->unwatched) code = kUnwatchedResult;
    if (pReq->overCap) code = CURLE_FILESIZE_EXCEEDED;
    if (pReq->reqType == INET_REQ_FILE) {
        pReq->curlResult = static_cast<int>(code);
        StartFlush(pReq);
        return;
    }
    InetReport(pReq, pReq->dataBuf.base, pReq->dataSize, code == CURLE_OK ? 0 : -static_cast<int>(code));
    InetReleaseRequest(pReq);
}

// Takes a transfer out of the multi handle and finishes it.
void EndTransfer(InetReqContext *pReq, CURLcode code) {
    Unpause(pReq);
    CURL *easy = pReq->pEasy;
    // A socket's context may outlive the transfer that last asked for it.
    CurlContext *ctx = nullptr;
    DL_FOREACH(g_pContexts, ctx) {
        if (ctx->easy == easy) ctx->easy = nullptr;
    }
    curl_multi_remove_handle(g_pCurl, easy);
    LOG_EX(LOG_Debug, "Cleanup CURL: %p\n", static_cast<void *>(easy));
    curl_easy_cleanup(easy);
    pReq->pEasy = nullptr;
    WatchdogRelease();
    FinishTransfer(pReq, code);
}

// Every request that matches, collected first: finishing one may call the
// caller, who may start or cancel others.
template <typename Pred>
std::vector<InetReqContext *> RequestsWhere(Pred pred) {
    std::vector<InetReqContext *> found;
    ReqHandleItem *item = nullptr;
    ReqHandleItem *tmp = nullptr;
    HASH_ITER(hh, g_ReqHandleTbl, item, tmp) {
        InetReqContext *req = item->pReq;
        if (req != nullptr && pred(req)) found.push_back(req);
    }
    return found;
}

// The requests whose transfer is in the multi handle.
template <typename Pred>
std::vector<InetReqContext *> RunningRequests(Pred pred) {
    return RequestsWhere([&](InetReqContext *r) { return r->pEasy != nullptr && !r->pending && pred(r); });
}

// A request whose transfer never reached the multi handle ends the same way.
void EndUnstarted(InetReqContext *pReq, CURLcode code) {
    pReq->pending = 0;
    curl_easy_cleanup(pReq->pEasy);
    pReq->pEasy = nullptr;
    FinishTransfer(pReq, code);
}

// Transfers whose socket could not be watched would never move again: end
// them with the engine's failure, once each.
void FailUnwatched() {
    if (g_iUnwatched == 0) return;
    g_iUnwatched = 0;
    for (InetReqContext *req : RunningRequests([](InetReqContext *r) { return r->unwatched != 0; })) {
        EndTransfer(req, kUnwatchedResult);
    }
}

void MarkUnwatched(CURL *easy) {
    InetReqContext *req = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char **>(&req));
    if (req == nullptr || req->unwatched) return;
    req->unwatched = 1;
    g_iUnwatched++;
}

// Drains libcurl's finished transfers. Both sweeps finish a transfer the same
// way: which one collects an end is a matter of timing.
void SweepFinished(bool byTimer) {
    CURLMsg *msg = nullptr;
    int pending = 0;
    while ((msg = curl_multi_info_read(g_pCurl, &pending)) != nullptr) {
        if (msg->msg != CURLMSG_DONE) {
            LOG_EX(LOG_Error, "pMsg->msg(%d) != CURLMSG_DONE\n", static_cast<int>(msg->msg));
            return;
        }
        CURL *easy = msg->easy_handle;
        CURLcode code = msg->data.result;
        InetReqContext *req = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char **>(&req));
        if (req == nullptr) {
            curl_multi_remove_handle(g_pCurl, easy);
            LOG_EX(LOG_Debug, "Cleanup CURL: %p\n", static_cast<void *>(easy));
            curl_easy_cleanup(easy);
            continue;
        }
        if (byTimer) g_InetEndsByTimer++;
        EndTransfer(req, code);
    }
}

// The request of one file step of the closing chain; a failed step marks the
// download's data as not where it belongs.
InetReqContext *EndFsStep(uv_fs_t *req) {
    auto *pReq = static_cast<InetReqContext *>(req->data);
    if (req->result < 0) pReq->localError = 1;
    return pReq;
}

}  // namespace

// The log lines stay outside the guards' lambdas, so that they name the callback.
static void __uvFsDataSyncCb(uv_fs_t *req) {
    InetReqContext *pReq = EndFsStep(req);
    if (req->result < 0) LOG_EX(LOG_Error, "[%s] Error: %d\n", __func__, static_cast<int>(req->result));
    uv_fs_req_cleanup(req);
    zel::GuardedVoid([pReq] { StartClose(pReq); });
}

static void __uvFsCloseCb(uv_fs_t *req) {
    InetReqContext *pReq = EndFsStep(req);
    if (req->result < 0) LOG_EX(LOG_Error, "[%s] Error: %d\n", __func__, static_cast<int>(req->result));
    uv_fs_req_cleanup(req);
    zel::GuardedVoid([pReq] { CompleteDownload(pReq); });
}

static void __checkMultiInfo() {
    SweepFinished(false);
}

static void __checkMultiInfoTimeout() {
    SweepFinished(true);
}

// ---- Sockets and the engine timer ---------------------------------------------

static void __uvCloseCb(uv_handle_t *handle) {
    auto *ctx = static_cast<CurlContext *>(handle->data);
    DL_DELETE(g_pContexts, ctx);
    std::free(ctx);
}

namespace {

// Runs libcurl on what has timed out (and on transfers just resumed, which
// libcurl marks so), then collects what ended.
void DriveTimers() {
    int running = 0;
    curl_multi_socket_action(g_pCurl, CURL_SOCKET_TIMEOUT, 0, &running);
    FailUnwatched();
    __checkMultiInfoTimeout();
}

// A transfer whose socket has data once the turn's share is spent is paused
// before libcurl reads it, so that libcurl's own timers cannot read it in this
// turn either; the next turn resumes it. False when it cannot be paused (not
// one of ours, or already paused).
bool PauseUntilNextTurn(CURL *easy) {
    InetReqContext *req = nullptr;
    if (easy == nullptr || curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char **>(&req)) != CURLE_OK ||
        req == nullptr || req->paused || req->pEasy != easy) {
        return false;
    }
    if (curl_easy_pause(easy, CURLPAUSE_RECV) != CURLE_OK) return false;
    InetPauseTransfer(req);
    return true;
}

}  // namespace

static void __curlPollCb(uv_poll_t *handle, int status, int events) {
    zel::GuardedVoid([handle, status, events] {
        if (g_pCurl == nullptr) return;
        auto *ctx = static_cast<CurlContext *>(handle->data);
        // Once the turn's share is spent the socket waits for the next turn
        // (the poll reports it again as long as it is ready).
        BeginTurnWork();
        if (TurnSpent()) {
            if (events & UV_READABLE) PauseUntilNextTurn(ctx->easy);
            return;
        }
        int mask = 0;
        // Reading drains what makes the socket readable, so a socket watched
        // both ways is reported writable at the next event.
        if (events & UV_READABLE) {
            mask = CURL_CSELECT_IN;
        } else if (events & UV_WRITABLE) {
            mask = CURL_CSELECT_OUT;
        }
        if (status < 0) mask |= CURL_CSELECT_ERR;
        int running = 0;
        curl_multi_socket_action(g_pCurl, ctx->sockfd, mask, &running);
        FailUnwatched();
        __checkMultiInfo();
    });
}

static void __onTimeoutCb(uv_timer_t *) {
    zel::GuardedVoid([] {
        if (g_pCurl == nullptr) return;
        BeginTurnWork();
        DriveTimers();
    });
}

static CurlContext *__createCurlContext(curl_socket_t sockfd) {
    auto *ctx = static_cast<CurlContext *>(std::calloc(1, sizeof(CurlContext)));
    if (ctx == nullptr) return nullptr;
    ctx->sockfd = sockfd;
    if (g_pInetPollInit(g_pMainLoop, &ctx->pollHandle, sockfd) != 0) {
        LOG_EX(LOG_Error, "uv_poll_init_socket Error\n");
        std::free(ctx);
        return nullptr;
    }
    ctx->pollHandle.data = ctx;
    DL_APPEND(g_pContexts, ctx);
    return ctx;
}

static int __curlSockCb(CURL *easy, curl_socket_t s, int what, void *, void *socketp) {
    auto *ctx = static_cast<CurlContext *>(socketp);
    switch (what) {
    case CURL_POLL_IN:
    case CURL_POLL_OUT:
    case CURL_POLL_INOUT: {
        if (ctx == nullptr) ctx = __createCurlContext(s);
        if (ctx == nullptr) {
            MarkUnwatched(easy);
            break;
        }
        curl_multi_assign(g_pCurl, s, ctx);
        ctx->easy = easy;
        if (what == CURL_POLL_INOUT) g_InetInOutWatches++;
        int events = 0;
        if (what & CURL_POLL_IN) events |= UV_READABLE;
        if (what & CURL_POLL_OUT) events |= UV_WRITABLE;
        int rc = uv_poll_start(&ctx->pollHandle, events, __curlPollCb);
        if (rc != 0) {
            LOG_EX(LOG_Error, "uv_poll_start Error: %d\n", rc);
            MarkUnwatched(easy);
        }
        break;
    }
    case CURL_POLL_REMOVE:
        if (ctx != nullptr) {
            uv_poll_stop(&ctx->pollHandle);
            uv_close(reinterpret_cast<uv_handle_t *>(&ctx->pollHandle), __uvCloseCb);
            curl_multi_assign(g_pCurl, s, nullptr);
        }
        break;
    default: break;
    }
    return 0;
}

// ---- The turn's share: resuming paused transfers -------------------------------

namespace {

// Paused transfers are resumed in the order they paused, each with the chunk
// libcurl kept for it (which its write callback may take or leave again) and
// run at once, one after the other, until the turn's share is spent; the rest
// wait for the next turn. A cancelled one is ended instead: it is not to
// write again.
void ResumePaused() {
    BeginTurnWork();
    do {
        InetReqContext *req = g_pPaused;
        Unpause(req);
        if (req->isCanceled) {
            EndTransfer(req, CURLE_ABORTED_BY_CALLBACK);
            continue;
        }
        CURLcode rc = curl_easy_pause(req->pEasy, CURLPAUSE_CONT);
        if (rc != CURLE_OK) {
            // libcurl does not end a transfer whose kept chunk could not be
            // written; the engine does.
            EndTransfer(req, rc);
            continue;
        }
        if (!req->paused) DriveTimers();
    } while (g_pPaused != nullptr && !TurnSpent());
    FailUnwatched();
}

}  // namespace

static void __onResumeCb(uv_timer_t *) {
    zel::GuardedVoid([] {
        if (g_pCurl != nullptr && g_pPaused != nullptr) ResumePaused();
    });
}

// The end of a turn: the next one has its share afresh, and the transfers that
// wait are resumed at its start.
static void __onTurnEndCb(uv_check_t *) {
    g_turn = TurnShare{};
    if (g_pPaused != nullptr) uv_timer_start(&g_uvResumeTm, __onResumeCb, 0, 0);
    if (g_bStartsLeft) {
        g_bStartsLeft = false;
        ArmPending();
    }
}

static int __curlTimerCb(CURLM *, long timeoutMs, void *) {
    uint64_t delay = timeoutMs <= 0 ? 1 : static_cast<uint64_t>(timeoutMs);
    uv_timer_start(&g_uvCurlTm, __onTimeoutCb, delay, 0);
    return 0;
}

// ---- Watchdog ---------------------------------------------------------------

namespace {

// Transfers in the multi handle: the ones the watchdog walks.
uint32_t g_uTransfersIn = 0;

// Requests cancelled or cut whose transfer is still in the multi handle end
// here at the latest, so that one whose server went silent (a post never gets
// a progress call) is released all the same.
void ReapCancelled() {
    for (InetReqContext *req : RunningRequests([](InetReqContext *r) { return r->isCanceled != 0; })) {
        EndTransfer(req, CURLE_ABORTED_BY_CALLBACK);
    }
}

// The first running request that breaks a rule is cut. Speed and duration
// are measured from a download's start; a post has none, so only the stall
// rule (no data for more than 10 s once data has come) watches it.
void CutOne(uint32_t now) {
    ReqHandleItem *item = nullptr;
    ReqHandleItem *tmp = nullptr;
    HASH_ITER(hh, g_ReqHandleTbl, item, tmp) {
        InetReqContext *req = item->pReq;
        if (req == nullptr || req->isCanceled || req->pEasy == nullptr || req->pending) continue;
        bool download = req->reqType == INET_REQ_FILE;
        int32_t elapsed = static_cast<int32_t>(now - req->startTime);
        if (download && elapsed > 10 && req->dataSize < 10000u * static_cast<uint32_t>(elapsed)) {
            LOG_EX(LOG_Error, "Download Speed less than 10k/s: %s (%uK/%ds)\n", req->pReqId, req->dataSize / 1000,
                   elapsed);
        } else if (req->lastRecvTime != 0 && now > req->lastRecvTime + 10) {
            LOG_EX(LOG_Error, "Download Timeout: %s\n", req->pReqId);
        } else if (download && elapsed > 1800) {
            LOG_EX(LOG_Error, "Download More than 1800 seconds: %s (%uK/%ds)\n", req->pReqId, req->dataSize / 1000,
                   elapsed);
        } else {
            continue;
        }
        InetReport(req, nullptr, req->dataSize, ZEL_INET_TIMED_OUT);
        return;
    }
}

}  // namespace

static void __onDlTmoutCb(uv_timer_t *) {
    zel::GuardedVoid([] {
        if (g_pCurl == nullptr) return;
        ReapCancelled();
        CutOne(InetNowSec());
    });
}

namespace {

// The first transfer starts the tick, a second after it; the last one's end
// stops it.
void WatchdogTake() {
    if (g_uTransfersIn++ == 0) uv_timer_start(&g_uvDlTm, __onDlTmoutCb, 1000, 1000);
}

void WatchdogRelease() {
    if (g_uTransfersIn > 0 && --g_uTransfersIn == 0) uv_timer_stop(&g_uvDlTm);
}

}  // namespace

// ---- Start and stop ---------------------------------------------------------

namespace {

// InetUnInit's work. Every request not yet reported gets -28, as after a
// cancel; what the callbacks ask meanwhile (a start, another InetUnInit) is
// refused.
void StopEngine() {
    g_bStopping = true;
    for (InetReqContext *req : RequestsWhere([](InetReqContext *r) { return r->pending != 0; })) {
        InetReport(req, nullptr, req->dataSize, ZEL_INET_TIMED_OUT);
        EndUnstarted(req, CURLE_ABORTED_BY_CALLBACK);
    }
    for (InetReqContext *req : RequestsWhere([](InetReqContext *r) { return r->cancelDue != 0; })) {
        ReportCancelDue(req);
    }
    for (InetReqContext *req : RunningRequests([](InetReqContext *) { return true; })) {
        InetReport(req, nullptr, req->dataSize, ZEL_INET_TIMED_OUT);
        EndTransfer(req, CURLE_ABORTED_BY_CALLBACK);
    }
    // Downloads past their transfer (the flush, the close, the working file's
    // copy in the pool) have not been reported either; their chain runs on as
    // a cancelled one's does.
    for (InetReqContext *req : RequestsWhere([](InetReqContext *r) { return r->isCanceled == 0; })) {
        InetReport(req, nullptr, req->dataSize, ZEL_INET_TIMED_OUT);
    }
    curl_multi_cleanup(g_pCurl);
    g_pCurl = nullptr;
    CurlContext *ctx = nullptr;
    CurlContext *tmp = nullptr;
    DL_FOREACH_SAFE(g_pContexts, ctx, tmp) {
        if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(&ctx->pollHandle))) {
            uv_poll_stop(&ctx->pollHandle);
            uv_close(reinterpret_cast<uv_handle_t *>(&ctx->pollHandle), __uvCloseCb);
        }
    }
    uv_timer_stop(&g_uvCurlTm);
    uv_timer_stop(&g_uvDlTm);
    g_uTransfersIn = 0;
    uv_timer_stop(&g_uvPendingTm);
    uv_timer_stop(&g_uvResumeTm);
    uv_check_stop(&g_uvTurnCheck);
    g_iUnwatched = 0;
    curl_global_cleanup();
    g_bUnInitDue = false;
    g_bStartsLeft = false;
    g_bStopping = false;
    g_bEngineRunning = false;
}

// What the callbacks asked, once they have returned: the -28 of cancels made
// inside libcurl, then the transfers started (in the order they were), then
// a stop.
void RunPending() {
    if (!g_bEngineRunning) return;
    for (InetReqContext *req : RequestsWhere([](InetReqContext *r) { return r->cancelDue != 0; })) {
        ReportCancelDue(req);
    }
    for (InetReqContext *req : RequestsWhere([](InetReqContext *r) { return r->pending != 0; })) {
        if (req->isCanceled) {
            EndUnstarted(req, CURLE_ABORTED_BY_CALLBACK);
        } else if (g_turn.starts >= g_turnMaxStarts) {
            g_bStartsLeft = true;
        } else if (HandOver(req) == 0) {
            req->pending = 0;
            g_turn.starts++;
        } else {
            EndUnstarted(req, kUnwatchedResult);
        }
    }
    if (g_bUnInitDue) StopEngine();
}

void __onPendingCb(uv_timer_t *) {
    zel::GuardedVoid([] { RunPending(); });
}

}  // namespace

namespace zel::inet {

// InetInit's work; its log lines name InetInit.
int InetInit() {
    if (g_bEngineRunning) return 0;
    CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
    if (rc != CURLE_OK) {
        LOG_EX(LOG_Error, "curl init error: %d\n", static_cast<int>(rc));
        return static_cast<int>(rc);
    }
    // The bus engine's loop, or libuv's default loop before it runs. The
    // timers stay on the loop of the first start, so a restart reuses them.
    if (!g_bTimersReady) {
        g_pMainLoop = GetDBusDefaultLoop();
        uv_timer_init(g_pMainLoop, &g_uvCurlTm);
        uv_timer_init(g_pMainLoop, &g_uvDlTm);
        uv_timer_init(g_pMainLoop, &g_uvPendingTm);
        uv_timer_init(g_pMainLoop, &g_uvResumeTm);
        uv_check_init(g_pMainLoop, &g_uvTurnCheck);
        // The check handle only marks the turns: it keeps no loop running.
        uv_unref(reinterpret_cast<uv_handle_t *>(&g_uvTurnCheck));
        g_bTimersReady = true;
    }
    g_turnMaxBytes = InetTurnMaxBytes();
    g_turnMaxNs = uint64_t{InetTurnMaxUs()} * 1000;
    g_turnMaxStarts = InetTurnMaxStarts();
    g_turn = TurnShare{};
    g_bStartsLeft = false;
    g_pCurl = curl_multi_init();
    if (g_pCurl == nullptr) {
        LOG_EX(LOG_Error, "curl_multi_init() Error\n");
        curl_global_cleanup();
        return static_cast<int>(CURLE_OUT_OF_MEMORY);
    }
    curl_multi_setopt(g_pCurl, CURLMOPT_SOCKETFUNCTION, __curlSockCb);
    curl_multi_setopt(g_pCurl, CURLMOPT_TIMERFUNCTION, __curlTimerCb);
    if (!g_bLockReady) {
        uv_rwlock_init(&g_uvHashRwLock);
        g_bLockReady = true;
    }
    uv_check_start(&g_uvTurnCheck, __onTurnEndCb);
    g_loopThread.store(pthread_self(), std::memory_order_relaxed);
    g_bLoopThreadKnown.store(true, std::memory_order_release);
    g_bEngineRunning = true;
    return 0;
}

}  // namespace zel::inet

extern "C" {

ZEL_API int InetInit(void) {
    return zel::Guarded(static_cast<int>(CURLE_OUT_OF_MEMORY), [] { return zel::inet::InetInit(); });
}

// Ends every running transfer (those not reported yet get -28, as after a
// cancel; a download's file still goes down the closing chain when the loop
// runs), closes the sockets, stops the timers and releases libcurl. Called
// from one of the engine's callbacks it takes effect once that has returned.
ZEL_API void InetUnInit(void) {
    zel::GuardedVoid([] {
        if (!g_bEngineRunning || !InetOnLoopThread("InetUnInit") || g_bStopping) return;
        if (g_iInCallback > 0) {
            g_bUnInitDue = true;
            ArmPending();
            return;
        }
        StopEngine();
    });
}

}  // extern "C"
