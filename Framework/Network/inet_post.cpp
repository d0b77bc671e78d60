// Web-service posts on the transfer engine: a text body (or none, a GET) and
// the answer gathered in memory for the completion callback.
#include "inet_internal.h"

#include <cstdlib>
#include <cstring>

#include "common/boundary.h"
#include "zel_log.h"

size_t InetWriteMemory(InetReqContext *pReq, const char *ptr, size_t len) {
    pReq->lastRecvTime = InetNowSec();
    // An answer past the cap is dropped whole (nothing is delivered half) and
    // the transfer ends here. dataSize never passes answerMax (at most
    // INT_MAX), so the size with its NUL below fits in 32 bits.
    if (len > pReq->answerMax - pReq->dataSize) {
        std::free(pReq->dataBuf.base);
        pReq->dataBuf = uv_buf_init(nullptr, 0);
        pReq->dataSize = 0;
        pReq->overCap = 1;
        return 0;
    }
    auto *grown = static_cast<char *>(std::realloc(pReq->dataBuf.base, pReq->dataSize + len + 1));
    if (grown == nullptr) {
        LOG_EX(LOG_Error, "No memory for the answer of %s (%u bytes)\n", pReq->pReqId,
               static_cast<unsigned>(pReq->dataSize + len + 1));
        pReq->localError = 1;
        return 0;
    }
    std::memcpy(grown + pReq->dataSize, ptr, len);
    pReq->dataSize += static_cast<uint32_t>(len);
    grown[pReq->dataSize] = '\0';
    pReq->dataBuf.base = grown;
    pReq->dataBuf.len = pReq->dataSize;
    return len;
}

namespace {

const char *SetUpPost(InetReqContext *req, const char *pUrl, const char *pBody);

const char *StartPost(const char *pUrl, const char *pBody, InetResultCb pResultCb, void *pUserData) {
    if (pUrl == nullptr || pUrl[0] == '\0' || pResultCb == nullptr) return nullptr;
    if (!InetUrlSchemeAllowed(pUrl)) {
        LOG_EX(LOG_Error, INET_SCHEME_REFUSED, InetMaskUrl(pUrl).c_str());
        return nullptr;
    }
    if (g_pCurl == nullptr) {
        LOG_EX(LOG_Error, "Transfer engine not started: %s\n", InetMaskUrl(pUrl).c_str());
        return nullptr;
    }
    InetReqContext *req = InetNewRequest(INET_REQ_MEMORY, pUrl, pResultCb, pUserData);
    if (req == nullptr) return nullptr;
    return InetSetUpRequest(req, [=] { return SetUpPost(req, pUrl, pBody); });
}

const char *SetUpPost(InetReqContext *req, const char *pUrl, const char *pBody) {
    req->answerMax = InetPostAnswerMaxBytes();

    CURL *easy = req->pEasy;
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, __writeDataCb);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, req);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, req);
    curl_easy_setopt(easy, CURLOPT_URL, pUrl);
    InetLimitToHttp(easy);
    // An answer that announces its length past the cap fails before its body.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req->answerMax));
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "libcurl-agent/1.0");
    if (pBody != nullptr && pBody[0] != '\0') {
        // The body is copied into the request: the caller may free it as soon
        // as this returns, and a cancelled post never reads freed memory.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(std::strlen(pBody)));
        if (curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, pBody) != CURLE_OK) {
            LOG_EX(LOG_Error, "No memory for the body of %s\n", InetMaskUrl(pUrl).c_str());
            InetDiscardRequest(req);
            return nullptr;
        }
    }
    InetSetTlsOptions(easy, InetTls::kByScheme);

    return InetStartRequest(req);
}

}  // namespace

extern "C" {

ZEL_API const char *InetHttpWebServicePostAsync(const char *pUrl, const char *pBody, InetResultCb pResultCb,
                                                void *pUserData) {
    return zel::Guarded(static_cast<const char *>(nullptr),
                        [=] { return StartPost(pUrl, pBody, pResultCb, pUserData); });
}

}  // extern "C"
