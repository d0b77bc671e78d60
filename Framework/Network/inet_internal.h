// State shared by the network family's source files.
//
// Threads. Everything of the asynchronous side (the engine in inet_api.cpp,
// downloads in inet_download.cpp, posts in inet_post.cpp) runs on the loop's
// thread: the entry points (which refuse any other thread), libcurl's
// callbacks, the poll, check and timer callbacks, the watchdog and the
// completions of the file requests. Only the flush and the close of a
// downloaded file and the end of its working file (the check of the
// destination, the copy, the removal: InetCopyJob) run in libuv's worker pool;
// they touch nothing but their own request's file names and job, which the
// loop leaves alone meanwhile. The blocking upload and the mail run on their
// caller's thread and use none of this.
//
// Who owns what (the locks' order and rules: common/locks.h):
//   what                          writer and readers
//   engine state (g_pMainLoop,    the loop's thread only; InetInit and
//     g_pCurl, the timers, the    InetUnInit run there too
//     turn's share, test counters)
//   request table (g_ReqHandleTbl) the loop's thread only (g_uvHashRwLock
//                                 below is taken around changes, guarding
//                                 nothing more)
//   a request (InetReqContext)    the loop's thread, but for its file names
//                                 and copy job while the pool ends its
//                                 working file (InetCopyJob: its cancelled
//                                 flag is atomic)
//   test seams (g_pInetCopyFile,  set by tests before the engine starts,
//     g_pInetPollInit,            then only read
//     g_pInetUuidGenerate)
//   settings (InetCaBundlePath,   read from the configuration store when
//     the turn's and answer's     needed, on the caller's thread
//     limits)
#ifndef ZEL_INET_INTERNAL_H
#define ZEL_INET_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <curl/curl.h>
#include <uthash.h>
#include <uv.h>

#include "inet_upload.h"
#include "zel_inet.h"

// The CA bundle that every TLS transfer verifies its peer against: the
// configuration key "Global.Network.CaFile" when set, else the device's bundle
// (under ZEL_ROOT when set).
std::string InetCaBundlePath();
// How a transfer takes up TLS: an HTTP transfer when its URL is https, a mail
// transfer on any server, demanded (implicit TLS) or tried (STARTTLS).
enum class InetTls { kByScheme, kMailRequired, kMailTry };
// Sets a transfer's TLS options, the one place that does: the peer verified
// against InetCaBundlePath(); for mail also the level of CURLOPT_USE_SSL
// (first) and the host name checked against the certificate (last).
void InetSetTlsOptions(CURL *easy, InetTls use);
// The most bytes a post's answer may have: "Global.Network.PostAnswerMaxBytes"
// when set above 0, else kInetPostAnswerMaxDefault. Read as each post starts.
constexpr uint32_t kInetPostAnswerMaxDefault = 4u * 1024u * 1024u;
uint32_t InetPostAnswerMaxBytes();
// What one turn of the loop may spend on the data of transfers, whichever
// comes first: "Global.Network.TurnMaxBytes" bytes and "Global.Network.TurnMaxUs"
// microseconds; and how many transfers it may hand to libcurl,
// "Global.Network.TurnMaxStarts". Each when set above 0, else the default.
// Read by InetInit.
constexpr uint32_t kInetTurnMaxBytesDefault = 4u * 1024u * 1024u;
constexpr uint32_t kInetTurnMaxUsDefault = 2000;
constexpr uint32_t kInetTurnMaxStartsDefault = 8;
uint32_t InetTurnMaxBytes();
uint32_t InetTurnMaxUs();
uint32_t InetTurnMaxStarts();
// The longest a mail waits on its server without progress, in seconds: for
// the answer to a command, and with no byte of the message moving;
// "Global.Network.MailStallSeconds" when set above 0, else the default.
// Read as each mail starts.
constexpr uint32_t kInetMailStallSecondsDefault = 120;
uint32_t InetMailStallSeconds();

// ---- URLs (inet_url.cpp) -------------------------------------------------------

// InetMaskUrl, the URL as log lines show it, is declared in inet_upload.h,
// which the log archive upload uses too.

// Whether a transfer may go to the URL: it starts with "http://" or
// "https://" (any case). Anything else, a bare "host/path" included (libcurl
// would guess its scheme from the host name), is refused before it starts.
bool InetUrlSchemeAllowed(const char *pUrl);
// The line that a refused URL gets at LOG_Error, with the masked URL.
#define INET_SCHEME_REFUSED "Refused URL (http and https only): %s\n"
// Keeps libcurl itself to http and https on a transfer handle, for the URL
// and for any redirect it is told to follow.
void InetLimitToHttp(CURL *easy);

// ---- Request record ----------------------------------------------------------

enum { INET_REQ_FILE = 0, INET_REQ_MEMORY = 1 };

constexpr size_t kInetPathMax = 256;  // dlPath and tmpPath, with their NUL

