// The log archive upload against a real HTTP server: the device's backup
// script (a test-written shell script that makes the archives), the archives
// that exist, the seven fields with the time and the description, what is
// kept and what is deleted, and the Wi-Fi address command of the log start-up.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "log/log_internal.h"
#include "net_servers.h"
#include "zel_companion.h"
#include "zel_inet.h"
#include "zel_log.h"
#include "zel_test.h"

namespace zel::test {
namespace {

constexpr char kMac[] = "aa:bb:cc:dd:ee:0f";
// 2023-11-14 22:13:20 UTC.
constexpr int64_t kUploadTime = 1700000000;

const std::string kRamSource = "RAM archive \x01\x02 bytes";
const std::string kNandSource = "flash archive bytes \xff";

// An ifconfig of the old net-tools form that also complains on its error
// output, as a host without wlan0 does.
void InstallIfconfig(bool withAddress) {
    mkdir(RootPath("/bin").c_str(), 0755);
    std::string script =
        "#!/bin/sh\necho 'wlan0: error fetching interface information: Device not found' >&2\n"
        "echo run >> \"$ZEL_ROOT/tmp/ifconfig.runs\"\n";
    if (withAddress) {
        script += std::string("echo 'wlan0     Link encap:Ethernet  HWaddr ") + kMac + "  '\n";
    }
    const std::string path = RootPath("/bin/ifconfig");
    WriteFile(path, script);
    chmod(path.c_str(), 0755);
    setenv("PATH", (RootPath("/bin") + ":" + std::getenv("PATH")).c_str(), 1);
}

// The device's backup script: makes each archive whose source the test left
// under /src (a folder in place of the RAM archive for "ramdir"), counts its
// runs, and exits non-zero (its status is not looked at).
void InstallBackupScript() {
    const std::string path = RootPath("/usr/sbin/backuplocalfiles.sh");
    WriteFile(path,
              "#!/bin/sh\n"
              "R=\"$ZEL_ROOT\"\n"
              "echo run >> \"$R/src/runs\"\n"
              "[ -f \"$R/src/ram\" ] && cp \"$R/src/ram\" \"$R/tmp/backuplog.tar.gz\"\n"
              "[ -d \"$R/src/ramdir\" ] && mkdir -p \"$R/tmp/backuplog.tar.gz\"\n"
              "[ -f \"$R/src/nand\" ] && cp \"$R/src/nand\" \"$R/mnt/UDISK/backuplog_nand.tar.gz\"\n"
              "exit 3\n");
    chmod(path.c_str(), 0755);
}

const std::string &RamArchive() {
    static const std::string path = RootPath("/tmp/backuplog.tar.gz");
    return path;
}
const std::string &NandArchive() {
    static const std::string path = RootPath("/mnt/UDISK/backuplog_nand.tar.gz");
    return path;
}

// What the script will make on its next runs.
void WantArchives(bool ram, bool nand, bool ramFolder = false) {
    std::system(
        ("rm -rf '" + RootPath("/src") + "/ram' '" + RootPath("/src") + "/ramdir' '" + RootPath("/src") + "/nand'")
            .c_str());
    if (ram) WriteFile(RootPath("/src/ram"), kRamSource);
    if (ramFolder) mkdir(RootPath("/src/ramdir").c_str(), 0755);
    if (nand) WriteFile(RootPath("/src/nand"), kNandSource);
}

int ScriptRuns() {
    const std::string runs = ReadFile(RootPath("/src/runs"));
    int n = 0;
    for (char c : runs) n += c == '\n';
    return n;
}

// A device whose log uploads go to url, with a fixed identity, the test clock
// at kUploadTime and local time two hours ahead of UTC. prepare runs once the
// archives are gone and before the log starts its threads (a child forked by
// it must not inherit them).
void StartDevice(const std::string &url, const std::function<void()> &prepare = nullptr) {
    std::system(("rm -rf '" + RootPath("/src") + "' '" + RamArchive() + "' '" + NandArchive() + "'").c_str());
    mkdir(RootPath("/src").c_str(), 0755);
    if (prepare) prepare();
    InstallIfconfig(true);
    InstallBackupScript();
    WriteCompanionConfig(
        "Device: { Version = \"4.2.0\"; CpuChipId = \"R16\"; CpuSerial = \"02c000815a7f3e1d\"; };\n"
        "Server: { Publish: { LogUpload = \"" +
        url + "\"; }; };\n");
    CfgFileInit();
    setenv("TZ", "XYZ-2", 1);
    tzset();
    zel::clock::UseTestClock({kUploadTime, 0}, 1000000000);
    ZEL_InitLOG("logup", 0, 1);
    ZEL_RunLogService();
}

std::string LoggedSoFar() {
    static int marks = 0;
    const std::string mark = "log upload test mark " + std::to_string(++marks);
    LOG_EX(LOG_Error, "%s\n", mark.c_str());
    const std::string path = g_LogProcessInfo.logFilePath;
    EXPECT_TRUE(WaitFor([&] { return ReadFile(path).find(mark) != std::string::npos; }, 3000));
    return ReadFile(path);
}

// The last line of the log that holds text, or "".
std::string LineWith(const std::string &log, const std::string &text) {
    const size_t at = log.rfind(text);
    if (at == std::string::npos) return "";
    const size_t newline = log.rfind('\n', at);
    const size_t start = newline == std::string::npos ? 0 : newline + 1;
    const size_t end = log.find('\n', at);
    return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The form of one log upload: the archive as "file", then the seven fields.
void ExpectLogForm(const std::vector<FormPart> &parts, const std::string &archiveName, const std::string &archive,
                   const std::string &datetime, const std::string &content) {
    ASSERT_EQ(8u, parts.size());
    EXPECT_EQ("file", parts[0].name);
    EXPECT_EQ(archiveName, parts[0].filename);
    EXPECT_EQ(archive, parts[0].content);
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"CPUID", "R16"},
        {"MAC", std::string(kMac) + "\n"},  // the command's output, byte for byte
        {"Version", "4.2.0"},
        {"BuildTime", g_PostLogParams[3].value},
        {"SerialNumber", "02c000815a7f3e1d"},
        {"Datetime", datetime},
        {"content", content},
    };
    for (size_t i = 0; i < fields.size(); i++) {
        EXPECT_EQ(fields[i].first, parts[i + 1].name);
        EXPECT_EQ(fields[i].second, parts[i + 1].content) << fields[i].first;
    }
    EXPECT_EQ(0u, parts[4].content.rfind("Build: ", 0));
}

// Each archive alone: the script runs, the archive goes out with the fields
// and is deleted once the server has it.
TEST(LogUpload, SingleArchiveIsSentAndDeleted) {
    struct Case {
        bool ram;
        const char *name;
        const std::string *source;
        const std::string &(*archive)();
    };
    const Case cases[] = {{true, "backuplog.tar.gz", &kRamSource, RamArchive},
                          {false, "backuplog_nand.tar.gz", &kNandSource, NandArchive}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZEL_IN_CHILD([&c] {
            HttpServer server;
            StartDevice(server.Url("/upload"));
            WantArchives(c.ram, !c.ram);
            EXPECT_EQ(0, HttpPostLogFile("{\"reason\":\"user\"}"));
            EXPECT_EQ(1, ScriptRuns());
            ASSERT_EQ(1u, server.Requests().size());
            ExpectLogForm(server.UploadParts(0), c.name, *c.source, "2023-11-15 00:13:20", "{\"reason\":\"user\"}");
            EXPECT_FALSE(FileExists(c.archive()));
            const std::string line = LineWith(
                LoggedSoFar(), "Upload Log Data [" + c.archive() + "] To Server [" + server.Url("/upload") + "]");
            EXPECT_NE(std::string::npos, line.find("] [D] ")) << line;
            EXPECT_NE(std::string::npos, line.find("[log_upload.cpp] - HttpPostLogFile(")) << line;
        });
    }
}

// Both archives: the RAM one first; a failing first upload is only logged,
// and it is the second's result that comes back.
TEST(LogUpload, BothArchives) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        const std::string url = server.Url("/upload");
        StartDevice(url);

