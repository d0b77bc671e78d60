// Settings of the network family.
#include "inet_internal.h"

#include "common/device_paths.h"
#include "zel_companion.h"

std::string InetCaBundlePath() {
    const char *configured = CfgGetStringValue("Global.Network.CaFile", nullptr);
    if (configured != nullptr && configured[0] != '\0') return configured;
    return zel::DevicePath(zel::kCaBundleFile);
}

uint32_t InetPostAnswerMaxBytes() {
    const int configured =
        CfgGetIntValue("Global.Network.PostAnswerMaxBytes", static_cast<int>(kInetPostAnswerMaxDefault));
    return configured > 0 ? static_cast<uint32_t>(configured) : kInetPostAnswerMaxDefault;
}
