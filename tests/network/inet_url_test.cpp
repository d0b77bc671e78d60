// URLs in the network family: the masked form of its log lines and the rule
// that transfers keep to http and https, for downloads and posts alike.
#include <sys/stat.h>

#include <string>

#include "inet_async_test_util.h"

namespace zel::test {
namespace {

TEST(InetUrl, MaskKeepsSchemeHostPathAndNames) {
    const std::pair<const char *, const char *> cases[] = {
        {"http://admin:Pw@host/f?token=abc&x=1", "http://admin:***@host/f?token=***&x=***"},
        {"https://host/path/file.bin", "https://host/path/file.bin"},
        {"http://host", "http://host"},
        {"http://host:8080/", "http://host:8080/"},
        // A user name alone is kept; an empty password or value hides nothing.
        {"http://user@host/f", "http://user@host/f"},
        {"http://user:@host/f?a=&b=", "http://user:@host/f?a=&b="},
        // Percent-encoding is shown as written, a password whole.
        {"http://u:p%40ss%3A@host:8080/a%20b?na%6De=v%20w", "http://u:***@host:8080/a%20b?na%6De=***"},
        // An unencoded '@' in the password: masked up to the last '@'.
        {"http://u:p@ss@host/", "http://u:***@host/"},
        // IPv6 hosts keep their colons.
        {"http://[::1]:8080/x?a=b", "http://[::1]:8080/x?a=***"},
        {"http://u:p@[fe80::1%25eth0]:80/", "http://u:***@[fe80::1%25eth0]:80/"},
        // Empty parts, a part without '=' and a '=' inside a value.
        {"http://host/f?a=&b=2&&c", "http://host/f?a=&b=***&&***"},
        {"http://host:80/p?q=a=b", "http://host:80/p?q=***"},
        {"http://host?k=v", "http://host?k=***"},
        {"http://host/f?", "http://host/f?"},
        // Fragments are masked whole.
        {"http://host/f#access_token=xyz", "http://host/f#***"},
        {"http://host/f?a=1#frag", "http://host/f?a=***#***"},
        {"http://host/f#", "http://host/f#"},
        // '@' and ':' in the path are no user part.
        {"http://host/users/a:b@c", "http://host/users/a:b@c"},
        // Any scheme, and a bare address whose scheme libcurl would guess.
        {"HTTPS://U:P@H/", "HTTPS://U:***@H/"},
        {"ftp://u:p@host/x;type=i", "ftp://u:***@host/x;type=i"},
        {"file:///etc/shadow", "file:///etc/shadow"},
        {"user:pw@host/f?k=v", "user:***@host/f?k=***"},
        {"host:8080/f", "host:8080/f"},
        // Malformed texts.
        {"http:/u:p@h", "http:/u:***@h"},
        {"", ""},
        {"http://", "http://"},
        {":::", ":::"},
        {"@", "@"},
        {"?=&#", "?=&#"},
    };
    for (const auto &[url, shown] : cases) {
        EXPECT_EQ(shown, InetMaskUrl(url)) << url;
    }
    EXPECT_EQ("(null)", InetMaskUrl(nullptr));
}

TEST(InetUrl, OnlyHttpAndHttpsAreAllowed) {
    for (const char *url : {"http://h/", "https://h/", "HTTP://h", "HtTpS://u:p@h:1/f?x=1"}) {
        EXPECT_TRUE(InetUrlSchemeAllowed(url)) << url;
    }
    for (const char *url : {"", "file:///etc/shadow", "gopher://h/", "ftp://h/", "dict://h/", "smtp://h/", "ws://h/",
                            "httpx://h/", "http:/h", "https:h", " http://h/", "host/path", "127.0.0.1:80/x", "http"}) {
        EXPECT_FALSE(InetUrlSchemeAllowed(url)) << url;
    }
    EXPECT_FALSE(InetUrlSchemeAllowed(nullptr));
}

// The two kinds of asynchronous request, started the same way.
struct Kind {
    const char *name;
    const char *(*start)(const std::string &url, const std::string &dest);
};
const Kind kKinds[] = {
    {"download",
     [](const std::string &url, const std::string &dest) {
         return InetHttpDlFileAsync(url.c_str(), dest.c_str(), RecordReport, nullptr, nullptr);
     }},
    {"post",
     [](const std::string &url, const std::string &) {
         return InetHttpWebServicePostAsync(url.c_str(), "q=1", RecordReport, nullptr);
     }},
};

// Another scheme than http(s) is refused with a LOG_Error line before anything
// is opened or fetched: no identifier, no report, no destination.
TEST(InetUrl, OtherSchemesAreRefused) {
    for (const Kind &kind : kKinds) {
        SCOPED_TRACE(kind.name);
        ZEL_IN_CHILD([&kind] {
            HttpServer server;
            StartEngine();
            const std::string secret = RootPath("/tmp/secret.txt");
            WriteFile(secret, "root only");
            const std::string dest = RootPath("/tmp/copy.bin");
            const std::string port = std::to_string(server.port());
            const std::string urls[] = {"file://" + secret,
                                        "FILE://" + secret,
                                        "gopher://127.0.0.1:" + port + "/_GET%20/answer%3Fn%3D3",
                                        "dict://127.0.0.1:" + port + "/x",
                                        "ftp://127.0.0.1:" + port + "/x",
                                        "127.0.0.1:" + port + "/answer?n=3"};
            for (const std::string &url : urls) {
                SCOPED_TRACE(url);
                EXPECT_EQ(nullptr, kind.start(url, dest));
                EXPECT_TRUE(LogShows("Refused URL (http and https only): " + InetMaskUrl(url.c_str())));
                EXPECT_FALSE(FileExists(dest));
            }
            RunFor(300);
            EXPECT_TRUE(g_inetReports.empty());
            EXPECT_TRUE(TableEmpty());
            EXPECT_TRUE(server.Requests().empty());
        });
    }
}

// libcurl itself keeps to http and https: a redirect elsewhere is not
// followed even by a handle told to follow redirects.
TEST(InetUrl, RedirectToAnotherSchemeIsNotFollowed) {
    for (const Kind &kind : kKinds) {
        SCOPED_TRACE(kind.name);
        ZEL_IN_CHILD([&kind] {
            HttpServer server;
            StartEngine();
            const std::string target = "ftp://127.0.0.1:" + std::to_string(FreeTcpPort()) + "/x";
            const char *id = kind.start(server.Url("/redirect?to=" + target), RootPath("/tmp/r.bin"));
            ASSERT_NE(nullptr, id);
            curl_easy_setopt(InetFindRequest(id)->pEasy, CURLOPT_FOLLOWLOCATION, 1L);
            ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
            EXPECT_EQ(-CURLE_UNSUPPORTED_PROTOCOL, g_inetReports[0].result);
        });
    }
}

// Log lines show a request's URL masked: the start of a download, a
// destination too long when it is made from the URL, and the refusals when
// the engine is down; the caller's callback gets the URL as it gave it.
TEST(InetUrl, LogLinesMaskTheUrl) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        const std::string port = std::to_string(server.port());
        const std::string url = "http://admin:Pw0rd@127.0.0.1:" + port + "/bytes?n=10&token=T0ken";
        const std::string shown = "http://admin:***@127.0.0.1:" + port + "/bytes?n=***&token=***";
        const std::string dest = RootPath("/tmp/masked.bin");
        ASSERT_NE(nullptr, InetHttpDlFileAsync(url.c_str(), dest.c_str(), RecordReport, nullptr, nullptr));
        EXPECT_TRUE(LogShows("Begin Download: " + shown + " --> " + dest));
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
        EXPECT_EQ(0, g_inetReports[0].result);
        EXPECT_EQ(url, g_inetReports[0].url);

        const std::string longUrl = "http://admin:Pw0rd@127.0.0.1:1/" + std::string(300, 'f') + "?token=T0ken";
        EXPECT_EQ(nullptr, InetHttpDlFileAsync(longUrl.c_str(), nullptr, RecordReport, nullptr, nullptr));
        EXPECT_TRUE(LogShows("bytes at most): http://admin:***@127.0.0.1:1/"));

        InetUnInit();
        for (const Kind &kind : kKinds) EXPECT_EQ(nullptr, kind.start(url, dest)) << kind.name;
        EXPECT_TRUE(LogShows("[inet_download.cpp] - StartDownload("));
        EXPECT_TRUE(LogShows("[inet_post.cpp] - StartPost("));
        const std::string console = ChildConsole();
        size_t refusals = 0;
        for (const std::string &line : Lines(console)) {
            refusals += line.find("Transfer engine not started: " + shown) != std::string::npos;
        }
        EXPECT_EQ(2u, refusals) << console;
        EXPECT_EQ(std::string::npos, console.find("Pw0rd"));
        EXPECT_EQ(std::string::npos, console.find("T0ken"));
    });
}

}  // namespace
}  // namespace zel::test