        WantArchives(true, true);
        EXPECT_EQ(0, HttpPostLogFile("{\"n\":1}"));
        ASSERT_EQ(2u, server.Requests().size());
        ExpectLogForm(server.UploadParts(0), "backuplog.tar.gz", kRamSource, "2023-11-15 00:13:20", "{\"n\":1}");
        ExpectLogForm(server.UploadParts(1), "backuplog_nand.tar.gz", kNandSource, "2023-11-15 00:13:20", "{\"n\":1}");
        EXPECT_FALSE(FileExists(RamArchive()));
        EXPECT_FALSE(FileExists(NandArchive()));

        // The RAM archive cannot be sent (a folder stands in its place).
        server.ClearRequests();
        WantArchives(false, true, true);
        EXPECT_EQ(0, HttpPostLogFile("{\"n\":2}"));
        ASSERT_EQ(1u, server.Requests().size());
        ExpectLogForm(server.UploadParts(0), "backuplog_nand.tar.gz", kNandSource, "2023-11-15 00:13:20", "{\"n\":2}");
        EXPECT_TRUE(FileExists(RamArchive()));
        EXPECT_FALSE(FileExists(NandArchive()));
        const std::string line =
            LineWith(LoggedSoFar(), "Upload Log Data [" + RamArchive() + "] To Server [" + url + "]");
        EXPECT_NE(std::string::npos, line.find("] [E] ")) << "the failed upload is an error line: " << line;
    });
}

