// Settings of the network family, and the TLS options a transfer takes from them.
#include "inet_internal.h"

#include "common/device_paths.h"
#include "zel_companion.h"

std::string InetCaBundlePath() {
    const char *configured = CfgGetStringValue("Global.Network.CaFile", nullptr);
    if (configured != nullptr && configured[0] != '\0') return configured;
    return zel::DevicePath(zel::kCaBundleFile);
}

void InetSetTlsOptions(CURL *easy, InetTls use) {
    const std::string caFile = InetCaBundlePath();
    const bool mail = use != InetTls::kByScheme;
    if (mail) {
        curl_easy_setopt(
            easy, CURLOPT_USE_SSL,
            use == InetTls::kMailRequired ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_TRY));
    }
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    if (mail) curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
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

uint32_t InetMailStallSeconds() {
    return PositiveOr("Global.Network.MailStallSeconds", kInetMailStallSecondsDefault);
}
