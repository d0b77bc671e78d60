// The module table, the lookups over it and the engine's accessors before the
// engine has started.
#include <uv.h>

#include <climits>
#include <cstring>
#include <string>

#include "Framework/libuvEngine/libuv_dbus_internal.h"
#include "zel_test.h"

namespace {

// One expected row. Only the short name is written down, because the object path and the bus name
// are both built from it in the test.
struct ModuleRow {
    int id;
    const char *name;
};

// Written out by hand, apart from the library's table, so that a slip in either shows.
const ModuleRow kModules[] = {
    {0, "controller"},
    {1, "alarm"},
    {2, "call"},
    {3, "voice_engine"},
    {4, "player"},
    {5, "config"},
    {6, "ota"},
    {7, "wifi"},
    {8, "bt"},
    {9, "kplayer"},
    {10, "kplayerTest"},
    {11, "splayer"},
    {12, "splayerTest"},
    {13, "light_mcu"},
    {14, "blukc"},
    {15, "bluekcTest"},
    {16, "manufacture"},
    {17, "btdemo"},
    {18, "skins"},
    {19, "logCtrl"},
    {20, "wirelessTest"},
    {21, "wirelessTestDemo"},
    {22, "manufacture_controller"},
    {23, "wifiDemo"},
};

TEST(ModuleTable, EveryRowMapsIdentifierPathAndName) {
    // Both size checks are fatal, so the loop below runs only when the two tables agree on 24
    // rows. A longer list here would otherwise index past the library's table.
    ASSERT_EQ(24, MODULE_MAX);
    ASSERT_EQ(sizeof(kModules) / sizeof(kModules[0]), static_cast<size_t>(MODULE_MAX));
    for (const ModuleRow &m : kModules) {
        SCOPED_TRACE(m.name);
        const std::string path = std::string("/velmora/zel/") + m.name;
        const std::string bus = std::string("velmora.zel.") + m.name;
        const ModInfo &row = g_pModInfoTable[m.id];
        // A row's position and its modId must be the same number, since the table is indexed by
        // identifier.
        EXPECT_EQ(m.id, row.modId);
        EXPECT_EQ(path, row.pObjPath);
        EXPECT_EQ(bus, row.pBusName);
        // The lookup finds the row by its name, from a copy (not the table's pointer).
        EXPECT_EQ(&row, DBusLookupModule(bus.c_str()));
        EXPECT_EQ(&row, DBusModuleById(m.id));
        // Each identifier is also a bit position in a receiver mask: 0 gives 0x1, 8 gives 0x100
        // and 23 gives 0x800000, so all 24 fit in 32 bits.
        EXPECT_EQ(1U << m.id, MODULE_BIT(m.id));
    }
}

// Pins the constants to literal numbers, so that reordering the modules fails here even if the
// table is reordered with them.
TEST(ModuleTable, NamedConstantsAreRowIndices) {
    EXPECT_EQ(0, MODULE_CONTROLLER);
    EXPECT_EQ(8, MODULE_BT);
    EXPECT_EQ(0x100U, MODULE_BIT(MODULE_BT));
    EXPECT_EQ(19, MODULE_LOG_CTRL);
    EXPECT_EQ(23, MODULE_WIFI_DEMO);
    EXPECT_EQ(0x800000U, MODULE_BIT(MODULE_WIFI_DEMO));
}

TEST(ModuleTable, LookupIsExactAndCaseSensitive) {
    struct Case {
        const char *name;
        int expected;  // row, or -1 for none
    };
    // The near misses differ in letter case, a blank at either end or a missing last letter, so
    // neither a prefix match nor trimming would pass.
    const Case cases[] = {
        {"velmora.zel.wifiDemo", 23},
        {"velmora.zel.wifi", 7},  // a prefix of row 23's name is row 7, not 23
        {"velmora.zel.controller", 0},
        {"velmora.zel.manufacture_controller", 22},
        {"velmora.zel.WifiDemo", -1},
        {"VELMORA.ZEL.ALARM", -1},
        {"velmora.zel.wifiDemo ", -1},
        {" velmora.zel.alarm", -1},
        {"velmora.zel.wifiDem", -1},
        {"velmora.zel.", -1},
        {"velmora.zel.Tuneweave", -1},
        {"/velmora/zel/alarm", -1},  // an object path is not a bus name
        {"alarm", -1},
        {"", -1},
        {nullptr, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        const ModInfo *found = DBusLookupModule(c.name);
        if (c.expected < 0) {
            EXPECT_EQ(nullptr, found);
        } else {
            // Fatal, because the next line reads through the pointer.
            ASSERT_NE(nullptr, found);
            EXPECT_EQ(c.expected, found->modId);
        }
    }
}

TEST(ModuleTable, ByIdRefusesEveryIdentifierOutsideTheTable) {
    // The extremes of long catch a narrowing to int: where long has 64 bits, the low 32 bits of
    // LONG_MIN are zero, which would wrongly find row 0.
    for (long id : {-1L, static_cast<long>(MODULE_MAX), static_cast<long>(MODULE_MAX) + 1, 32L, LONG_MIN, LONG_MAX,
                    static_cast<long>(INT_MIN), static_cast<long>(INT_MAX)}) {
        EXPECT_EQ(nullptr, DBusModuleById(id)) << id;
    }
    ASSERT_NE(nullptr, DBusModuleById(0));
    EXPECT_EQ(0, DBusModuleById(0)->modId);
    // The last valid identifier, 23, borders on the refused MODULE_MAX.
    ASSERT_NE(nullptr, DBusModuleById(MODULE_MAX - 1));
    EXPECT_EQ(MODULE_MAX - 1, DBusModuleById(MODULE_MAX - 1)->modId);
}

// Cases here change the engine's process-wide record; each restores it.
class EngineAccessors : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = g_LibuvDBusParam;
        savedWifi_ = g_WifiConnStatus.load();
    }
    // GoogleTest also runs this after a fatal failure in the test body, so a case that stops early
    // still leaves the record as it found it.
    void TearDown() override {
        g_LibuvDBusParam = saved_;
        g_WifiConnStatus.store(savedWifi_);
    }

private:
    LibuvDBusParam saved_{};
    int savedWifi_ = 0;
};