// A server that refuses the uploads with an error status has not taken the
// archives: the call fails and both stay for a later call.
TEST(LogUpload, RefusedUploadKeepsTheArchives) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartDevice(server.Url("/status/400"));
        WantArchives(true, true);
        EXPECT_EQ(ZEL_LOG_UPLOAD_FAILED, HttpPostLogFile("{}"));
        EXPECT_EQ(2u, server.Requests().size());
        EXPECT_TRUE(FileExists(RamArchive()));
        EXPECT_TRUE(FileExists(NandArchive()));
        EXPECT_EQ(kRamSource, ReadFile(RamArchive()));
        EXPECT_EQ(kNandSource, ReadFile(NandArchive()));

        // The RAM archive alone: its result is the call's.
        std::remove(NandArchive().c_str());
        WantArchives(true, false);
        EXPECT_EQ(ZEL_LOG_UPLOAD_FAILED, HttpPostLogFile("{}"));
        EXPECT_TRUE(FileExists(RamArchive()));
    });
}

// No archive after the script: -29, nothing sent, and the time and the
// description of the previous upload stay in the fields.
TEST(LogUpload, NoArchiveKeepsTheFields) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartDevice(server.Url("/upload"));
        WantArchives(true, false);
        ASSERT_EQ(0, HttpPostLogFile("{\"first\":true}"));

        WantArchives(false, false);
        zel::clock::AdvanceTestClock(3600LL * 1000000000LL);
        EXPECT_EQ(ZEL_LOG_NO_ARCHIVE, HttpPostLogFile("{\"second\":true}"));
        EXPECT_EQ(2, ScriptRuns());
        EXPECT_EQ(1u, server.Requests().size());
        EXPECT_STREQ("Datetime", g_PostLogParams[5].name);
        EXPECT_STREQ("2023-11-15 00:13:20", g_PostLogParams[5].value);
        EXPECT_STREQ("{\"first\":true}", g_PostLogParams[6].value);

        // The next upload carries the new time.
        WantArchives(true, false);
        EXPECT_EQ(0, HttpPostLogFile("{\"third\":true}"));
        std::vector<FormPart> parts = server.LastUploadParts();
        ASSERT_EQ(8u, parts.size());
        EXPECT_EQ("2023-11-15 01:13:20", parts[6].content);
        EXPECT_EQ("{\"third\":true}", parts[7].content);
    });
}

// The description: null and texts shorter than 2 characters become "{}";
// longer ones go as they are, cut to the field's 1023 characters.
TEST(LogUpload, ContentRules) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartDevice(server.Url("/upload"));
        const std::string longText(1500, 'c');
        const std::pair<const char *, std::string> cases[] = {
            {nullptr, "{}"}, {"", "{}"},   {"x", "{}"},
            {"ab", "ab"},    {"{}", "{}"}, {longText.c_str(), longText.substr(0, 1023)},
        };
        for (const auto &[content, sent] : cases) {
            SCOPED_TRACE(content ? content : "(null)");
            WantArchives(true, false);
            ASSERT_EQ(0, HttpPostLogFile(content));
            std::vector<FormPart> parts = server.LastUploadParts();
            ASSERT_EQ(8u, parts.size());
            EXPECT_EQ("content", parts[7].name);
            EXPECT_EQ(sent, parts[7].content);
        }
    });
}

TEST(LogUpload, UnreachableOrMissingServer) {
    ZEL_IN_CHILD([] {
        StartDevice("http://127.0.0.1:" + std::to_string(FreeTcpPort()) + "/upload");
        WantArchives(true, false);
        EXPECT_EQ(ZEL_LOG_UPLOAD_FAILED, HttpPostLogFile("{}"));
        EXPECT_TRUE(FileExists(RamArchive()));
    });
}

// Only http and https: an upload address of another scheme sends nothing
// (-1, as for a missing address) and the archives stay.
TEST(LogUpload, OtherSchemeSendsNothing) {
    ZEL_IN_CHILD([] {
        const std::string sink = RootPath("/tmp/sink");
        StartDevice("file://" + sink);
        WantArchives(true, true);
        EXPECT_EQ(ZEL_LOG_UPLOAD_BAD_ADDRESS, HttpPostLogFile("{}"));
        EXPECT_FALSE(FileExists(sink));
        EXPECT_EQ(kRamSource, ReadFile(RamArchive()));
        EXPECT_EQ(kNandSource, ReadFile(NandArchive()));
    });
}

