// The answer of a download and of a web-service post: a real transfer of the
// engine (InetHttpDlFileAsync, InetHttpWebServicePostAsync on its loop)
// against a small server on 127.0.0.1 in a thread of this process, which
// answers with the fuzzed bytes in fuzzed pieces and then closes. libcurl's
// write callback of the engine (__writeDataCb) thus gets the body as libcurl
// parses it, in the pieces it reads.
//
// Input: a byte of what (bit 0: a post, else a download; bit 1: a built
// answer, else the bytes as they are; bit 2: a download written directly
// rather than through a working file), a byte of the pieces' size (a built
// answer's; the bytes as they are go at once); for a
// built answer a byte of status, a byte of framing (the right Content-Length,
// one that claims more or less, chunks, or an end by closing) and one of
// its amount; then the bytes (the body, or the whole answer).
//
// What must hold: each transfer is reported exactly once, and then nothing
// is left of it. For a built answer, whose body is known: a post's answer is
// exactly the body when it fits the cap (1000 bytes here) and the post
// succeeds, else it fails with -63 and hands over nothing; a download's file
// is exactly the body; a Content-Length that claims more than comes fails
// with -18 (a post's within its cap, a download's with the bytes that came),
// one that claims less gives that many. For the bytes as they are: the
// result and the answer are those of libcurl itself, with the same options,
// reading the same answer in a transfer of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <curl/curl.h>

#include "Framework/Network/inet_internal.h"
#include "zel_companion.h"
#include "zel_inet.h"
#include "zel_log.h"

namespace {

constexpr uint32_t kCap = 1000;  // Global.Network.PostAnswerMaxBytes of the configuration below
constexpr const char kBody[] = "q=1&name=tuneweave";

[[noreturn]] void Fail(const char *what, long got, long want) {
    std::fprintf(stderr, "transfer answer fuzz: %s: got %ld, want %ld\n", what, got, want);
    std::abort();
}
void Check(bool ok, const char *what, long got = 0, long want = 0) {
    if (!ok) Fail(what, got, want);
}

// ---- The server ----------------------------------------------------------------------

std::mutex g_answerLock;
std::string g_answer;  // what each connection gets
size_t g_piece = 0;    // sent in pieces of this size (0: at once)
int g_port = 0;

void Serve(int conn) {
    timeval tv{2, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int one = 1;
    setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The whole request first (a body of Content-Length), so that closing
    // leaves nothing unread (which would reset the connection).
    std::string req;
    char buf[4096];
    size_t need = std::string::npos;
    while (need == std::string::npos || req.size() < need) {
        ssize_t n = recv(conn, buf, sizeof(buf), 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        size_t end = req.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
            size_t body = 0;
            size_t cl = req.find("Content-Length: ");
            if (cl != std::string::npos && cl < end) body = std::strtoul(req.c_str() + cl + 16, nullptr, 10);
            need = end + 4 + body;
        }
    }
    std::string answer;
    size_t piece;
    {
        std::lock_guard<std::mutex> lock(g_answerLock);
        answer = g_answer;
        piece = g_piece;
    }
    for (size_t at = 0; at < answer.size();) {
        size_t n = piece == 0 ? answer.size() - at : std::min(piece, answer.size() - at);
        ssize_t sent = send(conn, answer.data() + at, n, MSG_NOSIGNAL);
        if (sent <= 0) break;
        at += static_cast<size_t>(sent);
    }
    shutdown(conn, SHUT_WR);
    // Until the client is done with it.
    while (recv(conn, buf, sizeof(buf), 0) > 0) {
    }
    close(conn);
}

void StartServer() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        std::abort();
    }
    g_port = ntohs(addr.sin_port);
    std::thread([fd] {
        for (;;) {
            int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0) Serve(conn);
        }
    }).detach();
}

// ---- The reports ---------------------------------------------------------------------

struct Report {
    int count = 0;
    bool hasData = false;
    std::string data;
    uint32_t size = 0;
    int result = 1;
};
Report g_report;

