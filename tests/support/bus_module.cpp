// A scriptable module program for the bus and tools suites. It starts the engine as a
// real module does (libzel.so, one DBusWithLibuvInit, RunUVLoop) and reports
// every event as one line on standard output, starting with "@@ ":
//   init conn=ok|null errno=N        the start-up's result (*pErrno starts at 7777)
//   msg via=cb|poll src= dst= cmd= size= kind= reserved= len= hash= year= head=
//   key type= code= value=
//   sent op=... rc=N                 a send, broadcast or JSON send returned
//   async rc=N                       pOnDone of an asynchronous JSON send
//   workday y= d= rc= / synced N / wifi N / poll null / logpath P / ...
//   blocked                          the loop's thread was held ("block MS")
//   busblocking                      "busblock MS": the hold begins
//   busblocked rc=N got=N            "busblock MS": the loop's thread was held,
//                                    then made a blocking call to the bus
//                                    daemon (rc 0: answered); got: the tally then
//   released                         the polling thread was let go ("release"),
//                                    reported once that thread has reported a
//                                    message (or a second passed): the order a
//                                    wait for "released" must not lose them in
//   tick-report max=MS ticks=N       the ticker's largest gap between firings
//   stdfds 0=P 1=P 2=P               what descriptors 0 to 2 are
//   burst-time ms=N waits=N          how long a "burst ... timed" took, and how
//                                    often the sending thread slept meanwhile
//   tally got=N next=N bad=N         the tallied commands (--tally)
// Commands come one per line on standard input and run on the loop's thread
// (a poll handle on descriptor 0); end of input ends the program.
//
// Options: --name BUS | --null-name, --null-loop, --null-errno, --no-init,
//   --prelog (start the log first, so that a refused start-up's line is
//   written), --poll (polling mode, DBusGetMessage on the "poll" command),
//   --poll-thread (polling mode, a thread of its own polls), --poll-hold (that
//   thread waits for the "release" command), --key (key callback), --slow-ms N
//   --slow-count K (the first K callbacks sleep N ms), --cfginit-before
//   (DBusWithLibuvCfgInit before start-up), --io-fds (commands on descriptor
//   3, events on 4), --close-std init|log (closes descriptors 0 to 2 just
//   before DBusWithLibuvInit, or before the --prelog start of the log and
//   reports them after it), --no-inet (stops the network engine after
//   start-up, and with it the only timer of the library on an idle loop),
//   --tally CMD (commands CMD of a burst are counted, not reported: their
//   "seq=<i>;" must come 0, 1, 2...), --async-first (an asynchronous JSON
//   send with pOnDone reports "sent" once pOnDone has reported, or after
//   three seconds: the order of the two threads that a test must not depend
//   on, made certain).
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus_protocol.h"
#include "zel_bus.h"
#include "zel_companion.h"
#include "zel_inet.h"
#include "zel_log.h"