// The upload address in the log lines has its password and query values masked.
TEST(LogUpload, LogLinesMaskTheAddress) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        const std::string port = std::to_string(server.port());
        StartDevice("http://logger:S3cret@127.0.0.1:" + port + "/upload?key=K3y");
        WantArchives(true, false);
        EXPECT_EQ(0, HttpPostLogFile("{}"));
        ASSERT_EQ(1u, server.Requests().size());
        const std::string logged = LoggedSoFar();
        EXPECT_NE(std::string::npos,
                  logged.find("Upload Log Data [" + RamArchive() + "] To Server [http://logger:***@127.0.0.1:" + port +
                              "/upload?key=***]"))
            << logged;
        EXPECT_EQ(std::string::npos, logged.find("S3cret")) << logged;
        EXPECT_EQ(std::string::npos, logged.find("K3y")) << logged;
    });
}

// A file only root may read, for what another user would like to see uploaded.
std::string MakeSecret() {
    const std::string secret = RootPath("/secret.txt");
    WriteFile(secret, "root only");
    chmod(secret.c_str(), 0600);
    return secret;
}

// Checks that the RAM archive's path was refused: nothing sent, the planted
// entry left as it was, and a line that says why.
void ExpectRefused(const HttpServer &server, const std::string &why) {
    EXPECT_EQ(ZEL_LOG_UPLOAD_FAILED, HttpPostLogFile("{}"));
    EXPECT_TRUE(server.Requests().empty());
    const std::string logged = LoggedSoFar();
    EXPECT_NE(std::string::npos, logged.find("Log archive " + RamArchive() + " refused: " + why)) << logged;
    const std::string line = LineWith(logged, "Upload Log Data [" + RamArchive() + "]");
    EXPECT_NE(std::string::npos, line.find("] [E] ")) << line;
}

// What another user plants at the RAM archive's path in the shared /tmp (a
// link to a root-only file, a file of its own, a FIFO) is never uploaded nor
// deleted, and never blocks the call.
TEST(LogUpload, ArchivesPlantedByAnotherUserAreRefused) {
    if (!OtherUserAvailable()) GTEST_SKIP() << "needs root to act as another user";
    struct Case {
        const char *name;
        const char *why;
    };
    const Case cases[] = {
        {"link", "a symbolic link"}, {"file", "owned by another user"}, {"fifo", "not a regular file"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZEL_IN_CHILD([&c] {
            HttpServer server;
            const std::string secret = MakeSecret();
            const std::string kind = c.name;
            StartDevice(server.Url("/upload"), [&kind, &secret] {
                MakeSharedFolder(RootPath("/tmp"));
                EXPECT_TRUE(RunAsOtherUser([&kind, &secret] {
                    const char *path = RamArchive().c_str();
                    if (kind == "link") {
                        ASSERT_EQ(0, symlink(secret.c_str(), path));
                    } else if (kind == "file") {
                        WriteFile(path, "not the device's logs");
                    } else {
                        ASSERT_EQ(0, mkfifo(path, 0666));
                    }
                }));
            });
            WantArchives(false, false);
            ExpectRefused(server, c.why);
            struct stat st;
            ASSERT_EQ(0, lstat(RamArchive().c_str(), &st)) << "the planted entry stays";
            EXPECT_EQ(OtherUserUid(), st.st_uid);
            EXPECT_EQ("root only", ReadFile(secret));
        });
    }
}

// Files of the process's own user that the script did not just write are
// refused as well: a second name of another file (a hard link), and a file
// last changed long before the script ran. A file the script has just written
// is taken, measured on the same clock.
TEST(LogUpload, ArchivesTheScriptDidNotWriteAreRefused) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartDevice(server.Url("/upload"));
        const std::string secret = MakeSecret();
        WantArchives(false, false);
        ASSERT_EQ(0, link(secret.c_str(), RamArchive().c_str()));
        ExpectRefused(server, "a file with more than one name");
        EXPECT_TRUE(FileExists(RamArchive()));
        ASSERT_EQ(0, unlink(RamArchive().c_str()));

        // Left from before; the clock now reads an hour after it was written.
        const int64_t realNow = static_cast<int64_t>(std::time(nullptr));
        WriteFile(RamArchive(), "an old archive");
        zel::clock::UseTestClock({realNow + 3600, 0}, 1000000000);
        ExpectRefused(server, "not written by the backup script");
        EXPECT_EQ("an old archive", ReadFile(RamArchive()));

        // Written by the script, with the clock at the real time.
        zel::clock::UseTestClock({realNow, 0}, 1000000000);
        WantArchives(true, false);
        EXPECT_EQ(0, HttpPostLogFile("{}"));
        ASSERT_EQ(1u, server.Requests().size());
        EXPECT_EQ(kRamSource, server.LastUploadParts()[0].content);
        EXPECT_FALSE(FileExists(RamArchive()));
    });
}

