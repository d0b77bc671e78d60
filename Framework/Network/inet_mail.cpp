// SMTP mail: the mail layer (inet_mail_internal.h) on libcurl's SMTP transfer
// and MIME interface, and InetSmtpSendEmail on top of it.
#include "inet_mail_internal.h"

#include <curl/curl.h>
#include <uuid/uuid.h>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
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

// RFC 5322: a line should keep within 78 characters and must within 998.
constexpr size_t kFoldWidth = 78;
constexpr size_t kLineLimit = 998;

// Letters and digits of ASCII, whatever the process's locale says.
bool AsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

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
    // Only a plain domain name goes into the identifier, which has to stay
    // one word on one line whatever the sender is.
    const bool plain = domain.size() <= 253 && std::all_of(domain.begin(), domain.end(), [](unsigned char c) {
                           return AsciiAlnum(c) || c == '-' || c == '.';
                       });
    if (domain.empty() || !plain) domain = "localhost";
    return "Message-ID: <" + std::string(text) + "@" + domain + ">";
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Folds a header line at its blanks (each continuation line starts with the
// blank it was cut before, so that unfolding gives the line back; the blank
// after the name's colon stays): within 78 characters where a blank allows,
// within 998 always. False when a run without a blank is too long for any
// line.
bool Fold(const std::string &line, std::string *out) {
    out->clear();
    const size_t colon = line.find(':');
    const size_t firstCut = colon == std::string::npos ? 1 : colon + 2;
    size_t start = 0;
    while (line.size() - start > kFoldWidth) {
        size_t cut = std::string::npos;
        for (size_t i = std::max(start + 1, firstCut); i + 1 < line.size(); i++) {
            if (!IsBlank(line[i]) || IsBlank(line[i + 1])) continue;
            if (i - start > kFoldWidth && cut != std::string::npos) break;
            cut = i;
            if (i - start > kFoldWidth) break;
        }
        if (cut == std::string::npos) break;
        if (cut - start > kLineLimit) return false;
        out->append(line, start, cut - start).append("\r\n");
        start = cut;
    }
    if (line.size() - start > kLineLimit) return false;
    out->append(line, start, std::string::npos);
    return true;
}

std::string Base64(const std::string &in) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
        if (i + 1 < in.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kDigits[v & 63] : '=';
    }
    return out;
}

// A subject with a run too long for any line goes as encoded words (RFC
// 2047, base64 of UTF-8), which may be cut anywhere between characters: 42
// bytes make a word of 68 characters, one to a line.
std::string EncodedSubject(const std::string &subject) {
    std::string out = "Subject:";
    for (size_t pos = 0; pos < subject.size();) {
        size_t n = std::min<size_t>(42, subject.size() - pos);
        // A UTF-8 sequence (at most 4 bytes) stays within one word.
        for (int back = 0; back < 3 && pos + n < subject.size() && (subject[pos + n] & 0xC0) == 0x80; back++) n--;
        out += (pos == 0 ? " =?UTF-8?B?" : "\r\n =?UTF-8?B?") + Base64(subject.substr(pos, n)) + "?=";
        pos += n;
    }
    return out;
}

// Control characters of a text for the log, as \xNN: a reason may carry a
// file name or a server's words, and neither may start a log line of its own
// or reach a terminal as an escape sequence.
std::string Escaped(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char buf[5];
            std::snprintf(buf, sizeof(buf), "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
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

// One attachment's file, opened before connecting; libcurl reads it
// through the part's callbacks, never by its path, so what was checked is
// what is sent.
struct AttachmentFile {
    int fd = -1;
    curl_off_t size = 0;
    curl_off_t offset = 0;
    AttachmentFile() = default;
    AttachmentFile(const AttachmentFile &) = delete;
    AttachmentFile &operator=(const AttachmentFile &) = delete;
    ~AttachmentFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Only a regular file is attached: a folder would go out as an empty part,
// and a FIFO or a device would hold the connection open for as long as it
// gives bytes, or for ever. The type is looked at before the open, which
// then cannot wait for a FIFO's writer (O_NONBLOCK), and again on what was
// opened, in case the path changed in between.
bool OpenAttachment(const std::string &path, AttachmentFile *file, std::string *reason) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *reason = "attachment " + path + " is not a regular file";
        return false;
    }
    file->fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file->fd < 0 || ::fstat(file->fd, &st) != 0) {
        *reason = "cannot read attachment " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *reason = "attachment " + path + " is not a regular file";
        return false;
    }
    file->size = st.st_size;
    return true;
}

