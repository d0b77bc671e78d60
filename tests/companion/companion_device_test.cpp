// Device services: real shell commands, real files and the real file system.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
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
        {"echo to-stderr >&2", 0, false, ""},      // only standard output is collected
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
    for (const std::string &entry : zel::test::FolderEntries(dir)) ::unlink((dir + "/" + entry).c_str());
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

TEST(CompanionDevice, EvpSystemInitSucceeds) { EXPECT_EQ(0, EvpSystemInit()); }

}  // namespace