struct InetCopyJob;  // the end of a working file in libuv's pool (inet_api.cpp)

// One asynchronous request (a download or a post), zero-filled when made.
// Owned by the loop's thread from its creation to its release.
struct InetReqContext {
    char *pUrl;                  // copy of the URL (malloc)
    char dlPath[kInetPathMax];   // destination of a download; "" for a post
    char tmpPath[kInetPathMax];  // working file, or the same text as dlPath
    char *pReqId;                // identifier; owned by the table entry once entered
    int reqType;                 // INET_REQ_FILE or INET_REQ_MEMORY
    uint32_t dataSize;           // bytes written to the file / held in memory
    uint32_t lastRecvTime;       // monotonic second of the last data; 0 before
    uint32_t startTime;          // monotonic second of a download's start; 0 for a post
    uv_fs_t openReq;
    uv_fs_t writeReq;
    uv_fs_t syncReq;   // data points to the record
    uv_fs_t closeReq;  // data points to the record
    uv_buf_t dataBuf;  // download: the chunk being written; post: base is the answer
    InetProgressCb pProgressCb;
    InetResultCb pResultCb;
    int isCanceled;  // 1 once the caller has had its one report (cancel,
                     // watchdog, or the final report being made)
    CURL *pEasy;     // null once the engine has collected the transfer's end
    void *pUserData;
    int curlResult;  // libcurl's result of a finished download
    // What the engine adds.
    int fd;                      // the open file of a download; -1 once closed
    int localError;              // 1 once writing the data where it belongs failed
    int unwatched;               // 1 when the engine could not watch its socket: the
                                 // transfer is failed with -CURLE_FAILED_INIT (-2)
    int pending;                 // 1 while not yet handed to libcurl (started from a callback,
                                 // or past the turn's starts)
    int cancelDue;               // 1 while a cancel made inside libcurl still owes its -28
    int paused;                  // 1 while paused until a next turn (by its write callback, or
                                 // before libcurl read what its socket has)
    InetReqContext *pausedPrev;  // the queue of paused transfers, oldest first
    InetReqContext *pausedNext;
    InetCopyJob *pCopy;  // while the pool ends its working file, the job
    // What a post adds.
    uint32_t answerMax;  // the most bytes its answer may have
    int overCap;         // 1 once the answer passed answerMax: it is dropped and
                         // the post fails with -CURLE_FILESIZE_EXCEEDED (-63)
};

// One entry of the request table.
struct ReqHandleItem {
    char *pReqId;  // the key: the request's own identifier text
    InetReqContext *pReq;
    UT_hash_handle hh;
};

// ---- Engine state (inet_api.cpp) ---------------------------------------------
// All of it is read and written on the loop's thread only.
extern uv_loop_t *g_pMainLoop;  // the loop the engine was started on
extern CURLM *g_pCurl;          // the one multi handle; null while the engine is stopped
extern uv_timer_t g_uvCurlTm;   // the engine timer, armed on libcurl's request
extern uv_timer_t g_uvDlTm;     // the watchdog's timer, every 1000 ms while transfers run
// Taken for writing around each insertion into and each removal from the
// table, never for lookups: the loop's thread is the table's only user, so
// the lock guards nothing that thread does not own already. Nothing is
// logged or locked while it is held (common/locks.h).
extern uv_rwlock_t g_uvHashRwLock;
extern ReqHandleItem *g_ReqHandleTbl;  // the request table; null while empty
// Transfers whose end the timer's sweep collected; for tests.
extern uint32_t g_InetEndsByTimer;
// Times libcurl asked for a socket to be watched both ways; for tests.
extern uint32_t g_InetInOutWatches;
// Times a write callback paused its transfer until the next turn; for tests.
extern uint32_t g_InetPauses;
// Copies a finished working file to its destination in libuv's pool
// (CopyFile); tests put one in its place that waits, to act during the copy.
extern int (*g_pInetCopyFile)(const char *pSrcPath, const char *pDstPath);
// Makes the poll handle of a socket libcurl wants watched (uv_poll_init_socket);
// tests put a failing one in its place.
extern int (*g_pInetPollInit)(uv_loop_t *loop, uv_poll_t *handle, uv_os_sock_t sock);
// Fills the 16 random bytes of a request identifier (uuid_generate_random);
// tests put a fixed one in its place to know a working file's name beforehand.
extern void (*g_pInetUuidGenerate)(unsigned char *out);

// ---- The request table (inet_request.cpp) ------------------------------------
// The table, its lock and g_pInetUuidGenerate above are defined there too.

// Enters (or re-points) pReqId; the entry takes ownership of the text. False
// when there was no memory for the entry (the text stays the caller's).
bool __addReqIdToTable(char *pReqId, InetReqContext *pReq);
// Removes the entry and frees its key text; a missing identifier is no error.
void __removeReqIdFromTable(const char *pReqId);
// The request of an identifier, or null (no lock: loop thread only).
InetReqContext *InetFindRequest(const char *pReqId);