void OnResult(const char *pData, uint32_t size, const char *, const char *, const char *, int result, void *) {
    g_report.count++;
    g_report.hasData = pData != nullptr;
    if (pData != nullptr) {
        g_report.data.assign(pData, size);
        Check(pData[size] == '\0', "the answer's NUL");
    }
    g_report.size = size;
    g_report.result = result;
}

std::string ReadFile(const std::string &path, bool *exists) {
    std::ifstream in(path, std::ios::binary);
    *exists = static_cast<bool>(in);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- libcurl alone, for the bytes as they are -----------------------------------

struct Reference {
    std::string bytes;
    bool overCap = false;
    bool post = false;
};

size_t ReferenceWrite(char *ptr, size_t size, size_t nmemb, void *data) {
    auto *ref = static_cast<Reference *>(data);
    const size_t len = size * nmemb;
    if (ref->post && ref->bytes.size() + len > kCap) {
        ref->overCap = true;
        return 0;
    }
    ref->bytes.append(ptr, len);
    return len;
}

// The transfer as libcurl makes it with the options the engine gives it;
// libcurl's result.
int ReferenceTransfer(const std::string &url, bool post, Reference *ref) {
    CURL *easy = curl_easy_init();
    if (easy == nullptr) std::abort();
    ref->post = post;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, ReferenceWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, ref);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    if (post) {
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kCap));
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "libcurl-agent/1.0");
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(std::strlen(kBody)));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, kBody);
    } else {
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 128L * 1024L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 10L);
    }
    const int rc = static_cast<int>(curl_easy_perform(easy));
    curl_easy_cleanup(easy);
    return rc;
}

// ---- Built answers ----------------------------------------------------------------------

struct Built {
    std::string answer;
    std::string delivered;  // the body libcurl hands over
    int result = 0;         // the result when nothing is over a cap
    uint64_t claimed = 0;   // the Content-Length, 0 when none
};

Built BuildAnswer(uint8_t statusSel, uint8_t framing, uint8_t amount, const std::string &body) {
    static const char *kStatus[] = {"200 OK", "201 Created", "404 Not Found", "500 Internal Server Error"};
    Built b;
    std::string head = std::string("HTTP/1.1 ") + kStatus[statusSel % 4] + "\r\nContent-Type: text/plain\r\n";
    switch (framing % 5) {
    case 0:  // the right length
        b.claimed = body.size();
        b.answer = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        b.delivered = body;
        break;
    case 1:  // claims more than comes
        b.claimed = body.size() + 1 + amount;
        b.answer = head + "Content-Length: " + std::to_string(b.claimed) + "\r\n\r\n" + body;
        b.delivered = body;
        b.result = -CURLE_PARTIAL_FILE;
        break;
    case 2: {  // claims less: that many bytes are the body
        const size_t n = body.size() > amount ? body.size() - amount : 0;
        b.claimed = n;
        b.answer = head + "Content-Length: " + std::to_string(n) + "\r\n\r\n" + body;
        b.delivered = body.substr(0, n);
        break;
    }
    case 3: {  // chunks of the amount's size
        const size_t step = amount == 0 ? 1 : amount;
        b.answer = head + "Transfer-Encoding: chunked\r\n\r\n";
        for (size_t at = 0; at < body.size(); at += step) {
            const std::string part = body.substr(at, step);
            char size[32];
            std::snprintf(size, sizeof(size), "%zx\r\n", part.size());
            b.answer += size + part + "\r\n";
        }
        b.answer += "0\r\n\r\n";
        b.delivered = body;
        break;
    }
    default:  // ends when the server closes
        b.answer = head + "Connection: close\r\n\r\n" + body;
        b.delivered = body;
        break;
    }
    return b;
}

// Runs the engine's loop until the transfer is reported and gone.
void RunUntilDone() {
    while (g_report.count == 0 || g_ReqHandleTbl != nullptr) uv_run(g_pMainLoop, UV_RUN_ONCE);
    // Nothing more comes for it.
    for (int i = 0; i < 3; i++) uv_run(g_pMainLoop, UV_RUN_NOWAIT);
    Check(g_report.count == 1, "reports of one transfer", g_report.count, 1);
}

