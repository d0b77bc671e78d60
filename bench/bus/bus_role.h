// The role processes of bus_bench: one module program per process, written
// with libzel, with raw libdbus or with sd-bus, exchanging the same commands in
// the same wire form (method call "API" with uuuus, signal "Notify" with uuus,
// interface velmora.zel.Tuneweave, no-reply flag).
//
// A role reports to the driver on descriptor 3, one line at a time: "ready"
// once it has joined the bus, then its figures. A sender waits for "go" on its
// standard input before it sends, and for "quit" before it leaves the bus: a
// process that closes its connection with unread messages from the daemon
// makes the daemon's next read of that connection fail, and whatever the
// daemon had not yet read of it would be lost.
//
// Each peer's role is a program of its own (bus_role_zel, bus_role_raw,
// bus_role_sd) that links only what its module would link, so that its memory
// is its own.
#ifndef ZEL_BENCH_BUS_ROLE_H
#define ZEL_BENCH_BUS_ROLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel::busbench {

// Command numbers of the exchange; none of them is consumed by the library.
constexpr uint32_t kCmdBegin = 0x4201;  // the receiver starts counting its CPU time
constexpr uint32_t kCmdData = 0x4202;   // text: sequence number and send time
constexpr uint32_t kCmdEnd = 0x4203;    // text: how many data commands were sent

constexpr size_t kTextLen = 100;  // every data command's text, in bytes
constexpr int kReportFd = 3;
constexpr const char kInterface[] = "velmora.zel.Tuneweave";
constexpr const char kBusPrefix[] = "velmora.zel.";
constexpr const char kPathPrefix[] = "/velmora/zel/";
constexpr const char kMatchRule[] = "type='signal', interface='velmora.zel.Tuneweave'";
constexpr int kModules = 24;

enum class Mode { Latency, Flood, Broadcast, Idle };

struct RoleArgs {
    std::string peer;   // zel, zelev (the library, event-driven), raw, sd
    std::string as;     // send, recv, idle
    int modId = -1;     // own module identifier
    int targetId = -1;  // point-to-point addressee (sender)
    Mode mode = Mode::Flood;
    uint32_t count = 0;    // data commands
    uint32_t gapUs = 0;    // spacing of the data commands; 0: as fast as the API allows
    uint32_t pauseUs = 0;  // a pause after each send (to give a peer the library's pace)
    std::string root;      // the library's ZEL_ROOT (its configuration chooses the loop's mode)
};

bool ParseRoleArgs(int argc, char **argv, RoleArgs *out);
// Arguments of a role process, for the driver.
std::vector<std::string> RoleArgv(const RoleArgs &a);

const char *ShortName(int modId);
std::string BusName(int modId);
std::string ObjPath(int modId);
uint32_t BroadcastMask(int senderId);

uint64_t MonoNs();
uint64_t CpuNs();        // user + system time of the whole process
uint64_t ThreadCpuNs();  // the same of the calling thread

// The text of data command seq: its number and send time, padded to kTextLen.
void FormatText(char (&buf)[kTextLen + 1], uint32_t seq, uint64_t sentNs);
bool ParseText(const char *text, uint32_t *seq, uint64_t *sentNs);

void Report(const std::string &line);
// Blocks until the driver says word ("go", "quit"); false when it went away.
bool WaitFor(const char *word);
// Role processes end with the driver.
void DieWithParent();
// An idle role: SIGUSR1 reports the CPU time since now and ends the process.
void ArmIdleReport();

// What a receiver counts, whatever peer it is written with.
class Tally {
public:
    explicit Tally(const RoleArgs &a);
    // One command for this module; true once the exchange has ended.
    bool OnCommand(uint32_t busCmd, const char *text);
    bool Ended() const { return ended_; }
    // No command for a long while after the first: the sender is gone.
    bool Stalled() const;
    void ReportResult() const;

private:
    RoleArgs args_;
    std::vector<uint8_t> seen_;
    std::vector<uint32_t> latencyNs_;
    uint32_t got_ = 0, dup_ = 0, outOfOrder_ = 0, bogus_ = 0, announced_ = 0;
    int64_t maxSeq_ = -1;
    bool begun_ = false, ended_ = false;
    uint64_t cpu0_ = 0, wall0_ = 0, cpu1_ = 0, wall1_ = 0, lastNs_ = 0;
    uint64_t threadCpu0_ = 0, threadCpu1_ = 0;  // of the thread that receives
};

// The peer's module program; each role program defines it.
int RunRole(const RoleArgs &a);

void SleepUntil(uint64_t monoNs);

// Sends Begin, a.count data commands (gapUs apart, or back to back) and End
// through send(busCmd, text), which returns 0 on success, and reports the
// time spent in the data sends.
template <class SendFn>
void RunSendSequence(const RoleArgs &a, SendFn send) {
    uint32_t failed = 0;
    if (send(kCmdBegin, "") != 0) failed++;
    char text[kTextLen + 1];
    uint64_t cpu0 = CpuNs();
    uint64_t start = MonoNs();
    uint64_t next = start;
    for (uint32_t seq = 0; seq < a.count; seq++) {
        if (a.gapUs != 0) {
            next += uint64_t{a.gapUs} * 1000u;
            SleepUntil(next);
        }
        FormatText(text, seq, MonoNs());
        if (send(kCmdData, text) != 0) failed++;
        if (a.pauseUs != 0) SleepUntil(MonoNs() + uint64_t{a.pauseUs} * 1000u);
    }
    uint64_t wall = MonoNs() - start;
    uint64_t cpu = CpuNs() - cpu0;
    std::string count = std::to_string(a.count);
    if (send(kCmdEnd, count.c_str()) != 0) failed++;
    Report("sent n=" + std::to_string(a.count) + " failed=" + std::to_string(failed) +
           " wall_ns=" + std::to_string(wall) + " cpu_ns=" + std::to_string(cpu));
}

}  // namespace zel::busbench

#endif  // ZEL_BENCH_BUS_ROLE_H
