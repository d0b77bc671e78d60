// The log archive upload: the device's backup script packs the logs into up to
// two archives, and each one is sent with the identity fields to the current
// server's log address.
#include "log_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/boundary.h"
#include "common/clock.h"
#include "common/device_paths.h"
#include "common/locks.h"
#include "Framework/Network/inet_upload.h"
#include "zel_companion.h"

// The fields are shared records: one upload at a time fills and sends them.
uv_mutex_t g_logUploadLock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// How long before the script's start an archive may have been changed: file
// stamps come from the kernel's coarse clock, a tick behind, and some file
// systems keep them in steps of 2 s.
constexpr int64_t kArchiveStampSlackSec = 2;

// One archive after the script ran: not there, refused (why), or open.
struct Archive {
    std::string path;
    bool present = false;
    const char *refusal = nullptr;
    int fd = -1;
    Archive() = default;
    Archive(const Archive &) = delete;
    Archive &operator=(const Archive &) = delete;
    ~Archive() {
        if (fd >= 0) ::close(fd);
    }
};

// Anything at the path counts as there. It is taken only when it is what the
// backup script has just written: opened without following a link and
// without blocking, a regular file with one name, owned by this process's
// user, changed (ctime, which no file call can set back) no earlier than the
// slack before the script started. Anything else, a link or a file planted by
// another user in the shared /tmp, is refused and left where it is.
void OpenArchive(Archive &a, int64_t scriptStart) {
    int fd = ::open(a.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return;
    a.present = true;
    if (fd < 0) {
        a.refusal = errno == ELOOP ? "a symbolic link" : "cannot be opened";
        return;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        a.refusal = "not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        a.refusal = "owned by another user";
    } else if (st.st_nlink != 1) {
        a.refusal = "a file with more than one name";
    } else if (static_cast<int64_t>(st.st_ctim.tv_sec) < scriptStart - kArchiveStampSlackSec) {
        a.refusal = "not written by the backup script";
    }
    if (a.refusal != nullptr) {
        ::close(fd);
        return;
    }
    a.fd = fd;
}

// Deletes a sent archive while its path still names the file that was sent.
// A file of this user in a sticky folder cannot be renamed or replaced by
// another user, so the name does not change between the look and the unlink.
void RemoveSent(const Archive &a) {
    struct stat sent;
    struct stat now;
    if (::fstat(a.fd, &sent) != 0 || ::lstat(a.path.c_str(), &now) != 0) return;
    if (now.st_dev == sent.st_dev && now.st_ino == sent.st_ino) ::unlink(a.path.c_str());
}

void SetValue(PostParam &field, const char *text) {
    size_t n = strnlen(text, sizeof(field.value) - 1);
    std::memcpy(field.value, text, n);
    field.value[n] = '\0';
}

}  // namespace

// The exported call's body, under the same name so that its log lines carry it.
namespace zel::log {

int HttpPostLogFile(const char *content) {
    zel::MutexGuard lock(&g_logUploadLock);
    const char *url = GetCurServerAddr(4);
    const time_t now = static_cast<time_t>(zel::clock::WallNow().sec);

    // The device's command line starts with a blank; kept as it is.
    const std::string script = " " + zel::DevicePath(zel::kBackupScript);
    const int64_t scriptStart = zel::clock::WallNow().sec;
    int status = std::system(script.c_str());
    (void)status;

    Archive archives[2];
    archives[0].path = zel::DevicePath(zel::kRamLogArchive);
    archives[1].path = zel::DevicePath(zel::kNandLogArchive);
    for (Archive &a : archives) OpenArchive(a, scriptStart);
    if (!archives[0].present && !archives[1].present) return ZEL_LOG_NO_ARCHIVE;

    struct tm tm;
    LogLocalTime(now, &tm);
    char datetime[64];
    std::snprintf(datetime, sizeof(datetime), "%04u-%02u-%02u %02u:%02u:%02u", static_cast<unsigned>(tm.tm_year + 1900),
                  static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                  static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                  static_cast<unsigned>(tm.tm_sec));
    SetValue(g_PostLogParams[5], datetime);
    SetValue(g_PostLogParams[6], (content != nullptr && std::strlen(content) >= 2) ? content : "{}");

    // The RAM archive first; the last upload made gives the result. An
    // archive is deleted only when the server took it, else kept for a later
    // call; a refused one counts as an archive that could not be sent.
    const std::string shownUrl = url ? InetMaskUrl(url) : "";
    int result = 0;
    for (const Archive &a : archives) {
        if (!a.present) continue;
        if (a.refusal != nullptr) {
            LOG_EX(LOG_Error, "Log archive %s refused: %s\n", a.path.c_str(), a.refusal);
            result = ZEL_LOG_UPLOAD_FAILED;
        } else {
            result = zel::inet::InetHttpUploadFileSync(url, a.path.c_str(), a.fd, g_pLogParamsArray);
        }
        if (result == 0) {
            LOG_EX(LOG_Debug, "Upload Log Data [%s] To Server [%s]\n", a.path.c_str(), shownUrl.c_str());
            RemoveSent(a);
        } else {
            LOG_EX(LOG_Error, "Upload Log Data [%s] To Server [%s]\n", a.path.c_str(), shownUrl.c_str());
        }
    }
    return result;
}

}  // namespace zel::log

extern "C" {

ZEL_API int HttpPostLogFile(const char *content) {
    return zel::Guarded(ZEL_LOG_UPLOAD_NO_HANDLE, ZEL_LOG_UPLOAD_FAILED,
                        [content] { return zel::log::HttpPostLogFile(content); });
}

}  // extern "C"
