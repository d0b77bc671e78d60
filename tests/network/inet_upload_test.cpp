// The blocking multipart upload against a real HTTP(S) server: the parts and
// their order, a file much larger than any buffer, the server's refusals, the
// transport's failures and bad arguments.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "log/log_internal.h"
#include "net_servers.h"
#include "zel_companion.h"
#include "zel_inet.h"
#include "zel_log.h"
#include "zel_test.h"

namespace zel::test {
namespace {

// Starts this (child) process's log with the given companion configuration.
void StartLog(const std::string &config = "Global: { };\n") {
    WriteCompanionConfig(config);
    CfgFileInit();
    ZEL_InitLOG("upload", 0, 1);
    ZEL_RunLogService();
}

// The log file once everything logged so far is written.
std::string LoggedSoFar() {
    static int marks = 0;
    const std::string mark = "upload test mark " + std::to_string(++marks);
    LOG_EX(LOG_Error, "%s\n", mark.c_str());
    const std::string path = g_LogProcessInfo.logFilePath;
    EXPECT_TRUE(WaitFor([&] { return ReadFile(path).find(mark) != std::string::npos; }, 3000));
    return ReadFile(path);
}

std::string CaConfig(const std::string &caFile) {
    return "Global: { Network: { CaFile = \"" + caFile + "\"; }; };\n";
}

PostParam Field(const char *name, const std::string &value) {
    PostParam p{};
    snprintf(p.name, sizeof(p.name), "%s", name);
    snprintf(p.value, sizeof(p.value), "%s", value.c_str());
    return p;
}

// The file part first, then every field in list order with its exact value;
// over plain HTTP and over TLS verified against the configured CA bundle.
TEST(InetUpload, SendsFileThenFieldsInOrder) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        ZEL_IN_CHILD([tls] {
            TestCa ca = MakeTestCa(RootPath("/ca"));
            StartLog(CaConfig(ca.caFile));
            HttpServer server(tls ? &ca : nullptr);

            // Several MiB: the file is streamed from disk, and must arrive whole.
            const std::string data = PatternBytes(6 * 1024 * 1024 + 13);
            const std::string path = RootPath("/tmp/upload.tar.gz");
            WriteFile(path, data);

            PostParam a = Field("alpha", "first value");
            PostParam b = Field("empty", "");
            PostParam c = Field("long", std::string(1023, 'x'));
            PostParam d = Field("json", "{\"k\": \"v w\"}");
            a.next = &b;
            b.next = &c;
            c.next = &d;

            ASSERT_EQ(0, InetHttpUploadFileSync(server.Url("/upload").c_str(), path.c_str(), &a));

            std::vector<HttpRequest> requests = server.Requests();
            ASSERT_EQ(1u, requests.size());
            EXPECT_EQ("POST", requests[0].method);
            std::vector<FormPart> parts = server.UploadParts(0);
            ASSERT_EQ(5u, parts.size());
            EXPECT_EQ("file", parts[0].name);
            EXPECT_TRUE(parts[0].hasFilename);
            EXPECT_EQ("upload.tar.gz", parts[0].filename);
            EXPECT_EQ(data.size(), parts[0].content.size());
            EXPECT_TRUE(parts[0].content == data) << "file part differs from the file";
            const std::vector<std::pair<std::string, std::string>> fields = {{"alpha", "first value"},
                                                                             {"empty", ""},
                                                                             {"long", std::string(1023, 'x')},
                                                                             {"json", "{\"k\": \"v w\"}"}};
            for (size_t i = 0; i < fields.size(); i++) {
                EXPECT_EQ(fields[i].first, parts[i + 1].name);
                EXPECT_EQ(fields[i].second, parts[i + 1].content);
                EXPECT_FALSE(parts[i + 1].hasFilename) << parts[i + 1].name;
            }
        });
    }
}