namespace {

using zel::bustest::DecodeTextArg;
using zel::bustest::Escape;

constexpr int kFailingKind = 100;  // a record kind whose converter fails with -5
constexpr int kLargeKind = 101;    // a record kind that converts to a JSON string of its first int32's length

int g_slowMs = 0;
std::atomic<int> g_slowLeft{0};
std::atomic<bool> g_stopPolling{false};
std::atomic<bool> g_pollHeld{false};
bool g_asyncFirst = false;
std::atomic<long> g_asyncReports{0};   // pOnDone's reports so far
std::atomic<long> g_polledReports{0};  // messages the polling thread reported so far
std::deque<std::string> g_keptNames;   // bus names of async sends live for good
int g_inputFd = STDIN_FILENO;
int g_eventFd = STDOUT_FILENO;

// --tally: the loop's thread or the polling thread counts, the loop's thread reports.
uint32_t g_tallyCmd = 0;
std::atomic<long> g_tallyGot{0}, g_tallyNext{0}, g_tallyBad{0};

// "psend": a send handed to the polling thread.
std::mutex g_psendLock;
std::vector<std::string> g_psend;  // the command's words; empty: none waiting

void WriteAll(const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(g_eventFd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

void Event(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Event(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0) return;
    std::string line = zel::bustest::kEventMark;
    line.append(buf, std::min(static_cast<size_t>(n), sizeof(buf) - 1));
    line += '\n';
    WriteAll(line);
}

std::string YearOf(const char *text) {
    const char *p = std::strstr(text, "\"year\":");
    if (p == nullptr) return "-";
    return std::to_string(std::strtol(p + 7, nullptr, 10));
}

void PrintMsg(const BusMsgRecord *m, const char *via) {
    const char *text = m->pMsgText ? m->pMsgText : "";
    size_t len = std::strlen(text);
    std::string head = Escape(std::string(text, std::min<size_t>(len, 40)));
    Event(
        "msg via=%s src=%u dst=0x%x cmd=%u size=%u kind=%d reserved=%d len=%zu hash=%s year=%s nulltext=%d "
        "head=%s",
        via, m->srcModId, m->dstMask, m->busCmd, m->msgSize, m->msgKind, m->reserved, len,
        zel::bustest::HashHex(text, len).c_str(), YearOf(text).c_str(), m->pMsgText == nullptr ? 1 : 0, head.c_str());
}

void Tally(const BusMsgRecord *m) {
    const char *text = m->pMsgText ? m->pMsgText : "";
    char *end = nullptr;
    long seq = std::strncmp(text, "seq=", 4) == 0 ? std::strtol(text + 4, &end, 10) : -1;
    g_tallyGot.fetch_add(1);
    if (end != nullptr && *end == ';' && seq == g_tallyNext.load()) {
        g_tallyNext.fetch_add(1);
    } else {
        g_tallyBad.fetch_add(1);
    }
}

// A received command: counted (--tally) or reported.
void Received(const BusMsgRecord *m, const char *via) {
    if (g_tallyCmd != 0 && m->busCmd == g_tallyCmd) {
        Tally(m);
    } else {
        PrintMsg(m, via);
    }
}

void OnMsg(uv_loop_t *, DBusConnection *, BusMsgRecord *m) {
    if (g_slowLeft.load() > 0) {
        g_slowLeft.fetch_sub(1);
        usleep(static_cast<useconds_t>(g_slowMs) * 1000);
    }
    Received(m, "cb");
}

void OnKey(uint16_t type, uint16_t code, int32_t value) {
    Event("key type=%u code=%u value=%d", type, code, value);
}

void OnDone(int result) {
    Event("async rc=%d", result);
    g_asyncReports.fetch_add(1);
}

// Waits until count has moved past before, for up to ms.
void WaitPast(const std::atomic<long> &count, long before, int ms) {
    for (int waited = 0; waited < ms && count.load() <= before; waited++) usleep(1000);
}

void *DecodeFail(const char *, int, int *pErr) {
    if (pErr) *pErr = -5;
    return nullptr;
}

char *EncodeFail(const void *, int, int *pErr) {
    if (pErr) *pErr = -5;
    return nullptr;
}

// A JSON string of the pattern, as long as the record's first int32 says.
char *EncodeLarge(const void *pStruct, int, int *pErr) {
    int32_t n = 0;
    std::memcpy(&n, pStruct, sizeof(n));
    std::string json = "\"" + zel::bustest::PatternText(n > 2 ? static_cast<size_t>(n) - 2 : 0) + "\"";
    char *out = static_cast<char *>(std::malloc(json.size() + 1));
    if (out == nullptr) {
        if (pErr) *pErr = -12;
        return nullptr;
    }
    std::memcpy(out, json.c_str(), json.size() + 1);
    return out;
}

// The record a JSON send converts, by kind: 8 a calendar of year arg whose
// days d with d % 3 == 0 are days off, 13 a Wi-Fi status arg, others a small
// block holding arg.
std::vector<unsigned char> MakeRecord(int kind, long arg) {
    if (kind == JSON_WORKDAY_TYPE) {
        WorkDayRecord rec;
        std::memset(&rec, 0, sizeof(rec));
        rec.year = static_cast<int32_t>(arg);
        for (int d = 0; d < 366; d++) rec.dayFlags[d] = d % 3 == 0 ? 1 : 0;
        auto *p = reinterpret_cast<unsigned char *>(&rec);
        return std::vector<unsigned char>(p, p + sizeof(rec));
    }
    if (kind == JSON_WIFI_STATUS_TYPE) {
        WifiStatusRecord rec{static_cast<int32_t>(arg)};
        auto *p = reinterpret_cast<unsigned char *>(&rec);
        return std::vector<unsigned char>(p, p + sizeof(rec));
    }
    std::vector<unsigned char> block(16, 0);
    std::memcpy(block.data(), &arg, sizeof(int32_t));
    return block;
}

const char *NameArg(const std::string &word) {
    if (word == "-") return nullptr;
    g_keptNames.push_back(word);
    return g_keptNames.back().c_str();
}

std::string LogFilePath() {
    const char *root = std::getenv("ZEL_ROOT");
    std::string dir = std::string(root ? root : "") + "/tmp";
    std::string suffix = "_" + std::to_string(getpid()) + ".log";
    std::string found = "-";
    if (DIR *d = ::opendir(dir.c_str())) {
        while (struct dirent *e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
                found = dir + "/" + n;
            }
        }
        ::closedir(d);
    }
    return found;
}

// A repeating timer on the loop that notes its largest gap between firings.
uv_timer_t g_ticker;
bool g_tickerInit = false;
uint64_t g_tickLast = 0, g_tickMaxGap = 0, g_ticks = 0;

void OnTick(uv_timer_t *) {
    uint64_t now = uv_hrtime();
    g_tickMaxGap = std::max(g_tickMaxGap, now - g_tickLast);
    g_tickLast = now;
    g_ticks++;
}

// "ticker MS" starts it (the gap counts from the start), "ticker 0" stops it
// and reports.
void Ticker(long ms) {
    if (!g_tickerInit) {
        uv_timer_init(uv_default_loop(), &g_ticker);
        g_tickerInit = true;
    }
    if (ms > 0) {
        g_tickLast = uv_hrtime();
        g_tickMaxGap = g_ticks = 0;
        uv_timer_start(&g_ticker, OnTick, static_cast<uint64_t>(ms), static_cast<uint64_t>(ms));
        Event("ticker started");
    } else {
        uv_timer_stop(&g_ticker);
        Event("tick-report max=%llu ticks=%llu", static_cast<unsigned long long>(g_tickMaxGap / 1000000),
              static_cast<unsigned long long>(g_ticks));
    }
}

void StdFds() {
    std::string out = "stdfds";
    for (int fd = 0; fd <= 2; fd++) {
        char link[256];
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = ::readlink(path.c_str(), link, sizeof(link) - 1);
        out += " " + std::to_string(fd) + "=" + (n > 0 ? std::string(link, static_cast<size_t>(n)) : "closed");
    }
    Event("%s", out.c_str());
}

// The times the calling thread has given up the CPU to wait (a sleep, a lock).
long ThreadWaits() {
    struct rusage ru;
    return ::getrusage(RUSAGE_THREAD, &ru) == 0 ? ru.ru_nvcsw : -1;
}

void CloseStd() {
    for (int fd = 0; fd <= 2; fd++) ::close(fd);
}

void Run(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string word;
    while (in >> word) w.push_back(word);
    if (w.empty()) return;
    auto arg = [&w](size_t i) { return i < w.size() ? w[i] : std::string("-"); };
    auto num = [&w](size_t i) { return i < w.size() ? std::strtol(w[i].c_str(), nullptr, 0) : 0L; };
    auto unum = [&w](size_t i) {
        return i < w.size() ? static_cast<uint32_t>(std::strtoul(w[i].c_str(), nullptr, 0)) : 0U;
    };
    const std::string &cmd = w[0];
    std::string text;
    if (cmd == "send") {
        bool has = DecodeTextArg(arg(3), &text);
        int rc = DBusSendToCommand(nullptr, NameArg(arg(1)), unum(2), has ? text.c_str() : nullptr);
        Event("sent op=send rc=%d", rc);
    } else if (cmd == "bcast") {
        bool has = DecodeTextArg(arg(3), &text);
        int rc = DBusBoardcastCommand(nullptr, unum(1), unum(2), has ? text.c_str() : nullptr);
        Event("sent op=bcast rc=%d", rc);
    } else if (cmd == "burst") {
        // COUNT commands "seq=<i>;" padded with the pattern to SIZE bytes;
        // "timed" after them reports how long the sends took.
        long count = num(3);
        size_t size = static_cast<size_t>(num(4));
        int rc = 0;
        auto started = std::chrono::steady_clock::now();
        const long waits = ThreadWaits();
        for (long i = 0; i < count && rc == 0; i++) {
            std::string t = "seq=" + std::to_string(i) + ";";
            if (t.size() < size) t += zel::bustest::PatternText(size - t.size());
            rc = DBusSendToCommand(nullptr, NameArg(arg(1)), unum(2), t.c_str());
            g_keptNames.pop_back();
        }
        if (arg(5) == "timed") {
            auto took = std::chrono::steady_clock::now() - started;
            Event("burst-time ms=%lld waits=%ld",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                  ThreadWaits() - waits);
        }
        Event("sent op=burst rc=%d count=%ld", rc, count);
    } else if (cmd == "psend") {
        // "psend NAME CMD TEXT": the polling thread sends it (--poll-thread).
        std::lock_guard<std::mutex> guard(g_psendLock);
        g_psend = w;
    } else if (cmd == "tally") {
        Event("tally got=%ld next=%ld bad=%ld", g_tallyGot.load(), g_tallyNext.load(), g_tallyBad.load());
    } else if (cmd == "jsend" || cmd == "jbcast") {
        int kind = static_cast<int>(num(3));
        std::vector<unsigned char> rec = MakeRecord(kind, num(4));
        int rc = cmd == "jsend" ? DBusJsonSendToCommand(nullptr, NameArg(arg(1)), unum(2), kind, rec.data(), 0)
                                : DBusJsonBoardcastCommand(nullptr, unum(1), unum(2), kind, rec.data(), 0);
        Event("sent op=%s rc=%d", cmd.c_str(), rc);
    } else if (cmd == "ajsend") {
        int kind = static_cast<int>(num(3));
        std::vector<unsigned char> rec = MakeRecord(kind, num(4));
        OnSendDoneCallback cb = arg(5) == "nocb" ? nullptr : OnDone;
        const long before = g_asyncReports.load();
        int rc = DBusJsonSendToCommandAsync(nullptr, NameArg(arg(1)), unum(2), kind, rec.data(), rec.size(), cb, 0);
        if (g_asyncFirst && cb != nullptr && rc == 0) WaitPast(g_asyncReports, before, 3000);
        Event("sent op=ajsend rc=%d", rc);
    } else if (cmd == "poll") {
        BusMsgRecord *m = DBusGetMessage();
        if (m == nullptr) {
            Event("poll null");
        } else {
            PrintMsg(m, "poll");
            DBusMsgCleanup(m);
        }
    } else if (cmd == "cleanupnull") {
        DBusMsgCleanup(nullptr);
        Event("cleanup ok");
    } else if (cmd == "workday") {
        int y = static_cast<int>(num(1)), d = static_cast<int>(num(2));
        int rc = CurrentIsWorkDay(y, d);
        Event("workday y=%d d=%d rc=%d", y, d, rc);
    } else if (cmd == "synced") {
        Event("synced %d", IsHolidayDBSynced());
    } else if (cmd == "wifi") {
        Event("wifi %d", GetCurrWIFIConnStatus());
    } else if (cmd == "logpath") {
        Event("logpath %s", LogFilePath().c_str());
    } else if (cmd == "cfgget") {
        Event("cfgget key=%s value=%d", arg(1).c_str(), CfgGetIntValue(arg(1).c_str(), -999));
    } else if (cmd == "cfginit") {
        int rc =
            DBusWithLibuvCfgInit(reinterpret_cast<void *>(static_cast<uintptr_t>(unum(1))), nullptr, nullptr, nullptr);
        Event("cfginit rc=%d", rc);
    } else if (cmd == "cfgenv") {
        LibuvDBusParam *rt = DBusLibuvGetRuntime();
        Event("cfgenv %s 0x%lx", rt ? "run" : "norun",
              rt ? static_cast<unsigned long>(reinterpret_cast<uintptr_t>(rt->pCfgEnv)) : 0UL);
    } else if (cmd == "log") {
        std::string t;
        DecodeTextArg(arg(2), &t);
        LOG_EX(static_cast<int>(num(1)), "%s\n", t.c_str());
        Event("logged");
    } else if (cmd == "modid") {
        Event("modid %d", DBusLibGetModName());
    } else if (cmd == "block") {
        // Holds the loop's thread, so that what is sent meanwhile piles up.
        usleep(static_cast<useconds_t>(num(1)) * 1000);
        Event("blocked");
    } else if (cmd == "busblock") {
        // Holds the loop's thread, then asks the bus daemon and blocks for the
        // answer: libdbus reads (and queues) what was sent meanwhile on the
        // loop's thread, outside the engine's callbacks. "busblocking" says
        // the hold has begun, so that a test sends only then.
        Event("busblocking");
        usleep(static_cast<useconds_t>(num(1)) * 1000);
        int rc = -1;
        LibuvDBusParam *rt = DBusLibuvGetRuntime();
        DBusMessage *call =
            dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetId");
        if (rt != nullptr && call != nullptr) {
            DBusMessage *reply = dbus_connection_send_with_reply_and_block(rt->pConn, call, 5000, nullptr);
            if (reply != nullptr) {
                rc = 0;
                dbus_message_unref(reply);
            }
        }
        if (call != nullptr) dbus_message_unref(call);
        Event("busblocked rc=%d got=%ld", rc, g_tallyGot.load());
    } else if (cmd == "ticker") {
        Ticker(num(1));
    } else if (cmd == "release") {
        const long before = g_polledReports.load();
        g_pollHeld.store(false);
        WaitPast(g_polledReports, before, 1000);
        Event("released");
    } else if (cmd == "stdfds") {
        StdFds();
    } else if (cmd == "echo") {
        Event("echo %s", arg(1).c_str());
    } else if (cmd == "exit") {
        g_stopPolling.store(true);
        _exit(0);
    } else {
        Event("unknown %s", cmd.c_str());
    }
}

std::string g_input;

void OnStdin(uv_poll_t *handle, int status, int events) {
    (void)events;
    char buf[65536];
    ssize_t n = status < 0 ? 0 : ::read(g_inputFd, buf, sizeof(buf));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        // The test that drives this program is gone.
        uv_poll_stop(handle);
        _exit(0);
    }
    g_input.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = g_input.find('\n')) != std::string::npos) {
        std::string line = g_input.substr(0, nl);
        g_input.erase(0, nl + 1);
        Run(line);
    }
}

