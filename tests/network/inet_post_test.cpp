// Web-service posts against a real HTTP server on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "inet_async_test_util.h"

namespace zel::test {
namespace {

// Follows one post from the call to its report: the id and the user pointer must come back in the
// single report, and the server's own record shows what was really sent.
TEST(InetPost, BodyGoesOutAsAPostAndTheAnswerComesBack) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        const char *id = InetHttpWebServicePostAsync(server.Url("/answer?n=3").c_str(), "a=1&b=2", RecordReport,
                                                     reinterpret_cast<void *>(7));
        ASSERT_NE(nullptr, id);
        // The id is copied before the engine runs, so the later comparison does not depend on how
        // long the returned pointer stays valid.
        std::string copy = id;
        EXPECT_EQ(36u, copy.size());
        // Waiting for the empty table as well as the report means the request has also been
        // released before anything is checked.
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
        ASSERT_EQ(1u, g_inetReports.size());
        const InetReport &r = g_inetReports[0];
        EXPECT_EQ(0, r.result);
        EXPECT_EQ(copy, r.id);
        EXPECT_EQ("", r.path);
        EXPECT_EQ(reinterpret_cast<void *>(7), r.user);
        ASSERT_TRUE(r.hasData);
        EXPECT_EQ(3u, r.size);
        // The delivered data holds one byte more than the reported size, a closing zero: for n=3
        // the size is 3 and the recorded data is 4 bytes long.
        EXPECT_EQ(PatternBytes(3) + std::string(1, '\0'), r.data);
        std::vector<HttpRequest> reqs = server.Requests();
        ASSERT_EQ(1u, reqs.size());
        EXPECT_EQ("POST", reqs[0].method);
        EXPECT_EQ(7u, reqs[0].bodySize);
        EXPECT_EQ("application/x-www-form-urlencoded", reqs[0].Header("Content-Type"));
        EXPECT_EQ("libcurl-agent/1.0", reqs[0].Header("User-Agent"));
    });
}

// A null body and an empty one must behave alike. Both requests are started before the engine is
// run, and since the same checks hold for both reports, the order in which they finish does not
// matter.
TEST(InetPost, NoBodyIsAGetAndAnEmptyAnswerIsNull) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        ASSERT_NE(nullptr,
                  InetHttpWebServicePostAsync(server.Url("/answer?n=0").c_str(), nullptr, RecordReport, nullptr));
        ASSERT_NE(nullptr, InetHttpWebServicePostAsync(server.Url("/answer?n=0").c_str(), "", RecordReport, nullptr));
        ASSERT_TRUE(RunUntil([] { return g_inetReports.size() == 2 && TableEmpty(); }));
        for (const InetReport &r : g_inetReports) {
            EXPECT_EQ(0, r.result);
            EXPECT_FALSE(r.hasData);
            EXPECT_EQ(0u, r.size);
        }
        std::vector<HttpRequest> reqs = server.Requests();
        ASSERT_EQ(2u, reqs.size());
        for (const HttpRequest &req : reqs) {
            EXPECT_EQ("GET", req.method);
            EXPECT_EQ(0u, req.bodySize);
            EXPECT_EQ("libcurl-agent/1.0", req.Header("User-Agent"));
        }
    });
}

// Bad arguments are refused at the call with a null id, while a failed connection is accepted
// first and told through the report. The count of one report at the end also shows that the three
// refused calls reported nothing.
TEST(InetPost, RefusedArgumentsAndARefusedConnection) {
    ZEL_IN_CHILD([] {
        StartEngine();
        EXPECT_EQ(nullptr, InetHttpWebServicePostAsync(nullptr, "x", RecordReport, nullptr));
        EXPECT_EQ(nullptr, InetHttpWebServicePostAsync("", "x", RecordReport, nullptr));
        EXPECT_EQ(nullptr, InetHttpWebServicePostAsync("http://127.0.0.1:1/", "x", nullptr, nullptr));
        // The port is one that FreeTcpPort found free, so the connection is expected to be
        // refused.
        std::string url = "http://127.0.0.1:" + std::to_string(FreeTcpPort()) + "/";
        ASSERT_NE(nullptr, InetHttpWebServicePostAsync(url.c_str(), "x", RecordReport, nullptr));
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
        ASSERT_EQ(1u, g_inetReports.size());
        EXPECT_EQ(ZEL_INET_CONNECT_FAILED, g_inetReports[0].result);
        EXPECT_FALSE(g_inetReports[0].hasData);
    });
}

