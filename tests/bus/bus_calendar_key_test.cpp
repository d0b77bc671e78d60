// The workday calendar between a module and a controller process, and the
// key reader on a FIFO standing in for the input device.
#include <fcntl.h>
#include <linux/input.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bus_suite.h"

namespace zel::bustest {
namespace {

// Calendar requests that reached the controller so far.
std::vector<std::string> Requests(ModuleProcess &controller) {
    std::vector<std::string> out;
    for (const std::string &e : controller.Events("msg ")) {
        if (EventField(e, "cmd") == "61696") out.push_back(e);
    }
    return out;
}

TEST_F(BusEngine, CalendarRequestedAnsweredAndLookedUp) {
    auto controller = Start("controller");
    auto alarm = Start("alarm");
    std::string logPath = LogPath(*alarm);

    // No calendar: -31 and a request for the year asked, logged once in ten.
    EXPECT_EQ("synced 0", alarm->Command("synced", "synced "));
    for (int i = 0; i < 11; i++)
        EXPECT_EQ("workday y=118 d=5 rc=" + std::to_string(ZEL_BUS_WORKDAY_NO_CALENDAR),
                  alarm->Command("workday 118 5", "workday "));
    std::vector<std::string> req = controller->WaitEvents("msg ", 11, Ms(5000));
    ASSERT_EQ(11u, req.size());
    for (const std::string &r : req) {
        EXPECT_EQ("61696", EventField(r, "cmd"));
        EXPECT_EQ("118", EventField(r, "year")) << r;
        EXPECT_EQ("1", EventField(r, "src"));
        EXPECT_EQ("0", EventField(r, "kind"));
    }
    alarm->Command("log 2 s:probe-unsync", "logged");
    std::string log = WaitLog(logPath, "probe-unsync");
    EXPECT_EQ(2u, Count(log, "Unsync Database: year = 118")) << log;

    // The controller answers with the calendar of 2018 (days d % 3 == 0 off).
    EXPECT_EQ("sent op=jsend rc=0", controller->Command("jsend velmora.zel.alarm 61697 8 2018", "sent "));
    EXPECT_TRUE(Fence(*controller, *alarm, "alarm").empty());
    EXPECT_EQ("synced 1", alarm->Command("synced", "synced "));
    EXPECT_EQ("workday y=118 d=0 rc=0", alarm->Command("workday 118 0", "workday "));
    EXPECT_EQ("workday y=118 d=1 rc=1", alarm->Command("workday 118 1", "workday "));
    EXPECT_EQ("workday y=118 d=3 rc=0", alarm->Command("workday 118 3", "workday "));
    EXPECT_EQ("workday y=118 d=365 rc=1", alarm->Command("workday 118 365", "workday "));
    EXPECT_EQ("workday y=118 d=366 rc=" + std::to_string(ZEL_BUS_WORKDAY_BAD_DAY),
              alarm->Command("workday 118 366", "workday "));
    EXPECT_EQ("workday y=119 d=0 rc=" + std::to_string(ZEL_BUS_WORKDAY_OTHER_YEAR),
              alarm->Command("workday 119 0", "workday "));
    log = WaitLog(logPath, "Have No Current Year Database");
    EXPECT_NE(std::string::npos, log.find("Error Input Params: day = 366")) << log;
    EXPECT_NE(std::string::npos, log.find("Have No Current Year Database: year = 119, g_workDayArray.year = 2018"))
        << log;
    // Exactly one more request, for 119: day 366 asked for nothing.
    std::vector<std::string> before = Fence(*alarm, *controller, "controller");
    ASSERT_EQ(1u, before.size()) << "one request since the answer";
    EXPECT_EQ("61696", EventField(before[0], "cmd"));
    req = Requests(*controller);
    ASSERT_EQ(12u, req.size());
    EXPECT_EQ("119", EventField(req.back(), "year"));
    EXPECT_EQ("synced 1", alarm->Command("synced", "synced "));
}

// In polling mode the calendar is replaced on the polling thread while the
// loop's thread looks it up (TSan sees the two unless the calendar is locked):
// every lookup answers from one whole calendar.
TEST_F(BusEngine, CalendarReplacedOnThePollingThreadWhileLookedUp) {
    auto controller = Start("controller");
    auto alarm = Start("alarm", {"--poll-thread"});
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; round++) {
        controller->Send(std::string("jsend velmora.zel.alarm 61697 8 ") + (round % 2 ? "2019" : "2018"));
        alarm->Send("workday 118 1");
    }
    std::vector<std::string> lookups = alarm->WaitEvents("workday ", kRounds, Ms(10000));
    ASSERT_EQ(static_cast<size_t>(kRounds), lookups.size());
    for (const std::string &l : lookups) {
        // Day 1 of 2018 is a working day; 2019's calendar is another year's;
        // before the first answer there is none.
        const std::string rc = EventField(l, "rc");
        EXPECT_TRUE(rc == "1" || rc == std::to_string(ZEL_BUS_WORKDAY_OTHER_YEAR) ||
                    rc == std::to_string(ZEL_BUS_WORKDAY_NO_CALENDAR))
            << l;
    }
    // The polling thread stores the answers in its own time.
    EXPECT_TRUE(zel::test::WaitFor([&] { return alarm->Command("synced", "synced ") == "synced 1"; }, Ms(5000)));
}

// ---- Key reader -------------------------------------------------------------

class BusKeyDevice : public BusEngine {
protected:
    void SetUp() override {
        BusEngine::SetUp();
        ::signal(SIGPIPE, SIG_IGN);
        root_ = zel::test::MakeModuleRoot(std::string("keys_") +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        device_ = root_ + "/dev/input/event2";
    }
    void TearDown() override {
        if (writer_ >= 0) ::close(writer_);
    }

    // Opens the FIFO for writing once the reader has it open (or waits in its open).
    bool OpenWriter(int timeoutMs) {
        return zel::test::WaitFor(
            [&] {
                writer_ = ::open(device_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return writer_ >= 0;
            },
            timeoutMs);
    }

    void Write(const void *data, size_t n) {
        const char *p = static_cast<const char *>(data);
        size_t off = 0;
        ASSERT_TRUE(zel::test::WaitFor(
            [&] {
                ssize_t w = ::write(writer_, p + off, n - off);
                if (w > 0) off += static_cast<size_t>(w);
                return off == n;
            },
            Ms(3000)));
    }

    static input_event Record(uint16_t type, uint16_t code, int32_t value) {
        input_event ev;
        std::memset(&ev, 0, sizeof(ev));
        ev.time.tv_sec = 1234;
        ev.time.tv_usec = 5678;
        ev.type = type;
        ev.code = code;
        ev.value = value;
        return ev;
    }

    // The descriptors of the process that lead to the device.
    size_t DeviceDescriptors(pid_t pid) {
        size_t n = 0;
        std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        for (const std::string &fd : zel::test::FolderEntries(dir)) {
            char target[4096];
            ssize_t len = ::readlink((dir + "/" + fd).c_str(), target, sizeof(target) - 1);
            if (len > 0 && std::string(target, static_cast<size_t>(len)) == device_) n++;
        }
        return n;
    }

    std::string root_;
    std::string device_;
    int writer_ = -1;
};

TEST_F(BusKeyDevice, RecordsArriveWholeWithOneDescriptorAtMost) {
    ASSERT_EQ(0, ::mkfifo(device_.c_str(), 0600));
    auto alarm = Start("alarm", {"--key"}, root_);
    ASSERT_TRUE(OpenWriter(Ms(5000)));
    const int kRecords = 60;
    std::vector<input_event> records;
    for (int i = 0; i < kRecords; i++) records.push_back(Record(1, static_cast<uint16_t>(100 + i), i % 3 - 1));
    Write(records.data(), records.size() * sizeof(input_event));
    size_t most = 0;
    zel::test::WaitFor(
        [&] {
            most = std::max(most, DeviceDescriptors(alarm->pid()));
            return alarm->Events("key ").size() >= static_cast<size_t>(kRecords);
        },
        Ms(10000));
    std::vector<std::string> keys = alarm->Events("key ");
    ASSERT_EQ(static_cast<size_t>(kRecords), keys.size());
    for (int i = 0; i < kRecords; i++) {
        EXPECT_EQ("key type=1 code=" + std::to_string(100 + i) + " value=" + std::to_string(i % 3 - 1), keys[i]);
    }
    EXPECT_LE(most, 1u);

    // A record in two writes, the second after the reader has taken the first.
    input_event split = Record(4, 0x1234, -77);
    const size_t first = 10;
    Write(&split, first);
    std::this_thread::sleep_for(std::chrono::milliseconds(Ms(100)));
    EXPECT_EQ(static_cast<size_t>(kRecords), alarm->Events("key ").size()) << "half a record was delivered";
    Write(reinterpret_cast<const char *>(&split) + first, sizeof(split) - first);
    keys = alarm->WaitEvents("key ", kRecords + 1, Ms(5000));
    ASSERT_EQ(static_cast<size_t>(kRecords + 1), keys.size());
    EXPECT_EQ("key type=4 code=4660 value=-77", keys.back());
    // And the ones after it are aligned again.
    input_event next = Record(1, 7, 1);
    Write(&next, sizeof(next));
    keys = alarm->WaitEvents("key ", kRecords + 2, Ms(5000));
    ASSERT_EQ(static_cast<size_t>(kRecords + 2), keys.size());
    EXPECT_EQ("key type=1 code=7 value=1", keys.back());
    EXPECT_LE(DeviceDescriptors(alarm->pid()), 1u);
}

TEST_F(BusKeyDevice, WithoutKeyCallbackTheDeviceIsNeverOpened) {
    ASSERT_EQ(0, ::mkfifo(device_.c_str(), 0600));
    auto alarm = Start("alarm", {}, root_);
    auto controller = Start("controller");
    // The engine runs and dispatches: it had every chance to open the device.
    EXPECT_TRUE(Fence(*controller, *alarm, "alarm").empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(Ms(100)));
    errno = 0;
    int fd = ::open(device_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(ENXIO, errno) << "someone has the device open for reading";
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(0u, DeviceDescriptors(alarm->pid()));
}

TEST_F(BusKeyDevice, MissingDeviceIsLoggedOnce) {
    auto alarm = Start("alarm", {"--key"}, root_);
    std::string logPath = LogPath(*alarm);
    std::string line = "Open Key Event File[" + device_ + "] Error: -2";
    WaitLog(logPath, line);
    // The reader does not try again: later log lines come without another.
    std::this_thread::sleep_for(std::chrono::milliseconds(Ms(100)));
    alarm->Command("log 2 s:probe-later", "logged");
    std::string log = WaitLog(logPath, "probe-later");
    EXPECT_EQ(1u, Count(log, line)) << log;
    EXPECT_EQ(1u, Count(log, "Open Key Event File[")) << log;
    auto controller = Start("controller");
    EXPECT_TRUE(Fence(*controller, *alarm, "alarm").empty());
}

}  // namespace
}  // namespace zel::bustest