TEST(InetUpload, NoFieldsSendsTheFilePartOnly) {
    ZEL_IN_CHILD([] {
        StartLog();
        HttpServer server;
        const std::string path = RootPath("/tmp/only.bin");
        WriteFile(path, std::string("abc\0def", 7));
        ASSERT_EQ(0, InetHttpUploadFileSync(server.Url("/upload").c_str(), path.c_str(), nullptr));
        std::vector<FormPart> parts = server.LastUploadParts();
        ASSERT_EQ(1u, parts.size());
        EXPECT_EQ("file", parts[0].name);
        EXPECT_EQ(std::string("abc\0def", 7), parts[0].content);
    });
}

// A server that answers with an error status did not take the file: the
// caller must not treat it as delivered (the log upload deletes on 0).
TEST(InetUpload, ErrorStatusFailsAndIsLogged) {
    ZEL_IN_CHILD([] {
        StartLog();
        HttpServer server;
        const std::string path = RootPath("/tmp/refused.bin");
        WriteFile(path, "payload");
        for (int status : {400, 404, 500, 503}) {
            SCOPED_TRACE(status);
            const std::string url = server.Url("/status/" + std::to_string(status));
            EXPECT_EQ(ZEL_INET_UPLOAD_FAILED, InetHttpUploadFileSync(url.c_str(), path.c_str(), nullptr));
            EXPECT_NE(std::string::npos, LoggedSoFar().find("Upload " + url + " File " + path + " Error HTTP status " +
                                                            std::to_string(status)));
        }
        // Success statuses below 400 still count as delivered.
        EXPECT_EQ(0, InetHttpUploadFileSync(server.Url("/status/201").c_str(), path.c_str(), nullptr));
        EXPECT_EQ(4u + 1u, server.Requests().size());
    });
}

// Transport failures: nobody listening, and a TLS server whose certificate
// the configured bundle does not vouch for.
TEST(InetUpload, TransportFailuresGiveMinus34) {
    ZEL_IN_CHILD([] {
        TestCa ca = MakeTestCa(RootPath("/ca"));
        TestCa other = MakeOtherCa(RootPath("/ca"));
        StartLog(CaConfig(other.caFile));
        const std::string path = RootPath("/tmp/t.bin");
        WriteFile(path, "payload");

        const std::string refused = "http://127.0.0.1:" + std::to_string(FreeTcpPort()) + "/upload";
        EXPECT_EQ(ZEL_INET_UPLOAD_FAILED, InetHttpUploadFileSync(refused.c_str(), path.c_str(), nullptr));
        const std::string logged = LoggedSoFar();
        EXPECT_NE(std::string::npos, logged.find("Upload " + refused + " File " + path + " Error ")) << logged;
        EXPECT_NE(std::string::npos, logged.find("(7)")) << "libcurl's code for a refused connection";

        HttpServer untrusted(&ca);
        EXPECT_EQ(ZEL_INET_UPLOAD_FAILED,
                  InetHttpUploadFileSync(untrusted.Url("/upload").c_str(), path.c_str(), nullptr));
        EXPECT_TRUE(untrusted.Requests().empty());
    });
}

// A file that cannot be sent (missing, or not a regular file) fails before
// anything goes out; a folder would otherwise go out as an empty part.
TEST(InetUpload, UnsendableFileFailsWithoutSending) {
    ZEL_IN_CHILD([] {
        StartLog();
        HttpServer server;
        const std::string missing = RootPath("/tmp/no-such-file");
        const std::string folder = RootPath("/tmp/a-folder");
        const std::string fifo = RootPath("/tmp/a-fifo");  // must not block the call
        ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
        ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
        for (const std::string &path : {missing, folder, fifo}) {
            SCOPED_TRACE(path);
            EXPECT_EQ(ZEL_INET_UPLOAD_FAILED,
                      InetHttpUploadFileSync(server.Url("/upload").c_str(), path.c_str(), nullptr));
            EXPECT_NE(std::string::npos, LoggedSoFar().find("File " + path + " Error "));
        }
        EXPECT_TRUE(server.Requests().empty());
    });
}

