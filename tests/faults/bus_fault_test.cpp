// Every allocation of the bus's send and receipt paths failed in turn, each in
// a process of its own (fault_sweep.h). The process is a module: the engine
// started in the process against a private dbus-daemon, its loop on a thread
// of its own. Its peer is a second connection, a plain libdbus client on the
// same bus that owns another module's name (a module sending to itself would
// block in the synchronous send). The peer's calls run in Exempt scopes: only
// the module's allocations count.
//
// What must hold: the process lives; a failed send returns one of the codes
// of zel_result.h with its line in the log and is never delivered, and a
// later send arrives; a failed receipt loses at most that command, with the
// family's line, and the next command arrives. Under the ASan build each
// child's leak check also runs.
#include <dbus/dbus.h>
#include <signal.h>
#include <uv.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fault_sweep.h"
#include "zel_bus.h"
#include "bus_fixture.h"
#include "zel_inet.h"
#include "zel_result.h"

#if defined(__SANITIZE_THREAD__)
// Two libdbus connections in one process (the module's and its peer's): the
// thread sanitizer reports an order of libdbus's own locks (its global ones
// and a connection's) that differs between its calls. Both locks are
// libdbus's, taken inside libdbus; the library's locks are not among them.
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_suppressions() {
    return "deadlock:libdbus-1.so\n";
}
#endif

