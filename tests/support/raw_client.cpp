// A bus client made with plain libdbus, no libzel: it sends what no module
// would (any sender claim, arguments of any type and number, other interfaces
// and members) and holds bus names. Commands one per line on standard input;
// results as "@@ " lines on standard output:
//   hold NAME [replace]     request NAME (flags 0, or allow replacement): "hold rc=<reply>"
//   release NAME            "release rc=<reply>"
//   owner NAME              "owner NAME <unique name or ->"
//   unique                  "unique <own unique name>"
//   api DEST ARGS...        method call API of the interface to DEST at its module path
//   notify PATH ARGS...     signal Notify of the interface from PATH
//   call DEST PATH IFACE MEMBER ARGS...   any method call (no reply wanted)
//   signal PATH IFACE MEMBER ARGS...      any signal
//   echo WORD               "echo WORD" (everything before it has been flushed)
//   exit
// ARGS are typed: u:N (UINT32), i:N (INT32), y:N (BYTE), s:TEXT (STRING, the
// text forms of bus_protocol.h: s:s:WORD, s:n:COUNT). Sending answers "sent ok".
#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bus_protocol.h"

namespace {

void Event(const std::string &text) {
    std::string line = std::string(zel::bustest::kEventMark) + text + "\n";
    size_t off = 0;
    while (off < line.size()) {
        ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// "velmora.zel.alarm" -> "/velmora/zel/alarm"
std::string PathOf(const std::string &busName) {
    std::string p = "/" + busName;
    for (char &c : p) {
        if (c == '.') c = '/';
    }
    return p;
}

bool AppendArgs(DBusMessage *msg, const std::vector<std::string> &args, size_t from) {
    DBusMessageIter it;
    dbus_message_iter_init_append(msg, &it);
    for (size_t i = from; i < args.size(); i++) {
        const std::string &a = args[i];
        if (a.size() < 2 || a[1] != ':') return false;
        std::string v = a.substr(2);
        bool ok = false;
        switch (a[0]) {
        case 'u': {
            dbus_uint32_t x = static_cast<dbus_uint32_t>(std::strtoul(v.c_str(), nullptr, 0));
            ok = dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &x);
            break;
        }
        case 'i': {
            dbus_int32_t x = static_cast<dbus_int32_t>(std::strtol(v.c_str(), nullptr, 0));
            ok = dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &x);
            break;
        }
        case 'y': {
            unsigned char x = static_cast<unsigned char>(std::strtoul(v.c_str(), nullptr, 0));
            ok = dbus_message_iter_append_basic(&it, DBUS_TYPE_BYTE, &x);
            break;
        }
        case 's': {
            std::string text;
            zel::bustest::DecodeTextArg(v, &text);
            const char *p = text.c_str();
            ok = dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &p);
            break;
        }
        default: return false;
        }
        if (!ok) return false;
    }
    return true;
}

DBusMessage *CallBus(DBusConnection *conn, const char *method, const char *arg, DBusError *err) {
    DBusMessage *call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, method);
    dbus_message_append_args(call, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID);
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn, call, 5000, err);
    dbus_message_unref(call);
    return reply;
}

void Send(DBusConnection *conn, DBusMessage *msg, const std::vector<std::string> &w, size_t from) {
    if (msg == nullptr || !AppendArgs(msg, w, from)) {
        Event("sent error");
    } else {
        dbus_message_set_no_reply(msg, TRUE);
        Event(dbus_connection_send(conn, msg, nullptr) ? "sent ok" : "sent error");
        dbus_connection_flush(conn);
    }
    if (msg) dbus_message_unref(msg);
}

}  // namespace

int main() {
    DBusError err;
    dbus_error_init(&err);
    DBusConnection *conn = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    if (conn == nullptr) {
        Event(std::string("connect error ") + (err.message ? err.message : ""));
        return 1;
    }
    dbus_connection_set_exit_on_disconnect(conn, TRUE);
    Event(std::string("ready ") + dbus_bus_get_unique_name(conn));
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::vector<std::string> w;
        std::string word;
        while (in >> word) w.push_back(word);
        if (w.empty()) continue;
        // Whatever the bus sent us (replies, signals) is of no interest.
        while (dbus_connection_read_write_dispatch(conn, 0) &&
               dbus_connection_get_dispatch_status(conn) == DBUS_DISPATCH_DATA_REMAINS) {
        }
        const std::string &cmd = w[0];
        auto at = [&w](size_t i) { return i < w.size() ? w[i] : std::string(); };
        if (cmd == "hold") {
            unsigned flags = at(2) == "replace" ? DBUS_NAME_FLAG_ALLOW_REPLACEMENT : 0;
            int rc = dbus_bus_request_name(conn, at(1).c_str(), flags, &err);
            if (dbus_error_is_set(&err)) dbus_error_free(&err);
            Event("hold rc=" + std::to_string(rc));
        } else if (cmd == "release") {
            int rc = dbus_bus_release_name(conn, at(1).c_str(), &err);
            if (dbus_error_is_set(&err)) dbus_error_free(&err);
            Event("release rc=" + std::to_string(rc));
        } else if (cmd == "owner") {
            DBusMessage *reply = CallBus(conn, "GetNameOwner", at(1).c_str(), &err);
            const char *unique = nullptr;
            if (reply != nullptr) dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &unique, DBUS_TYPE_INVALID);
            Event("owner " + at(1) + " " + (unique ? unique : "-"));
            if (reply) dbus_message_unref(reply);
            if (dbus_error_is_set(&err)) dbus_error_free(&err);
        } else if (cmd == "unique") {
            Event(std::string("unique ") + dbus_bus_get_unique_name(conn));
        } else if (cmd == "api") {
            Send(conn,
                 dbus_message_new_method_call(at(1).c_str(), PathOf(at(1)).c_str(), "velmora.zel.Tuneweave", "API"), w,
                 2);
        } else if (cmd == "notify") {
            Send(conn, dbus_message_new_signal(at(1).c_str(), "velmora.zel.Tuneweave", "Notify"), w, 2);
        } else if (cmd == "call") {
            Send(conn, dbus_message_new_method_call(at(1).c_str(), at(2).c_str(), at(3).c_str(), at(4).c_str()), w, 5);
        } else if (cmd == "signal") {
            Send(conn, dbus_message_new_signal(at(1).c_str(), at(2).c_str(), at(3).c_str()), w, 4);
        } else if (cmd == "echo") {
            dbus_connection_flush(conn);
            Event("echo " + at(1));
        } else if (cmd == "exit") {
            break;
        } else {
            Event("unknown " + cmd);
        }
    }
    dbus_connection_flush(conn);
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
    return 0;
}