TEST(InetUpload, BadArgumentsGiveMinus1) {
    ZEL_IN_CHILD([] {
        StartLog();
        HttpServer server;
        const std::string url = server.Url("/upload");
        const std::string path = RootPath("/tmp/arg.bin");
        WriteFile(path, "x");
        const std::pair<const char *, const char *> cases[] = {
            {nullptr, path.c_str()}, {"", path.c_str()}, {url.c_str(), nullptr}, {url.c_str(), ""}};
        for (const auto &[u, p] : cases) EXPECT_EQ(ZEL_INET_BAD_ARGUMENT, InetHttpUploadFileSync(u, p, nullptr));
        // One line per refusal, naming the exported call.
        const std::string logged = LoggedSoFar();
        size_t lines = 0;
        for (size_t at = logged.find("InetHttpUploadFileSync("); at != std::string::npos;
             at = logged.find("InetHttpUploadFileSync(", at + 1)) {
            if (logged.compare(logged.find("):", at) + 2, 5, "Url: ") == 0) lines++;
        }
        EXPECT_EQ(4u, lines) << logged;
        EXPECT_NE(std::string::npos, logged.find("Url: ((nil))")) << logged;
        EXPECT_TRUE(server.Requests().empty());
    });
}

// Only http and https: another scheme is refused like a missing URL (-1, a
// LOG_Error line), before the file is touched or anything is sent.
TEST(InetUpload, OtherSchemesAreRefused) {
    ZEL_IN_CHILD([] {
        StartLog();
        HttpServer server;
        const std::string path = RootPath("/tmp/payload.bin");
        WriteFile(path, "payload");
        const std::string sink = RootPath("/tmp/sink.bin");
        const std::string port = std::to_string(server.port());
        const std::string urls[] = {"file://" + sink, "gopher://127.0.0.1:" + port + "/_x",
                                    "ftp://127.0.0.1:" + port + "/upload", "127.0.0.1:" + port + "/upload"};
        for (const std::string &url : urls) {
            SCOPED_TRACE(url);
            EXPECT_EQ(ZEL_INET_BAD_ARGUMENT, InetHttpUploadFileSync(url.c_str(), path.c_str(), nullptr));
            EXPECT_NE(std::string::npos, LoggedSoFar().find("Refused URL (http and https only): " + url));
        }
        EXPECT_FALSE(FileExists(sink));
        EXPECT_TRUE(server.Requests().empty());
    });
}

// The upload's log lines show the URL without its password and query values:
// a refusing server, no server, a missing file.
TEST(InetUpload, LogLinesMaskTheUrl) {
    ZEL_IN_CHILD([] {
        StartLog();
        HttpServer server;
        const std::string path = RootPath("/tmp/masked.bin");
        const std::string missing = RootPath("/tmp/none");
        WriteFile(path, "payload");
        const std::string port = std::to_string(server.port());
        const std::string user = "http://admin:Pw0rd@127.0.0.1:";
        const std::string shown = "Upload http://admin:***@127.0.0.1:";
        struct Case {
            std::string url;
            const std::string &file;
            std::string line;
        };
        const Case cases[] = {
            {user + port + "/status/400?token=T0ken", path,
             shown + port + "/status/400?token=*** File " + path + " Error HTTP status 400"},
            {user + std::to_string(FreeTcpPort()) + "/upload?token=T0ken#T0ken", path,
             "/upload?token=***#*** File " + path + " Error "},
            {user + port + "/upload?token=T0ken", missing,
             shown + port + "/upload?token=*** File " + missing + " Error "},
        };
        for (const Case &c : cases)
            EXPECT_EQ(ZEL_INET_UPLOAD_FAILED, InetHttpUploadFileSync(c.url.c_str(), c.file.c_str(), nullptr));
        const std::string logged = LoggedSoFar();
        for (const Case &c : cases) EXPECT_NE(std::string::npos, logged.find(c.line)) << c.line;
        EXPECT_EQ(std::string::npos, logged.find("Pw0rd")) << logged;
        EXPECT_EQ(std::string::npos, logged.find("T0ken")) << logged;
    });
}

}  // namespace
}  // namespace zel::test
