// The tools print a result code as its number with the name zel_result.h
// gives it: "-5 (ZEL_BUS_NAME_NOT_OWNED)". A number can mean different things
// in two families, so a code is looked up in the groups of the call that
// returned it.
#ifndef ZEL_TOOLS_RESULT_NAMES_H
#define ZEL_TOOLS_RESULT_NAMES_H

#include <string>

#include "zel_result.h"

namespace zel::tools {

// The groups of zel_result.h, as bits: a call's results lie in one or two.
enum ResultGroup : unsigned {
    kBusStart = 1u << 0,    // DBusWithLibuvInit's *pErrno, DBusWithLibuvCfgInit
    kBusSend = 1u << 1,     // the sends and the asynchronous send's report
    kServerMode = 1u << 2,  // GetServerModeFromCC's *pErr
    kWorkday = 1u << 3,     // CurrentIsWorkDay
    kJson = 1u << 4,        // the converter, whose codes the JSON sends return
    kInet = 1u << 5,        // transfers and mail
    kLog = 1u << 6,         // the log's configuration and upload
    kTimer = 1u << 7,       // alarm timers
    kSkins = 1u << 8,
    kFifo = 1u << 9,
    kHex = 1u << 10,
    kAllGroups = (1u << 11) - 1,
};

struct ResultName {
    int code;
    const char *name;
    unsigned groups;
};

// The name is spelled once: its value and its text come from the same macro.
#define ZEL_RESULT_ROW_(name, groups) \
    ResultName {                      \
        name, #name, groups           \
    }
inline constexpr ResultName kResultNames[] = {
    ZEL_RESULT_ROW_(ZEL_OK, kAllGroups),
    ZEL_RESULT_ROW_(ZEL_BUS_BAD_ARGUMENT, kBusStart),
    ZEL_RESULT_ROW_(ZEL_BUS_NO_SESSION_BUS, kBusStart),
    ZEL_RESULT_ROW_(ZEL_BUS_NAME_NOT_OWNED, kBusStart),
    ZEL_RESULT_ROW_(ZEL_BUS_WATCH_REFUSED, kBusStart),
    ZEL_RESULT_ROW_(ZEL_BUS_TIMEOUT_REFUSED, kBusStart),
    ZEL_RESULT_ROW_(ZEL_BUS_MATCH_REFUSED, kBusStart),
    ZEL_RESULT_ROW_(ZEL_BUS_FILTER_REFUSED, kBusStart),
    ZEL_RESULT_ROW_(ZEL_BUS_NO_MEMORY, kBusStart | kBusSend),
    ZEL_RESULT_ROW_(ZEL_BUS_SEND_TOO_LONG, kBusSend),
    ZEL_RESULT_ROW_(ZEL_BUS_NO_SUCH_MODULE, kBusSend),
    ZEL_RESULT_ROW_(ZEL_BUS_NOT_QUEUED, kBusSend),
    ZEL_RESULT_ROW_(ZEL_BUS_BROADCAST_TOO_LONG, kBusSend),
    ZEL_RESULT_ROW_(ZEL_BUS_SERVER_MODE_NO_ANSWER, kServerMode),
    ZEL_RESULT_ROW_(ZEL_BUS_SERVER_MODE_NOT_A_NUMBER, kServerMode),
    ZEL_RESULT_ROW_(ZEL_BUS_WORKDAY_BAD_DAY, kWorkday),
    ZEL_RESULT_ROW_(ZEL_BUS_WORKDAY_NO_CALENDAR, kWorkday),
    ZEL_RESULT_ROW_(ZEL_BUS_WORKDAY_OTHER_YEAR, kWorkday),
    ZEL_RESULT_ROW_(ZEL_JSON_INVALID, kJson),
    ZEL_RESULT_ROW_(ZEL_JSON_OUT_OF_RANGE, kJson),
    ZEL_RESULT_ROW_(ZEL_JSON_UNSUPPORTED, kJson),
    ZEL_RESULT_ROW_(ZEL_JSON_NO_MEMORY, kJson),
    ZEL_RESULT_ROW_(ZEL_INET_BAD_ARGUMENT, kInet),
    ZEL_RESULT_ROW_(ZEL_INET_UNWATCHED, kInet),
    ZEL_RESULT_ROW_(ZEL_INET_UNKNOWN_HOST, kInet),
    ZEL_RESULT_ROW_(ZEL_INET_CONNECT_FAILED, kInet),
    ZEL_RESULT_ROW_(ZEL_INET_NO_HANDLE, kInet),
    ZEL_RESULT_ROW_(ZEL_INET_WRITE_ERROR, kInet),
    ZEL_RESULT_ROW_(ZEL_INET_TIMED_OUT, kInet),
    ZEL_RESULT_ROW_(ZEL_INET_MAIL_FAILED, kInet),
    ZEL_RESULT_ROW_(ZEL_INET_UPLOAD_FAILED, kInet),
    ZEL_RESULT_ROW_(ZEL_INET_PEER_UNTRUSTED, kInet),
    ZEL_RESULT_ROW_(ZEL_INET_TOO_LARGE, kInet),
    ZEL_RESULT_ROW_(ZEL_INET_INIT_NO_MEMORY, kInet),
    ZEL_RESULT_ROW_(ZEL_LOG_BAD_ARGUMENT, kLog),
    ZEL_RESULT_ROW_(ZEL_LOG_NO_ARCHIVE, kLog),
    ZEL_RESULT_ROW_(ZEL_LOG_UPLOAD_BAD_ADDRESS, kLog),
    ZEL_RESULT_ROW_(ZEL_LOG_UPLOAD_NO_HANDLE, kLog),
    ZEL_RESULT_ROW_(ZEL_LOG_UPLOAD_FAILED, kLog),
    ZEL_RESULT_ROW_(ZEL_TIMER_INVALID, kTimer),
    ZEL_RESULT_ROW_(ZEL_TIMER_NOT_FOUND, kTimer),
    ZEL_RESULT_ROW_(ZEL_TIMER_NO_MEMORY, kTimer),
    ZEL_RESULT_ROW_(ZEL_TIMER_NO_LOOP, kTimer),
    ZEL_RESULT_ROW_(ZEL_SKINS_REGISTER_FAILED, kSkins),
    ZEL_RESULT_ROW_(ZEL_FIFO_INVALID, kFifo),
    ZEL_RESULT_ROW_(ZEL_FIFO_NO_MEMORY, kFifo),
    ZEL_RESULT_ROW_(ZEL_HEX_NOT_A_DIGIT, kHex),
};
#undef ZEL_RESULT_ROW_

// The names the groups give to code, in the header's order, joined by " or ";
// "" when none of them has it.
inline std::string ResultNames(int code, unsigned groups) {
    std::string names;
    for (const ResultName &r : kResultNames) {
        if (r.code != code || (r.groups & groups) == 0) continue;
        if (!names.empty()) names += " or ";
        names += r.name;
    }
    return names;
}

// "-5 (ZEL_BUS_NAME_NOT_OWNED)", or the number alone when it has no name there.
inline std::string ResultText(int code, unsigned groups) {
    const std::string names = ResultNames(code, groups);
    return names.empty() ? std::to_string(code) : std::to_string(code) + " (" + names + ")";
}

}  // namespace zel::tools

#endif  // ZEL_TOOLS_RESULT_NAMES_H