// The monotonic clock's whole second (the clock seam, so tests move it).
uint32_t InetNowSec();
// A fresh lower-case random UUID (36 characters, malloc), or null.
char *InetNewRequestId();
// Frees a request that never started (not in the table nor in the multi
// handle): the easy handle, the file, the texts and the record.
void InetDiscardRequest(InetReqContext *pReq);

// ---- The engine's side of a request (inet_api.cpp) -----------------------------

// A new request of that kind, not started: zero-filled but for the caller's
// callback and value, an easy handle, the URL copy and a fresh lower-case
// random UUID (36 characters) as identifier. Null, logged as "curl_easy_init()
// Error", when any of them cannot be made.
InetReqContext *InetNewRequest(int reqType, const char *pUrl, InetResultCb pResultCb, void *pUserData);

// Whether the caller runs on the loop's thread (the thread that started the
// engine); when not, logs "<pCall> called outside the loop's thread: refused".
bool InetOnLoopThread(const char *pCall);

// Hands a prepared easy handle to the multi handle. 0, or libcurl's multi
// code (logged as "Add Handle Error"). Called while a caller's callback runs
// (libcurl refuses calls from inside its own callbacks), or once the turn has
// handed over its TurnMaxStarts, the hand-over waits (until the callback has
// returned, or for the turns that follow, in the order of the starts) and 0
// is returned.
int InetAddTransfer(InetReqContext *pReq);
// Enters a prepared request in the table and hands it to libcurl: its
// identifier, or NULL when either failed (the request is then discarded).
const char *InetStartRequest(InetReqContext *pReq);

// The caller's one report of a request: marks it reported (isCanceled := 1)
// first, so that a cancel from inside the callback does not report again.
void InetReport(InetReqContext *pReq, const char *pData, uint32_t size, int result);
// The caller's cancel: -28 at once, or, from inside libcurl (a progress
// callback), once libcurl has returned.
void InetCancelRequest(InetReqContext *pReq);
// Calls the caller's progress callback.
void InetReportProgress(InetReqContext *pReq, uint8_t percent);

// Releases a request that is finished: its table entry (with the identifier),
// its URL copy, its answer buffer and the record. Its transfer must already
// be out of the multi handle and its file closed.
void InetReleaseRequest(InetReqContext *pReq);

// Runs setUp, the rest of a start call after InetNewRequest; when it ends by
// an exception (no memory) the request is discarded before the exception goes
// on to the entry point's guard. setUp discards the request itself whenever it
// returns NULL.
template <typename F>
const char *InetSetUpRequest(InetReqContext *pReq, F &&setUp) {
    try {
        return setUp();
    } catch (...) {
        InetDiscardRequest(pReq);
        throw;
    }
}

// The share of the loop's turn. Each turn of the loop hands transfers' data to
// the callbacks until the turn has taken TurnMaxBytes or TurnMaxUs (at least
// one chunk a turn, so every transfer moves); what comes after waits for the
// next turn, so the loop's other handles run in between.
// Whether a chunk now goes past this turn's share (the turn's first never does).
bool InetTurnTaken();
// Counts a chunk handed over in this turn.
void InetTurnTake(size_t bytes);
// Queues a transfer paused until the next turn resumes it, and returns what
// its write callback pauses it with (libcurl keeps the chunk and hands it
// over again on the resume).
size_t InetPauseTransfer(InetReqContext *pReq);

// libcurl's data and progress callbacks of both kinds.
size_t __writeDataCb(char *ptr, size_t size, size_t nmemb, void *userdata);
int __progressCb(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);
// The memory mode of __writeDataCb (inet_post.cpp): appends a chunk of a post's answer.
size_t InetWriteMemory(InetReqContext *pReq, const char *ptr, size_t len);

// ---- Downloads (inet_download.cpp) -------------------------------------------
extern uint32_t g_TotalDownloads;  // downloads started since start-up; for the log

// Whether a download to dlPath goes through a working file under /tmp/dl:
// /tmp has at least 100 MiB free and the destination is not under /tmp.
bool InetUseWorkingFile(const char *dlPath, uint64_t tmpFreeBytes);
// dlPath for a URL and a caller's path (null: "./" and the URL's last part).
// false when it does not fit kInetPathMax.
bool InetBuildDestination(const char *pUrl, const char *pPath, char *dlPath);
// The working file for a destination and an identifier; false when it does not fit.
bool InetBuildWorkingPath(const char *dlPath, const char *pReqId, char *tmpPath);
// Makes /tmp/dl (mode 0700) when missing; true when it is a real folder owned
// by this process's user (not a link) that no one else may write, so that a
// working file may go there.
bool InetPrepareWorkingFolder();
// Whether the destination of a download may be written, leaving it as it is:
// 0, or a negative errno, logged as "Open %s Error: %d".
int InetProbeDestination(const char *dlPath);

#endif  // ZEL_INET_INTERNAL_H
