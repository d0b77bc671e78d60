// SMTP mail: the mail layer (inet_mail_internal.h) on libcurl's SMTP transfer
// and MIME interface, and InetSmtpSendEmail on top of it.
#include "inet_mail_internal.h"

#include <curl/curl.h>
#include <uuid/uuid.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/boundary.h"
#include "common/clock.h"
#include "inet_internal.h"
#include "zel_log.h"

std::atomic<unsigned> g_uMailImplicitTlsPort{465};

struct Mail {
    struct Attachment {
        std::string path;
        std::string mimeType;  // empty: chosen from the file name
    };
    std::string from;
    std::string subject;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::vector<std::string> headers;
    std::string bodyType = "text/plain";
    const char *body = nullptr;
    size_t bodyLength = 0;
    char *ownedBody = nullptr;
    std::vector<Attachment> attachments;
    std::string error;
};

namespace {

// A header value may not end the header early: line breaks become blanks.
std::string OneLine(const char *text) {
    std::string s = text != nullptr ? text : "";
    for (char &c : s) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return s;
}

std::string Join(const std::vector<std::string> &list) {
    std::string out;
    for (const std::string &item : list) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

// RFC 5322 date of now, in local time with its offset; fixed English names,
// whatever the process's locale.
std::string DateHeader() {
    static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = static_cast<time_t>(zel::clock::WallNow().sec);
    struct tm tm;
    localtime_r(&now, &tm);
    long offset = tm.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char buf[64];
    std::snprintf(buf, sizeof(buf), "Date: %s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday % 7],
                  tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign,
                  offset / 60, offset % 60);
    return buf;
}

std::string MessageIdHeader(const std::string &from) {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    size_t at = from.rfind('@');
    std::string domain = at != std::string::npos ? from.substr(at + 1) : "";
    while (!domain.empty() && (domain.back() == '>' || domain.back() == ' ')) domain.pop_back();
    if (domain.empty()) domain = "localhost";
    return "Message-ID: <" + std::string(text) + "@" + domain + ">";
}

// The reason a send failed, with every copy of the password masked: a server
// may echo what it was sent, and the reason ends up in the log.
std::string Masked(std::string text, const char *password) {
    if (password == nullptr || password[0] == '\0') return text;
    const size_t len = std::strlen(password);
    for (size_t pos = text.find(password); pos != std::string::npos; pos = text.find(password, pos + 3)) {
        text.replace(pos, len, "***");
    }
    return text;
}

// Owns what one send hands libcurl.
struct SendHandles {
    CURL *easy = nullptr;
    curl_mime *mime = nullptr;
    curl_slist *headers = nullptr;
    curl_slist *recipients = nullptr;
    ~SendHandles() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (mime != nullptr) curl_mime_free(mime);
        curl_slist_free_all(headers);
        curl_slist_free_all(recipients);
    }
};

bool Append(curl_slist **list, const std::string &item) {
    curl_slist *grown = curl_slist_append(*list, item.c_str());
    if (grown == nullptr) return false;
    *list = grown;
    return true;
}

// The message as libcurl's MIME tree: the body first, then each attachment
// (base64, with its file name). The body goes quoted-printable, so that
// long HTML lines keep within SMTP's line limit.
CURLcode BuildMessage(const Mail &mail, curl_mime *mime) {
    curl_mimepart *part = curl_mime_addpart(mime);
    if (part == nullptr) return CURLE_OUT_OF_MEMORY;
    const bool hasBody = mail.body != nullptr;
    CURLcode rc = curl_mime_data(part, hasBody ? mail.body : "", hasBody ? mail.bodyLength : 0);
    if (rc == CURLE_OK) rc = curl_mime_type(part, mail.bodyType.c_str());
    if (rc == CURLE_OK) rc = curl_mime_encoder(part, "quoted-printable");
    if (rc != CURLE_OK) return rc;
    for (const Mail::Attachment &a : mail.attachments) {
        part = curl_mime_addpart(mime);
        if (part == nullptr) return CURLE_OUT_OF_MEMORY;
        rc = curl_mime_filedata(part, a.path.c_str());
        if (rc == CURLE_OK && !a.mimeType.empty()) rc = curl_mime_type(part, a.mimeType.c_str());
        if (rc == CURLE_OK) rc = curl_mime_encoder(part, "base64");
        if (rc != CURLE_OK) return rc;
    }
    return CURLE_OK;
}

const char *Fail(Mail *mail, const std::string &reason, const char *password) {
    mail->error = Masked(reason, password);
    return mail->error.c_str();
}

std::string ServerUrl(const char *server, unsigned port) {
    const bool implicitTls = port != 0 && port == g_uMailImplicitTlsPort.load();
    std::string host = server;
    // An IPv6 literal needs its brackets in a URL.
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    std::string url = (implicitTls ? "smtps://" : "smtp://") + host;
    if (port != 0) url += ":" + std::to_string(port);
    return url;
}

const char *Send(Mail *mail, const char *server, unsigned port, const char *user, const char *password) {
    mail->error.clear();
    if (server == nullptr || server[0] == '\0') return Fail(mail, "no SMTP server", password);
    if (mail->to.empty() && mail->cc.empty()) return Fail(mail, "no recipient", password);
    // Attachments are checked before connecting: an unreadable file would
    // otherwise end the transfer in the middle of the message.
    for (const Mail::Attachment &a : mail->attachments) {
        if (::access(a.path.c_str(), R_OK) != 0) {
            return Fail(mail, "cannot read attachment " + a.path + ": " + std::strerror(errno), password);
        }
    }

    SendHandles h;
    h.easy = curl_easy_init();
    if (h.easy == nullptr) return Fail(mail, "curl_easy_init() failed", password);
    h.mime = curl_mime_init(h.easy);
    if (h.mime == nullptr) return Fail(mail, curl_easy_strerror(CURLE_OUT_OF_MEMORY), password);
    CURLcode rc = BuildMessage(*mail, h.mime);
    if (rc != CURLE_OK) return Fail(mail, curl_easy_strerror(rc), password);

    bool listed = Append(&h.headers, "From: " + mail->from) &&
                  (mail->to.empty() || Append(&h.headers, "To: " + Join(mail->to))) &&
                  (mail->cc.empty() || Append(&h.headers, "Cc: " + Join(mail->cc))) &&
                  Append(&h.headers, "Subject: " + mail->subject) && Append(&h.headers, DateHeader()) &&
                  Append(&h.headers, MessageIdHeader(mail->from));
    for (const std::string &line : mail->headers) listed = listed && Append(&h.headers, line);
    for (const std::string &rcpt : mail->to) listed = listed && Append(&h.recipients, rcpt);
    for (const std::string &rcpt : mail->cc) listed = listed && Append(&h.recipients, rcpt);
    if (!listed) return Fail(mail, curl_easy_strerror(CURLE_OUT_OF_MEMORY), password);

    const std::string url = ServerUrl(server, port);
    const bool implicitTls = url.compare(0, 6, "smtps:") == 0;
    const std::string caFile = InetCaBundlePath();
    char errorText[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.easy, CURLOPT_USE_SSL, implicitTls ? static_cast<long>(CURLUSESSL_ALL)
                                                          : static_cast<long>(CURLUSESSL_TRY));
    curl_easy_setopt(h.easy, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(h.easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h.easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (user != nullptr && user[0] != '\0') curl_easy_setopt(h.easy, CURLOPT_USERNAME, user);
    if (password != nullptr && password[0] != '\0') curl_easy_setopt(h.easy, CURLOPT_PASSWORD, password);
    curl_easy_setopt(h.easy, CURLOPT_MAIL_FROM, mail->from.c_str());
    curl_easy_setopt(h.easy, CURLOPT_MAIL_RCPT, h.recipients);
    curl_easy_setopt(h.easy, CURLOPT_HTTPHEADER, h.headers);
    curl_easy_setopt(h.easy, CURLOPT_MIMEPOST, h.mime);
    curl_easy_setopt(h.easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h.easy, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(h.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.easy, CURLOPT_ERRORBUFFER, errorText);
    // The trace would show the AUTH exchange, and with it the password.
    curl_easy_setopt(h.easy, CURLOPT_VERBOSE, 0L);

    rc = curl_easy_perform(h.easy);
    if (rc != CURLE_OK) {
        std::string reason = curl_easy_strerror(rc);
        if (errorText[0] != '\0') reason += std::string(" (") + errorText + ")";
        return Fail(mail, reason, password);
    }
    return nullptr;
}

}  // namespace

int MailInitialize() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return static_cast<int>(result);
}

Mail *MailCreate(const char *from, const char *subject) {
    Mail *mail = new (std::nothrow) Mail;
    if (mail == nullptr) return nullptr;
    try {
        mail->from = OneLine(from);
        mail->subject = OneLine(subject);
    } catch (...) {
        delete mail;
        return nullptr;
    }
    return mail;
}

void MailDestroy(Mail *mail) {
    if (mail == nullptr) return;
    std::free(mail->ownedBody);
    delete mail;
}

void MailAddTo(Mail *mail, const char *address) {
    if (mail != nullptr && address != nullptr) mail->to.push_back(OneLine(address));
}

void MailAddCc(Mail *mail, const char *address) {
    if (mail != nullptr && address != nullptr) mail->cc.push_back(OneLine(address));
}

void MailAddHeader(Mail *mail, const char *line) {
    if (mail != nullptr && line != nullptr) mail->headers.push_back(OneLine(line));
}

void MailAddBodyMemory(Mail *mail, const char *mimeType, const char *body, size_t length, int takeOwnership) {
    if (mail == nullptr) return;
    mail->bodyType = mimeType != nullptr && mimeType[0] != '\0' ? OneLine(mimeType) : "text/plain";
    std::free(mail->ownedBody);
    mail->ownedBody = takeOwnership ? const_cast<char *>(body) : nullptr;
    mail->body = body;
    mail->bodyLength = body != nullptr ? length : 0;
}

void MailAddAttachmentFile(Mail *mail, const char *path, const char *mimeType) {
    if (mail == nullptr || path == nullptr) return;
    mail->attachments.push_back({path, mimeType != nullptr ? OneLine(mimeType) : ""});
}

const char *MailSend(Mail *mail, const char *server, unsigned port, const char *user, const char *password) {
    if (mail == nullptr) return "no message";
    return Send(mail, server, port, user, password);
}

namespace {

const char *OrNull(const char *text) {
    return text != nullptr ? text : "NULL";
}

}  // namespace

// The exported call's body, under the same name so that its log lines carry it.
namespace zel::inet {

int InetSmtpSendEmail(const char *pFrom, const char *const *pTo, const char *const *pCc, const char *pSubject,
                      const char *pBodyHtml, const char *const *pAttachments, const InetSmtpConfig *pConfig) {
    if (pConfig == nullptr) {
        LOG_EX(LOG_Error, "Input Param pConfig = NULL\n");
        return -1;
    }
    // Only "NULL" or the empty text can appear here, never a password.
    if (pConfig->pPassword == nullptr || pConfig->pPassword[0] == '\0') {
        LOG_EX(LOG_Error, "Input Param Error: pConfig->pPassword = [%s]\n", OrNull(pConfig->pPassword));
        return -1;
    }
    if (pConfig->pUserName == nullptr || pConfig->pUserName[0] == '\0') {
        LOG_EX(LOG_Error, "Input Param Error: pConfig->pUserName = [%s]\n", OrNull(pConfig->pUserName));
        return -1;
    }
    if (pConfig->pSmtpServer == nullptr || pConfig->pSmtpServer[0] == '\0') {
        LOG_EX(LOG_Error, "Input Param Error: pConfig->pSmtpServer = [%s]\n", OrNull(pConfig->pSmtpServer));
        return -1;
    }
    if (pFrom == nullptr) {
        LOG_EX(LOG_Error, "Input Param pFrom = NULL\n");
        return -1;
    }
    if (pTo == nullptr && pCc == nullptr) {
        LOG_EX(LOG_Error, "Input Param pTo = %p, pCc = %p\n", static_cast<const void *>(pTo),
               static_cast<const void *>(pCc));
        return -1;
    }
    if (pSubject == nullptr) pSubject = "";
    if (pBodyHtml == nullptr) pBodyHtml = "";

    MailInitialize();
    std::unique_ptr<Mail, void (*)(Mail *)> owner(MailCreate(pFrom, pSubject), MailDestroy);
    Mail *mail = owner.get();
    if (mail == nullptr) {
        LOG_EX(LOG_Error, "Create Quickmail Object Error\n");
        return -20;
    }
    for (const char *const *p = pTo; p != nullptr && *p != nullptr; p++) MailAddTo(mail, *p);
    for (const char *const *p = pCc; p != nullptr && *p != nullptr; p++) MailAddCc(mail, *p);
    MailAddHeader(mail, "Importance: Low");
    MailAddHeader(mail, "X-Priority: 5");
    MailAddHeader(mail, "X-MSMail-Priority: Low");
    MailAddBodyMemory(mail, "text/html", pBodyHtml, std::strlen(pBodyHtml), 0);
    for (const char *const *p = pAttachments; p != nullptr && *p != nullptr; p++) {
        MailAddAttachmentFile(mail, *p, nullptr);
    }
    // The port is a signed 16-bit field; ports above 32767 come back whole.
    const unsigned port = static_cast<uint16_t>(pConfig->smtpPort);
    const char *error = MailSend(mail, pConfig->pSmtpServer, port, pConfig->pUserName, pConfig->pPassword);
    int result = 0;
    if (error != nullptr) {
        LOG_EX(LOG_Error, "Send Mail Error: %s\n", error);
        result = -33;
    }
    return result;
}

}  // namespace zel::inet

extern "C" {

ZEL_API int InetSmtpSendEmail(const char *pFrom, const char *const *pTo, const char *const *pCc,
                              const char *pSubject, const char *pBodyHtml, const char *const *pAttachments,
                              const InetSmtpConfig *pConfig) {
    return zel::Guarded(-20, -33, [=] {
        return zel::inet::InetSmtpSendEmail(pFrom, pTo, pCc, pSubject, pBodyHtml, pAttachments, pConfig);
    });
}

}  // extern "C"
