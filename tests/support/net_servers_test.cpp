// The test servers against real clients: the curl command line (HTTP, HTTPS,
// SMTP) and plain sockets, so that the network suites can trust what the
// servers serve and record.
#include "net_servers.h"
#include "zel_test.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

// Drives the HTTP and SMTP test servers with outside clients and compares what a client received
// with what the server object reports. Curl() runs one curl process, waits for it and hands back
// its exit code and captured output, while Conn speaks raw bytes where a test needs pipelining,
// unusual bytes or a view of when the peer closes. Tests that need a server start their own, so
// recorded requests and messages begin at index 0. The order is the same throughout: start the
// server, let the client finish, then read the records, since a request is recorded before its
// answer goes out.
extern char **environ;

namespace zel::test {
namespace {

struct CurlResult {
    // Stays -1 when curl could not be started, so a test that expects any real exit code fails.
    int exitCode = -1;
    std::string body;     // what curl wrote to its output
    std::string headers;  // the answer's header lines (-D)
    std::string info;     // what -w printed
    std::string errors;
};

// Runs the curl command line (native, like the servers) with args after the
// options that keep it from reading a configuration and put its output in files.
CurlResult Curl(const std::vector<std::string> &args) {
    // The process id and this counter keep the file names of different calls apart. A forked child
    // copies the counter but has another pid, so the two can't write to the same files.
    static int count = 0;
    const std::string base = RootPath("/tmp/curl." + std::to_string(getpid()) + "." + std::to_string(++count));
    // -q must be curl's first option to have its effect. -s silences the progress meter while -S
    // keeps error messages, so errors holds just those. A test may repeat --max-time in args: the
    // later value wins, as in the stalled transfers that give up after 0.5 s.
    std::vector<std::string> argv = {"/usr/bin/curl", "-q", "-s",           "-S",         "-o",
                                     base + ".body",  "-D", base + ".head", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    // The pointers refer to the strings inside argv, so argv must not change or go away before
    // posix_spawn has returned.
    for (std::string &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    // Standard input is empty, so curl can't wait for a terminal. The body goes to the -o file,
    // which leaves standard output to -w alone.
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (base + ".info").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    CurlResult r;
    int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn curl: " << std::strerror(rc);
        return r;
    }
    int status = 0;
    // A signal may interrupt the wait. Without another try, status would still be 0 and read as a
    // successful exit while curl was running.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A curl killed by a signal gives 128 plus the signal number, as a shell reports it: 137 for
    // SIGKILL (9). That can't be mistaken for the curl codes expected here.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.body = ReadFile(base + ".body");
    r.headers = ReadFile(base + ".head");
    r.info = ReadFile(base + ".info");
    r.errors = ReadFile(base + ".err");
    for (const char *ext : {".body", ".head", ".info", ".err"}) ::unlink((base + ext).c_str());
    return r;
}

// A TCP connection to 127.0.0.1:port with blocking reads bounded by a deadline.
class Conn {
public:
    // A failed socket or connect is not reported here but leaves connected_ false, which
    // PortListens relies on. SOCK_CLOEXEC keeps the socket out of curl and server processes
    // started later; a copy there would hold the connection open after this object closed its own.
    explicit Conn(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~Conn() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    bool connected() const { return connected_; }
    // One send call has to take everything, so a partial write counts as failure; the requests
    // sent here are short. MSG_NOSIGNAL turns writing to a closed connection into an error return
    // instead of a SIGPIPE that would end the test process.
    bool Send(const std::string &data) {
        return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }
    // Reads until `bytes` are buffered, the peer closes, or timeoutMs pass.
    std::string &ReadAtLeast(size_t bytes, int timeoutMs = 3000) {
        // The end time is fixed once, so a peer that sends a byte now and then can't stretch the
        // wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (buf_.size() < bytes && !closed_) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Less than a whole millisecond left is cut to 0 and counts as expired. This also
            // keeps a negative value away from poll, which would take it as no limit at all.
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            // A timeout and an interrupted poll both go back to the loop head, where the deadline
            // decides.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            // 0 is an orderly close and a negative result an error such as a reset; both end the
            // connection for good, and later reads return at once with what is buffered.
            if (n <= 0)
                closed_ = true;
            else
                buf_.append(chunk, static_cast<size_t>(n));
        }
        return buf_;
    }
    // One whole answer with a Content-Length; removed from the buffer.
    std::string ReadAnswer() {
        ReadAtLeast(1);
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos && !closed_) ReadAtLeast(buf_.size() + 1);
        if (end == std::string::npos) return "";
        size_t lengthAt = buf_.find("Content-Length: ");
        // A missing header gives npos, which is not below end, so the length is 0; a match beyond
        // end belongs to the body or to the next answer and is ignored too. 16 is the length of
        // "Content-Length: ", and stoul stops at the line's \r.
        size_t length = lengthAt < end ? std::stoul(buf_.substr(lengthAt + 16)) : 0;
        ReadAtLeast(end + 4 + length);
        std::string answer = buf_.substr(0, end + 4 + length);
        buf_.erase(0, answer.size());
        return answer;
    }
    // One SMTP reply (its lines up to the one with a space after the code);
    // removed from the buffer.
    std::string ReadSmtpReply() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // start marks the line being looked at. Nothing is erased until the reply is complete, so
        // it stays right while more bytes are appended.
        for (size_t start = 0;;) {
            size_t nl = buf_.find("\r\n", start);
            if (nl == std::string::npos) {
                if (closed_ || std::chrono::steady_clock::now() > deadline) return "";
                // Asks for a single further byte and waits 100 ms at most, so that the deadline
                // above is checked often.
                ReadAtLeast(buf_.size() + 1, 100);
                continue;
            }
            // The length is tested first so that the fourth character belongs to this line and not
            // to its line end or the next line.
            if (nl - start >= 4 && buf_[start + 3] == ' ') {
                std::string reply = buf_.substr(0, nl + 2);
                buf_.erase(0, nl + 2);
                return reply;
            }
            start = nl + 2;
        }
    }
    // Reads what comes until the peer closes (true) or timeoutMs pass (false).
    bool PeerClosed(int timeoutMs) {
        ReadAtLeast(SIZE_MAX, timeoutMs);
        return closed_;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    // Bytes received but not yet taken by ReadAnswer or ReadSmtpReply; may already hold part of a
    // following answer.
    std::string buf_;
};

// The temporary Conn closes its connection again as soon as the result is known.
bool PortListens(uint16_t port) {
    return Conn(port).connected();
}

// One folder for the TLS tests: both authorities can live in it, and files made for one test can
// serve the next instead of new keys being generated.
std::string CaDir() {
    return RootPath("/tmp/ca");
}

// ---------------------------------------------------------------- HTTP

struct HttpCase {
    const char *what;
    std::string target;
    // Placed after Curl's own options and before the URL.
    std::vector<std::string> curlArgs;
    // curl's own code: 18 means the transfer ended early, 28 that it timed out. An HTTP error
    // status still gives 0, because -f is not used.
    int curlExit;
    std::string status;  // the status line's code, "" when none is expected
    // Compared even when curl fails, so a cut transfer must have delivered exactly the bytes
    // before the cut.
    std::string body;
};

TEST(HttpServer, ServesEachPathAsDocumented) {
    const std::string docRoot = RootPath("/srv");
    HttpServer server;  // default document root
    // Stops here on a mismatch, since the files below would be written where the server does not
    // look.
    ASSERT_EQ(docRoot, server.docRoot());
    // The files are written while the server is already running, so it has to look them up at
    // request time.
    WriteFile(docRoot + "/a.txt", "hello file\n");
    WriteFile(docRoot + "/bin.dat", PatternBytes(3000));
    const std::string big = PatternBytes(1500000);  // more than curl sends without Expect: 100-continue
    WriteFile(RootPath("/tmp/big.dat"), big);

    // %2E%2E is ".." once decoded, and --path-as-is keeps curl from tidying the path before it is
    // sent, so the server itself has to refuse it. In the dropped row without a length, curl can
    // tell that the body is short because the closing zero-length chunk is missing; that is why it
    // exits with 18 there too.
    const std::vector<HttpCase> cases = {
        {"a file", "/files/a.txt", {}, 0, "200", "hello file\n"},
        {"a binary file", "/files/bin.dat", {}, 0, "200", PatternBytes(3000)},
        {"a missing file", "/files/none.txt", {}, 0, "404", "not found\n"},
        {"a way out of the document root", "/files/%2E%2E/etc/passwd", {"--path-as-is"}, 0, "404", "not found\n"},
        {"pattern bytes", "/bytes?n=100000", {}, 0, "200", PatternBytes(100000)},
        {"no pattern bytes", "/bytes?n=0", {}, 0, "200", ""},
        {"pattern bytes without a length", "/bytes?n=70000&nolength=1", {}, 0, "200", PatternBytes(70000)},
        {"a dropped body", "/bytes?n=10000&drop_after=4000", {}, 18, "200", PatternBytes(4000)},
        {"a dropped body without a length",
         "/bytes?n=10000&drop_after=4000&nolength=1",
         {},
         18,
         "200",
         PatternBytes(4000)},
        {"a stalled body", "/bytes?n=10000&stall_after=3000", {"--max-time", "0.5"}, 28, "200", PatternBytes(3000)},
        {"a status", "/status/503", {}, 0, "503", "status 503\n"},
        {"another status", "/status/418", {}, 0, "418", "status 418\n"},
        {"a status without a body", "/status/204", {}, 0, "204", ""},
        {"an empty echo", "/echo", {}, 0, "200", ""},
        {"an echo", "/echo", {"--data-binary", "a=1&b=\x01\x02"}, 0, "200", "a=1&b=\x01\x02"},
        {"a large echo", "/echo", {"--data-binary", "@" + RootPath("/tmp/big.dat")}, 0, "200", big},
        {"a chunked echo",
         "/echo",
         {"-X", "PUT", "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + RootPath("/tmp/big.dat")},
         0,
         "200",
         big},
        {"an answer", "/answer?n=12345", {"-d", "x=y"}, 0, "200", PatternBytes(12345)},
        {"an empty answer", "/answer?n=0", {}, 0, "200", ""},
        {"a redirect", "/redirect?to=/files/a.txt", {}, 0, "302", "redirect\n"},
        {"a redirect followed", "/redirect?to=/files/a.txt", {"-L"}, 0, "200", "hello file\n"},
        {"an unknown path", "/nothing", {}, 0, "404", "not found\n"},
    };
    for (const HttpCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.curlArgs;
        args.push_back(server.Url(c.target));
        CurlResult r = Curl(args);
        EXPECT_EQ(c.curlExit, r.exitCode) << r.errors;
        // With -L the last answer's status line comes last.
        size_t last = r.headers.rfind("HTTP/1.1 ");
        // Without a status line the offset below would be meaningless, so the test stops.
        ASSERT_NE(std::string::npos, last) << r.headers;
        // "HTTP/1.1 " has 9 characters and the three digits follow. Searching from the end also
        // passes over an interim 100 Continue, which may precede the answer to a large upload.
        EXPECT_EQ(c.status, r.headers.substr(last + 9, 3));
        // The sizes are compared on their own so that a failure prints two numbers; the bodies go
        // through EXPECT_TRUE so that it does not print up to 1.5 MB of binary data.
        EXPECT_EQ(c.body.size(), r.body.size());
        EXPECT_TRUE(c.body == r.body);
    }
}

TEST(HttpServer, AnswerHeadersTellTheLengthOrChunking) {
    HttpServer server;
    CurlResult sized = Curl({server.Url("/bytes?n=777")});
    // Including the line end keeps a longer number, such as 7770, from matching.
    EXPECT_NE(std::string::npos, sized.headers.find("Content-Length: 777\r\n")) << sized.headers;
    CurlResult chunked = Curl({server.Url("/bytes?n=777&nolength=1")});
    EXPECT_EQ(std::string::npos, chunked.headers.find("Content-Length")) << chunked.headers;
    EXPECT_NE(std::string::npos, chunked.headers.find("Transfer-Encoding: chunked\r\n")) << chunked.headers;
    CurlResult moved = Curl({server.Url("/redirect?to=/files/x")});
    EXPECT_NE(std::string::npos, moved.headers.find("Location: /files/x\r\n")) << moved.headers;
    // A dropped body still announces its full length.
    CurlResult dropped = Curl({server.Url("/bytes?n=9000&drop_after=10")});
    EXPECT_NE(std::string::npos, dropped.headers.find("Content-Length: 9000\r\n")) << dropped.headers;
}

TEST(HttpServer, PacedBytesTakeTheirTime) {
    HttpServer server;
    auto start = std::chrono::steady_clock::now();
    CurlResult r = Curl({server.Url("/bytes?n=6000&rate=20000")});
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(0, r.exitCode) << r.errors;
    EXPECT_TRUE(PatternBytes(6000) == r.body);
    // 1000-byte steps at 20000 bytes/s: the last one leaves 250 ms after the first.
    EXPECT_GE(ms, 240);
}

TEST(HttpServer, RecordsEveryRequest) {
    HttpServer server;
    WriteFile(server.docRoot() + "/r.txt", "r");
    ASSERT_EQ(
        0,
        Curl({"-A", "zel-agent/1", "-H", "X-Thing: one", "-H", "X-Thing: two", server.Url("/files/r.txt")}).exitCode);
    ASSERT_EQ(0, Curl({"--data-binary", "12345", "-H", "Content-Type: text/plain", server.Url("/echo?x=1")}).exitCode);
    ASSERT_EQ(0, Curl({"-X", "DELETE", server.Url("/status/200")}).exitCode);

    // Each curl has exited with its answer by now, so all three requests are recorded and no wait
    // is needed.
    std::vector<HttpRequest> reqs = server.Requests();
    ASSERT_EQ(3u, reqs.size());
    EXPECT_EQ("GET", reqs[0].method);
    EXPECT_EQ("/files/r.txt", reqs[0].target);
    EXPECT_EQ("zel-agent/1", reqs[0].Header("User-Agent"));
    // Looks in the map directly to show that the stored key is lower case, whereas Header()
    // accepts any spelling.
    EXPECT_EQ("zel-agent/1", reqs[0].headers.at("user-agent"));
    EXPECT_EQ("one, two", reqs[0].Header("x-thing"));
    EXPECT_EQ("127.0.0.1:" + std::to_string(server.port()), reqs[0].Header("host"));
    EXPECT_EQ(0u, reqs[0].bodySize);
    EXPECT_EQ("POST", reqs[1].method);
    EXPECT_EQ("/echo?x=1", reqs[1].target);
    EXPECT_EQ("text/plain", reqs[1].Header("content-type"));
    EXPECT_EQ(5u, reqs[1].bodySize);
    EXPECT_EQ("DELETE", reqs[2].method);
    EXPECT_EQ("", reqs[2].Header("x-thing"));

    // Later requests are counted from index 0 again although the same server keeps running.
    server.ClearRequests();
    EXPECT_TRUE(server.Requests().empty());
    ASSERT_EQ(0, Curl({server.Url("/answer?n=1")}).exitCode);
    reqs = server.Requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("/answer?n=1", reqs[0].target);
}

TEST(HttpServer, RecordsTheHeaderBytesAsSent) {
    HttpServer server;
    Conn conn(server.port());
    ASSERT_TRUE(conn.connected());
    // \xe9 is a single byte that is not valid UTF-8 by itself, so a server that decoded headers as
    // UTF-8 would lose or change it. The raw socket makes sure exactly this byte is sent.
    ASSERT_TRUE(conn.Send("GET /answer?n=2 HTTP/1.1\r\nHost: x\r\nX-Raw: caf\xe9\r\n\r\n"));
    // Reading the answer first guarantees that the request has been recorded. Position 0 means
    // that the text starts with the status line.
    EXPECT_EQ(0u, conn.ReadAnswer().find("HTTP/1.1 200"));
    std::vector<HttpRequest> reqs = server.Requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("caf\xe9", reqs[0].Header("x-raw"));
}

TEST(HttpServer, ParsesMultipartUploads) {
    HttpServer server;
    // The tail looks like a boundary line without being the real one, so a parser that splits at
    // any "\r\n--" would cut the part short. It adds 22 bytes, for 200022 in all.
    const std::string blob = PatternBytes(200000) + "\r\n--not-the-boundary\r\n";
    WriteFile(RootPath("/tmp/blob.bin"), blob);
    // type= and filename= replace what curl would derive from the local file, so the recorded name
    // must be log.tar.gz and not blob.bin.
    CurlResult r = Curl({"-F", "field=some value", "-F", "empty=", "-F",
                         "file=@" + RootPath("/tmp/blob.bin") + ";type=application/x-test;filename=log.tar.gz",
                         server.Url("/upload")});
    ASSERT_EQ(0, r.exitCode) << r.errors;
    EXPECT_EQ(
        "{\"parts\": [{\"name\": \"field\", \"filename\": null, \"content_type\": null, \"size\": 10}, "
        "{\"name\": \"empty\", \"filename\": null, \"content_type\": null, \"size\": 0}, "
        "{\"name\": \"file\", \"filename\": \"log.tar.gz\", \"content_type\": \"application/x-test\", "
        "\"size\": " +
            std::to_string(blob.size()) + "}]}\n",
        r.body);
    // A later request that is no upload, so that LastUploadParts() has to look past the newest
    // request.
    ASSERT_EQ(0, Curl({server.Url("/status/200")}).exitCode);

    std::vector<FormPart> parts = server.UploadParts(0);
    ASSERT_EQ(3u, parts.size());
    EXPECT_EQ("field", parts[0].name);
    EXPECT_FALSE(parts[0].hasFilename);
    EXPECT_EQ("", parts[0].contentType);
    EXPECT_EQ("some value", parts[0].content);
    EXPECT_EQ(10u, parts[0].size);
    EXPECT_EQ("empty", parts[1].name);
    EXPECT_EQ("", parts[1].content);
    EXPECT_EQ("file", parts[2].name);
    EXPECT_TRUE(parts[2].hasFilename);
    EXPECT_EQ("log.tar.gz", parts[2].filename);
    EXPECT_EQ("application/x-test", parts[2].contentType);
    EXPECT_EQ(blob.size(), parts[2].size);
    EXPECT_TRUE(blob == parts[2].content);
    EXPECT_TRUE(server.UploadParts(1).empty());  // the /status request
    // An index beyond the last request gives an empty list, not an error.
    EXPECT_TRUE(server.UploadParts(7).empty());
    EXPECT_EQ(3u, server.LastUploadParts().size());

    // curl labels this body as a URL-encoded form, which is not multipart, so it is answered with
    // 400. It is still recorded, as the third request.
    CurlResult bad = Curl({"--data-binary", "x=1", server.Url("/upload")});
    EXPECT_NE(std::string::npos, bad.headers.find("HTTP/1.1 400")) << bad.headers;
    EXPECT_EQ(3u, server.LastUploadParts().size());  // still the good one
    EXPECT_EQ(3u, server.Requests().size());
}

TEST(HttpServer, KeepsConnectionsAlive) {
    HttpServer server;
    Conn conn(server.port());
    ASSERT_TRUE(conn.connected());
    // Two requests sent at once on one connection, then one more.
    ASSERT_TRUE(
        conn.Send("GET /answer?n=3 HTTP/1.1\r\nHost: x\r\n\r\n"
                  "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd"));
    // Both answers may arrive in one piece; ReadAnswer takes the first and leaves the second
    // buffered.
    std::string first = conn.ReadAnswer();
    std::string second = conn.ReadAnswer();
    EXPECT_EQ(0u, first.find("HTTP/1.1 200")) << first;
    // The body is the tail of the answer, here the bytes 7, 38 and 69.
    EXPECT_EQ(PatternBytes(3), first.substr(first.size() - 3));
    EXPECT_EQ(0u, second.find("HTTP/1.1 200")) << second;
    EXPECT_EQ("abcd", second.substr(second.size() - 4));
    ASSERT_TRUE(conn.Send("GET /status/404 HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string third = conn.ReadAnswer();
    EXPECT_EQ(0u, third.find("HTTP/1.1 404")) << third;
    // 100 ms without a close show that the server keeps the connection open after three answers,
    // an error status among them.
    EXPECT_FALSE(conn.PeerClosed(100));
    EXPECT_EQ(3u, server.Requests().size());
}

TEST(HttpServer, ServesManyConnectionsAtOnce) {
    HttpServer server;
    // Each stalled connection holds its handler; a server that handled one
    // connection at a time could answer none after the first.
    std::vector<std::unique_ptr<Conn>> stalled;
    for (int i = 0; i < 12; ++i) {
        // Held by pointer because Conn can be neither copied nor moved. The vector keeps all
        // twelve connections open until the test ends, so the curl below is served next to them.
        stalled.push_back(std::make_unique<Conn>(server.port()));
        ASSERT_TRUE(stalled.back()->connected());
        ASSERT_TRUE(stalled.back()->Send("GET /bytes?n=1000&stall_after=100 HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    for (auto &c : stalled) {
        // got refers to the connection's own buffer, so the size checked further down includes
        // what the next read adds.
        std::string &got = c->ReadAtLeast(1);
        size_t end = got.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, end);
        c->ReadAtLeast(end + 4 + 100);
        // Exactly 100 body bytes of the announced 1000: the headers, their 4-byte end and nothing
        // more.
        EXPECT_EQ(end + 4 + 100, got.size());
        EXPECT_FALSE(c->PeerClosed(20));  // stalled, not closed
    }
    CurlResult r = Curl({server.Url("/answer?n=5")});
    EXPECT_EQ(0, r.exitCode) << r.errors;
    EXPECT_EQ(PatternBytes(5), r.body);
}

TEST(HttpServer, DroppedConnectionCloses) {
    HttpServer server;
    Conn conn(server.port());
    ASSERT_TRUE(conn.Send("GET /bytes?n=5000&drop_after=1000 HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(conn.PeerClosed(3000));
    // Reads nothing more; PeerClosed has already collected everything up to the close.
    std::string &got = conn.ReadAtLeast(0);
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, end);
    EXPECT_TRUE(PatternBytes(1000) == got.substr(end + 4));
}

// ---------------------------------------------------------------- TLS

TEST(TestCa, MakesFilesOnceAndReusesThem) {
    // A folder apart from CaDir(), so files left by the other TLS tests play no part.
    const std::string dir = RootPath("/tmp/ca-reuse");
    TestCa ca = MakeTestCa(dir);
    for (const std::string &f : {ca.caFile, ca.certFile, ca.keyFile}) EXPECT_TRUE(FileExists(f)) << f;
    const std::string caPem = ReadFile(ca.caFile);
    EXPECT_EQ(0u, caPem.find("-----BEGIN CERTIFICATE-----"));
    TestCa again = MakeTestCa(dir);
    EXPECT_EQ(ca.caFile, again.caFile);
    EXPECT_EQ(ca.certFile, again.certFile);
    TestCa other = MakeOtherCa(dir);
    EXPECT_NE(ca.caFile, other.caFile);
    // Both authorities share the folder, so their names and their contents must differ, or one
    // would replace the other.
    EXPECT_NE(caPem, ReadFile(other.caFile));
    // Another process finds the files made and keeps them.
    ZEL_IN_CHILD([&] {
        TestCa inChild = MakeTestCa(dir);
        EXPECT_EQ(ca.caFile, inChild.caFile);
        EXPECT_EQ(caPem, ReadFile(inChild.caFile));
    });
    // Read again in the parent to see that the child did not rewrite the file.
    EXPECT_EQ(caPem, ReadFile(ca.caFile));
}

TEST(HttpsServer, TrustsOnlyTheCaThatSignedIt) {
    TestCa ca = MakeTestCa(CaDir());
    TestCa other = MakeOtherCa(CaDir());
    HttpServer server(&ca);
    EXPECT_TRUE(server.tls());
    EXPECT_EQ("https://127.0.0.1:" + std::to_string(server.port()) + "/answer?n=9", server.Url("/answer?n=9"));

    CurlResult ok = Curl({"--cacert", ca.caFile, server.Url("/answer?n=9000")});
    EXPECT_EQ(0, ok.exitCode) << ok.errors;
    EXPECT_TRUE(PatternBytes(9000) == ok.body);
    // The certificate names localhost as well.
    CurlResult byName =
        Curl({"--cacert", ca.caFile, "https://localhost:" + std::to_string(server.port()) + "/status/201"});
    EXPECT_EQ(0, byName.exitCode) << byName.errors;
    EXPECT_EQ("status 201\n", byName.body);

    CurlResult wrongCa = Curl({"--cacert", other.caFile, server.Url("/answer?n=9")});
    EXPECT_EQ(60, wrongCa.exitCode) << wrongCa.errors;  // CURLE_PEER_FAILED_VERIFICATION
    EXPECT_EQ("", wrongCa.body);
    // Plain HTTP sent to the TLS port has to fail without a body.
    CurlResult plain = Curl({"http://127.0.0.1:" + std::to_string(server.port()) + "/answer?n=9"});
    EXPECT_NE(0, plain.exitCode);
    EXPECT_EQ("", plain.body);

    // The failed handshakes did not stop it.
    CurlResult after = Curl({"--cacert", ca.caFile, "--data-binary", "tls body", server.Url("/echo")});
    EXPECT_EQ(0, after.exitCode) << after.errors;
    EXPECT_EQ("tls body", after.body);
    std::vector<HttpRequest> reqs = server.Requests();
    // The two good requests before and this one. The wrong CA and the plain request ended before a
    // complete request existed, so /echo has index 2.
    ASSERT_EQ(3u, reqs.size());
    EXPECT_EQ("/echo", reqs[2].target);
    EXPECT_EQ(8u, reqs[2].bodySize);
}

TEST(HttpsServer, ServerCertOfAnotherCaIsRefused) {
    TestCa ca = MakeTestCa(CaDir());
    TestCa other = MakeOtherCa(CaDir());
    HttpServer server(&other);
    EXPECT_EQ(60, Curl({"--cacert", ca.caFile, server.Url("/answer?n=1")}).exitCode);
    // The same server is accepted with its own CA, so the refusal above comes from the CA and not
    // from a broken certificate.
    EXPECT_EQ(0, Curl({"--cacert", other.caFile, server.Url("/answer?n=1")}).exitCode);
}

TEST(HttpsServer, DropsAndStallsOverTls) {
    TestCa ca = MakeTestCa(CaDir());
    HttpServer server(&ca);
    CurlResult dropped = Curl({"--cacert", ca.caFile, server.Url("/bytes?n=50000&drop_after=20000")});
    // No exact code is required: over TLS a cut connection may show up as a receive error instead
    // of the 18 seen in plain HTTP.
    EXPECT_NE(0, dropped.exitCode);
    EXPECT_TRUE(PatternBytes(20000) == dropped.body);
    CurlResult stalled =
        Curl({"--cacert", ca.caFile, "--max-time", "0.5", server.Url("/bytes?n=50000&stall_after=30000")});
    EXPECT_EQ(28, stalled.exitCode) << stalled.errors;
    EXPECT_TRUE(PatternBytes(30000) == stalled.body);
}

// ---------------------------------------------------------------- lifetime

TEST(ServerLifetime, DestructorStopsTheServer) {
    // Declared outside the block because they are needed after the destructors have run.
    uint16_t httpPort = 0;
    uint16_t smtpPort = 0;
    pid_t httpPid = -1;
    {
        HttpServer http;
        SmtpServer smtp;
        httpPort = http.port();
        smtpPort = smtp.port();
        httpPid = http.pid();
        EXPECT_TRUE(PortListens(httpPort));
        EXPECT_TRUE(PortListens(smtpPort));
    }
    // Checked without any waiting, so the destructors must not return while the ports still accept
    // connections.
    EXPECT_FALSE(PortListens(httpPort));
    EXPECT_FALSE(PortListens(smtpPort));
    // A negative pid addresses the process group, and signal 0 sends nothing but tells whether it
    // exists. A child that ended without being waited for would still count.
    EXPECT_NE(0, kill(-httpPid, 0));  // the whole group is gone
}

TEST(ServerLifetime, ServerInheritsNoDescriptors) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));  // inheritable on purpose
    // Started while the pipe is open, as otherwise there would be nothing to inherit.
    HttpServer server;
    struct stat pipeStat {};
    // Device and inode identify the pipe. Descriptor numbers would not do, since the server may
    // use the same number for something else.
    ASSERT_EQ(0, fstat(fds[0], &pipeStat));
    const std::string fdDir = "/proc/" + std::to_string(server.pid()) + "/fd";
    std::vector<std::string> entries = FolderEntries(fdDir);
    // An empty list would let the loop below pass without having checked a thing.
    EXPECT_FALSE(entries.empty());
    for (const std::string &e : entries) {
        struct stat st {};
        // stat follows the link to the open file. A descriptor closed since the folder was listed
        // fails here and is skipped.
        if (stat((fdDir + "/" + e).c_str(), &st) != 0) continue;
        EXPECT_FALSE(st.st_ino == pipeStat.st_ino && st.st_dev == pipeStat.st_dev) << "fd " << e;
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(ServerLifetime, WorksInAChildAndDiesWithIt) {
    HttpServer parentServer;
    // The child's memory is separate after the fork, so the port comes back through a file.
    const std::string portFile = RootPath("/tmp/child-port");
    ZEL_IN_CHILD([&] {
        // The parent's server serves the child.
        CurlResult r = Curl({parentServer.Url("/answer?n=4")});
        EXPECT_EQ(PatternBytes(4), r.body);
        // A server of the child's own, never destroyed: the child leaves
        // through _exit, and the server must not outlive it.
        static std::optional<HttpServer> own;
        // Being static, the object outlives the lambda; a local one would be destroyed at its end
        // and stop the server in the ordinary way.
        own.emplace();
        EXPECT_EQ(PatternBytes(6), Curl({own->Url("/answer?n=6")}).body);
        WriteFile(portFile, std::to_string(own->port()));
    });
    uint16_t childPort = static_cast<uint16_t>(std::stoi(ReadFile(portFile)));
    // The server's death follows the child's exit with some delay, so the port is polled for up to
    // 3 s.
    EXPECT_TRUE(WaitFor([&] { return !PortListens(childPort); }, 3000));
    // The parent's object was left alone by the child.
    EXPECT_EQ(PatternBytes(2), Curl({parentServer.Url("/answer?n=2")}).body);
    // One request came from the child and one from the parent; the same server process recorded
    // both.
    EXPECT_EQ(2u, parentServer.Requests().size());
}

TEST(FreeTcpPort, GivesABindablePort) {
    uint16_t port = FreeTcpPort();
    // Port 0 asks the system to choose a port, so the bind below would succeed without proving
    // anything.
    ASSERT_NE(0, port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    ::close(fd);
}

TEST(PatternBytes, FollowsTheFormula) {
    std::string p = PatternBytes(600);
    ASSERT_EQ(600u, p.size());
    // Covers the start, the wrap of the pattern and the end: index 255 gives 232, 256 gives 7
    // again like index 0, and 599 gives 144. The cast is needed because bytes above 127 are
    // negative where char is signed.
    for (size_t i : {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{599}}) {
        EXPECT_EQ((i * 31 + 7) & 0xFF, static_cast<unsigned char>(p[i])) << i;
    }
    EXPECT_EQ("", PatternBytes(0));
}

// ---------------------------------------------------------------- SMTP

const std::string kMessage =
    "From: a@example.com\r\nTo: b@example.com\r\nSubject: test\r\n\r\nline one\r\n.dot line\r\nlast\r\n";

// Writes the message file on each call and returns the full argument list for one mail to two
// recipients; extra goes before the URL, which comes last.
std::vector<std::string> MailArgs(const std::string &url, const std::vector<std::string> &extra) {
    WriteFile(RootPath("/tmp/message.eml"), kMessage);
    std::vector<std::string> args = {"--mail-from", "a@example.com", "--mail-rcpt", "b@example.com",
                                     "--mail-rcpt", "c@example.com", "-T",          RootPath("/tmp/message.eml")};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return args;
}

TEST(SmtpServer, DeliversWithoutAuth) {
    SmtpServer server;
    EXPECT_EQ("smtp://127.0.0.1:" + std::to_string(server.port()), server.Url());
    CurlResult r = Curl(MailArgs(server.Url(), {}));
    ASSERT_EQ(0, r.exitCode) << r.errors;
    std::vector<SmtpMessage> msgs = server.WaitForMessages(1);
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ("a@example.com", msgs[0].mailFrom);
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((std::vector<std::string>{"b@example.com", "c@example.com"}), msgs[0].rcptTo);
    // In transit the line ".dot line" carries a second leading dot, since a dot alone ends the
    // message. Equality shows that the server removed it again and kept the final line end.
    EXPECT_EQ(kMessage, msgs[0].data);
    EXPECT_EQ("", msgs[0].authUser);
    EXPECT_FALSE(msgs[0].tls);
    EXPECT_TRUE(server.AuthAttempts().empty());

    ASSERT_EQ(0, Curl(MailArgs(server.Url(), {})).exitCode);
    // The second mail is added to the first; the list is not emptied by reading it.
    EXPECT_EQ(2u, server.WaitForMessages(2).size());
}

struct SmtpAuthCase {
    const char *what;
    std::vector<std::string> curlArgs;
    int curlExit;
    // One entry per attempt in order, built from AuthAttempts() for comparison; empty when the
    // client never tried to log in.
    std::vector<std::string> attempts;  // "MECHANISM user ok|refused"
    bool delivered;
};

TEST(SmtpServer, RequiresAuthWhenAUserIsSet) {
    SmtpOptions opts;
    opts.user = "device";
    opts.password = "s3cret";
    const std::vector<SmtpAuthCase> cases = {
        {"right login", {"--user", "device:s3cret"}, 0, {"PLAIN device ok"}, true},
        {"LOGIN mechanism", {"--user", "device:s3cret", "--login-options", "AUTH=LOGIN"}, 0, {"LOGIN device ok"}, true},
        {"wrong password", {"--user", "device:wrong"}, 67, {"PLAIN device refused"}, false},  // CURLE_LOGIN_DENIED
        {"wrong user", {"--user", "other:s3cret", "--login-options", "AUTH=LOGIN"}, 67, {"LOGIN other refused"}, false},
        {"no login", {}, 55, {}, false},  // MAIL FROM refused: CURLE_SEND_ERROR
    };
    for (const SmtpAuthCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh server for each case, so its attempts and messages belong to that case alone.
        SmtpServer server(opts);
        CurlResult r = Curl(MailArgs(server.Url(), c.curlArgs));
        EXPECT_EQ(c.curlExit, r.exitCode) << r.errors;
        std::vector<std::string> attempts;
        for (const SmtpAuthAttempt &a : server.AuthAttempts()) {
            attempts.push_back(a.mechanism + " " + a.user + (a.success ? " ok" : " refused"));
        }
        EXPECT_EQ(c.attempts, attempts);
        std::vector<SmtpMessage> msgs = server.Messages();
        // Stops on a wrong count, because msgs[0] is used below.
        ASSERT_EQ(c.delivered ? 1u : 0u, msgs.size());
        if (c.delivered) {
            EXPECT_EQ("device", msgs[0].authUser);
            EXPECT_EQ(kMessage, msgs[0].data);
        }
    }
}

TEST(SmtpServer, WrongPasswordIsRefusedWith535) {
    SmtpOptions opts;
    opts.user = "device";
    opts.password = "s3cret";
    SmtpServer server(opts);
    Conn conn(server.port());
    ASSERT_TRUE(conn.connected());
    // Takes one reply and checks the code of its last line. Searching back from size - 3 skips the
    // closing line end: in "250-A\r\n250 B\r\n" (14 bytes) it finds the one at 5, so the last line
    // starts at 7. A one-line reply has no earlier line end and starts at 0. An empty reply fails
    // the check.
    auto expectReply = [&](const std::string &code) {
        std::string reply = conn.ReadSmtpReply();
        std::string last = reply.substr(
            reply.rfind("\r\n", reply.size() - 3) == std::string::npos ? 0 : reply.rfind("\r\n", reply.size() - 3) + 2);
        EXPECT_EQ(0u, last.find(code + " ")) << reply;
    };
    // An SMTP server speaks first; the greeting has to be taken off before the reply to EHLO can
    // be read.
    expectReply("220");
    conn.Send("EHLO me\r\n");
    expectReply("250");
    conn.Send("AUTH PLAIN " + std::string("AGRldmljZQB3cm9uZw==") + "\r\n");  // \0device\0wrong
    expectReply("535");
    // Sent on the same connection, so a refused login must leave the session usable.
    conn.Send("AUTH PLAIN " + std::string("AGRldmljZQBzM2NyZXQ=") + "\r\n");  // \0device\0s3cret
    expectReply("235");
    ASSERT_EQ(2u, server.AuthAttempts().size());
    EXPECT_FALSE(server.AuthAttempts()[0].success);
    EXPECT_TRUE(server.AuthAttempts()[1].success);
}

TEST(SmtpServer, StartTlsWithTheTestCa) {
    TestCa ca = MakeTestCa(CaDir());
    TestCa other = MakeOtherCa(CaDir());
    SmtpOptions opts;
    opts.tls = SmtpOptions::kStartTls;
    // The options hold a pointer, not a copy. ca is declared before the server and so outlives it.
    opts.ca = &ca;
    opts.user = "device";
    opts.password = "pw";
    SmtpServer server(opts);
    EXPECT_EQ("smtp://127.0.0.1:" + std::to_string(server.port()), server.Url());

    // --ssl-reqd makes curl give up if the connection can't be encrypted instead of going on in
    // the clear.
    CurlResult r = Curl(MailArgs(server.Url(), {"--ssl-reqd", "--cacert", ca.caFile, "--user", "device:pw"}));
    ASSERT_EQ(0, r.exitCode) << r.errors;
    std::vector<SmtpMessage> msgs = server.WaitForMessages(1);
    ASSERT_EQ(1u, msgs.size());
    EXPECT_TRUE(msgs[0].tls);
    EXPECT_EQ("device", msgs[0].authUser);
    EXPECT_EQ(kMessage, msgs[0].data);

    // The wrong CA ends it at the handshake; in the clear, AUTH is not offered.
    EXPECT_EQ(60,
              Curl(MailArgs(server.Url(), {"--ssl-reqd", "--cacert", other.caFile, "--user", "device:pw"})).exitCode);
    EXPECT_NE(0, Curl(MailArgs(server.Url(), {"--user", "device:pw"})).exitCode);
    // Neither failed try left a message or a login attempt; both counts come from the first mail.
    EXPECT_EQ(1u, server.Messages().size());
    EXPECT_EQ(1u, server.AuthAttempts().size());
}

TEST(SmtpServer, StartTlsCanAllowAuthInTheClear) {
    TestCa ca = MakeTestCa(CaDir());
    SmtpOptions opts;
    opts.tls = SmtpOptions::kStartTls;
    opts.ca = &ca;
    opts.user = "device";
    opts.password = "pw";
    opts.authRequiresTls = false;
    SmtpServer server(opts);
    // Without --ssl-reqd curl does not ask for STARTTLS here, so the login and the message travel
    // unencrypted.
    CurlResult r = Curl(MailArgs(server.Url(), {"--user", "device:pw"}));
    ASSERT_EQ(0, r.exitCode) << r.errors;
    std::vector<SmtpMessage> msgs = server.WaitForMessages(1);
    ASSERT_EQ(1u, msgs.size());
    EXPECT_FALSE(msgs[0].tls);
    EXPECT_EQ("device", msgs[0].authUser);
}

TEST(SmtpServer, ImplicitTlsFromTheFirstByte) {
    TestCa ca = MakeTestCa(CaDir());
    TestCa other = MakeOtherCa(CaDir());
    SmtpOptions opts;
    opts.tls = SmtpOptions::kImplicitTls;
    opts.ca = &ca;
    opts.user = "device";
    opts.password = "pw";
    SmtpServer server(opts);
    EXPECT_EQ("smtps://127.0.0.1:" + std::to_string(server.port()), server.Url());

    CurlResult r = Curl(MailArgs(server.Url(), {"--cacert", ca.caFile, "--user", "device:pw"}));
    ASSERT_EQ(0, r.exitCode) << r.errors;
    std::vector<SmtpMessage> msgs = server.WaitForMessages(1);
    ASSERT_EQ(1u, msgs.size());
    EXPECT_TRUE(msgs[0].tls);
    EXPECT_EQ("device", msgs[0].authUser);
    EXPECT_EQ(kMessage, msgs[0].data);

    EXPECT_EQ(60, Curl(MailArgs(server.Url(), {"--cacert", other.caFile, "--user", "device:pw"})).exitCode);
    // A client speaking plain SMTP gets no greeting.
    Conn conn(server.port());
    ASSERT_TRUE(conn.connected());
    // The server waits for the client to open the TLS handshake, so nothing arrives and the full
    // 300 ms pass; that is why the timeout is short.
    EXPECT_EQ("", conn.ReadAtLeast(1, 300));
    // Neither the refused handshake nor the silent connection added a message.
    EXPECT_EQ(1u, server.Messages().size());
}

}  // namespace
}  // namespace zel::test
