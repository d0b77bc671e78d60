// URLs as the network family shows and accepts them: the masked form that its
// log lines carry (log files are world-readable and the lines also go out as
// datagrams) and the rule that transfers speak http and https only.
#include "inet_internal.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

namespace {

constexpr char kMask[] = "***";

bool IsSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Where the authority starts. libcurl takes a scheme only when ":/" follows
// it; text without one (say "user:pw@host/f") is a bare address whose
// scheme libcurl guesses, so its authority starts at the first byte.
size_t AuthorityStart(const std::string &url) {
    size_t i = 0;
    while (i < url.size() && IsSchemeChar(url[i])) i++;
    if (i == 0 || !std::isalpha(static_cast<unsigned char>(url[0])) || url.compare(i, 2, ":/") != 0) return 0;
    i++;
    while (i < url.size() && url[i] == '/') i++;
    return i;
}

// "user:password@host:port": the password runs from the user part's first
// ':' to the authority's last '@', so that an unencoded '@' in a password
// is hidden too.
void AppendAuthority(std::string &out, const std::string &authority) {
    const size_t at = authority.rfind('@');
    if (at == std::string::npos) {
        out += authority;
        return;
    }
    const size_t colon = authority.find(':');
    if (colon == std::string::npos || colon > at || colon + 1 == at) {
        out += authority;
        return;
    }
    out.append(authority, 0, colon + 1);
    out += kMask;
    out.append(authority, at, std::string::npos);
}

// "a=1&b=&c": each value becomes the mask, an empty one stays empty, and a
// part without '=' has no name to keep, so all of it is masked.
void AppendQuery(std::string &out, const std::string &query) {
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(query.find('&', start), query.size());
        const size_t eq = query.find('=', start);
        if (eq < end) {
            out.append(query, start, eq + 1 - start);
            if (eq + 1 < end) out += kMask;
        } else if (end > start) {
            out += kMask;
        }
        if (end == query.size()) return;
        out += '&';
        start = end + 1;
    }
}

}  // namespace

std::string InetMaskUrl(const char *pUrl) {
    if (pUrl == nullptr) return "(null)";
    const std::string url = pUrl;
    std::string out;
    out.reserve(url.size() + 8);
    const size_t start = AuthorityStart(url);
    const size_t authorityEnd = std::min(url.find_first_of("/?#", start), url.size());
    out.append(url, 0, start);
    AppendAuthority(out, url.substr(start, authorityEnd - start));
    const size_t pathEnd = std::min(url.find_first_of("?#", authorityEnd), url.size());
    out.append(url, authorityEnd, pathEnd - authorityEnd);
    if (pathEnd == url.size()) return out;
    const size_t fragment = url.find('#', pathEnd);
    if (url[pathEnd] == '?') {
        const size_t queryEnd = std::min(fragment, url.size());
        out += '?';
        AppendQuery(out, url.substr(pathEnd + 1, queryEnd - pathEnd - 1));
    }
    // A fragment never goes to the server, but it may carry a token (OAuth's
    // implicit grant puts one there): all of it is masked.
    if (fragment != std::string::npos) {
        out += '#';
        if (fragment + 1 < url.size()) out += kMask;
    }
    return out;
}

bool InetUrlSchemeAllowed(const char *pUrl) {
    return pUrl != nullptr && (strncasecmp(pUrl, "http://", 7) == 0 || strncasecmp(pUrl, "https://", 8) == 0);
}

void InetLimitToHttp(CURL *easy) {
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
}
