// zelctl: wait, which needs no module name of its own. A module counts as on
// the bus once its bus name has an owner and that connection answers a
// ping: libdbus answers it while the connection is dispatched, which for a
// module of the library means its start-up is over (subscriptions and filter
// in place) and its loop runs. A name alone is not enough: the engine takes
// it before it subscribes to the broadcasts.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tools/zelctl.h"

namespace zelctl {
namespace {

using Clock = std::chrono::steady_clock;

enum class Ping { kAnswered, kSilent, kGone };

// Pings a connection, waiting at most ms. Any answer, an error too, shows
// that it is dispatched; a name that went away in between is kGone.
Ping PingPeer(DBusConnection *conn, const std::string &unique, int ms) {
    DBusMessage *call = dbus_message_new_method_call(unique.c_str(), "/", DBUS_INTERFACE_PEER, "Ping");
    if (call == nullptr) return Ping::kSilent;
    DBusError err;
    dbus_error_init(&err);
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn, call, ms > 0 ? ms : 1, &err);
    dbus_message_unref(call);
    Ping result = Ping::kAnswered;
    if (reply != nullptr) {
        dbus_message_unref(reply);
    } else if (dbus_error_has_name(&err, DBUS_ERROR_SERVICE_UNKNOWN) ||
               dbus_error_has_name(&err, DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        result = Ping::kGone;
    } else if (dbus_error_has_name(&err, DBUS_ERROR_NO_REPLY) || dbus_error_has_name(&err, DBUS_ERROR_TIMEOUT) ||
               dbus_error_has_name(&err, DBUS_ERROR_DISCONNECTED) || !dbus_connection_get_is_connected(conn)) {
        result = Ping::kSilent;
    }
    dbus_error_free(&err);
    return result;
}

// Waits up to the deadline for a NameOwnerChanged that gives name an owner;
// false at the deadline, and when the bus went away (*gone set).
bool AwaitOwner(DBusConnection *conn, const std::string &name, Clock::time_point deadline, bool *gone) {
    for (;;) {
        while (DBusMessage *msg = dbus_connection_pop_message(conn)) {
            bool found = false;
            if (dbus_message_is_signal(msg, DBUS_INTERFACE_LOCAL, "Disconnected")) {
                *gone = true;
            } else if (dbus_message_is_signal(msg, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
                const char *changed = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
                found = dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &changed, DBUS_TYPE_STRING, &oldOwner,
                                              DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID) &&
                        name == changed && newOwner != nullptr && newOwner[0] != '\0';
            }
            dbus_message_unref(msg);
            if (*gone) return false;
            if (found) return true;
        }
        int left = MsLeft(deadline);
        if (left == 0) return false;
        if (!dbus_connection_read_write(conn, left)) {
            *gone = true;
            return false;
        }
    }
}

}  // namespace

int RunWait(const Options &o) {
    if (o.args.empty()) return Usage("MODULE... expected");
    std::vector<int> ids;
    for (const std::string &word : o.args) {
        int id = ModuleId(word);
        if (id < 0) return Usage("no module named '%s'", word.c_str());
        ids.push_back(id);
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(o.timeoutMs);
    BusClient bus(o);
    int rc = bus.Open();
    if (rc != kExitDone) return rc;
    DBusConnection *conn = bus.conn();
    // Subscribed before each look: an owner that comes in between is seen
    // by the look or by its signal.
    DBusError err;
    dbus_error_init(&err);
    DBusMessage *match =
        dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "AddMatch");
    const char *rule = "type='signal',sender='" DBUS_SERVICE_DBUS "',interface='" DBUS_INTERFACE_DBUS
                       "',member='NameOwnerChanged',arg0namespace='velmora.zel'";
    if (match == nullptr || !dbus_message_append_args(match, DBUS_TYPE_STRING, &rule, DBUS_TYPE_INVALID)) {
        if (match) dbus_message_unref(match);
        return Fail(kExitUnavailable, "out of memory");
    }
    DBusMessage *reply = bus.CallBus(match, &err);
    dbus_message_unref(match);
    if (reply == nullptr) {
        rc = Fail(kExitUnavailable, "the bus did not take the subscription (libdbus: %s)",
                  err.message ? err.message : "no reason given");
        dbus_error_free(&err);
        return rc;
    }
    dbus_message_unref(reply);

    for (int id : ids) {
        const std::string name = ModuleBusName(id);
        std::string owner;
        for (;;) {
            if (!bus.Owner(name, &owner)) return kExitUnavailable;
            if (owner.empty()) {
                bool gone = false;
                if (AwaitOwner(conn, name, deadline, &gone)) continue;
                if (gone) return Fail(kExitUnavailable, "the bus went away");
                return Fail(kExitUnavailable, "%s is not on the bus within %s (%s has no owner)", ModuleShortName(id),
                            Seconds(o.timeoutMs).c_str(), name.c_str());
            }
            Ping ping = PingPeer(conn, owner, MsLeft(deadline));
            if (ping == Ping::kAnswered) break;
            if (!dbus_connection_get_is_connected(conn)) return Fail(kExitUnavailable, "the bus went away");
            if (ping == Ping::kSilent || MsLeft(deadline) == 0) {
                return Fail(kExitUnavailable, "%s has an owner (%s) that did not answer within %s", name.c_str(),
                            owner.c_str(), Seconds(o.timeoutMs).c_str());
            }
        }
        if (!o.quiet) {
            uint32_t pid = bus.Pid(owner);
            std::string who = owner + (pid ? ", pid " + std::to_string(pid) : std::string());
            Out().Printf("%s is on the bus (%s)\n", ModuleShortName(id), who.c_str());
            Out().Flush();
        }
    }
    return kExitDone;
}

}  // namespace zelctl
