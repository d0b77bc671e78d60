// zelctl: the module names and the plain libdbus connection that looks at the
// bus before the engine starts, and instead of it for monitor and list.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/module_table.h"
#include "tools/zelctl.h"

namespace zelctl {
namespace {

// The watchdog's message is prepared beforehand: a signal handler may only
// write and leave.
char g_watchdogText[1024];
// One text and length serve the whole process, so only one Watchdog may be alive at a time; a
// second would replace the first one's message.
size_t g_watchdogLen = 0;

void OnWatchdog(int) {
    ssize_t n = ::write(STDERR_FILENO, g_watchdogText, g_watchdogLen);
    (void)n;
    // _exit rather than exit: atexit handlers and stdio flushing are not allowed in a signal
    // handler.
    _exit(kExitUnavailable);
}

}  // namespace

Watchdog::Watchdog(int ms, const std::string &text) {
    // Text beyond 1024 bytes is cut off. No terminator is needed, because the handler writes by
    // length.
    g_watchdogLen = std::min(text.size(), sizeof(g_watchdogText));
    std::memcpy(g_watchdogText, text.data(), g_watchdogLen);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnWatchdog;
    sigemptyset(&sa.sa_mask);
    // The handler goes in before the timer is armed, since the default action of SIGALRM would end
    // the process without the message.
    sigaction(SIGALRM, &sa, &old_);
    struct itimerval t;
    std::memset(&t, 0, sizeof(t));
    t.it_value.tv_sec = ms / 1000;
    // 2500 ms becomes 2 s and 500000 us. The zeroed it_interval makes the timer fire once, and an
    // ms of 0 leaves it disarmed.
    t.it_value.tv_usec = (ms % 1000) * 1000;
    setitimer(ITIMER_REAL, &t, nullptr);
}

Watchdog::~Watchdog() {
    struct itimerval off;
    std::memset(&off, 0, sizeof(off));
    // Stops the timer before the old action returns; in the other order a late alarm would reach
    // that action, by default a silent death.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
}

int MsLeft(std::chrono::steady_clock::time_point deadline) {
    // The cast drops fractions, so less than a millisecond left already counts as 0.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string Seconds(int ms) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%g s", ms / 1000.0);
    return buf;
}

int ModuleId(const std::string &word) {
    std::string name = word;
    // A prefix match leaves only the names to compare with: digits are read as an identifier only
    // when the word came without the prefix.
    if (name.rfind(ZEL_BUS_NAME_PREFIX, 0) == 0) {
        name = name.substr(std::strlen(ZEL_BUS_NAME_PREFIX));
    } else if (!name.empty() && name.size() <= 2 && name.find_first_not_of("0123456789") == std::string::npos) {
        // Two digits at most, so atoi cannot overflow; "01" gives 1, while "123" is looked up as a
        // name.
        int id = std::atoi(name.c_str());
        return zel::ValidModuleId(id) ? id : -1;
    }
    for (int id = 0; id < MODULE_MAX; id++) {
        if (name == zel::kModuleShortNames[id]) return id;
    }
    return -1;
}

const char *ModuleShortName(int id) {
    return zel::ValidModuleId(id) ? zel::kModuleShortNames[id] : "?";
}

std::string ModuleBusName(int id) {
    return std::string(ZEL_BUS_NAME_PREFIX) + ModuleShortName(id);
}

std::string MaskNames(uint32_t mask) {
    // Tested first, because the loop below would spell out every module and add the remaining
    // bits.
    if (mask == 0xFFFFFFFFU) return "all";
    if (mask == 0) return "none";
    std::string out;
    for (int id = 0; id < MODULE_MAX; id++) {
        if ((mask & MODULE_BIT(id)) == 0) continue;
        if (!out.empty()) out += ',';
        out += zel::kModuleShortNames[id];
    }
    // Keeps the bits from MODULE_MAX upwards. Were MODULE_MAX 4, a mask of 0x13 would leave 0x10,
    // shown as "+0x10". The shift needs MODULE_MAX below 32.
    uint32_t rest = mask & ~((1U << MODULE_MAX) - 1);
    if (rest != 0) {
        char buf[16];
        std::snprintf(buf, sizeof(buf), "+0x%X", rest);
        if (!out.empty()) out += ',';
        out += buf;
    }
    return out;
}

bool ParseU32(const std::string &word, uint32_t *value) {
    // A bare "0x" does not count as hexadecimal and then fails on the x as a decimal digit.
    bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
    const std::string digits = hex ? word.substr(2) : word;
    // Ten digits are enough for 4294967295 and too few to overflow strtoull in either base.
    if (digits.empty() || digits.size() > 10) return false;
    const char *allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    // Refuses the signs and leading blanks that strtoull would accept.
    if (digits.find_first_not_of(allowed) != std::string::npos) return false;
    unsigned long long v = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    // Ten digits can still be too large: 4294967296 stops here. On failure *value stays untouched.
    if (v > 0xFFFFFFFFULL) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

std::string BusAddress(int *code) {
    const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || address[0] == '\0') {
        *code = Fail(kExitUnavailable, "no bus: DBUS_SESSION_BUS_ADDRESS is not set");
        return "";
    }
    // An autolaunch address would start a bus of its own instead of finding one.
    std::string all = address;
    size_t start = 0;
    // The variable may list several addresses separated by semicolons, and libdbus tries them in
    // turn, so a single autolaunch entry anywhere refuses the whole list.
    for (;;) {
        size_t semi = all.find(';', start);
        std::string entry = all.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        if (entry.rfind("autolaunch:", 0) == 0) {
            *code = Fail(kExitUnavailable, "no bus: DBUS_SESSION_BUS_ADDRESS asks for an autolaunched bus");
            return "";
        }
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    *code = kExitDone;
    return all;
}

BusClient::~BusClient() {
    Close();
}

void BusClient::Close() {
    if (conn_ == nullptr) return;
    // libdbus requires a private connection to be closed before its last reference goes. The null
    // afterwards makes a second Close, such as the destructor's, do nothing.
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
    conn_ = nullptr;
}

int BusClient::Open() {
    int code = kExitDone;
    std::string address = BusAddress(&code);
    if (address.empty()) return code;
    dbus_threads_init_default();
    char limit[32];
    std::snprintf(limit, sizeof(limit), "%g s", o_.timeoutMs / 1000.0);
    // Covers both connecting and Hello, and is disarmed on every return from here on. It starts
    // before Hello's own wait of the same length, so a silent bus normally ends the process here
    // instead of returning an error.
    Watchdog watchdog(o_.timeoutMs,
                      MessagePrefix() + "no bus answers at " + address + " (no answer within " + limit + ")\n");
    DBusError err;
    dbus_error_init(&err);
    conn_ = dbus_connection_open_private(address.c_str(), &err);
    if (conn_ == nullptr) {
        code = Fail(kExitUnavailable, "no bus answers at %s (libdbus: %s)", address.c_str(),
                    err.message ? err.message : "no reason given");
        dbus_error_free(&err);
        return code;
    }
    // A lost bus must show up as a failed call, not as libdbus ending the process.
    dbus_connection_set_exit_on_disconnect(conn_, FALSE);
    // Hello by hand rather than dbus_bus_register: its wait is the time-out's,
    // not libdbus's default of 25 s.
    DBusMessage *hello = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello");
    // When the message could not be allocated, err stays unset and the text below falls back to
    // "no reason given".
    DBusMessage *reply = hello ? CallBus(hello, &err) : nullptr;
    if (hello) dbus_message_unref(hello);
    if (reply == nullptr) {
        code = Fail(kExitUnavailable, "no bus answers at %s (libdbus: %s)", address.c_str(),
                    err.message ? err.message : "no reason given");
        dbus_error_free(&err);
        // Leaves conn() null after a failed Open, so no half-registered connection remains.
        Close();
        return code;
    }
    dbus_message_unref(reply);
    return kExitDone;
}

DBusMessage *BusClient::CallBus(DBusMessage *call, DBusError *err) {
    // Blocks until the reply, an error or the time-out; an error reply also comes back as null
    // with err filled. The caller still owns call and must unref the reply. Open must have
    // succeeded before.
    return dbus_connection_send_with_reply_and_block(conn_, call, o_.timeoutMs, err);
}

bool BusClient::Owner(const std::string &name, std::string *unique) {
    unique->clear();
    DBusMessage *call =
        dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner");
    const char *arg = name.c_str();
    if (call == nullptr || !dbus_message_append_args(call, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID)) {
        if (call) dbus_message_unref(call);
        Fail(kExitUnavailable, "out of memory");
        return false;
    }
    DBusError err;
    dbus_error_init(&err);
    DBusMessage *reply = CallBus(call, &err);
    dbus_message_unref(call);
    if (reply == nullptr) {
        // "No owner" arrives as a D-Bus error but is a valid answer: the result is true with
        // *unique empty. Other errors are printed and give false.
        bool noOwner = dbus_error_has_name(&err, DBUS_ERROR_NAME_HAS_NO_OWNER);
        if (!noOwner) {
            Fail(kExitUnavailable, "the bus did not say who owns %s (libdbus: %s)", name.c_str(),
                 err.message ? err.message : "no reason given");
        }
        dbus_error_free(&err);
        return noOwner;
    }
    const char *owner = nullptr;
    // owner points into the reply, so it is copied before the unref below.
    if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID) && owner) *unique = owner;
    dbus_message_unref(reply);
    return true;
}

uint32_t BusClient::Pid(const std::string &unique) {
    DBusMessage *call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                                     "GetConnectionUnixProcessID");
    const char *arg = unique.c_str();
    if (call == nullptr || !dbus_message_append_args(call, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID)) {
        if (call) dbus_message_unref(call);
        return 0;
    }
    DBusError err;
    dbus_error_init(&err);
    DBusMessage *reply = CallBus(call, &err);
    dbus_message_unref(call);
    // The reason is dropped, as 0 is the only sign of failure here; freeing an error that was
    // never set is allowed.
    dbus_error_free(&err);
    if (reply == nullptr) return 0;
    dbus_uint32_t pid = 0;
    // A reply without a uint32 also counts as unknown.
    if (!dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID)) pid = 0;
    dbus_message_unref(reply);
    return pid;
}

}  // namespace zelctl