// A sent archive is deleted only while its path still names the file that
// was sent: one put in its place during the upload stays.
TEST(LogUpload, DeletesOnlyTheFileThatWasSent) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        const std::string release = RootPath("/tmp/release");
        StartDevice(server.Url("/upload?hold=" + release));
        WantArchives(true, false);
        std::thread swapper([&server, &release] {
            WaitFor([&server] { return server.Requests().size() == 1; });
            const std::string newer = RootPath("/tmp/newer.tar.gz");
            WriteFile(newer, "a newer archive");
            std::rename(newer.c_str(), RamArchive().c_str());
            WriteFile(release, "");
        });
        EXPECT_EQ(0, HttpPostLogFile("{}"));
        swapper.join();
        std::vector<FormPart> parts = server.LastUploadParts();
        ASSERT_FALSE(parts.empty());
        EXPECT_EQ(kRamSource, parts[0].content);
        EXPECT_EQ("a newer archive", ReadFile(RamArchive()));
    });
}

// The Wi-Fi address command: its error output stays off the module's
// console, its standard output is taken byte for byte, and no output at all
// gives the zero address.
TEST(LogUpload, MacCommandKeepsErrorsOffTheConsole) {
    for (bool withAddress : {true, false}) {
        SCOPED_TRACE(withAddress);
        ZEL_IN_CHILD([withAddress] {
            std::remove(RootPath("/tmp/ifconfig.runs").c_str());
            InstallIfconfig(withAddress);
            const std::string errPath = RootPath("/tmp/stderr.txt");
            int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(2, dup2(fd, 2));
            close(fd);
            WriteCompanionConfig("Global: { };\n");
            CfgFileInit();
            ZEL_InitLOG("mac", 0, 1);
            EXPECT_STREQ("MAC", g_PostLogParams[1].name);
            EXPECT_EQ(withAddress ? std::string(kMac) + "\n" : "00:00:00:00:00:00", g_PostLogParams[1].value);
            // The log's backup thread runs the same command once at its start.
            ZEL_RunLogService();
            LoggedSoFar();
            EXPECT_TRUE(WaitFor([] { return ReadFile(RootPath("/tmp/ifconfig.runs")) == "run\nrun\n"; }, 3000));
            EXPECT_EQ("", ReadFile(errPath));
            EXPECT_EQ(std::string::npos, ChildConsole().find("error fetching"));
        });
    }
}

// A child forked (without exec) while another thread's upload runs the backup
// script does not inherit that upload's lock held: its own upload runs.
TEST(LogUpload, ForkedChildUploadsWhileTheParentsUploadRuns) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartDevice(server.Url("/upload"));
        WantArchives(false, false);
        // The script's first run waits while the hold file exists; later runs
        // (the child's) go straight on.
        const std::string script = RootPath("/usr/sbin/backuplocalfiles.sh");
        WriteFile(script,
                  "#!/bin/sh\n"
                  "R=\"$ZEL_ROOT\"\n"
                  "if [ ! -f \"$R/src/held\" ]; then\n"
                  "  touch \"$R/src/held\"\n"
                  "  n=0; while [ -f \"$R/src/hold\" ] && [ $n -lt 100 ]; do sleep 0.05; n=$((n+1)); done\n"
                  "fi\n");
        chmod(script.c_str(), 0755);
        WriteFile(RootPath("/src/hold"), "");
        int parentResult = 0;
        std::thread uploader([&parentResult] { parentResult = HttpPostLogFile("{}"); });
        ASSERT_TRUE(WaitFor([] { return FileExists(RootPath("/src/held")); }, 3000));

        pid_t child = fork();
        if (child == 0) {
            alarm(5);  // a child that waits for the parent's lock never returns
            _exit(HttpPostLogFile("{}") == -29 ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        int status = -1;
        bool ended = WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, 8000);
        std::remove(RootPath("/src/hold").c_str());
        uploader.join();
        ASSERT_TRUE(ended);
        EXPECT_TRUE(WIFEXITED(status)) << "the child hung on the upload lock (status " << status << ")";
        EXPECT_EQ(0, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        EXPECT_EQ(-29, parentResult);
    });
}

}  // namespace
}  // namespace zel::test