// The body is the request's own copy: the caller may change and free its
// text at once, and a cancelled post never reads freed memory.
TEST(InetPost, BodyIsCopiedIntoTheRequest) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        std::string original(200000, 'A');
        char *body = strdup(original.c_str());
        ASSERT_NE(nullptr, InetHttpWebServicePostAsync(server.Url("/echo").c_str(), body, RecordReport, nullptr));
        // Overwriting the text before freeing it makes a late read visible: the echo would contain
        // 'B' even if the freed memory were still readable.
        std::memset(body, 'B', original.size());
        std::free(body);
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
        EXPECT_EQ(0, g_inetReports[0].result);
        EXPECT_EQ(original + std::string(1, '\0'), g_inetReports[0].data);

        // Cancelled and freed before libcurl has sent a byte.
        body = strdup(original.c_str());
        const char *id = InetHttpWebServicePostAsync(server.Url("/echo").c_str(), body, RecordReport, nullptr);
        ASSERT_NE(nullptr, id);
        // The cancel reports from within the call: the count is checked straight after it, without
        // running the engine, and goes from the echoed post's one report to two.
        EXPECT_EQ(0, InetCancelDownload(id));
        ASSERT_EQ(2u, g_inetReports.size());
        EXPECT_EQ(ZEL_INET_TIMED_OUT, g_inetReports[1].result);
        std::memset(body, 'C', original.size());
        std::free(body);
        // The report came with the cancel, but the table entry may go only while the engine runs.
        // The further run after that gives a second, unwanted report time to show up.
        ASSERT_TRUE(RunUntil(TableEmpty, 3000));
        RunFor(200);
        EXPECT_EQ(2u, g_inetReports.size());
    });
}

// A cancelled post whose server never answers is still released, and no
// report follows the cancel's.
TEST(InetPost, CancelReportsOnceAndReleases) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        const char *id = InetHttpWebServicePostAsync(server.Url("/bytes?n=1000&stall_after=10").c_str(), "q=1",
                                                     RecordReport, nullptr);
        ASSERT_NE(nullptr, id);
        std::string copy = id;
        // Wait for the first bytes, then cancel.
        ASSERT_TRUE(RunUntil([&] {
            InetReqContext *req = InetFindRequest(copy.c_str());
            return req != nullptr && req->dataSize >= 10;
        }));
        EXPECT_EQ(0, InetCancelDownload(copy.c_str()));
        ASSERT_EQ(1u, g_inetReports.size());
        EXPECT_EQ(ZEL_INET_TIMED_OUT, g_inetReports[0].result);
        // A cancelled request reports how many bytes had arrived, here 10, but does not hand them
        // over. Size and hasData therefore have to be read separately.
        EXPECT_FALSE(g_inetReports[0].hasData);
        EXPECT_EQ(10u, g_inetReports[0].size);
        ASSERT_TRUE(RunUntil(TableEmpty, 3000));
        RunFor(200);
        EXPECT_EQ(1u, g_inetReports.size());
    });
}

