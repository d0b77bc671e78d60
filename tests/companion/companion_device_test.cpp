// Device services: real shell commands, real files and the real file system.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zel_companion.h"
#include "zel_test.h"

namespace {

using zel::test::ReadFile;
using zel::test::RootPath;
using zel::test::WriteFile;

struct ShellResult {
    int status;
    bool hasText;
    std::string text;
};

ShellResult Shell(const char *cmd) {
    char *out = reinterpret_cast<char *>(0x1);  // must be replaced on every path
    ShellResult r{GetShellExecResult(cmd, &out), out != nullptr, out ? out : ""};
    std::free(out);
    return r;
}

TEST(CompanionDevice, ShellResultIsTheOutputByteForByte) {
    struct Case {
        const char *cmd;
        int status;
        bool hasText;
        std::string text;
    };
    const Case cases[] = {
        {"printf 'a\\nb'", 0, true, "a\nb"},
        {"printf 'a\\nb\\n\\n'", 0, true, "a\nb\n\n"},
        {"printf '\\t x \\r\\n'", 0, true, "\t x \r\n"},
        {"true", 0, false, ""},
        {"exit 3", 3, false, ""},
        {"printf x; exit 7", 7, true, "x"},
        {"echo to-stderr >&2", 0, false, ""},  // only standard output is collected
        {"kill -9 $$", 128 + 9, false, ""},
        {"no_such_command_zel 2>/dev/null", 127, false, ""},
        {"printf '%s' \"$0\" | head -c 2 >/dev/null; echo $((6*7))", 0, true, "42\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        ShellResult r = Shell(c.cmd);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.hasText, r.hasText);
        EXPECT_EQ(c.text, r.text);
    }
}

TEST(CompanionDevice, ShellResultCollectsLargeOutput) {
    ShellResult r = Shell("head -c 3000000 /dev/zero | tr '\\0' 'z'; printf END");
    EXPECT_EQ(0, r.status);
    ASSERT_EQ(3000003u, r.text.size());
    EXPECT_EQ(std::string(3000000, 'z') + "END", r.text);
}

TEST(CompanionDevice, ShellResultRefusesNullArguments) {
    char *out = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(-EINVAL, GetShellExecResult(nullptr, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(-EINVAL, GetShellExecResult("echo hi", nullptr));
}

// glibc's popen spawns the shell without fork's handlers, so a module whose
// fork handler waits for a lock that another thread holds (as the log's and
// the configuration store's do) still runs its commands. With a fork-based
// popen this child would hang until its deadline.
std::mutex g_heldLock;
std::atomic<bool> g_releaseLock{false};

TEST(CompanionDevice, ShellResultWhileAnotherThreadHoldsAForkHandlersLock) {
    ZEL_IN_CHILD(
        [] {
            std::thread holder([] {
                std::lock_guard<std::mutex> guard(g_heldLock);
                while (!g_releaseLock) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
            while (g_heldLock.try_lock()) {
                g_heldLock.unlock();
                std::this_thread::yield();
            }
            ASSERT_EQ(0, ::pthread_atfork([] { g_heldLock.lock(); }, [] { g_heldLock.unlock(); }, nullptr));
            ShellResult r = Shell("echo spawned");
            g_releaseLock = true;
            holder.join();
            EXPECT_EQ(0, r.status);
            EXPECT_EQ("spawned\n", r.text);
        },
        20000);
}

// The identity texts run in processes of their own: /proc/cpuinfo is read
// once per process, and the configuration is process-wide. Each child starts
// from a configuration without a Device group.
void LoadConfigWithoutDevice() {
    zel::test::WriteCompanionConfig("Global: { };\n");
    ASSERT_EQ(0, CfgFileInit());
}

TEST(CompanionDevice, IdentityTextsFromTheHostAndTheConfiguration) {
    ZEL_IN_CHILD([] {
        ::mkdir(RootPath("/proc").c_str(), 0755);
        WriteFile(RootPath("/proc/cpuinfo"),
                  "processor\t: 0\nHardware\t: sun8iw11p1\nRevision\t: 0000\nSerial\t\t: 1234abcd5678ef00  \n");
        LoadConfigWithoutDevice();
        // Without them in the configuration: the built-in version and what cpuinfo says.
        EXPECT_STREQ(ZEL_EXPECTED_VERSION, GetCurrentVersion());
        EXPECT_STREQ("sun8iw11p1", GetCpuChipId());
        EXPECT_STREQ("1234abcd5678ef00", GetCpuSerial());

        zel::test::WriteCompanionConfig(
            "Device: { Version = \"2.3.4-rc1\"; CpuChipId = \"R16\"; CpuSerial = \"SN-0042\"; };\n");
        ASSERT_EQ(0, CfgFileInit());
        const char *version = GetCurrentVersion();
        EXPECT_STREQ("2.3.4-rc1", version);
        EXPECT_STREQ("R16", GetCpuChipId());
        EXPECT_STREQ("SN-0042", GetCpuSerial());

        zel::test::WriteCompanionConfig("Device: { };\n");
        ASSERT_EQ(0, CfgFileInit());
        EXPECT_STREQ("2.3.4-rc1", version);  // never freed under the caller
        EXPECT_STREQ(ZEL_EXPECTED_VERSION, GetCurrentVersion());
        EXPECT_STREQ("1234abcd5678ef00", GetCpuSerial());

        // Read once: a later change of the file is not seen.
        WriteFile(RootPath("/proc/cpuinfo"), "Hardware\t: other\n");
        EXPECT_STREQ("sun8iw11p1", GetCpuChipId());
        ::unlink(RootPath("/proc/cpuinfo").c_str());
    });
}

// The log keeps the identity texts for good, while a module may change them
// over the bus any number of times: a text handed out stays whole.
TEST(CompanionDevice, IdentityTextsOutliveChangesOfTheirSetting) {
    ZEL_IN_CHILD([] {
        zel::test::WriteCompanionConfig(
            "Device: { CpuChipId = \"first\"; CpuSerial = \"S-1\"; Version = \"1.0\"; };\n");
        ASSERT_EQ(0, CfgFileInit());
        const char *chip = GetCpuChipId();
        const char *serial = GetCpuSerial();
        const char *version = GetCurrentVersion();
        for (int i = 0; i < 50; i++) {
            std::string n = std::to_string(i);
            for (const char *key : {"Device.CpuChipId", "Device.CpuSerial", "Device.Version"}) {
                std::string cmd = std::string("{\"key\": \"") + key + "\", \"value\": \"v" + n + "\"}";
                ASSERT_EQ(0, OnCfgMsgProcess(0, 2304, cmd.c_str()));
                EXPECT_STREQ(("v" + n).c_str(), CfgGetStringValue(key, nullptr));
            }
            EXPECT_STREQ(("v" + n).c_str(), GetCpuChipId());
            EXPECT_STREQ(("v" + n).c_str(), GetCpuSerial());
            EXPECT_STREQ(("v" + n).c_str(), GetCurrentVersion());
        }
        EXPECT_STREQ("first", chip);
        EXPECT_STREQ("S-1", serial);
        EXPECT_STREQ("1.0", version);
        EXPECT_EQ(GetCpuChipId(), GetCpuChipId()) << "the same text gives the same copy";
    });
}

TEST(CompanionDevice, IdentityTextsWithoutCpuInfo) {
    ZEL_IN_CHILD([] {
        ::unlink(RootPath("/proc/cpuinfo").c_str());
        ASSERT_FALSE(zel::test::FileExists(RootPath("/proc/cpuinfo")));
        LoadConfigWithoutDevice();
        EXPECT_STREQ("unknown", GetCpuChipId());
        EXPECT_STREQ("0000000000000000", GetCpuSerial());
    });
}

TEST(CompanionDevice, PartitionFreeSizeMatchesStatvfs) {
    auto freeBytes = [](const char *path) {
        struct statvfs st;
        EXPECT_EQ(0, ::statvfs(path, &st));
        return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    };
    for (const std::string &path : {std::string("/"), RootPath("/tmp/")}) {
        SCOPED_TRACE(path);
        // Other processes write to the disk meanwhile: accept the value once it held still.
        bool matched = false;
        for (int attempt = 0; attempt < 20 && !matched; ++attempt) {
            uint64_t before = freeBytes(path.c_str());
            uint64_t got = GetPartitionFreeSize(path.c_str());
            uint64_t after = freeBytes(path.c_str());
            matched = before == after && got == before;
        }
        EXPECT_TRUE(matched);
        EXPECT_GT(GetPartitionFreeSize(path.c_str()), 0u);
    }
    EXPECT_EQ(0u, GetPartitionFreeSize(RootPath("/no/such/folder").c_str()));
    EXPECT_EQ(0u, GetPartitionFreeSize(nullptr));
}

std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (char &c : data) c = static_cast<char>(gen());
    return data;
}

// An empty folder of the case's own under /tmp/dl, emptied first when an
// earlier run left it behind, so that what a copy leaves there is its own.
std::string EmptyFolder(const std::string &name) {
    const std::string dir = RootPath("/tmp/dl/") + name;
    for (const std::string &entry : zel::test::FolderEntries(dir)) {
        const std::string path = dir + "/" + entry;
        if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());  // an empty folder a case made
    }
    ::mkdir(dir.c_str(), 0755);
    EXPECT_TRUE(zel::test::FolderEntries(dir).empty()) << dir;
    return dir;
}

TEST(CompanionDevice, CopyFileCopiesByteForByte) {
    const std::string src = RootPath("/tmp/source.bin");
    const std::string dstDir = EmptyFolder("copies");
    const std::string dst = dstDir + "/copy.bin";
    const std::string data = RandomBytes(5 * 1024 * 1024 + 123, 7);
    WriteFile(src, data);
    ASSERT_EQ(0, ::chmod(src.c_str(), 0640));

    ASSERT_EQ(0, CopyFile(src.c_str(), dst.c_str()));
    EXPECT_TRUE(ReadFile(dst) == data);
    struct stat st;
    ASSERT_EQ(0, ::stat(dst.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(std::vector<std::string>{"copy.bin"}, zel::test::FolderEntries(dstDir));  // no working file left

    // An existing destination is replaced whole.
    const std::string small = "short";
    WriteFile(src, small);
    ASSERT_EQ(0, CopyFile(src.c_str(), dst.c_str()));
    EXPECT_EQ(small, ReadFile(dst));

    // An empty file.
    WriteFile(src, "");
    ASSERT_EQ(0, CopyFile(src.c_str(), dst.c_str()));
    EXPECT_TRUE(zel::test::FileExists(dst));
    EXPECT_EQ("", ReadFile(dst));
}

TEST(CompanionDevice, CopyFileOfAPseudoFile) {
    // /proc files report a size of 0 but have content.
    const std::string dst = RootPath("/tmp/version.txt");
    ASSERT_EQ(0, CopyFile("/proc/version", dst.c_str()));
    std::string copied = ReadFile(dst);
    EXPECT_FALSE(copied.empty());
    EXPECT_EQ(ReadFile("/proc/version"), copied);
}

TEST(CompanionDevice, CopyFileAcrossFileSystems) {
    struct stat shm, root;
    if (::stat("/dev/shm", &shm) != 0 || ::stat(RootPath("/tmp").c_str(), &root) != 0 || shm.st_dev == root.st_dev ||
        ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no second writable file system";
    }
    const std::string src = "/dev/shm/zel_copy_" + std::to_string(::getpid());
    const std::string data = RandomBytes(3 * 1024 * 1024, 11);
    WriteFile(src, data);
    const std::string dst = RootPath("/tmp/from_shm.bin");
    EXPECT_EQ(0, CopyFile(src.c_str(), dst.c_str()));
    ::unlink(src.c_str());
    EXPECT_TRUE(ReadFile(dst) == data);
}

TEST(CompanionDevice, CopyFileFailures) {
    const std::string src = RootPath("/tmp/source.txt");
    WriteFile(src, "content");
    const std::string dir = EmptyFolder("failures");
    const std::string missing = RootPath("/tmp/missing.txt");
    struct Case {
        const char *src;
        std::string dst;
        int result;
    };
    const Case cases[] = {
        {src.c_str(), RootPath("/no/such/folder/out.txt"), -ENOENT},
        {missing.c_str(), dir + "/out.txt", -ENOENT},
        {dir.c_str(), dir + "/out.txt", -EISDIR},
        {"/dev/null", dir + "/out.txt", -EINVAL},
        {src.c_str(), dir, -EISDIR},  // a folder is never replaced
        {nullptr, dir + "/out.txt", -EINVAL},
        {src.c_str(), "", -EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.src ? c.src : "(null)") + " -> " + c.dst);
        EXPECT_EQ(c.result, CopyFile(c.src, c.dst.c_str()));
    }
    EXPECT_EQ(-EINVAL, CopyFile(src.c_str(), nullptr));
    EXPECT_TRUE(zel::test::FolderEntries(dir).empty());
    EXPECT_FALSE(zel::test::FileExists(RootPath("/no/such/folder")));
}

// Sources that are not regular files are refused at once: a FIFO without a
// writer would block a plain open, and a device would be read without end.
// The child's deadline turns a hang into a failure.
TEST(CompanionDevice, CopyFileRefusesSpecialSourcesWithoutBlocking) {
    ZEL_IN_CHILD(
        [] {
            const std::string dir = EmptyFolder("special");
            const std::string fifo = RootPath("/tmp/copy.fifo");
            ::unlink(fifo.c_str());
            ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
            for (const std::string &src : {fifo, std::string("/dev/zero"), std::string("/dev/null")}) {
                SCOPED_TRACE(src);
                EXPECT_EQ(-EINVAL, CopyFile(src.c_str(), (dir + "/out").c_str()));
            }
            EXPECT_TRUE(zel::test::FolderEntries(dir).empty());
            ::unlink(fifo.c_str());
        },
        20000);
}

// Runs body in a forked child that leads a session of its own and has no
// controlling terminal; its result is the child's exit status, -1 when it did
// not end within the deadline (it is killed then).
int InNewSession(const std::function<int()> &body, int timeoutMs = 20000) {
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid < 0) return -2;
    if (pid == 0) {
        if (::setsid() < 0) ::_exit(90);
        ::_exit(body());
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A terminal as source: refused, and a session leader without a controlling
// terminal does not acquire one by the attempt.
TEST(CompanionDevice, CopyFileOfATerminalTakesNoControllingTerminal) {
    const std::string dst = RootPath("/tmp/from_tty.txt");
    int result = InNewSession([&dst] {
        int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 77;
        const char *slave = ::ptsname(master);
        if (slave == nullptr) return 77;
        if (CopyFile(slave, dst.c_str()) != -EINVAL) return 1;
        int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY);
        if (tty >= 0) return 2;  // the terminal became the session's
        return errno == ENXIO ? 0 : 3;
    });
    if (result == 77) GTEST_SKIP() << "no pseudo-terminals here";
    EXPECT_EQ(0, result) << "1: not refused, 2: took the terminal, 3: /dev/tty failed otherwise, -1: hung";
    EXPECT_FALSE(zel::test::FileExists(dst));
}

// What a destination may be: a folder, or a link to one, is refused before
// anything is written; a link to a regular file is followed, so that the file
// it points at gets the copy and the link stays, and so is a link to a file
// that is not there yet.
TEST(CompanionDevice, CopyFileDestinations) {
    const std::string src = RootPath("/tmp/dest_source.txt");
    WriteFile(src, "new content");
    const std::string dir = EmptyFolder("dest");
    const std::string target = EmptyFolder("dest_target");
    const std::string sub = target + "/sub";
    ::mkdir(sub.c_str(), 0755);
    const std::string file = target + "/file.txt";
    WriteFile(file, "old content");
    auto link = [&dir](const std::string &name, const std::string &to) {
        const std::string path = dir + "/" + name;
        EXPECT_EQ(0, ::symlink(to.c_str(), path.c_str())) << path;
        return path;
    };
    auto linkTarget = [](const std::string &path) {
        char buf[4096];
        ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf));
        return n < 0 ? std::string("(not a link)") : std::string(buf, static_cast<size_t>(n));
    };

    const std::string toFolder = link("to_folder", sub);
    EXPECT_EQ(-EISDIR, CopyFile(src.c_str(), toFolder.c_str()));
    EXPECT_EQ(-EISDIR, CopyFile(src.c_str(), (toFolder + "/").c_str()));
    EXPECT_EQ(sub, linkTarget(toFolder));
    EXPECT_TRUE(zel::test::FolderEntries(sub).empty());

    EXPECT_EQ(-EISDIR, CopyFile(src.c_str(), sub.c_str()));
    EXPECT_TRUE(zel::test::FolderEntries(sub).empty());

    const std::string nowhere = link("nowhere", target + "/no/such/folder.txt");
    EXPECT_EQ(-ENOENT, CopyFile(src.c_str(), nowhere.c_str()));
    EXPECT_EQ(-ELOOP, CopyFile(src.c_str(), link("loop", dir + "/loop").c_str()));

    const std::string fifo = dir + "/a.fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
    EXPECT_EQ(-EINVAL, CopyFile(src.c_str(), fifo.c_str()));  // only a regular file is replaced
    struct stat st;
    ASSERT_EQ(0, ::lstat(fifo.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // Nothing was written anywhere so far, not even a working file.
    EXPECT_EQ((std::vector<std::string>{"file.txt", "sub"}), zel::test::FolderEntries(target));
    EXPECT_EQ((std::vector<std::string>{"a.fifo", "loop", "nowhere", "to_folder"}), zel::test::FolderEntries(dir));

    // Through two links, the second one relative.
    ASSERT_EQ(0, ::symlink("file.txt", (target + "/again").c_str()));
    const std::string toFile = link("to_file", target + "/again");
    ASSERT_EQ(0, CopyFile(src.c_str(), toFile.c_str()));
    EXPECT_EQ(target + "/again", linkTarget(toFile));
    EXPECT_EQ("file.txt", linkTarget(target + "/again"));
    EXPECT_EQ("new content", ReadFile(file));

    const std::string dangling = link("dangling", target + "/new.txt");
    ASSERT_EQ(0, CopyFile(src.c_str(), dangling.c_str()));
    EXPECT_EQ(target + "/new.txt", linkTarget(dangling));
    EXPECT_EQ("new content", ReadFile(target + "/new.txt"));

    EXPECT_EQ((std::vector<std::string>{"again", "file.txt", "new.txt", "sub"}), zel::test::FolderEntries(target));
    EXPECT_EQ((std::vector<std::string>{"a.fifo", "dangling", "loop", "nowhere", "to_file", "to_folder"}),
              zel::test::FolderEntries(dir));
}

TEST(CompanionDevice, EvpSystemInitSucceeds) {
    EXPECT_EQ(0, EvpSystemInit());
}

}  // namespace
