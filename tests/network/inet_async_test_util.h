// Helpers of the asynchronous network suites: the engine started in a child
// with the log on, a real loop run until something holds, and the reports
// that reached the callbacks.
#ifndef ZEL_INET_ASYNC_TEST_UTIL_H
#define ZEL_INET_ASYNC_TEST_UTIL_H

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "Framework/Network/inet_internal.h"
#include "net_servers.h"
#include "zel_companion.h"
#include "zel_log.h"
#include "zel_test.h"

namespace zel::test {

struct InetReport {
    bool hasData = false;
    std::string data;  // the answer, with the NUL the engine keeps after it
    uint32_t size = 0;
    std::string url;
    std::string path;
    std::string id;
    int result = 1;
    void *user = nullptr;
};

inline std::vector<InetReport> g_inetReports;
inline std::vector<int> g_inetPercents;

inline void RecordReport(const char *pData, uint32_t size, const char *pUrl, const char *pPath, const char *pReqId,
                         int result, void *pUserData) {
    InetReport r;
    r.hasData = pData != nullptr;
    if (pData != nullptr) r.data.assign(pData, size + 1);
    r.size = size;
    r.url = pUrl ? pUrl : "(null)";
    r.path = pPath ? pPath : "(null)";
    r.id = pReqId ? pReqId : "(null)";
    r.result = result;
    r.user = pUserData;
    g_inetReports.push_back(r);
}

inline void RecordPercent(const char *, const char *, uint8_t percent, void *) {
    g_inetPercents.push_back(percent);
}

// The reports of one identifier.
inline std::vector<InetReport> ReportsOf(const std::string &id) {
    std::vector<InetReport> found;
    for (const InetReport &r : g_inetReports) {
        if (r.id == id) found.push_back(r);
    }
    return found;
}

// Companion configuration (CA bundle when given, and further settings of the
// group Global.Network such as "PostAnswerMaxBytes = 1000;"), the log, the engine.
// The log's bounds are raised: the tests read the console for the lines they
// expect, and a flood of refusals must not push one of them out.
inline void StartEngine(const std::string &caFile = "", const std::string &networkSettings = "") {
    std::string cfg =
        "Global: { Log: { Enable = true; Level = 0x11F; LogToFile = false; QueueBytes = 33554432; "
        "ConsoleBufferBytes = 33554432; }; Network: { ";
    if (!caFile.empty()) cfg += "CaFile = \"" + caFile + "\"; ";
    cfg += networkSettings + " }; };\n";
    WriteCompanionConfig(cfg);
    CfgFileInit();
    ZEL_InitLOG("inet", 0, 1);
    ZEL_RunLogService();
    ASSERT_EQ(0, InetInit());
}

// Runs the engine's loop until pred holds or timeoutMs pass.
inline bool RunUntil(const std::function<bool()> &pred, int timeoutMs = 5000) {
    for (int waited = 0; waited < timeoutMs * 2; waited++) {
        uv_run(g_pMainLoop, UV_RUN_NOWAIT);
        if (pred()) return true;
        usleep(500);
    }
    return pred();
}

// Runs the loop for a while (to see that nothing more arrives).
inline void RunFor(int ms) {
    RunUntil([] { return false; }, ms);
}

inline bool TableEmpty() {
    return g_ReqHandleTbl == nullptr;
}

// Waits until the log's output reached the console with that text.
inline bool LogShows(const std::string &text, int timeoutMs = 3000) {
    return WaitFor([&] { return ChildConsole().find(text) != std::string::npos; }, timeoutMs);
}

}  // namespace zel::test

#endif  // ZEL_INET_ASYNC_TEST_UTIL_H