// A large body over TLS: libcurl watches the socket both ways while it sends
// and reads, and the transfer keeps moving.
TEST(InetPost, LargeBodyOverTlsGetsThrough) {
    ZEL_IN_CHILD([] {
        TestCa ca = MakeTestCa(RootPath("/ca"));
        HttpServer server(&ca);
        StartEngine(ca.caFile);
        std::string body(8 * 1024 * 1024, 'x');
        ASSERT_NE(nullptr,
                  InetHttpWebServicePostAsync(server.Url("/answer?n=3").c_str(), body.c_str(), RecordReport, nullptr));
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }, 8000));
        EXPECT_EQ(0, g_inetReports[0].result);
        EXPECT_EQ(3u, g_inetReports[0].size);
        std::vector<HttpRequest> reqs = server.Requests();
        ASSERT_EQ(1u, reqs.size());
        EXPECT_EQ(body.size(), reqs[0].bodySize);
        // Proves that the two-way watch was really used; without this check the transfer could
        // succeed and leave that path untested.
        EXPECT_GT(g_InetInOutWatches, 0u);
    });
}

// A server that answers as soon as it has the headers and then reads no more
// of the body: the client's socket stops being writable, and only the
// reading half of the both-ways watch lets libcurl see the answer.
class EarlyAnswerServer {
public:
    // Port 0 lets the kernel pick a free port, which getsockname reads back for Url(). The receive
    // buffer is shrunk before listen so that accepted connections inherit the small size. The
    // thread starts last, when the socket and port are set; a client may connect even before Serve
    // accepts, because the socket is already listening.
    EarlyAnswerServer() {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 16384;
        setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(listenFd_, 1) != 0 ||
            getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            throw std::runtime_error("early answer server: cannot listen");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    // The order matters: Serve loops until stop_ is set, so joining first would never end, and the
    // socket may be closed only once the thread no longer uses it.
    ~EarlyAnswerServer() {
        stop_ = true;
        thread_.join();
        close(listenFd_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/early"; }

private:
    // Polls in slices of 20 ms so that a stop is noticed soon even when nothing arrives. False
    // means only that the server is stopping; true can also mean a hang-up or an error, which the
    // following accept or recv then meets.
    bool WaitReadable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }
    // Serves a single connection, then holds it open until the destructor sets stop_. Closing at
    // once with unread body bytes in the receive buffer would reset the connection and could cost
    // the client the answer.
    void Serve() {
        if (!WaitReadable(listenFd_)) return;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string head;
        char buf[1024];
        // The input is gathered in head so that a blank line split over two reads is still found.
        // The last read may already take in some of the body.
        while (head.find("\r\n\r\n") == std::string::npos && WaitReadable(fd)) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        const char answer[] = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 4\r\n\r\nfull";
        // The size less one leaves out the literal's closing zero, so the body is exactly the 4
        // bytes announced. MSG_NOSIGNAL turns a vanished client into an error return instead of a
        // SIGPIPE that would end the process.
        if (send(fd, answer, sizeof(answer) - 1, MSG_NOSIGNAL) < 0) {
            close(fd);
            return;
        }
        while (!stop_) usleep(10000);
        close(fd);
    }

    int listenFd_ = -1;
    uint16_t port_ = 0;
    // Atomic because the destructor sets it on one thread while Serve and WaitReadable read it on
    // another.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// libcurl calls this between creating the socket and connecting it. With small buffers on both
// sides the 8 MiB body soon fills them and the socket stops being writable, which is the state the
// test needs. Another return value could make libcurl give up the connection.
int SmallSendBuffer(void *, curl_socket_t fd, curlsocktype) {
    int small = 16384;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    return CURL_SOCKOPT_OK;
}

TEST(InetPost, AnswerBeforeTheBodyIsSentIsRead) {
    ZEL_IN_CHILD([] {
        EarlyAnswerServer server;
        StartEngine();
        std::string body(8 * 1024 * 1024, 'y');
        const char *id = InetHttpWebServicePostAsync(server.Url().c_str(), body.c_str(), RecordReport, nullptr);
        ASSERT_NE(nullptr, id);
        // The body goes at once, without waiting for a 100 Continue.
        static curl_slist *s_headers = curl_slist_append(nullptr, "Expect:");
        // libcurl keeps the pointer to the header list rather than a copy, so the list is static
        // and outlives the transfer. Both options have to be set before RunUntil, while the socket
        // is still to be created.
        curl_easy_setopt(InetFindRequest(id)->pEasy, CURLOPT_HTTPHEADER, s_headers);
        curl_easy_setopt(InetFindRequest(id)->pEasy, CURLOPT_SOCKOPTFUNCTION, SmallSendBuffer);
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
        ASSERT_EQ(1u, g_inetReports.size());
        // The server's status is 413, yet the result is 0: an HTTP error status alone does not
        // fail the post, and its body is delivered like any other answer.
        EXPECT_EQ(0, g_inetReports[0].result);
        // A length of 5 takes in the literal's own closing zero, matching the extra zero byte in
        // the delivered data.
        EXPECT_EQ(std::string("full", 5), g_inetReports[0].data);
        EXPECT_GT(g_InetInOutWatches, 0u);
        // Seen when it came, on the socket; libcurl's own timer would find it
        // only later, looking at the socket itself.
        EXPECT_EQ(0u, g_InetEndsByTimer);
    });
}

// The answer is held in memory up to Global.Network.PostAnswerMaxBytes: an
// answer of that size comes whole, a larger one fails with -63 and nothing of
// it is delivered, whether its length was announced or not.
TEST(InetPost, AnswerPastTheCapFailsWithoutData) {
    struct Case {
        const char *target;
        int result;
        uint32_t size;
    };
    const Case cases[] = {
        {"/answer?n=1000", 0, 1000},
        {"/bytes?n=1000&nolength=1", 0, 1000},
        {"/answer?n=1001", ZEL_INET_TOO_LARGE, 0},
        {"/bytes?n=1001&nolength=1", ZEL_INET_TOO_LARGE, 0},
        {"/bytes?n=104857600&nolength=1", ZEL_INET_TOO_LARGE, 0},  // 100 MiB, cut at the cap
        {"/answer?n=0", 0, 0},
    };
    ZEL_IN_CHILD([&cases] {
        HttpServer server;
        StartEngine("", "PostAnswerMaxBytes = 1000;");
        for (const Case &c : cases) {
            SCOPED_TRACE(c.target);
            // Reports pile up across the cases; without clearing, index 0 would still be the
            // previous case's report.
            g_inetReports.clear();
            ASSERT_NE(nullptr, InetHttpWebServicePostAsync(server.Url(c.target).c_str(), "q=1", RecordReport, nullptr));
            ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
            ASSERT_EQ(1u, g_inetReports.size());
            EXPECT_EQ(c.result, g_inetReports[0].result);
            EXPECT_EQ(c.size, g_inetReports[0].size);
            // Size 0 stands for both a refused answer and an empty one, and neither brings data;
            // only the result tells them apart.
            EXPECT_EQ(c.size != 0, g_inetReports[0].hasData);
            if (c.size != 0) {
                EXPECT_EQ(PatternBytes(c.size) + std::string(1, '\0'), g_inetReports[0].data);
            }
        }
    });
}

// Without the setting the cap is 4 MiB.
TEST(InetPost, AnswerCapDefaultsToFourMiB) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        // 4 MiB is 4 * 1024 * 1024 = 4194304 bytes: that size still passes and one byte more
        // fails. The null body sends these as GET requests, so the cap is shown to hold without a
        // posted body too.
        const std::pair<std::string, int> cases[] = {{"/answer?n=4194304", 0},
                                                     {"/answer?n=4194305", ZEL_INET_TOO_LARGE},
                                                     {"/bytes?n=4194305&nolength=1", ZEL_INET_TOO_LARGE}};
        for (const auto &[target, result] : cases) {
            SCOPED_TRACE(target);
            g_inetReports.clear();
            ASSERT_NE(nullptr, InetHttpWebServicePostAsync(server.Url(target).c_str(), nullptr, RecordReport, nullptr));
            ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
            EXPECT_EQ(result, g_inetReports[0].result);
            EXPECT_EQ(result == 0 ? 4194304u : 0u, g_inetReports[0].size);
        }
    });
}

}  // namespace
}  // namespace zel::test
