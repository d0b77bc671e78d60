// The time form zelctl and zel-logview share in their JSON lines: ISO 8601
// in local time with microseconds and the offset from UTC,
// "2026-12-21T11:20:03.123456+01:00", so that a script reads both alike.
#ifndef ZEL_TOOLS_TOOL_TIME_H
#define ZEL_TOOLS_TOOL_TIME_H

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace zel::tools {

inline std::string IsoLocalTime(time_t sec, unsigned usec) {
    struct tm tm;
    localtime_r(&sec, &tm);
    char buf[48];
    std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    std::snprintf(buf, sizeof(buf), ".%06u", usec);
    out += buf;
    char zone[8];
    // %z gives +hhmm; ISO 8601's extended form wants +hh:mm.
    if (std::strftime(zone, sizeof(zone), "%z", &tm) == 5) {
        out.append(zone, 3);
        out += ':';
        out.append(zone + 3, 2);
    }
    return out;
}

}  // namespace zel::tools

#endif  // ZEL_TOOLS_TOOL_TIME_H