namespace zel::test {
namespace {

using alloc::Exempt;

constexpr char kModuleName[] = "velmora.zel.alarm";
constexpr char kModulePath[] = "/velmora/zel/alarm";
constexpr char kPeerName[] = "velmora.zel.player";
constexpr uint32_t kPeerId = MODULE_PLAYER;

struct Received {
    uint32_t cmd;
    std::string text;
};

// What reached one side, in order; any thread.
class Inbox {
public:
    void Add(uint32_t cmd, const char *text) {
        Exempt e;
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(Received{cmd, text != nullptr ? text : ""});
    }
    std::vector<Received> Items() {
        Exempt e;
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }
    size_t Count(uint32_t cmd) {
        size_t n = 0;
        for (const Received &r : Items()) n += r.cmd == cmd ? 1 : 0;
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<Received> items_;
};

Inbox g_moduleInbox;

// The second connection: a plain libdbus client that owns the peer module's
// name, sends commands as that module does and takes the module's commands.
// Every call of it is exempt from the count.
class Peer {
public:
    Peer() {
        Exempt e;
        DBusError err;
        dbus_error_init(&err);
        conn_ = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
        dbus_error_free(&err);
        if (conn_ == nullptr) {
            ADD_FAILURE() << "the peer has no bus";
            return;
        }
        dbus_connection_set_exit_on_disconnect(conn_, FALSE);
        // The child before may still hold the names for a moment after it
        // ended: the bus lets them go once it has seen the connection close.
        bool named = WaitFor([&] {
            return !NameHasOwner(kModuleName) &&
                   dbus_bus_request_name(conn_, kPeerName, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) ==
                       DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
        });
        if (!named) ADD_FAILURE() << "the peer cannot own " << kPeerName;
    }
    ~Peer() {
        Exempt e;
        if (conn_ != nullptr) {
            dbus_connection_close(conn_);
            dbus_connection_unref(conn_);
        }
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // A point-to-point command to the module, as the peer module sends it.
    void Send(uint32_t cmd, const char *text) {
        Exempt e;
        DBusMessage *msg = dbus_message_new_method_call(kModuleName, kModulePath, DBUS_INTERFACE_NAME, DBUS_METHOD_API);
        ASSERT_NE(nullptr, msg);
        dbus_message_set_no_reply(msg, TRUE);
        dbus_uint32_t src = kPeerId, dst = MODULE_BIT(MODULE_ALARM),
                      size = static_cast<dbus_uint32_t>(std::strlen(text));
        ASSERT_TRUE(dbus_message_append_args(msg, DBUS_TYPE_UINT32, &src, DBUS_TYPE_UINT32, &dst, DBUS_TYPE_UINT32,
                                             &cmd, DBUS_TYPE_UINT32, &size, DBUS_TYPE_STRING, &text,
                                             DBUS_TYPE_INVALID));
        ASSERT_TRUE(dbus_connection_send(conn_, msg, nullptr));
        dbus_connection_flush(conn_);
        dbus_message_unref(msg);
    }

    // Reads the module's commands until one of cmd has come, within timeoutMs.
    bool WaitFor(uint32_t cmd, int timeoutMs = 5000) {
        Exempt e;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (inbox_.Count(cmd) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            dbus_connection_read_write(conn_, 20);
            while (DBusMessage *msg = dbus_connection_pop_message(conn_)) {
                dbus_uint32_t src = 0, dst = 0, c = 0, size = 0;
                const char *text = nullptr;
                if (dbus_message_is_method_call(msg, DBUS_INTERFACE_NAME, DBUS_METHOD_API) &&
                    dbus_message_get_args(msg, nullptr, DBUS_TYPE_UINT32, &src, DBUS_TYPE_UINT32, &dst,
                                          DBUS_TYPE_UINT32, &c, DBUS_TYPE_UINT32, &size, DBUS_TYPE_STRING, &text,
                                          DBUS_TYPE_INVALID)) {
                    inbox_.Add(c, text);
                }
                dbus_message_unref(msg);
            }
        }
        return true;
    }
    Inbox &inbox() { return inbox_; }

private:
    bool WaitFor(const std::function<bool()> &pred) { return zel::test::WaitFor(pred); }
    bool NameHasOwner(const char *name) { return dbus_bus_name_has_owner(conn_, name, nullptr) != 0; }

    DBusConnection *conn_ = nullptr;
    Inbox inbox_;
};

void OnModuleMsg(uv_loop_t *, DBusConnection *, BusMsgRecord *pMsg) {
    g_moduleInbox.Add(pMsg->busCmd, pMsg->pMsgText);
}

// Jobs run on the loop's thread, one at a time, through an async handle.
std::mutex g_jobLock;
std::condition_variable g_jobDone;
std::function<void()> *g_job = nullptr;
uv_async_t g_jobHandle;

void RunJobCb(uv_async_t *) {
    std::unique_lock<std::mutex> lock(g_jobLock);
    if (g_job == nullptr) return;
    (*g_job)();
    g_job = nullptr;
    g_jobDone.notify_all();
}

void OnLoop(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(g_jobLock);
    g_job = &job;
    uv_async_send(&g_jobHandle);
    g_jobDone.wait(lock, [] { return g_job == nullptr; });
}

// The engine started in this process as the module "alarm" (callback mode,
// or polling with callback null) and its loop on a thread of its own. The
// network engine, whose timers would allocate on the loop's thread at any
// time, is stopped: the loop then does nothing but the bus.
void StartModule(bool polling) {
    WriteFile(RootPath("/tmp/booting_state"), "done");
    uv_loop_t *loop = uv_default_loop();
    int err = 7777;
    DBusConnection *conn =
        DBusWithLibuvInit(loop, kModuleName, polling ? nullptr : OnModuleMsg, nullptr, nullptr, &err);
    ASSERT_NE(nullptr, conn) << "start-up: " << err;
    InetUnInit();
    uv_async_init(loop, &g_jobHandle, RunJobCb);
    uv_unref(reinterpret_cast<uv_handle_t *>(&g_jobHandle));
    // The loop never returns; the child ends with _exit.
    std::thread([] { RunUVLoop(); }).detach();
}

// The module started in callback mode, its first send to the peer through:
// libdbus and the engine have made what they make once.
void StartModuleAndSendOnce(Peer &peer) {
    StartModule(false);
    int rc = -1;
    OnLoop([&] { rc = DBusSendToCommand(nullptr, kPeerName, 100, "warm"); });
    ASSERT_EQ(0, rc);
    ASSERT_TRUE(peer.WaitFor(100));
}

bool ConsoleHas(const std::string &text) {
    return WaitFor([&] { return ChildConsole().find(text) != std::string::npos; });
}

// The log line of each code a send may return.
const char *LineOf(int rc) {
    switch (rc) {
    case ZEL_BUS_NO_MEMORY: return "Malloc memory";
    case ZEL_BUS_NO_SUCH_MODULE: return "DBus Create Message Error";
    case ZEL_BUS_NOT_QUEUED: return "Send Message Error";
    default: return nullptr;
    }
}

// A command from the module to the peer, from the loop's thread (as a
// module's callback sends), with every allocation of that thread counted.
void SendPath(long failAt) {
    Peer peer;
    StartModuleAndSendOnce(peer);
    if (::testing::Test::HasFatalFailure()) return;

    int armedRc = -1;
    OnLoop([&] {
        alloc::Arm(failAt, true);
        armedRc = DBusSendToCommand(nullptr, kPeerName, 101, "the armed send");
        alloc::Disarm();
    });
    if (armedRc != 0) {
        ASSERT_NE(nullptr, LineOf(armedRc)) << "a code that is not the send's: " << armedRc;
        EXPECT_TRUE(ConsoleHas(LineOf(armedRc))) << armedRc;
    }
    int rc = -1;
    OnLoop([&] { rc = DBusSendToCommand(nullptr, kPeerName, 102, "after the fault"); });
    ASSERT_EQ(0, rc) << "a send after the fault";
    ASSERT_TRUE(peer.WaitFor(102)) << "the send after the fault did not arrive";
    std::vector<uint32_t> cmds;
    for (const Received &r : peer.inbox().Items()) cmds.push_back(r.cmd);
    std::vector<uint32_t> want{100, 101, 102};
    if (armedRc != 0) want = {100, 102};
    EXPECT_EQ(want, cmds) << "the armed send returned " << armedRc;
}

TEST(BusFaults, Send) {
    DBusDaemon bus;
    ASSERT_FALSE(bus.address().empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    Sweep(SendPath, false);
}

// Where the receipt's allocations are counted: on the loop's thread (the
// read, the filter, the callback's delivery or the polling queue), or on the
// thread that polls (DBusGetMessage).
enum class Receipt { kCallback, kQueue, kPollingCall };

// Takes what the polling queue gives, until a command of cmd has come or,
// with stopOnFailure, the armed allocation has failed.
bool Poll(uint32_t cmd, bool stopOnFailure, int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (BusMsgRecord *rec = DBusGetMessage()) {
            g_moduleInbox.Add(rec->busCmd, rec->pMsgText);
            DBusMsgCleanup(rec);
            continue;
        }
        Exempt e;
        if (g_moduleInbox.Count(cmd) > 0 || (stopOnFailure && alloc::Failed())) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A command from the peer, with every allocation of its receipt counted:
// at most that command is lost, with the family's line, and the next one
// arrives.
void ReceiptPath(long failAt, Receipt where) {
    Peer peer;
    const bool polling = where != Receipt::kCallback;
    StartModule(polling);
    auto arrived = [&](uint32_t cmd) {
        return polling ? Poll(cmd, false) : WaitFor([&] { return g_moduleInbox.Count(cmd) > 0; });
    };
    peer.Send(200, "warm");
    ASSERT_TRUE(arrived(200));
    // Larger than what the connection has read so far: libdbus reuses its
    // messages and buffers, so a command like the first allocates nothing
    // on the receiving side but the library's own copies.
    std::string armed;
    {
        Exempt e;
        armed = "the armed command " + std::string(100000, 'x');
    }

    if (where == Receipt::kPollingCall) {
        // Only this thread counts: polls that find the queue empty allocate
        // nothing, so the window holds the one call that takes the command.
        peer.Send(201, armed.c_str());
        alloc::Arm(failAt, true);
        Poll(201, true);
        alloc::Disarm();
    } else {
        OnLoop([&] { alloc::Arm(failAt, true); });
        peer.Send(201, armed.c_str());
        if (polling) {
            Poll(201, true);
        } else {
            WaitFor([&] { return g_moduleInbox.Count(201) > 0 || alloc::Failed(); });
        }
        OnLoop([] { alloc::Disarm(); });
    }
    const bool failed = alloc::Failed();
    peer.Send(202, "after the fault");
    ASSERT_TRUE(arrived(202)) << "the command after the fault did not arrive";
    std::vector<uint32_t> cmds;
    for (const Received &r : g_moduleInbox.Items()) cmds.push_back(r.cmd);
    if (cmds == std::vector<uint32_t>{200, 202}) {
        EXPECT_TRUE(failed) << "a command lost without a fault";
        EXPECT_TRUE(ConsoleHas("Receive Message: No Memory")) << "a command lost without a word";
    } else {
        EXPECT_EQ((std::vector<uint32_t>{200, 201, 202}), cmds);
    }
}

class BusReceiptFaults : public ::testing::TestWithParam<Receipt> {};

TEST_P(BusReceiptFaults, EveryAllocation) {
    DBusDaemon bus;
    ASSERT_FALSE(bus.address().empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    Receipt where = GetParam();
    Sweep([where](long failAt) { ReceiptPath(failAt, where); }, false);
}

INSTANTIATE_TEST_SUITE_P(BusFaults, BusReceiptFaults,
                         ::testing::Values(Receipt::kCallback, Receipt::kQueue, Receipt::kPollingCall),
                         [](const ::testing::TestParamInfo<Receipt> &info) {
                             switch (info.param) {
                             case Receipt::kCallback: return "Callback";
                             case Receipt::kQueue: return "Queue";
                             default: return "PollingCall";
                             }
                         });

// A dbus-daemon stopped (SIGSTOP) under a running module: its sends queue in
// libdbus (more than the socket takes), the loop goes on serving its
// handles, and once the daemon runs again (SIGCONT) every queued command
// arrives in order and the module receives again. (A killed daemon:
// bus_startup_test.)
TEST(BusFaults, StoppedDaemon) {
    DBusDaemon bus;
    ASSERT_FALSE(bus.address().empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    const pid_t daemon = bus.pid();
    ZEL_IN_CHILD([daemon] {
        Peer peer;
        StartModuleAndSendOnce(peer);
        if (::testing::Test::HasFatalFailure()) return;
        peer.Send(200, "warm");
        ASSERT_TRUE(WaitFor([] { return g_moduleInbox.Count(200) > 0; }));

        ASSERT_EQ(0, ::kill(daemon, SIGSTOP));
        const std::string text(100000, 's');
        constexpr int kSends = 40;  // 4 MB: more than the socket holds
        std::vector<int> rcs;
        OnLoop([&] {
            for (int i = 0; i < kSends; i++)
                rcs.push_back(DBusSendToCommand(nullptr, kPeerName, 300 + i, text.c_str()));
        });
        EXPECT_EQ(std::vector<int>(kSends, 0), rcs) << "sends while the daemon is stopped";
        // The loop is not held by the daemon: it runs a job, and again.
        bool ran = false;
        OnLoop([&] { ran = true; });
        EXPECT_TRUE(ran);
        peer.Send(201, "sent while the daemon is stopped");
        OnLoop([] {});
        EXPECT_EQ(0u, g_moduleInbox.Count(201));

        ASSERT_EQ(0, ::kill(daemon, SIGCONT));
        ASSERT_TRUE(peer.WaitFor(300 + kSends - 1, kSanitized ? 40000 : 10000)) << "the queued sends after SIGCONT";
        std::vector<uint32_t> cmds;
        for (const Received &r : peer.inbox().Items()) cmds.push_back(r.cmd);
        std::vector<uint32_t> want{100};
        for (int i = 0; i < kSends; i++) want.push_back(300 + i);
        EXPECT_EQ(want, cmds);
        EXPECT_TRUE(WaitFor([] { return g_moduleInbox.Count(201) == 1; })) << "the command sent while stopped";
        peer.Send(202, "after SIGCONT");
        EXPECT_TRUE(WaitFor([] { return g_moduleInbox.Count(202) == 1; }));
    });
    ::kill(daemon, SIGCONT);
}

}  // namespace
}  // namespace zel::test
