// Server address book: one set of service URLs per server mode. Each URL is
// read from the configuration at "Server.<Mode>.<Service>" when asked, so a
// reload or a change over the bus takes effect at once; the built-in URLs
// answer for the keys that are not there.
#include "zel_companion.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "common/boundary.h"
#include "companion/companion_internal.h"

namespace {

constexpr int kModeCount = MAX_MODE;
constexpr int kServiceCount = 5;

constexpr const char *kModeNames[kModeCount] = {"DEBUG_MODE", "TEST_MODE", "PUBLISH_MODE"};

// Index order of GetCurServerAddr; SERVER_ADDR_LOG_UPLOAD is fixed at 4.
constexpr const char *kServiceNames[kServiceCount] = {"Api", "Ota", "Resource", "Report", "LogUpload"};
static_assert(SERVER_ADDR_LOG_UPLOAD == 4, "the log upload URL sits at index 4");

struct ServerEntry {
    const char *key;
    const char *defaultUrl;
};

constexpr ServerEntry kBook[kModeCount][kServiceCount] = {
    {
        {"Server.Debug.Api", "http://dev.api.velmora.example/api/v1"},
        {"Server.Debug.Ota", "http://dev.api.velmora.example/ota/v1/check"},
        {"Server.Debug.Resource", "http://dev.api.velmora.example/res/v1"},
        {"Server.Debug.Report", "http://dev.api.velmora.example/report/v1"},
        {"Server.Debug.LogUpload", "http://dev.api.velmora.example/log/v1/upload"},
    },
    {
        {"Server.Test.Api", "https://test.api.velmora.example/api/v1"},
        {"Server.Test.Ota", "https://test.api.velmora.example/ota/v1/check"},
        {"Server.Test.Resource", "https://test.api.velmora.example/res/v1"},
        {"Server.Test.Report", "https://test.api.velmora.example/report/v1"},
        {"Server.Test.LogUpload", "https://test.api.velmora.example/log/v1/upload"},
    },
    {
        {"Server.Publish.Api", "https://api.velmora.example/api/v1"},
        {"Server.Publish.Ota", "https://api.velmora.example/ota/v1/check"},
        {"Server.Publish.Resource", "https://api.velmora.example/res/v1"},
        {"Server.Publish.Report", "https://api.velmora.example/report/v1"},
        {"Server.Publish.LogUpload", "https://api.velmora.example/log/v1/upload"},
    },
};

std::atomic<int> g_iServerMode{PUBLISH_MODE};

// The book's addresses are kept by their callers as long as they like, while
// the store's texts last only until their setting changes twice: a copy that
// lives as long as the process.
const char *ServerAddr(int mode, int index) {
    const char *url = CfgGetStringValue(kBook[mode][index].key, kBook[mode][index].defaultUrl);
    const char *kept = zel::companion::KeepForProcess(url);
    return kept ? kept : kBook[mode][index].defaultUrl;
}

}  // namespace

// Selects DEBUG_MODE, TEST_MODE or PUBLISH_MODE (the default); any other mode
// is refused with -EINVAL and the selection stays.
int SetCurrentServerMode(int mode) {
    if (mode < 0 || mode >= kModeCount) return -EINVAL;
    return zel::Guarded(-EINVAL, [mode] {
        g_iServerMode.store(mode);
        return 0;
    });
}

// Prints the current set to standard output, headed by the label.
int DumpCurServerAddr(const char *pTags) {
    return zel::Guarded(-ENOMEM, [pTags] {
        int mode = g_iServerMode.load();
        std::string text = std::string(pTags ? pTags : "Current") + " server addresses (" + kModeNames[mode] + "):\n";
        for (int i = 0; i < kServiceCount; ++i) {
            std::string name = kServiceNames[i];
            name.resize(10, ' ');
            text += "  [" + std::to_string(i) + "] " + name + ServerAddr(mode, i) + "\n";
        }
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : -EIO;
    });
}

// The URL at that index of the current set (SERVER_ADDR_LOG_UPLOAD for the log
// upload), owned by the book; NULL for an index outside the set.
const char *GetCurServerAddr(int index) {
    if (index < 0 || index >= kServiceCount) return nullptr;
    return zel::Guarded(static_cast<const char *>(nullptr),
                        [index] { return ServerAddr(g_iServerMode.load(), index); });
}
