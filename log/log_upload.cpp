// The log archive upload: the device's backup script packs the logs into up to
// two archives, and each one is sent with the identity fields to the current
// server's log address.
#include "log_internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "common/boundary.h"
#include "common/clock.h"
#include "common/device_paths.h"
#include "zel_companion.h"
#include "zel_inet.h"

namespace {

// The fields are shared records: one upload at a time fills and sends them.
std::mutex g_logUploadMutex;

bool Exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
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
    std::lock_guard<std::mutex> lock(g_logUploadMutex);
    const char *url = GetCurServerAddr(4);
    const time_t now = static_cast<time_t>(zel::clock::WallNow().sec);

    // The device's command line starts with a blank; kept as it is.
    const std::string script = " " + zel::DevicePath(zel::kBackupScript);
    int status = std::system(script.c_str());
    (void)status;

    const std::string ramArchive = zel::DevicePath(zel::kRamLogArchive);
    const std::string nandArchive = zel::DevicePath(zel::kNandLogArchive);
    const bool haveRam = Exists(ramArchive);
    const bool haveNand = Exists(nandArchive);
    if (!haveRam && !haveNand) return -29;

    struct tm tm;
    localtime_r(&now, &tm);
    char datetime[64];
    std::snprintf(datetime, sizeof(datetime), "%04u-%02u-%02u %02u:%02u:%02u", static_cast<unsigned>(tm.tm_year + 1900),
                  static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                  static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                  static_cast<unsigned>(tm.tm_sec));
    SetValue(g_PostLogParams[5], datetime);
    SetValue(g_PostLogParams[6], (content != nullptr && std::strlen(content) >= 2) ? content : "{}");

    // The RAM archive first; the last upload made gives the result. An
    // archive is deleted only when the server took it, else kept for a later call.
    int result = 0;
    const std::pair<bool, const std::string *> archives[] = {{haveRam, &ramArchive}, {haveNand, &nandArchive}};
    for (const auto &[present, path] : archives) {
        if (!present) continue;
        result = InetHttpUploadFileSync(url, path->c_str(), g_pLogParamsArray);
        if (result == 0) {
            LOG_EX(LOG_Debug, "Upload Log Data [%s] To Server [%s]\n", path->c_str(), url ? url : "");
            ::unlink(path->c_str());
        } else {
            LOG_EX(LOG_Error, "Upload Log Data [%s] To Server [%s]\n", path->c_str(), url ? url : "");
        }
    }
    return result;
}

}  // namespace zel::log

extern "C" {

ZEL_API int HttpPostLogFile(const char *content) {
    return zel::Guarded(-20, -34, [content] { return zel::log::HttpPostLogFile(content); });
}

}  // extern "C"
