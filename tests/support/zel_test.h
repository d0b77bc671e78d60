// Test harness shared by every suite: a private ZEL_ROOT tree and companion
// configuration per test binary, test cases run in their own process (the log
// and the bus engine are process-wide and start once), and readers for what
// reached the console, a file or a UDP socket.
#ifndef ZEL_TEST_H
#define ZEL_TEST_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zel::test {

// The ZEL_ROOT of this test binary (created by the suite's main).
const std::string &Root();
// A device path under Root(), e.g. RootPath("/tmp/x.log").
std::string RootPath(const std::string &devicePath);

// Writes the companion configuration file (libconfig syntax) and, when given,
// its fallback copy.
void WriteCompanionConfig(const std::string &text, const std::string &fallbackText = "");

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &content);
bool FileExists(const std::string &path);
// The lines of a text, without their newlines.
std::vector<std::string> Lines(const std::string &text);
// The long options ("--name") a text names, once each.
std::set<std::string> OptionsIn(const std::string &text);
// The names in a folder, without "." and "..", sorted; empty when it can't be read.
std::vector<std::string> FolderEntries(const std::string &dir);

// Polls pred every 2 ms until it holds or timeoutMs pass; returns its last value.
bool WaitFor(const std::function<bool()> &pred, int timeoutMs = 5000);

// What a child process left behind.
struct ChildResult {
    int exitCode = -1;  // exit status, or 128 + signal
    bool timedOut = false;
    std::string console;  // everything it wrote to standard output
};

// Runs body in a forked process whose standard output goes to a file. The child
// exits 0 when body returns without a failed assertion, 1 otherwise. A child
// still running after timeoutMs is killed.
ChildResult RunInChild(const std::function<void()> &body, int timeoutMs = 60000);

// Runs body in its own process and fails the calling test when the child failed,
// showing the child's console output.
#define ZEL_IN_CHILD(...)                                                            \
    do {                                                                             \
        ::zel::test::ChildResult zelChild_ = ::zel::test::RunInChild(__VA_ARGS__);   \
        EXPECT_FALSE(zelChild_.timedOut) << "child timed out";                       \
        EXPECT_EQ(0, zelChild_.exitCode) << "child console:\n" << zelChild_.console; \
    } while (0)

// Inside a child: the console output so far (standard output is flushed first).
std::string ChildConsole();

// A UDP socket bound to 127.0.0.1 on a free port (or the given one).
class UdpSink {
public:
    explicit UdpSink(uint16_t port = 0);
    ~UdpSink();
    UdpSink(const UdpSink &) = delete;
    UdpSink &operator=(const UdpSink &) = delete;

    uint16_t port() const { return port_; }
    // One datagram, or false when none arrives within timeoutMs.
    bool Receive(std::string *datagram, int timeoutMs = 2000);
    // Every datagram that arrives until none has come for quietMs.
    std::vector<std::string> Drain(int quietMs = 200);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Another local user, for tests of files planted in shared folders. Only root
// can act as one (the planting child switches to `nobody`); a test calls
// GTEST_SKIP() when OtherUserAvailable() is false.
bool OtherUserAvailable();
// The uid the planting child runs as (nobody's).
uid_t OtherUserUid();
// Makes dir a folder like the device's /tmp: world-writable and sticky, owned
// by root, and reachable by the other user (the folders from Root() down to it
// get o+x).
void MakeSharedFolder(const std::string &dir);
// Runs body in a forked child as the other user; true when it returned with no
// failed assertion.
bool RunAsOtherUser(const std::function<void()> &body);

// A UDP port that was free a moment ago.
uint16_t FreeUdpPort();

// Programs of the build that a test starts (module programs, helpers) are
// target programs: in a cross build they run under the emulator named by the
// environment variable ZEL_TEST_EMULATOR (blank-separated words, such as
// "qemu-arm -L /"), which ctest sets for every test.
// Native programs (dbus-daemon, sh, test servers) are started as they are.

// The emulator's words; empty in a native build.
std::vector<std::string> EmulatorPrefix();
// The argument vector that runs the target program at path with args, for
// execvp and the like: the emulator's words first when there is one.
std::vector<std::string> HelperArgv(const std::string &path, const std::vector<std::string> &args = {});
// The same as one command line for system() or popen(), every word quoted.
std::string HelperCommand(const std::string &path, const std::vector<std::string> &args = {});

// Inside a child: leaves room for about `bytes` more of address space, so that
// a larger allocation fails. Natively a RLIMIT_AS cap above what is in use;
// under qemu's user-mode emulation, which accepts RLIMIT_AS and ignores it, the
// rest of the 32-bit guest's address space is reserved instead. False when
// neither works. Not for sanitizer builds (their runtimes need the space).
bool CapAddressSpace(size_t bytes);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// Whether CapAddressSpace makes large blocks fail in this build: sanitizer
// runtimes reserve far more address space than a cap allows, so it is probed
// in a child of its own with a plain mmap.
bool AddressSpaceCapWorks();

}  // namespace zel::test

#endif  // ZEL_TEST_H