// A "psend" handed over by the loop's thread, sent from this one.
void SendHandedOver() {
    std::vector<std::string> w;
    {
        std::lock_guard<std::mutex> guard(g_psendLock);
        w.swap(g_psend);
    }
    if (w.empty()) return;
    std::string text;
    bool has = DecodeTextArg(w.size() > 3 ? w[3] : "-", &text);
    int rc = DBusSendToCommand(nullptr, w.size() > 1 ? w[1].c_str() : nullptr,
                               w.size() > 2 ? static_cast<uint32_t>(std::strtoul(w[2].c_str(), nullptr, 0)) : 0U,
                               has ? text.c_str() : nullptr);
    Event("sent op=psend rc=%d", rc);
}

void PollThread() {
    while (g_pollHeld.load() && !g_stopPolling.load()) usleep(1000);
    while (!g_stopPolling.load()) {
        SendHandedOver();
        BusMsgRecord *m = DBusGetMessage();
        if (m == nullptr) {
            usleep(1000);
            continue;
        }
        Received(m, "poll");
        g_polledReports.fetch_add(1);
        DBusMsgCleanup(m);
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string name = "velmora.zel.alarm";
    bool nullName = false, nullLoop = false, nullErrno = false, noInit = false, prelog = false;
    bool poll = false, pollThread = false, key = false, cfgBefore = false, noInet = false;
    std::string closeStd;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--name")
            name = next();
        else if (a == "--null-name")
            nullName = true;
        else if (a == "--null-loop")
            nullLoop = true;
        else if (a == "--null-errno")
            nullErrno = true;
        else if (a == "--no-init")
            noInit = true;
        else if (a == "--prelog")
            prelog = true;
        else if (a == "--poll")
            poll = true;
        else if (a == "--poll-thread")
            poll = pollThread = true;
        else if (a == "--key")
            key = true;
        else if (a == "--slow-ms")
            g_slowMs = std::atoi(next().c_str());
        else if (a == "--slow-count")
            g_slowLeft.store(std::atoi(next().c_str()));
        else if (a == "--cfginit-before")
            cfgBefore = true;
        else if (a == "--poll-hold")
            g_pollHeld.store(true);
        else if (a == "--io-fds") {
            g_inputFd = 3;
            g_eventFd = 4;
        } else if (a == "--close-std")
            closeStd = next();
        else if (a == "--no-inet")
            noInet = true;
        else if (a == "--tally")
            g_tallyCmd = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 0));
        else if (a == "--async-first")
            g_asyncFirst = true;
        else {
            std::fprintf(stderr, "bus_module: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    JsonRegisterType(kFailingKind, DecodeFail, EncodeFail);
    JsonRegisterType(kLargeKind, DecodeFail, EncodeLarge);

    uv_loop_t *loop = uv_default_loop();
    if (prelog) {
        if (closeStd == "log") CloseStd();
        ZEL_InitLOG("prelog", 0, 1);
        if (closeStd == "log") StdFds();
        ZEL_RunLogService();
    }
    if (cfgBefore)
        Event("cfginit rc=%d", DBusWithLibuvCfgInit(reinterpret_cast<void *>(0x1234), nullptr, nullptr, nullptr));

    DBusConnection *conn = nullptr;
    if (!noInit) {
        int err = 7777;
        if (closeStd == "init") CloseStd();
        conn = DBusWithLibuvInit(nullLoop ? nullptr : loop, nullName ? nullptr : name.c_str(), poll ? nullptr : OnMsg,
                                 nullptr, key ? OnKey : nullptr, nullErrno ? nullptr : &err);
        if (conn != nullptr && noInet) InetUnInit();
        Event("init conn=%s errno=%d", conn ? "ok" : "null", err);
    }

    ::fcntl(g_inputFd, F_SETFL, ::fcntl(g_inputFd, F_GETFL) | O_NONBLOCK);
    static uv_poll_t stdinPoll;
    uv_poll_init(loop, &stdinPoll, g_inputFd);
    uv_poll_start(&stdinPoll, UV_READABLE | UV_DISCONNECT, OnStdin);

    if (pollThread && conn != nullptr) std::thread(PollThread).detach();
    if (conn != nullptr) RunUVLoop();
    uv_run(loop, UV_RUN_DEFAULT);
    return 0;
}
