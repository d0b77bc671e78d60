// zel-logview's reading of the log datagrams and its lines: the header
// decoded and checked, each sender's sequence followed, and every datagram,
// gap, late datagram or malformed one written as a line of text or of JSON
// with the outside bytes escaped. Nothing here touches a socket: the program
// (zel_logview.cpp) receives the datagrams and hands them over.
#ifndef ZEL_TOOLS_LOGVIEW_FORMAT_H
#define ZEL_TOOLS_LOGVIEW_FORMAT_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "common/module_table.h"
#include "log/log_datagram.h"
#include "tools/tool_output.h"

namespace zel::logview {

constexpr int kDefaultBase = 10000;  // the log's own default UdpBasePort
constexpr uint32_t kKnownLevelBits = 0x3FF;
constexpr uint32_t kLevelAll = 0xFFFFFFFFu;

struct LevelName {
    uint32_t bit;
    const char *name;
};

inline constexpr LevelName kLevels[] = {
    {0x001, "fatal"}, {0x002, "error"}, {0x004, "warn"}, {0x008, "debug"}, {0x010, "info"},
    {0x020, "test"},  {0x040, "call"},  {0x080, "devp"}, {0x100, "step"},  {0x200, "unknown"},
};

// ASCII letters in lower case: names are compared in any case.
std::string Lower(std::string s);
// The identifier of the module with this short name (any case), or -1.
int ModuleByName(const std::string &name);

// What the viewer shows and how: the options that change its lines.
struct ViewOptions {
    bool single = false;  // --port
    int port = kDefaultBase;
    bool json = false;
    bool levelFilter = false;
    uint32_t levels = 0;
    bool moduleFilter = false;
    std::vector<bool> modules = std::vector<bool>(MODULE_MAX, false);
    bool noColor = false;
};

struct Received {
    int localPort;
    sockaddr_in from;
    const unsigned char *data;
    size_t len;
};

// Where a datagram comes from, as far as it is known.
struct Origin {
    int moduleId = -1;  // -1: not known
    const char *Name() const { return moduleId >= 0 ? zel::kModuleShortNames[moduleId] : "-"; }
};

class Viewer {
public:
    // Colours only when o allows them and standard output is a terminal.
    Viewer(const ViewOptions &o, zel::tools::Output *out);

    // Shows one datagram; true when it counted as shown.
    bool Handle(const Received &r);

private:
    struct SeqCheck {
        uint32_t lost = 0;
        bool reordered = false;
        uint16_t expected = 0;  // the next number the sender should have sent
        uint16_t last = 0;      // the highest number seen before this one
    };

    using SenderKey = std::tuple<uint32_t, uint16_t, uint32_t>;  // address, port, pid

    SeqCheck CheckSequence(const sockaddr_in &from, uint32_t pid, uint16_t seq);
    Origin OriginOf(int localPort, const unsigned char *text, size_t len) const;
    bool ModuleWanted(const Origin &origin) const;
    void Emit(const char *color, const std::string &line);
    void PlainLog(const Origin &origin, const zel::logwire::Header &h, const unsigned char *text, size_t len);
    void JsonCommon(std::string *out, const char *type, const Received &r, const Origin &origin);
    void JsonLog(const Received &r, const Origin &origin, const zel::logwire::Header &h, const unsigned char *text,
                 size_t len);
    void Lost(const Received &r, const Origin &origin, const zel::logwire::Header &h, const SeqCheck &c);
    void Reordered(const Received &r, const Origin &origin, const zel::logwire::Header &h, const SeqCheck &c);
    bool Malformed(const Received &r, const Origin &origin, const char *reason);

    const ViewOptions &o_;
    zel::tools::Output &out_;
    const bool color_;
    std::map<SenderKey, uint16_t> senders_;
};

}  // namespace zel::logview

#endif  // ZEL_TOOLS_LOGVIEW_FORMAT_H
