// The blocking multipart upload: one file and a list of text fields in one
// POST, on the caller's thread with a transfer handle of its own.
#include "inet_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <curl/curl.h>

#include "common/boundary.h"
#include "inet_internal.h"
#include "zel_log.h"

namespace {

// The server's answer is not wanted: every chunk is taken and dropped.
size_t __uploadCb(char *, size_t size, size_t nmemb, void *) {
    return size * nmemb;
}

// Owns the handle, the form and a file the upload opened itself, for every
// way out of the upload.
struct UploadHandles {
    CURL *easy = nullptr;
    curl_mime *form = nullptr;
    int ownFd = -1;
    ~UploadHandles() {
        // The form outlives its use by the handle, so the handle goes first.
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (form != nullptr) curl_mime_free(form);
        if (ownFd >= 0) ::close(ownFd);
    }
};

const char *BaseName(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Adds the part "file" from the open file fd (read while sending, never
// loaded whole), then one part per field in list order, names and values
// copied. libcurl reads the file through its /proc/self/fd name, which names
// the open file itself: what was opened and checked is what is sent, whatever
// becomes of the path meanwhile. The part keeps the path's base name.
CURLcode BuildForm(curl_mime *form, int fd, const char *pFilePath, const PostParam *pParams) {
    curl_mimepart *part = curl_mime_addpart(form);
    if (part == nullptr) return CURLE_OUT_OF_MEMORY;
    CURLcode rc = curl_mime_name(part, "file");
    if (rc != CURLE_OK) return rc;
    // A file that is not a regular file (a folder would read as empty, a FIFO
    // would block) fails here, before anything is sent.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return CURLE_READ_ERROR;
    char fdPath[32];
    std::snprintf(fdPath, sizeof(fdPath), "/proc/self/fd/%d", fd);
    rc = curl_mime_filedata(part, fdPath);
    if (rc != CURLE_OK) return rc;
    rc = curl_mime_filename(part, BaseName(pFilePath));
    if (rc != CURLE_OK) return rc;
    for (const PostParam *p = pParams; p != nullptr; p = p->next) {
        part = curl_mime_addpart(form);
        if (part == nullptr) return CURLE_OUT_OF_MEMORY;
        rc = curl_mime_name(part, p->name);
        if (rc != CURLE_OK) return rc;
        rc = curl_mime_data(part, p->value, CURL_ZERO_TERMINATED);
        if (rc != CURLE_OK) return rc;
    }
    return CURLE_OK;
}

}  // namespace

// The exported call's body, under the same name so that its log lines carry it.
namespace zel::inet {

int InetHttpUploadFileSync(const char *pUrl, const char *pFilePath, int fd, const PostParam *pParams) {
    if (pUrl == nullptr || pUrl[0] == '\0') {
        LOG_EX(LOG_Error, "Url: %s(%p)\n", pUrl ? pUrl : "", static_cast<const void *>(pUrl));
        return ZEL_INET_BAD_ARGUMENT;
    }
    if (pFilePath == nullptr || pFilePath[0] == '\0') {
        LOG_EX(LOG_Error, "Url: %s(%p)\n", pFilePath ? pFilePath : "", static_cast<const void *>(pFilePath));
        return ZEL_INET_BAD_ARGUMENT;
    }
    if (!InetUrlSchemeAllowed(pUrl)) {
        LOG_EX(LOG_Error, INET_SCHEME_REFUSED, InetMaskUrl(pUrl).c_str());
        return ZEL_INET_BAD_ARGUMENT;
    }
    const std::string shownUrl = InetMaskUrl(pUrl);

    UploadHandles h;
    h.easy = curl_easy_init();
    if (h.easy == nullptr) {
        LOG_EX(LOG_Error, "curl_easy_init() Error\n");
        return ZEL_INET_NO_HANDLE;
    }
    h.form = curl_mime_init(h.easy);
    if (h.form == nullptr) {
        LOG_EX(LOG_Error, "Upload %s File %s Error %s(%d)\n", shownUrl.c_str(), pFilePath,
               curl_easy_strerror(CURLE_OUT_OF_MEMORY), CURLE_OUT_OF_MEMORY);
        return ZEL_INET_UPLOAD_FAILED;
    }
    // The caller's path is opened as the caller gave it (links followed),
    // without blocking on a FIFO.
    if (fd < 0) fd = h.ownFd = ::open(pFilePath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    CURLcode rc = fd < 0 ? CURLE_READ_ERROR : BuildForm(h.form, fd, pFilePath, pParams);
    if (rc != CURLE_OK) {
        LOG_EX(LOG_Error, "Upload %s File %s Error %s(%d)\n", shownUrl.c_str(), pFilePath, curl_easy_strerror(rc), rc);
        return ZEL_INET_UPLOAD_FAILED;
    }

    curl_easy_setopt(h.easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(h.easy, CURLOPT_POST, 1L);
    curl_easy_setopt(h.easy, CURLOPT_URL, pUrl);
    InetLimitToHttp(h.easy);
    curl_easy_setopt(h.easy, CURLOPT_MIMEPOST, h.form);
    curl_easy_setopt(h.easy, CURLOPT_WRITEFUNCTION, __uploadCb);
    curl_easy_setopt(h.easy, CURLOPT_CONNECTTIMEOUT, 10L);
    InetSetTlsOptions(h.easy, InetTls::kByScheme);
    curl_easy_setopt(h.easy, CURLOPT_VERBOSE, 0L);
    // Any thread may upload: name resolution must not rely on signals.
    curl_easy_setopt(h.easy, CURLOPT_NOSIGNAL, 1L);

    rc = curl_easy_perform(h.easy);
    if (rc != CURLE_OK) {
        LOG_EX(LOG_Error, "Upload %s File %s Error %s(%d)\n", shownUrl.c_str(), pFilePath, curl_easy_strerror(rc), rc);
        return ZEL_INET_UPLOAD_FAILED;
    }
    // A server that refuses the upload answers with an error status; the
    // caller must not take that for a delivered file.
    long status = 0;
    curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
        LOG_EX(LOG_Error, "Upload %s File %s Error HTTP status %ld\n", shownUrl.c_str(), pFilePath, status);
        return ZEL_INET_UPLOAD_FAILED;
    }
    return 0;
}

}  // namespace zel::inet

extern "C" {

ZEL_API int InetHttpUploadFileSync(const char *pUrl, const char *pFilePath, PostParam *pParams) {
    return zel::Guarded(ZEL_INET_NO_HANDLE, ZEL_INET_UPLOAD_FAILED,
                        [=] { return zel::inet::InetHttpUploadFileSync(pUrl, pFilePath, -1, pParams); });
}

}  // extern "C"