// The bytes the file had when it was opened, and no more; a file that
// shrank since fails the send rather than going out cut short.
size_t ReadAttachment(char *buffer, size_t size, size_t count, void *arg) {
    AttachmentFile *file = static_cast<AttachmentFile *>(arg);
    const curl_off_t left = file->size - file->offset;
    const size_t want = static_cast<size_t>(std::min<curl_off_t>(left, static_cast<curl_off_t>(size * count)));
    if (want == 0) return 0;
    ssize_t got;
    do {
        got = ::pread(file->fd, buffer, want, static_cast<off_t>(file->offset));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return CURL_READFUNC_ABORT;
    file->offset += got;
    return static_cast<size_t>(got);
}

int SeekAttachment(void *arg, curl_off_t offset, int origin) {
    AttachmentFile *file = static_cast<AttachmentFile *>(arg);
    if (origin != SEEK_SET || offset < 0 || offset > file->size) return CURL_SEEKFUNC_FAIL;
    file->offset = offset;
    return CURL_SEEKFUNC_OK;
}

std::string BaseName(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The content type for a file name's extension (the ones libcurl knows),
// application/octet-stream for any other.
const char *TypeForName(const std::string &name) {
    static const struct {
        const char *extension;
        const char *type;
    } kTypes[] = {{"gif", "image/gif"},       {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"}, {"png", "image/png"},
                  {"svg", "image/svg+xml"},   {"txt", "text/plain"},     {"htm", "text/html"},   {"html", "text/html"},
                  {"pdf", "application/pdf"}, {"xml", "application/xml"}};
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        for (const auto &t : kTypes) {
            if (strcasecmp(name.c_str() + dot + 1, t.extension) == 0) return t.type;
        }
    }
    return "application/octet-stream";
}

// The attachment's Content-Disposition header. A name of printable ASCII
// without quote or backslash that fits on a line goes as a quoted string, as
// every reader knows it; any other goes percent-encoded as UTF-8 (RFC 2231),
// in numbered sections of folded lines, so that no byte of a name can end
// the header or the part.
std::string DispositionHeader(const std::string &name) {
    const std::string quoted = "Content-Disposition: attachment; filename=\"" + name + "\"";
    const bool plain = std::all_of(name.begin(), name.end(),
                                   [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    if (plain && quoted.size() <= kFoldWidth) return quoted;
    // " filename*NN*=" and ";" leave 62 characters of a 78-character line.
    constexpr size_t kSectionWidth = 60;
    std::vector<std::string> sections(1, "UTF-8''");
    for (size_t i = 0; i < name.size();) {
        // One character at a time, so that no section cuts a UTF-8 sequence.
        std::string piece;
        do {
            const unsigned char c = static_cast<unsigned char>(name[i++]);
            if (AsciiAlnum(c) || (c != '\0' && std::strchr("!#$&+-.^_`|~", c) != nullptr)) {
                piece += static_cast<char>(c);
            } else {
                char hex[4];
                std::snprintf(hex, sizeof(hex), "%%%02X", c);
                piece += hex;
            }
        } while (i < name.size() && (name[i] & 0xC0) == 0x80 && piece.size() < 12);
        if (sections.back().size() + piece.size() > kSectionWidth) sections.emplace_back();
        sections.back() += piece;
    }
    std::string header = "Content-Disposition: attachment";
    if (sections.size() == 1) return header + ";\r\n filename*=" + sections[0];
    for (size_t i = 0; i < sections.size(); i++) {
        header += ";\r\n filename*" + std::to_string(i) + "*=" + sections[i];
    }
    return header;
}

// Owns what one send hands libcurl, and the attachments' files, which are
// closed after libcurl is done with them.
struct SendHandles {
    CURL *easy = nullptr;
    curl_mime *mime = nullptr;
    curl_slist *headers = nullptr;
    curl_slist *recipients = nullptr;
    std::vector<std::unique_ptr<AttachmentFile>> files;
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
// (base64, with its file name), read from its opened file. The body goes
// quoted-printable, so that long HTML lines keep within SMTP's line limit.
CURLcode BuildMessage(const Mail &mail, const std::vector<std::unique_ptr<AttachmentFile>> &files, curl_mime *mime) {
    curl_mimepart *part = curl_mime_addpart(mime);
    if (part == nullptr) return CURLE_OUT_OF_MEMORY;
    const bool hasBody = mail.body != nullptr;
    CURLcode rc = curl_mime_data(part, hasBody ? mail.body : "", hasBody ? mail.bodyLength : 0);
    if (rc == CURLE_OK) rc = curl_mime_type(part, mail.bodyType.c_str());
    if (rc == CURLE_OK) rc = curl_mime_encoder(part, "quoted-printable");
    if (rc != CURLE_OK) return rc;
    for (size_t i = 0; i < mail.attachments.size(); i++) {
        const Mail::Attachment &a = mail.attachments[i];
        AttachmentFile *file = files[i].get();
        const std::string name = BaseName(a.path);
        part = curl_mime_addpart(mime);
        if (part == nullptr) return CURLE_OUT_OF_MEMORY;
        rc = curl_mime_data_cb(part, file->size, ReadAttachment, SeekAttachment, nullptr, file);
        if (rc == CURLE_OK) rc = curl_mime_type(part, a.mimeType.empty() ? TypeForName(name) : a.mimeType.c_str());
        if (rc == CURLE_OK) rc = curl_mime_encoder(part, "base64");
        curl_slist *disposition =
            rc == CURLE_OK ? curl_slist_append(nullptr, DispositionHeader(name).c_str()) : nullptr;
        if (rc == CURLE_OK && disposition == nullptr) rc = CURLE_OUT_OF_MEMORY;
        if (rc == CURLE_OK) {
            rc = curl_mime_headers(part, disposition, 1);
            if (rc != CURLE_OK) curl_slist_free_all(disposition);
        }
        if (rc != CURLE_OK) return rc;
    }
    return CURLE_OK;
}

const char *Fail(Mail *mail, const std::string &reason, const char *password) {
    mail->error = Escaped(Masked(reason, password));
    return mail->error.c_str();
}

// The scheme that a server address names ("smtp" in "smtp://host:25"), in
// lower case; empty for a bare host name or address.
std::string AddressScheme(const std::string &server) {
    size_t end = 0;
    while (end < server.size() && (AsciiAlnum(static_cast<unsigned char>(server[end])) || server[end] == '+' ||
                                   server[end] == '-' || server[end] == '.')) {
        end++;
    }
    const char first = server.empty() ? '\0' : server[0];
    const bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
    if (!letter || server.compare(end, 3, "://") != 0) return "";
    std::string scheme = server.substr(0, end);
    for (char &c : scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return scheme;
}

// Mail goes over SMTP only: a server address may name smtp or smtps, or no
// scheme at all.
bool SmtpAddress(const std::string &server) {
    const std::string scheme = AddressScheme(server);
    return scheme.empty() || scheme == "smtp" || scheme == "smtps";
}

// A server address as the log shows it: its user information and whatever
// follows a '?' or '#' masked, control characters escaped.
std::string ShownAddress(const std::string &server) {
    std::string shown = server;
    const size_t query = shown.find_first_of("?#");
    if (query != std::string::npos) shown.replace(query + 1, std::string::npos, "***");
    const size_t begin = shown.find("://");
    if (begin != std::string::npos) {
        const size_t end = std::min(shown.find('/', begin + 3), query);
        const size_t at = shown.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
        if (at != std::string::npos && at >= begin + 3) shown.replace(begin + 3, at - (begin + 3), "***");
    }
    return Escaped(shown);
}

// The URL libcurl connects to. A bare host (an IPv6 literal with or without
// brackets) takes the port given; an address with a scheme gives its host
// and, when it has one, its port. smtps, and the implicit-TLS port, mean TLS
// from the first byte. Only the host and the port of an address are used.
bool ServerUrl(const char *server, unsigned port, std::string *url, std::string *reason) {
    const std::string scheme = AddressScheme(server);
    std::string host = server;
    if (!scheme.empty()) {
        if (!SmtpAddress(server)) {
            *reason = "server address " + ShownAddress(server) + " names no SMTP scheme";
            return false;
        }
        std::unique_ptr<CURLU, void (*)(CURLU *)> parsed(curl_url(), curl_url_cleanup);
        if (parsed == nullptr) {
            *reason = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
            return false;
        }
        char *part = nullptr;
        CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, server, 0);
        if (rc == CURLUE_OK) rc = curl_url_get(parsed.get(), CURLUPART_HOST, &part, 0);
        if (rc != CURLUE_OK) {
            *reason = "server address " + ShownAddress(server) + ": " + curl_url_strerror(rc);
            return false;
        }
        host = part;
        curl_free(part);
        if (curl_url_get(parsed.get(), CURLUPART_PORT, &part, 0) == CURLUE_OK) {
            port = static_cast<unsigned>(std::strtoul(part, nullptr, 10));
            curl_free(part);
        }
    } else if (host.find(':') != std::string::npos && host.front() != '[') {
        // An IPv6 literal needs its brackets in a URL.
        host = "[" + host + "]";
    }
    const bool implicitTls = scheme == "smtps" || (port != 0 && port == g_uMailImplicitTlsPort.load());
    *url = (implicitTls ? "smtps://" : "smtp://") + host;
    if (port != 0) *url += ":" + std::to_string(port);
    return true;
}

bool AppendFolded(curl_slist **list, const std::string &folded, std::string *reason) {
    if (Append(list, folded)) return true;
    *reason = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
    return false;
}

// Appends the header line, folded; false with the reason when it cannot be
// folded within the line limit, or memory ran out.
bool AppendHeader(curl_slist **list, const std::string &line, std::string *reason) {
    std::string folded;
    if (Fold(line, &folded)) return AppendFolded(list, folded, reason);
    *reason = "header line too long: " + line.substr(0, line.find(':'));
    return false;
}

const char *Send(Mail *mail, const char *server, unsigned port, const char *user, const char *password) {
    mail->error.clear();
    if (server == nullptr || server[0] == '\0') return Fail(mail, "no SMTP server", password);
    if (mail->to.empty() && mail->cc.empty()) return Fail(mail, "no recipient", password);
    std::string url;
    std::string reason;
    if (!ServerUrl(server, port, &url, &reason)) return Fail(mail, reason, password);
    const bool implicitTls = url.compare(0, 6, "smtps:") == 0;

    SendHandles h;
    // Attachments are opened before connecting: an unreadable file would
    // otherwise end the transfer in the middle of the message.
    for (const Mail::Attachment &a : mail->attachments) {
        h.files.push_back(std::make_unique<AttachmentFile>());
        if (!OpenAttachment(a.path, h.files.back().get(), &reason)) return Fail(mail, reason, password);
    }
    // The headers are checked before connecting too.
    std::string subject;
    if (!Fold("Subject: " + mail->subject, &subject)) subject = EncodedSubject(mail->subject);
    bool listed = AppendHeader(&h.headers, "From: " + mail->from, &reason) &&
                  (mail->to.empty() || AppendHeader(&h.headers, "To: " + Join(mail->to), &reason)) &&
                  (mail->cc.empty() || AppendHeader(&h.headers, "Cc: " + Join(mail->cc), &reason)) &&
                  AppendFolded(&h.headers, subject, &reason) && AppendHeader(&h.headers, DateHeader(), &reason) &&
                  AppendHeader(&h.headers, MessageIdHeader(mail->from), &reason);
    for (const std::string &line : mail->headers) listed = listed && AppendHeader(&h.headers, line, &reason);
    if (!listed) return Fail(mail, reason, password);
    for (const std::string &rcpt : mail->to) listed = listed && Append(&h.recipients, rcpt);
    for (const std::string &rcpt : mail->cc) listed = listed && Append(&h.recipients, rcpt);
    if (!listed) return Fail(mail, curl_easy_strerror(CURLE_OUT_OF_MEMORY), password);

    h.easy = curl_easy_init();
    if (h.easy == nullptr) return Fail(mail, "curl_easy_init() failed", password);
    h.mime = curl_mime_init(h.easy);
    if (h.mime == nullptr) return Fail(mail, curl_easy_strerror(CURLE_OUT_OF_MEMORY), password);
    CURLcode rc = BuildMessage(*mail, h.files, h.mime);
    if (rc != CURLE_OK) return Fail(mail, curl_easy_strerror(rc), password);
    // Nothing but SMTP, whatever the URL turned out to be.
    rc = curl_easy_setopt(h.easy, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    if (rc != CURLE_OK) return Fail(mail, curl_easy_strerror(rc), password);

    char errorText[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h.easy, CURLOPT_URL, url.c_str());
    InetSetTlsOptions(h.easy, implicitTls ? InetTls::kMailRequired : InetTls::kMailTry);
    if (user != nullptr && user[0] != '\0') curl_easy_setopt(h.easy, CURLOPT_USERNAME, user);
    if (password != nullptr && password[0] != '\0') curl_easy_setopt(h.easy, CURLOPT_PASSWORD, password);
    curl_easy_setopt(h.easy, CURLOPT_MAIL_FROM, mail->from.c_str());
    curl_easy_setopt(h.easy, CURLOPT_MAIL_RCPT, h.recipients);
    curl_easy_setopt(h.easy, CURLOPT_HTTPHEADER, h.headers);
    curl_easy_setopt(h.easy, CURLOPT_MIMEPOST, h.mime);
    curl_easy_setopt(h.easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h.easy, CURLOPT_CONNECTTIMEOUT, 10L);
    // A server that stops answering, or stops taking the message, must not
    // hold the caller's thread for ever.
    const long stallSeconds = static_cast<long>(InetMailStallSeconds());
    curl_easy_setopt(h.easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, stallSeconds);
    curl_easy_setopt(h.easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h.easy, CURLOPT_LOW_SPEED_TIME, stallSeconds);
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
        return ZEL_INET_BAD_ARGUMENT;
    }
    // The line shows whether the password is missing or empty, never its text.
    if (pConfig->pPassword == nullptr || pConfig->pPassword[0] == '\0') {
        LOG_EX(LOG_Error, "Input Param Error: pConfig->pPassword = [%s]\n",
               pConfig->pPassword == nullptr ? "NULL" : "");
        return ZEL_INET_BAD_ARGUMENT;
    }
    if (pConfig->pUserName == nullptr || pConfig->pUserName[0] == '\0') {
        LOG_EX(LOG_Error, "Input Param Error: pConfig->pUserName = [%s]\n", OrNull(pConfig->pUserName));
        return ZEL_INET_BAD_ARGUMENT;
    }
    if (pConfig->pSmtpServer == nullptr || pConfig->pSmtpServer[0] == '\0') {
        LOG_EX(LOG_Error, "Input Param Error: pConfig->pSmtpServer = [%s]\n", OrNull(pConfig->pSmtpServer));
        return ZEL_INET_BAD_ARGUMENT;
    }
    if (!SmtpAddress(pConfig->pSmtpServer)) {
        LOG_EX(LOG_Error, "Input Param Error: pConfig->pSmtpServer = [%s]\n",
               ShownAddress(pConfig->pSmtpServer).c_str());
        return ZEL_INET_BAD_ARGUMENT;
    }
    if (pFrom == nullptr) {
        LOG_EX(LOG_Error, "Input Param pFrom = NULL\n");
        return ZEL_INET_BAD_ARGUMENT;
    }
    if (pTo == nullptr && pCc == nullptr) {
        LOG_EX(LOG_Error, "Input Param pTo = %p, pCc = %p\n", static_cast<const void *>(pTo),
               static_cast<const void *>(pCc));
        return ZEL_INET_BAD_ARGUMENT;
    }
    if (pSubject == nullptr) pSubject = "";
    if (pBodyHtml == nullptr) pBodyHtml = "";

    MailInitialize();
    std::unique_ptr<Mail, void (*)(Mail *)> owner(MailCreate(pFrom, pSubject), MailDestroy);
    Mail *mail = owner.get();
    if (mail == nullptr) {
        LOG_EX(LOG_Error, "Create Quickmail Object Error\n");
        return ZEL_INET_NO_HANDLE;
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
        result = ZEL_INET_MAIL_FAILED;
    }
    return result;
}

}  // namespace zel::inet

extern "C" {

ZEL_API int InetSmtpSendEmail(const char *pFrom, const char *const *pTo, const char *const *pCc, const char *pSubject,
                              const char *pBodyHtml, const char *const *pAttachments, const InetSmtpConfig *pConfig) {
    return zel::Guarded(ZEL_INET_NO_HANDLE, ZEL_INET_MAIL_FAILED, [=] {
        return zel::inet::InetSmtpSendEmail(pFrom, pTo, pCc, pSubject, pBodyHtml, pAttachments, pConfig);
    });
}

}  // extern "C"