std::string g_root;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static char root[] = "/tmp/zel-fuzz-transfer-XXXXXX";
    if (mkdtemp(root) == nullptr) std::abort();
    g_root = root;
    setenv("ZEL_ROOT", root, 1);
    for (const char *dir : {"/etc", "/etc/zel", "/tmp", "/out"}) mkdir((g_root + dir).c_str(), 0700);
    std::ofstream(g_root + "/etc/zel/zel.cfg") << "Global: { Network: { PostAnswerMaxBytes = " << kCap << "; }; };\n";
    CfgFileInit();
    ZEL_DisableLogOut();
    if (InetInit() != 0) std::abort();
    StartServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t what = data[0];
    const bool post = (what & 1) != 0;
    const bool built = (what & 2) != 0;
    const bool direct = (what & 4) != 0;
    size_t at = 2;
    Built b;
    if (built) {
        if (size < 5) return 0;
        at = 5;
        b = BuildAnswer(data[2], data[3], data[4], std::string(reinterpret_cast<const char *>(data + at), size - at));
    } else {
        b.answer.assign(reinterpret_cast<const char *>(data + at), size - at);
    }
    {
        std::lock_guard<std::mutex> lock(g_answerLock);
        g_answer = b.answer;
        // Bytes as they are go at once: how libcurl reads a malformed head
        // may depend on where its reads split it (a NUL in a header line is
        // refused in one piece and passed in others), and the transfer of
        // its own must read what the engine's reads.
        g_piece = built ? data[1] : 0;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(g_port) + "/answer";
    const std::string path = g_root + (direct ? "/tmp/answer.bin" : "/out/answer.bin");
    ::unlink(path.c_str());

    // What libcurl itself makes of the bytes as they are.
    Reference ref;
    int refCode = 0;
    if (!built) refCode = ReferenceTransfer(url, post, &ref);

    g_report = Report{};
    const char *id = post ? InetHttpWebServicePostAsync(url.c_str(), kBody, OnResult, nullptr)
                          : InetHttpDlFileAsync(url.c_str(), path.c_str(), OnResult, nullptr, nullptr);
    Check(id != nullptr, "a transfer started");
    InetReqContext *req = InetFindRequest(id);
    Check(req != nullptr, "the transfer's request");
    const bool working = !post && std::strcmp(req->tmpPath, req->dlPath) != 0;
    // Each transfer has a connection of its own, which the server closes.
    curl_easy_setopt(req->pEasy, CURLOPT_FORBID_REUSE, 1L);
    RunUntilDone();

    // What must have come of it.
    std::string want;
    int wantResult;
    if (built) {
        want = b.delivered;
        wantResult = b.result;
        if (post && (b.claimed > kCap || want.size() > kCap)) wantResult = -CURLE_FILESIZE_EXCEEDED;
    } else {
        want = ref.bytes;
        wantResult = ref.overCap ? -CURLE_FILESIZE_EXCEEDED : -refCode;
    }
    Check(g_report.result == wantResult, "the result", g_report.result, wantResult);
    if (post) {
        if (wantResult != -CURLE_FILESIZE_EXCEEDED) {
            // What arrived, whatever the end (NULL when nothing did).
            Check(g_report.hasData == !want.empty() && g_report.size == want.size() && g_report.data == want,
                  "the answer", static_cast<long>(g_report.size), static_cast<long>(want.size()));
        } else {
            Check(!g_report.hasData && g_report.size == 0, "an answer over the cap handed over",
                  static_cast<long>(g_report.size), 0);
        }
        Check(g_report.size <= kCap, "the cap", static_cast<long>(g_report.size), kCap);
    } else {
        bool exists = false;
        const std::string file = ReadFile(path, &exists);
        Check(!g_report.hasData, "a download's report with data");
        Check(g_report.size == want.size(), "the bytes a download counted", static_cast<long>(g_report.size),
              static_cast<long>(want.size()));
        if (wantResult == 0 || !working) {
            // The destination written directly holds what came, whatever the end.
            Check(exists && file == want, "the downloaded file", static_cast<long>(file.size()),
                  static_cast<long>(want.size()));
        } else {
            Check(!exists, "a failed download's destination", static_cast<long>(file.size()), -1);
        }
    }
    ::unlink(path.c_str());
    ZEL_DisableLogOut();
    return 0;
}
