// Asynchronous file downloads on the transfer engine, and cancelling by identifier.
#include "inet_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/boundary.h"
#include "common/device_paths.h"
#include "zel_companion.h"
#include "zel_log.h"

uint32_t g_TotalDownloads = 0;

namespace {

constexpr uint64_t kWorkingFileMinFree = 104857600;  // 100 MiB free on /tmp

const char *LastPart(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

std::string ParentFolder(const char *path) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

// A destination opened for writing: its descriptor, or the refusal.
struct Destination {
    int fd = -1;
    int error = 0;              // negative errno when refused
    const char *why = nullptr;  // the rule that refused it, or null
    bool created = false;       // this open made the file
};

// Opens a download's destination without blocking (a FIFO or a device is
// never waited for) and applies the kernel's protected_symlinks and
// protected_regular rules whatever the host's settings are: in a sticky
// world-writable folder such as /tmp, a final link is followed only when this
// process's user or the folder's owner owns it, and an existing file of
// another user is not written into (writeInto). Anything but a regular file
// is refused, normally before it is opened; the check of the open descriptor
// catches one put there in between. A new file is made exclusively, never
// through a link. Nothing is truncated here.
Destination OpenDestination(const char *path, int access, bool writeInto) {
    Destination d;
    const int flags = access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    struct stat dir;
    struct stat st;
    if (::stat(ParentFolder(path).c_str(), &dir) != 0) {
        d.error = -errno;
        return d;
    }
    const bool shared = (dir.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    const uid_t me = ::geteuid();
    auto foreign = [&](uid_t owner) { return shared && owner != me && owner != dir.st_uid; };
    d.fd = ::open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (d.fd >= 0) {
        d.created = true;
        return d;
    }
    if (errno != EEXIST || ::lstat(path, &st) != 0) {
        d.error = -errno;
        return d;
    }
    const bool viaLink = S_ISLNK(st.st_mode);
    if (viaLink && foreign(st.st_uid)) {
        d.error = -EACCES;
        d.why = "a link of another user in a shared folder";
        return d;
    }
    if (!viaLink && !S_ISREG(st.st_mode)) {
        d.error = -EINVAL;
        d.why = "not a regular file";
        return d;
    }
    // A link elsewhere, or one of ours, is followed as it always was (a
    // dangling one makes the file it names).
    d.fd = viaLink ? ::open(path, flags | O_CREAT, 0600) : ::open(path, flags | O_NOFOLLOW);
    if (d.fd < 0) {
        d.error = -errno;
        return d;
    }
    int fl = -1;
    if (::fstat(d.fd, &st) != 0) {
        d.error = -errno;
    } else if (!S_ISREG(st.st_mode)) {
        d.error = -EINVAL;
        d.why = "not a regular file";
    } else if (writeInto && !viaLink && foreign(st.st_uid)) {
        d.error = -EACCES;
        d.why = "a file of another user in a shared folder";
    } else if ((fl = ::fcntl(d.fd, F_GETFL)) < 0 || ::fcntl(d.fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        d.error = -errno;
    }
    if (d.error != 0) {
        ::close(d.fd);
        d.fd = -1;
    }
    return d;
}

void LogRefused(const char *path, const Destination &d) {
    if (d.why != nullptr) {
        LOG_EX(LOG_Error, "Open %s Error: %d (%s)\n", path, d.error, d.why);
    } else {
        LOG_EX(LOG_Error, "Open %s Error: %d\n", path, d.error);
    }
}

// The destination written directly: emptied only once it passed the checks.
int OpenDirectDestination(const char *path) {
    Destination d = OpenDestination(path, O_RDWR, true);
    if (d.fd >= 0 && !d.created && ::ftruncate(d.fd, 0) != 0) {
        d.error = -errno;
        ::close(d.fd);
        d.fd = -1;
    }
    if (d.fd < 0) LogRefused(path, d);
    return d.fd;
}

size_t WriteFileChunk(InetReqContext *pReq, char *ptr, size_t len) {
    pReq->lastRecvTime = InetNowSec();
    size_t done = 0;
    // The whole chunk goes to the file; a write that stops short is retried
    // for the rest, and an error ends the transfer with libcurl's write error.
    while (done < len) {
        pReq->dataBuf = uv_buf_init(ptr + done, static_cast<unsigned int>(len - done));
        int n = uv_fs_write(g_pMainLoop, &pReq->writeReq, pReq->fd, &pReq->dataBuf, 1, -1, nullptr);
        uv_fs_req_cleanup(&pReq->writeReq);
        if (n == UV_EINTR) continue;
        if (n <= 0) {
            LOG_EX(LOG_Error, "Write %s Error: %d\n", pReq->tmpPath, n == 0 ? UV_EIO : n);
            pReq->localError = 1;
            break;
        }
        done += static_cast<size_t>(n);
        pReq->dataSize += static_cast<uint32_t>(n);
    }
    return done;
}

}  // namespace

bool InetUseWorkingFile(const char *dlPath, uint64_t tmpFreeBytes) {
    std::string tmpPrefix = zel::DevicePath(zel::kTmpDir) + "/";
    return tmpFreeBytes >= kWorkingFileMinFree && std::strncmp(dlPath, tmpPrefix.c_str(), tmpPrefix.size()) != 0;
}

bool InetBuildDestination(const char *pUrl, const char *pPath, char *dlPath) {
    int n = (pPath != nullptr && pPath[0] != '\0') ? std::snprintf(dlPath, kInetPathMax, "%s", pPath)
                                                   : std::snprintf(dlPath, kInetPathMax, "./%s", LastPart(pUrl));
    return n >= 0 && static_cast<size_t>(n) < kInetPathMax;
}

bool InetBuildWorkingPath(const char *dlPath, const char *pReqId, char *tmpPath) {
    std::string dir = zel::DevicePath(zel::kDownloadDir);
    int n = std::snprintf(tmpPath, kInetPathMax, "%s/%s_%s.dl", dir.c_str(), LastPart(dlPath), pReqId);
    return n >= 0 && static_cast<size_t>(n) < kInetPathMax;
}

bool InetPrepareWorkingFolder() {
    std::string dir = zel::DevicePath(zel::kDownloadDir);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The destination is opened (made when missing) and closed again; a file made
// here is removed, so that the destination stays as it was.
int InetProbeDestination(const char *dlPath) {
    Destination d = OpenDestination(dlPath, O_WRONLY, false);
    if (d.fd < 0) {
        LogRefused(dlPath, d);
        return d.error;
    }
    ::close(d.fd);
    if (d.created) ::unlink(dlPath);
    return 0;
}

size_t __writeDataCb(char *ptr, size_t size, size_t nmemb, void *userdata) {
    return zel::Guarded(size_t{0}, [=] {
        auto *pReq = static_cast<InetReqContext *>(userdata);
        // A transfer whose data cannot be written where it belongs takes no more.
        if (pReq->isCanceled || pReq->localError) return size_t{0};
        // Past the turn's share the chunk waits in libcurl for the next turn.
        if (InetTurnTaken()) return InetPauseTransfer(pReq);
        size_t len = size * nmemb;
        size_t taken =
            pReq->reqType == INET_REQ_MEMORY ? InetWriteMemory(pReq, ptr, len) : WriteFileChunk(pReq, ptr, len);
        InetTurnTake(taken);
        return taken;
    });
}

int __progressCb(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto *pReq = static_cast<InetReqContext *>(clientp);
    if (pReq->pProgressCb != nullptr) {
        // libcurl does not know the size before the headers (or at all, for a
        // body without a length): that is 0 percent.
        curl_off_t percent = dltotal > 0 ? dlnow * 100 / dltotal : 0;
        if (percent > 100) percent = 100;
        InetReportProgress(pReq, static_cast<uint8_t>(percent));
    }
    if (pReq->isCanceled) {
        LOG_EX(LOG_Debug, "Cancel Download: %s\n", pReq->pReqId);
        return -CURLE_OPERATION_TIMEDOUT;
    }
    return 0;
}

namespace {

const char *SetUpDownload(InetReqContext *req, const char *pUrl, const char *pPath, InetProgressCb pProgressCb,
                          uint64_t tmpFree);

// Where a download writes while its data comes: a working file under
// /tmp/dl (InetUseWorkingFile), or its destination directly.
enum class WorkingFile {
    kWorking,             // tmpPath is the working file; the destination may be written
    kDirect,              // tmpPath is the destination
    kFolderRefused,       // a working file was due but its folder was refused: direct
    kPathTooLong,         // the working file's name does not fit: the download fails
    kDestinationRefused,  // the destination may not be written (logged): the download fails
};

// Fills the request's tmpPath for the choice (left as it was when the
// download fails).
WorkingFile ChooseWorkingFile(InetReqContext *req, uint64_t tmpFree) {
    if (!InetUseWorkingFile(req->dlPath, tmpFree)) {
        std::memcpy(req->tmpPath, req->dlPath, kInetPathMax);
        return WorkingFile::kDirect;
    }
    if (!InetPrepareWorkingFolder()) {
        std::memcpy(req->tmpPath, req->dlPath, kInetPathMax);
        return WorkingFile::kFolderRefused;
    }
    if (!InetBuildWorkingPath(req->dlPath, req->pReqId, req->tmpPath)) return WorkingFile::kPathTooLong;
    if (InetProbeDestination(req->dlPath) != 0) return WorkingFile::kDestinationRefused;
    return WorkingFile::kWorking;
}

const char *StartDownload(const char *pUrl, const char *pPath, InetResultCb pResultCb, InetProgressCb pProgressCb,
                          void *pUserData) {
    uint64_t tmpFree = GetPartitionFreeSize((zel::DevicePath(zel::kTmpDir) + "/").c_str());
    if (pUrl == nullptr || pUrl[0] == '\0' || pResultCb == nullptr) return nullptr;
    LOG_EX(LOG_Debug, "Begin Download: %s --> %s\n", InetMaskUrl(pUrl).c_str(), pPath ? pPath : "(null)");
    if (!InetUrlSchemeAllowed(pUrl)) {
        LOG_EX(LOG_Error, INET_SCHEME_REFUSED, InetMaskUrl(pUrl).c_str());
        return nullptr;
    }
    if (g_pCurl == nullptr) {
        LOG_EX(LOG_Error, "Transfer engine not started: %s\n", InetMaskUrl(pUrl).c_str());
        return nullptr;
    }

    InetReqContext *req = InetNewRequest(INET_REQ_FILE, pUrl, pResultCb, pUserData);
    if (req == nullptr) return nullptr;
    return InetSetUpRequest(req, [=] { return SetUpDownload(req, pUrl, pPath, pProgressCb, tmpFree); });
}

const char *SetUpDownload(InetReqContext *req, const char *pUrl, const char *pPath, InetProgressCb pProgressCb,
                          uint64_t tmpFree) {
    req->pProgressCb = pProgressCb;
    req->startTime = InetNowSec();

    if (!InetBuildDestination(pUrl, pPath, req->dlPath)) {
        LOG_EX(LOG_Error, "Destination path too long (%u bytes at most): %s\n", static_cast<unsigned>(kInetPathMax - 1),
               pPath ? pPath : InetMaskUrl(pUrl).c_str());
        InetDiscardRequest(req);
        return nullptr;
    }
    // The choice's log lines are made here, so that they name this function.
    const WorkingFile choice = ChooseWorkingFile(req, tmpFree);
    if (choice == WorkingFile::kFolderRefused) {
        LOG_EX(LOG_Warn, "Working folder %s refused, writing %s directly\n", zel::DevicePath(zel::kDownloadDir).c_str(),
               req->dlPath);
    }
    if (choice == WorkingFile::kPathTooLong) {
        LOG_EX(LOG_Error, "Working path too long (%u bytes at most) for %s\n", static_cast<unsigned>(kInetPathMax - 1),
               req->dlPath);
    }
    if (choice == WorkingFile::kPathTooLong || choice == WorkingFile::kDestinationRefused) {
        InetDiscardRequest(req);
        return nullptr;
    }
    const bool working = choice == WorkingFile::kWorking;
    int flags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
    // A name that is already there (or a link planted there) is never
    // written through.
    if (working) flags |= O_EXCL | O_NOFOLLOW;

    req->syncReq.data = req;
    req->closeReq.data = req;
    int fd = -1;
    if (working) {
        fd = uv_fs_open(g_pMainLoop, &req->openReq, req->tmpPath, flags, 0600, nullptr);
        uv_fs_req_cleanup(&req->openReq);
        if (fd < 0) LOG_EX(LOG_Error, "Open %s Error: %d\n", req->tmpPath, fd);
    } else {
        fd = OpenDirectDestination(req->tmpPath);
    }
    if (fd < 0) {
        InetDiscardRequest(req);
        return nullptr;
    }
    req->fd = fd;

    CURL *easy = req->pEasy;
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, __writeDataCb);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, req);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, req);
    curl_easy_setopt(easy, CURLOPT_URL, pUrl);
    InetLimitToHttp(easy);
    // libcurl's 16 KiB receive buffer costs a write on the loop per 16 KiB and
    // keeps a fast download at three quarters of the command line's speed;
    // 128 KiB reaches it, while a larger buffer only lengthens what one turn of
    // the loop may read and write. It changes nothing else about the transfer.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 128L * 1024L);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, __progressCb);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, req);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 10000L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 10L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 10L);
    InetSetTlsOptions(easy, InetTls::kByScheme);

    LOG_EX(LOG_Debug, "Download(%u): %s --> %p\n", g_TotalDownloads, req->pReqId, static_cast<void *>(easy));
    g_TotalDownloads++;
    return InetStartRequest(req);
}

int CancelRequest(const char *pReqId) {
    if (!InetOnLoopThread("InetCancelDownload")) return 0;
    InetReqContext *req = InetFindRequest(pReqId);
    if (req != nullptr) InetCancelRequest(req);
    return 0;
}

}  // namespace

extern "C" {

ZEL_API const char *InetHttpDlFileAsync(const char *pUrl, const char *pPath, InetResultCb pResultCb,
                                        InetProgressCb pProgressCb, void *pUserData) {
    return zel::Guarded(static_cast<const char *>(nullptr),
                        [=] { return StartDownload(pUrl, pPath, pResultCb, pProgressCb, pUserData); });
}

ZEL_API int InetCancelDownload(const char *pReqId) {
    return zel::Guarded(0, [pReqId] { return CancelRequest(pReqId); });
}

}  // extern "C"