TEST_F(EngineAccessors, BeforeStartUp) {
    const LibuvDBusParam zero{};
    // Holds only if nothing earlier in the process left a change in the record, which is why the
    // fixture restores it.
    EXPECT_EQ(0, std::memcmp(&zero, &g_LibuvDBusParam, sizeof(zero))) << "the runtime record starts cleared";
    EXPECT_EQ(nullptr, DBusLibuvGetRuntime());
    EXPECT_EQ(uv_default_loop(), GetDBusDefaultLoop());
    // 0 is also the controller's identifier, so this value alone does not tell an unstarted engine
    // from the controller.
    EXPECT_EQ(0, DBusLibGetModName());
    EXPECT_EQ(0, GetCurrWIFIConnStatus());
}

// The runtime record counts as running only with both its loop and its connection.
TEST_F(EngineAccessors, RuntimeNeedsBothLoopAndConnection) {
    // A loop separate from uv_default_loop(), so the comparison below shows which of the two was
    // returned.
    uv_loop_t ownLoop;
    ASSERT_EQ(0, uv_loop_init(&ownLoop));
    // libdbus's connection is opaque; the accessors only look at whether it is set.
    alignas(void *) char connStandIn[16] = {};
    auto *conn = reinterpret_cast<DBusConnection *>(connStandIn);
    struct Case {
        uv_loop_t *loop;
        DBusConnection *conn;
        bool running;
    };
    const Case cases[] = {
        {nullptr, nullptr, false},
        {&ownLoop, nullptr, false},
        {nullptr, conn, false},
        {&ownLoop, conn, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "loop " << (c.loop != nullptr) << ", conn " << (c.conn != nullptr));
        g_LibuvDBusParam.pLoop = c.loop;
        g_LibuvDBusParam.pConn = c.conn;
        // The address of the global record itself is expected, not a copy.
        EXPECT_EQ(c.running ? &g_LibuvDBusParam : nullptr, DBusLibuvGetRuntime());
        // With only one of the two set, the fallback is the default loop, even when pLoop holds
        // ownLoop.
        EXPECT_EQ(c.running ? &ownLoop : uv_default_loop(), GetDBusDefaultLoop());
    }
    // Both pointers refer to locals of this test, so they are cleared before the loop is closed
    // and the locals go away.
    g_LibuvDBusParam.pLoop = nullptr;
    g_LibuvDBusParam.pConn = nullptr;
    // uv_loop_close gives UV_EBUSY while handles or requests remain, so 0 also shows that the
    // accessors left nothing on the loop.
    EXPECT_EQ(0, uv_loop_close(&ownLoop));
}

// The case sets neither loop nor connection: the module identifier is reported from the record
// alone.
TEST_F(EngineAccessors, ReportTheRecordAndTheWifiStatus) {
    g_LibuvDBusParam.modId = MODULE_WIFI_DEMO;
    EXPECT_EQ(MODULE_WIFI_DEMO, DBusLibGetModName());
    g_WifiConnStatus.store(1);
    EXPECT_EQ(1, GetCurrWIFIConnStatus());
    // Going back to 0 shows that the accessor reads the current value each time.
    g_WifiConnStatus.store(0);
    EXPECT_EQ(0, GetCurrWIFIConnStatus());
}

}  // namespace
