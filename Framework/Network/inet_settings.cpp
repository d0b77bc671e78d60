// Settings of the network family.
#include "inet_internal.h"

#include "common/device_paths.h"
#include "zel_companion.h"

std::string InetCaBundlePath() {
    const char *configured = CfgGetStringValue("Global.Network.CaFile", nullptr);
    if (configured != nullptr && configured[0] != '\0') return configured;
    return zel::DevicePath(zel::kCaBundleFile);
}

namespace {

// A size or a time: the configured value when above 0, else the default.
uint32_t PositiveOr(const char *pKey, uint32_t fallback) {
    const int configured = CfgGetIntValue(pKey, static_cast<int>(fallback));
    return configured > 0 ? static_cast<uint32_t>(configured) : fallback;
}

}  // namespace

uint32_t InetPostAnswerMaxBytes() {
    return PositiveOr("Global.Network.PostAnswerMaxBytes", kInetPostAnswerMaxDefault);
}

uint32_t InetTurnMaxBytes() {
    return PositiveOr("Global.Network.TurnMaxBytes", kInetTurnMaxBytesDefault);
}

uint32_t InetTurnMaxUs() {
    return PositiveOr("Global.Network.TurnMaxUs", kInetTurnMaxUsDefault);
}

uint32_t InetTurnMaxStarts() {
    return PositiveOr("Global.Network.TurnMaxStarts", kInetTurnMaxStartsDefault);
}
