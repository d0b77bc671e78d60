// Sending between module processes: the size limit on both sides, order and
// floods, the failures of sending, the JSON variants and the asynchronous
// send (also while the key reader holds a thread of the pool).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bus_suite.h"
#include "zel_bus.h"
#include "zel_companion.h"

namespace zel::bustest {
namespace {

constexpr size_t kLargest = DBUS_MSG_MAX_PAD_SIZE - 1;  // 2,097,151

class BySize : public BusEngine, public ::testing::WithParamInterface<Mode> {};

TEST_P(BySize, LargestTextTravelsIntact) {
    auto alarm = Start("alarm", ModeOptions(GetParam()));
    auto controller = Start("controller");
    const std::string hash = HashHex(PatternText(kLargest).data(), kLargest);
    EXPECT_EQ("sent op=send rc=0", controller->Command("send velmora.zel.alarm 5100 n:2097151", "sent ", Ms(10000)));
    EXPECT_EQ("sent op=bcast rc=0", controller->Command("bcast 2 5101 n:2097151", "sent ", Ms(10000)));
    std::vector<std::string> got = Fence(*controller, *alarm, "alarm");
    ASSERT_EQ(2u, got.size());
    for (size_t i = 0; i < 2; i++) {
        auto f = zel::test::EventFields(got[i]);
        EXPECT_EQ(i == 0 ? "5100" : "5101", f["cmd"]);
        EXPECT_EQ(std::to_string(kLargest), f["size"]);
        EXPECT_EQ(std::to_string(kLargest), f["len"]);
        EXPECT_EQ(hash, f["hash"]);
        EXPECT_EQ(std::to_string(i), f["kind"]);
    }
}

// A command that declares the limit is dropped with the size message, and one
// whose declared size is not its text's length with the warning, whatever
// its text (a module copying msgSize bytes would read past a short text).
TEST_P(BySize, DeclaredSizeIsChecked) {
    auto alarm = Start("alarm", ModeOptions(GetParam()));
    std::string logPath = LogPath(*alarm);
    auto raw = RawHolding("wifi");
    EXPECT_EQ("sent ok", raw->Command("api velmora.zel.alarm u:7 u:2 u:5110 u:2097152 s:s:short", "sent "));
    EXPECT_EQ("sent ok", raw->Command("api velmora.zel.alarm u:7 u:2 u:5111 u:50 s:s:abc", "sent "));
    EXPECT_EQ("sent ok", raw->Command("api velmora.zel.alarm u:7 u:2 u:5112 u:0 s:s:abc", "sent "));
    EXPECT_TRUE(RawFence(*raw, 7, *alarm, "alarm", 1).empty());
    std::string log = WaitLog(logPath, "busCmd = 5112");
    EXPECT_NE(std::string::npos, log.find("Receive Message Error Size: 2097152")) << log;
    EXPECT_NE(std::string::npos, log.find("Drop API Message: busCmd = 5111 declares 50 bytes, text has 3")) << log;
    EXPECT_NE(std::string::npos, log.find("Drop API Message: busCmd = 5112 declares 0 bytes, text has 3")) << log;
}

// One thousand commands from one sender arrive all, in the order sent.
TEST_P(BySize, ThousandCommandsInOrder) {
    auto alarm = Start("alarm", ModeOptions(GetParam()));
    auto controller = Start("controller");
    EXPECT_EQ("sent op=burst rc=0 count=1000",
              controller->Command("burst velmora.zel.alarm 5120 1000 16", "sent ", Ms(10000)));
    std::vector<std::string> got = Fence(*controller, *alarm, "alarm");
    ASSERT_EQ(1000u, got.size());
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ("seq=" + std::to_string(i) + ";" + PatternText(16 - 5 - std::to_string(i).size()),
                  EventField(got[i], "head"))
            << "command " << i;
    }
}

// A flood of large commands to a module whose first callbacks are slow: the
// sender's queue is written as the socket drains and the receiver reads
// again once it has caught up; everything arrives.
TEST_P(BySize, FloodOfLargeCommandsDoesNotStall) {
    const int count = Emulated() ? 40 : 200;
    std::vector<std::string> options = ModeOptions(GetParam());
    options.insert(options.end(), {"--slow-ms", "300", "--slow-count", "3"});
    auto alarm = Start("alarm", options);
    auto controller = Start("controller");
    std::string sent =
        controller->Command("burst velmora.zel.alarm 5121 " + std::to_string(count) + " 262144", "sent ", Ms(30000));
    EXPECT_EQ("sent op=burst rc=0 count=" + std::to_string(count), sent);
    std::vector<std::string> got = Fence(*controller, *alarm, "alarm");
    ASSERT_EQ(static_cast<size_t>(count), got.size());
    for (int i = 0; i < count; i++) {
        EXPECT_EQ("262144", EventField(got[i], "len"));
        ASSERT_EQ(0u, EventField(got[i], "head").rfind("seq=" + std::to_string(i) + ";", 0)) << got[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Bus, BySize, ::testing::Values(Mode::kCallback, Mode::kPollThread),
                         [](const ::testing::TestParamInfo<Mode> &info) { return ModeName(info.param); });

TEST_F(BusEngine, OversizedTextsAreRefused) {
    auto alarm = Start("alarm");
    auto controller = Start("controller");
    std::string logPath = LogPath(*controller);
    EXPECT_EQ("sent op=send rc=" + std::to_string(ZEL_BUS_SEND_TOO_LONG),
              controller->Command("send velmora.zel.alarm 5102 n:2097152", "sent ", Ms(10000)));
    EXPECT_EQ("sent op=bcast rc=" + std::to_string(ZEL_BUS_BROADCAST_TOO_LONG),
              controller->Command("bcast 2 5103 n:2097152", "sent ", Ms(10000)));
    EXPECT_TRUE(Fence(*controller, *alarm, "alarm").empty());
    std::string log = WaitLog(logPath, "Msg size = ");
    EXPECT_NE(std::string::npos, log.find("Send Message size 2097152 more than DBUS_MSG_MAX_PAD_SIZE, busCmd = 5102, "
                                          "pBusName = velmora.zel.alarm"))
        << log;
    EXPECT_NE(std::string::npos, log.find("Msg size = 2097152 more than DBUS_MSG_MAX_PAD_SIZE")) << log;
}

TEST_F(BusEngine, SendFailures) {
    auto alarm = Start("alarm");
    auto controller = Start("controller");
    std::string logPath = LogPath(*controller);
    EXPECT_EQ("sent op=send rc=" + std::to_string(ZEL_BUS_NO_SUCH_MODULE),
              controller->Command("send velmora.zel.nobody 5130 s:x", "sent "));
    EXPECT_EQ("sent op=send rc=" + std::to_string(ZEL_BUS_NO_SUCH_MODULE),
              controller->Command("send - 5131 s:x", "sent "));
    EXPECT_EQ("sent op=send rc=" + std::to_string(ZEL_BUS_NO_SUCH_MODULE),
              controller->Command("send Velmora.zel.alarm 5132 s:x", "sent "));
    std::string log = WaitLog(logPath, "DBus Create Message Error");
    EXPECT_EQ(3u, Count(WaitLog(logPath, "zz-never", 300), "DBus Create Message Error")) << log;
    // Texts that are not UTF-8 are refused, and the process goes on.
    EXPECT_EQ("sent op=send rc=" + std::to_string(ZEL_BUS_NOT_QUEUED),
              controller->Command("send velmora.zel.alarm 5133 x:c328", "sent "));
    EXPECT_EQ("sent op=bcast rc=" + std::to_string(ZEL_BUS_NOT_QUEUED),
              controller->Command("bcast 2 5134 x:61ff62", "sent "));
    EXPECT_NE(std::string::npos, WaitLog(logPath, "Send Message Error").find("Send Message Error"));
    EXPECT_TRUE(Fence(*controller, *alarm, "alarm").empty());
    EXPECT_TRUE(controller->Running());
}

// Before start-up there is no connection: a point-to-point send fails to
// queue (-11) and a broadcast has no own path (-10).
TEST_F(BusEngine, SendBeforeStartup) {
    auto m = std::make_unique<ModuleProcess>(ZEL_BUS_MODULE, std::vector<std::string>{"--no-init"}, Address(),
                                             zel::test::MakeModuleRoot("noinit"));
    EXPECT_EQ("sent op=send rc=" + std::to_string(ZEL_BUS_NOT_QUEUED),
              m->Command("send velmora.zel.alarm 5135 s:x", "sent ", Ms(5000)));
    EXPECT_EQ("sent op=bcast rc=" + std::to_string(ZEL_BUS_NO_SUCH_MODULE),
              m->Command("bcast 2 5136 s:x", "sent ", Ms(5000)));
    EXPECT_EQ("cfgenv norun 0x0", m->Command("cfgenv", "cfgenv ", Ms(5000)));
}

// The expected text of a JSON send of the module program's calendar record.
std::string CalendarJson(int year) {
    WorkDayRecord rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.year = year;
    for (int d = 0; d < 366; d++) rec.dayFlags[d] = d % 3 == 0 ? 1 : 0;
    int err = 1;
    char *text = Struct2Json(&rec, JSON_WORKDAY_TYPE, 0, &err);
    EXPECT_EQ(0, err);
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

TEST_F(BusEngine, JsonSendsCarryTheConvertersText) {
    auto alarm = Start("alarm");
    auto controller = Start("controller");
    const std::string json = CalendarJson(2018);
    ASSERT_FALSE(json.empty());
    EXPECT_EQ("sent op=jsend rc=0", controller->Command("jsend velmora.zel.alarm 5140 8 2018", "sent "));
    EXPECT_EQ("sent op=jbcast rc=0", controller->Command("jbcast 2 5141 8 2018", "sent "));
    EXPECT_EQ(AsyncReports("async rc=0"), AsyncSend(*controller, "ajsend velmora.zel.alarm 5142 8 2018"));
    std::vector<std::string> got = Fence(*controller, *alarm, "alarm");
    ASSERT_EQ(3u, got.size());
    for (size_t i = 0; i < 3; i++) {
        auto f = zel::test::EventFields(got[i]);
        EXPECT_EQ(std::to_string(5140 + i), f["cmd"]);
        EXPECT_EQ(std::to_string(json.size()), f["len"]);
        EXPECT_EQ(HashHex(json.data(), json.size()), f["hash"]);
        EXPECT_EQ(i == 1 ? "1" : "0", f["kind"]);
        EXPECT_EQ("2018", f["year"]);
    }
}

// A converter's error is the result, and nothing is sent; the asynchronous
// send hands it to pOnDone. Without pOnDone nothing at all happens. The
// sender reports each pOnDone before the call's "sent", the order in which
// waiting for "sent" first would pass pOnDone's report.
TEST_F(BusEngine, JsonConverterErrors) {
    auto alarm = Start("alarm");
    auto controller = Start("controller", {"--async-first"});
    EXPECT_EQ("sent op=jsend rc=" + std::to_string(ZEL_JSON_UNSUPPORTED),
              controller->Command("jsend velmora.zel.alarm 5143 99 1", "sent ", Ms(5000)));
    EXPECT_EQ("sent op=jsend rc=-5", controller->Command("jsend velmora.zel.alarm 5144 100 1", "sent ", Ms(5000)));
    EXPECT_EQ("sent op=jbcast rc=-5", controller->Command("jbcast 2 5145 100 1", "sent ", Ms(5000)));
    EXPECT_EQ(AsyncReports("async rc=-5"), AsyncSend(*controller, "ajsend velmora.zel.alarm 5146 100 1"));
    EXPECT_EQ(AsyncReports("async rc=" + std::to_string(ZEL_JSON_UNSUPPORTED)),
              AsyncSend(*controller, "ajsend velmora.zel.alarm 5147 99 1"));
    EXPECT_EQ("sent op=ajsend rc=0",
              controller->Command("ajsend velmora.zel.alarm 5148 8 2018 nocb", "sent ", Ms(5000)));
    // A later asynchronous send completes; the one without pOnDone never came.
    EXPECT_EQ(AsyncReports("async rc=0"), AsyncSend(*controller, "ajsend velmora.zel.alarm 5149 8 2018"));
    std::vector<std::string> got = Fence(*controller, *alarm, "alarm");
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("5149", Cmd(got[0]));
    EXPECT_EQ(3u, controller->Events("async ").size());
}

// The key reader blocks one pool thread in its open of a FIFO without a
// writer; an asynchronous send still runs on the others.
TEST_F(BusEngine, AsyncSendWhileKeyReaderBlocks) {
    std::string root = zel::test::MakeModuleRoot("keyblock");
    ASSERT_EQ(0, ::mkfifo((root + "/dev/input/event2").c_str(), 0600));
    auto controller = Start("controller");
    auto alarm = Start("alarm", {"--key"}, root);
    EXPECT_EQ(AsyncReports("async rc=0"), AsyncSend(*alarm, "ajsend velmora.zel.controller 5150 8 2018"));
    std::vector<std::string> got = Fence(*alarm, *controller, "controller");
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("5150", Cmd(got[0]));
}

}  // namespace
}  // namespace zel::bustest
