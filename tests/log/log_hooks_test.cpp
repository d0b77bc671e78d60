// The module identifier and the Wi-Fi status reach the log only through the
// hooks that the bus engine's start-up hands over; without them the log
// answers as in a process where no engine runs.
#include "log/log_bus_hooks.h"
#include "log_test_util.h"

namespace zel::test {
namespace {

inline std::atomic<int> g_hookModuleId{0};
inline std::atomic<int> g_hookWifiStatus{0};
int HookModuleId() {
    return g_hookModuleId.load();
}
int HookWifiStatus() {
    return g_hookWifiStatus.load();
}

struct HookCase {
    const char *name;
    bool handOver;   // whether the engine's hooks are handed over at all
    int moduleId;    // what the module hook answers
    int wifiStatus;  // what the Wi-Fi hook answers
    int portOffset;  // where the datagram is expected: the base port plus this
    bool datagram;   // whether one is sent at all
};

TEST(LogHooks, ModuleIdAndWifiStatusComeFromTheHandedOverHooks) {
    const HookCase cases[] = {
        {"no engine: module 0, datagrams sent", false, 7, 1, 0, true},
        {"engine's module identifier", true, 7, 0, 7, true},
        {"Wi-Fi status set: no datagrams", true, 7, 1, 7, false},
    };
    for (const HookCase &c : cases) {
        SCOPED_TRACE(c.name);
        UdpSink sink;
        ASSERT_GE(sink.port(), c.portOffset);
        ZEL_IN_CHILD([&] {
            // The log's own defaults, not a test's seam.
            ASSERT_EQ(&LogBusModuleId, g_pfnLogModuleId);
            ASSERT_EQ(&LogBusWifiStatus, g_pfnLogWifiStatus);
            g_hookModuleId = c.moduleId;
            g_hookWifiStatus = c.wifiStatus;
            if (c.handOver) zel::log::LogSetBusHooks(HookModuleId, HookWifiStatus);
            WriteCompanionConfig(UdpConfig("127.0.0.1", sink.port() - c.portOffset));
            CfgFileInit();
            g_pLogBatchHook = CountBatchCb;
            ZEL_InitLOG("tag", 0, 1);
            ZEL_RunLogService();
            EXPECT_EQ(sink.port(), ntohs(g_logAddr.sin_port));
            ZEL_LOG(LOG_Error, "through the hooks\n");
            ASSERT_TRUE(WaitItemsWritten(2));
            bool seen = false;
            for (const std::string &raw : sink.Drain(c.datagram ? 300 : 100)) {
                Datagram d;
                if (ParseDatagram(raw, &d) && d.text.find("through the hooks\n") != std::string::npos) seen = true;
            }
            EXPECT_EQ(c.datagram, seen);
            EXPECT_NE(std::string::npos, ReadFile(OwnLogFile()).find("through the hooks\n"));
        });
    }
}

// A null hook is the same as none: the default answers come back.
TEST(LogHooks, NullHooksAnswerAsWithoutAnEngine) {
    ZEL_IN_CHILD([] {
        g_hookModuleId = 9;
        g_hookWifiStatus = 1;
        zel::log::LogSetBusHooks(HookModuleId, HookWifiStatus);
        EXPECT_EQ(9, LogBusModuleId());
        EXPECT_EQ(1, LogBusWifiStatus());
        zel::log::LogSetBusHooks(nullptr, nullptr);
        EXPECT_EQ(0, LogBusModuleId());
        EXPECT_EQ(0, LogBusWifiStatus());
    });
}

}  // namespace
}  // namespace zel::test
