// zel-logview as a real process: what it prints for the datagrams of a real
// module process and for datagrams built here (gaps, wraps, repeats, broken
// datagrams, odd texts), as text and as JSON; its filters, its exits and its
// manual page.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/log_datagram.h"
#include "zel_log.h"
#include "zel_test.h"

namespace zel::test {
namespace {

using Clock = std::chrono::steady_clock;

// Generous: the viewer may run under an emulator or a sanitizer.
constexpr int kLineTimeoutMs = 15000;
constexpr int kExitTimeoutMs = 30000;

using zel::test::Lines;

// Every line gets its newline, the last one too, so the result can be compared directly with a
// program's whole output. An empty list gives an empty text, not a blank line.
std::string Join(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &l : lines) text += l + "\n";
    return text;
}

// Reads what a descriptor gives, line by line, with deadlines.
class LineReader {
public:
    explicit LineReader(int fd = -1) : fd_(fd) {}
    void Reset(int fd) {
        fd_ = fd;
        buf_.clear();
        eof_ = false;
    }
    // Reads nothing more: the descriptor is gone.
    void Drop() {
        // Setting eof_ matters as much as the descriptor: poll ignores a negative descriptor, so
        // without the flag Next and Rest would sit out their full timeout.
        fd_ = -1;
        buf_.clear();
        eof_ = true;
    }
    // One line without its newline; false at the end or after timeoutMs.
    bool Next(std::string *line, int timeoutMs = kLineTimeoutMs) {
        // The deadline is set once, before the loop, so output that trickles in without a newline
        // cannot extend the wait.
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // The buffer is searched before anything is read, because one read may bring several
            // lines. Lines already received are therefore still handed out after the end of the
            // stream.
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                *line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return true;
            }
            // Text without a closing newline at the end of the stream is not returned as a line.
            // It stays in the buffer, where Rest can still collect it.
            if (eof_) return false;
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0 || !Fill(left)) return false;
        }
    }
    // Everything up to the end of the stream (or timeoutMs).
    std::string Rest(int timeoutMs = kExitTimeoutMs) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!eof_) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0 || !Fill(left)) break;
        }
        // This includes what Next read ahead but did not hand out. On a timeout it is whatever
        // came so far, with no sign to the caller that the stream had not ended.
        std::string all = buf_;
        buf_.clear();
        return all;
    }

private:
    // True means that something changed, either new bytes or the end of the stream, and the
    // callers look again; false means a timeout or a failed poll. Reading only after poll reports
    // the descriptor keeps read from blocking past the deadline. A closed pipe wakes poll too,
    // although only POLLIN is asked for.
    bool Fill(int timeoutMs) {
        pollfd pfd{fd_, POLLIN, 0};
        int r = ::poll(&pfd, 1, timeoutMs);
        if (r <= 0) return false;
        char chunk[4096];
        ssize_t n = ::read(fd_, chunk, sizeof(chunk));
        if (n <= 0) {
            eof_ = true;  // a pty's master reads EIO once the other side is gone
            return true;
        }
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    std::string buf_;
    bool eof_ = false;
};

// One zel-logview process. Its standard output is a pipe, or the terminal
// whose master side the caller gives, or /dev/full, or closed.
class Viewer {
public:
    // kFull gives the program a standard output on which each write fails for lack of space,
    // kClosed one with no descriptor 1 at all. The two lead to different error texts.
    enum class Out { kPipe, kFull, kClosed };
    struct Options {
        std::vector<std::string> args;
        // The zone is fixed so that the expected time stamps do not depend on the machine running
        // the tests. An empty text removes TZ from the child's environment.
        std::string tz = "UTC";
        // The caller keeps ownership of this descriptor and closes it; the viewer object works on
        // a duplicate. A negative value means that no terminal is used.
        int ptyMaster = -1;
        Out out = Out::kPipe;
        bool ignorePipeSignal = false;  // SIGPIPE ignored, as after a shell's trap '' PIPE
        const char *noColor = nullptr;  // NO_COLOR's value; null: not in the environment
    };

    // The work is in Start because the fatal ASSERT macros return from the function they stand in,
    // which a constructor does not allow. After such a failure the object still exists, with
    // descriptors or pid left at -1.
    explicit Viewer(const Options &o) { Start(o); }
    ~Viewer() {
        // Wait sets pid_ to -1 once the process is collected, so this ends only a viewer still
        // running or not waited for. The test is needed: kill with pid -1 would signal every
        // process the user may signal. The waitpid leaves no zombie behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (outFd_ >= 0) ::close(outFd_);
        if (errFd_ >= 0) ::close(errFd_);
    }
    Viewer(const Viewer &) = delete;
    Viewer &operator=(const Viewer &) = delete;

    pid_t pid() const { return pid_; }

    // The "listening on" line, or "" when the viewer ended without one.
    std::string Listening() {
        // Lines before the wanted one are kept in errText_, but the listening line itself is not.
        // Tests can thus compare errText() with an exact error message after a successful start.
        std::string line;
        while (err_.Next(&line)) {
            if (line.find("listening on") != std::string::npos) return line;
            errText_ += line + "\n";
        }
        return "";
    }
    // The first port of the listening line.
    int Port() {
        std::smatch m;
        if (!std::regex_search(listening_, m, std::regex(":([0-9]+)(-[0-9]+)?$"))) return -1;
        return std::stoi(m[1]);
    }
    bool WaitListening() {
        // Calling Listening directly consumes the line without storing it, so Port() and
        // listening() depend on this method having been used instead.
        listening_ = Listening();
        return !listening_.empty();
    }
    const std::string &listening() const { return listening_; }

    bool NextLine(std::string *line, int timeoutMs = kLineTimeoutMs) { return out_.Next(line, timeoutMs); }

    // Closes the reading end of standard output, as a reader that is done does.
    void CloseOutput() {
        ::close(outFd_);
        // Forgetting the number keeps the destructor from closing it a second time, when it may
        // already belong to another file.
        outFd_ = -1;
        out_.Drop();
    }

    // Waits for the exit; collects the rest of both streams. -1 on a timeout.
    int Wait(int timeoutMs = kExitTimeoutMs) {
        // The streams are not read while this waits. A viewer that writes more than the pipe can
        // hold would block and never exit, so a test with much output has to take lines with
        // NextLine first.
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        for (;;) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            // pid_ is left set here, so the destructor still kills and collects the viewer that
            // did not end in time.
            if (Clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        // The process is gone by now, so its ends of the streams are closed and reading normally
        // stops at once at the end of the stream. The two seconds are a limit in case some other
        // process still holds an end open.
        restOut_ = out_.Rest(2000);
        errText_ += err_.Rest(2000);
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        // The shell's convention: a viewer killed by SIGTERM, signal 15, gives 143. That cannot be
        // mistaken for the codes 0 to 3 the tests expect of a regular exit.
        return 128 + WTERMSIG(status);
    }
    const std::string &restOut() const { return restOut_; }
    const std::string &errText() const { return errText_; }

private:
    void Start(const Options &o) {
        int out[2] = {-1, -1};
        int err[2];
        if (o.ptyMaster < 0) {
            // Close-on-exec keeps the pipe's own descriptors out of every program started later,
            // where a stray writing end would hold back the end of the stream. The copies dup2
            // makes on 1 and 2 do not carry the flag, so the viewer keeps those.
            ASSERT_EQ(0, ::pipe2(out, O_CLOEXEC));
        }
        ASSERT_EQ(0, ::pipe2(err, O_CLOEXEC));
        // ptsname returns a buffer that later calls may overwrite, so the name is copied into a
        // string, and before the fork.
        std::string slave = o.ptyMaster >= 0 ? ::ptsname(o.ptyMaster) : "";
        // argv holds pointers into these strings, so words must stay alive and unchanged until
        // execvp. The null pointer added below marks the end of the list.
        std::vector<std::string> words = HelperArgv(ZEL_LOGVIEW, o.args);
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            int outFd = out[1];
            if (o.ptyMaster >= 0) {
                // O_NOCTTY keeps the terminal from becoming the controlling terminal of the child.
                outFd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
                struct termios t;
                // 126 here and 127 after a failed execvp are codes no test expects of the viewer,
                // so a failed setup shows up as a wrong exit code.
                if (outFd < 0 || ::tcgetattr(outFd, &t) != 0) _exit(126);
                ::cfmakeraw(&t);  // no newline translation
                ::tcsetattr(outFd, TCSANOW, &t);
            }
            // These two choices come after the pipe or terminal has been chosen and override it.
            // The pipe exists all the same; its reading end simply reaches the end of the stream
            // once the child is gone.
            if (o.out == Out::kFull) {
                outFd = ::open("/dev/full", O_WRONLY);
            } else if (o.out == Out::kClosed) {
                // With outFd at -1 the dup2 below is skipped, so descriptor 1 stays closed when
                // the program starts.
                outFd = -1;
                ::close(STDOUT_FILENO);
            }
            if (outFd >= 0) ::dup2(outFd, STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            // An ignored signal stays ignored across exec, whereas a handler would be reset to the
            // default. That is what lets this setting reach the viewer.
            if (o.ignorePipeSignal) ::signal(SIGPIPE, SIG_IGN);
            if (o.noColor != nullptr) {
                ::setenv("NO_COLOR", o.noColor, 1);
            } else {
                ::unsetenv("NO_COLOR");
            }
            if (o.tz.empty()) {
                ::unsetenv("TZ");
            } else {
                ::setenv("TZ", o.tz.c_str(), 1);
            }
            ::execvp(argv[0], argv.data());
            // _exit leaves without running the exit handlers and without flushing the buffers
            // copied from the test process, which would otherwise be written twice.
            _exit(127);
        }
        // The parent gives up its writing ends, or it would never see the end of the streams after
        // the viewer exits. The terminal's master is duplicated so that the caller and this object
        // each close a descriptor of their own.
        if (o.ptyMaster >= 0) {
            outFd_ = ::dup(o.ptyMaster);
        } else {
            ::close(out[1]);
            outFd_ = out[0];
        }
        ::close(err[1]);
        errFd_ = err[0];
        out_.Reset(outFd_);
        err_.Reset(errFd_);
    }

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    LineReader out_;
    LineReader err_;
    std::string listening_;
    std::string restOut_;
    std::string errText_;
};

// A viewer in --base mode on 24 ports that were free (another base when
// some port of the range was taken meanwhile).
std::unique_ptr<Viewer> StartBaseViewer(const std::vector<std::string> &args, const std::string &tz = "UTC") {
    // The number tried is a starting guess: whether all 24 ports can be bound shows when the
    // viewer tries. The range covers base to base + 23, so a base above 65512 is skipped, as 65513
    // + 23 is already 65536.
    for (int attempt = 0; attempt < 20; attempt++) {
        int base = FreeUdpPort();
        if (base + 23 > 65535) continue;
        Viewer::Options o;
        o.args = {"--base", std::to_string(base)};
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.tz = tz;
        auto v = std::make_unique<Viewer>(o);
        if (v->WaitListening()) return v;
        // A viewer that gave no listening line must have ended with 2, the code for a port it
        // could not bind. Any other code is recorded as a failure, though the loop goes on to the
        // next base.
        EXPECT_EQ(2, v->Wait()) << v->errText();
    }
    ADD_FAILURE() << "no free range of 24 UDP ports";
    return nullptr;
}

std::unique_ptr<Viewer> StartPortViewer(const std::vector<std::string> &args, const std::string &tz = "UTC") {
    // Port 0 lets the kernel choose a free port, so no retry is needed here, unlike with a range.
    // The tests learn the number from the listening line through Port().
    Viewer::Options o;
    o.args = {"--port", "0"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.tz = tz;
    auto v = std::make_unique<Viewer>(o);
    if (!v->WaitListening()) {
        ADD_FAILURE() << "no listening line: " << v->errText();
        return nullptr;
    }
    return v;
}

// A datagram as the log's output thread builds it.
std::string Datagram(uint16_t seq, uint32_t pid, uint32_t sec, uint32_t usec, uint32_t level, const std::string &text) {
    // The header takes up a fixed number of bytes and the text follows directly, with no
    // terminator. The text may hold zero bytes or be empty, since its length follows from the size
    // of the datagram.
    std::string d(logwire::kHeaderSize, '\0');
    logwire::EncodeHeader({seq, pid, sec, usec, level}, reinterpret_cast<unsigned char *>(&d[0]));
    return d + text;
}

// A second of the second day of 1970, UTC: short, fixed time stamps.
constexpr uint32_t kSec = 86401;

std::string Log(uint16_t seq, uint32_t pid, uint32_t level, const std::string &text, uint32_t usec = 0) {
    // Without a usec argument the sequence number doubles as the microseconds, so Log(14, ...) is
    // stamped 00:00:01.000014 and is expected as kT + "14". The value must stay below 100 to fit
    // kT, which leaves two digits open; hence the explicit usec for numbers like 65534.
    return Datagram(seq, pid, kSec, usec == 0 ? seq : usec, level, text);
}

class Sender {
public:
    Sender() {
        // The socket is bound at once, to a port the kernel picks, so that its address is known
        // before the first datagram goes out. The viewer names that address in its lines on
        // malformed datagrams.
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        from_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    ~Sender() { ::close(fd_); }
    // Each call sends one datagram. An empty text is valid and arrives as a datagram of 0 bytes,
    // which the malformed cases use.
    void Send(int port, const std::string &bytes) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                  ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
    }
    const std::string &from() const { return from_; }

private:
    int fd_ = -1;
    std::string from_;
};

std::string Replace(std::string s, const std::string &what, const std::string &with) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text cannot loop for ever. The searched text must not be empty.
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
        s.replace(at, what.size(), with);
    }
    return s;
}

// ---- Crafted datagrams, as text ---------------------------------------------------

struct Step {
    std::string bytes;
    std::vector<std::string> lines;  // what the viewer prints for it
    int portOffset = 0;              // --base mode: the module identifier
    int sender = 0;                  // which of two sending sockets
};

// The datagrams and expected lines of one viewer run. args carries a --count equal to the number
// of datagrams the viewer shows, so that it exits by itself after the last step.
struct GoldenCase {
    const char *name;
    bool base;  // --base, else --port 0
    std::vector<std::string> args;
    std::vector<Step> steps;
};

// "{from}", "{from2}": the sending sockets; "{port+N}": the viewer's first port + N.
std::string Expand(std::string line, const Sender &a, const Sender &b, int port) {
    // The closing brace is part of what is searched, so "{from}" does not match the start of
    // "{from2}" and the order of the two calls does not matter.
    line = Replace(line, "{from}", a.from());
    line = Replace(line, "{from2}", b.from());
    std::smatch m;
    // Each round replaces one placeholder by plain digits, so the loop ends. With the first port
    // at 5000, "{port+7}" becomes 5007.
    while (std::regex_search(line, m, std::regex("\\{port\\+([0-9]+)\\}"))) {
        line.replace(static_cast<size_t>(m.position(0)), static_cast<size_t>(m.length(0)),
                     std::to_string(port + std::stoi(m[1])));
    }
    return line;
}

const std::string kT = "1970-01-02 00:00:01.0000";  // + two digits: the microseconds

// Sequence numbers are 16 bits wide and wrap. In the gap across the wrap, 2 follows 65533, so
// 65534, 65535, 0 and 1 are missing: 2 - 65533 - 1 is 4 modulo 65536. A late datagram does not
// move the sequence back: after 7, a late 6 and a repeated 7, the 8 follows without a gap.
std::vector<GoldenCase> GoldenCases() {
    // --count counts datagrams shown, not lines. The first case sends four datagrams and expects
    // six lines, two of them about gaps. Malformed datagrams count as well, but those a filter
    // holds back do not: with "level names" the count is 2 although five are sent, and the gap
    // line printed for a filtered one adds nothing.
    return {
        {"gap in the sequence",
         false,
         {"--count", "4"},
         {{Log(10, 42, LOG_Info, "a\n"), {kT + "10 - 42 info a"}},
          {Log(11, 42, LOG_Info, "b\n"), {kT + "11 - 42 info b"}},
          {Log(14, 42, LOG_Info, "c\n"), {"-- lost 2 datagrams from - pid 42 (seq 12-13)", kT + "14 - 42 info c"}},
          {Log(16, 42, LOG_Error, "d\n"), {"-- lost 1 datagram from - pid 42 (seq 15)", kT + "16 - 42 error d"}}}},
        {"wrap from 65535 to 0 is no gap",
         false,
         {"--count", "5"},
         {{Log(65534, 7, LOG_Warn, "x\n", 1), {kT + "01 - 7 warn x"}},
          {Log(65535, 7, LOG_Warn, "y\n", 2), {kT + "02 - 7 warn y"}},
          {Log(0, 7, LOG_Warn, "z\n", 3), {kT + "03 - 7 warn z"}},
          {Log(1, 7, LOG_Warn, "w\n", 4), {kT + "04 - 7 warn w"}},
          {Log(3, 7, LOG_Warn, "v\n", 5), {"-- lost 1 datagram from - pid 7 (seq 2)", kT + "05 - 7 warn v"}}}},
        {"gap across the wrap",
         false,
         {"--count", "2"},
         {{Log(65533, 7, LOG_Info, "p\n", 1), {kT + "01 - 7 info p"}},
          {Log(2, 7, LOG_Info, "q\n", 2), {"-- lost 4 datagrams from - pid 7 (seq 65534-1)", kT + "02 - 7 info q"}}}},
        {"repeated and late datagrams are reordered",
         false,
         {"--count", "5"},
         {{Log(5, 9, LOG_Info, "five\n"), {kT + "05 - 9 info five"}},
          {Log(7, 9, LOG_Info, "seven\n"), {"-- lost 1 datagram from - pid 9 (seq 6)", kT + "07 - 9 info seven"}},
          {Log(6, 9, LOG_Info, "six\n"), {"-- reordered: - pid 9 seq 6 after 7", kT + "06 - 9 info six"}},
          {Log(7, 9, LOG_Info, "again\n"), {"-- reordered: - pid 9 seq 7 after 7", kT + "07 - 9 info again"}},
          {Log(8, 9, LOG_Info, "eight\n"), {kT + "08 - 9 info eight"}}}},
        {"each sender and process has its own sequence",
         false,
         {"--count", "5"},
         {{Log(0, 1, LOG_Info, "a\n", 1), {kT + "01 - 1 info a"}},
          {Log(500, 2, LOG_Info, "b\n", 2), {kT + "02 - 2 info b"}},
          {Log(1, 1, LOG_Info, "c\n", 3), {kT + "03 - 1 info c"}},
          {Log(40, 1, LOG_Info, "d\n", 4), {kT + "04 - 1 info d"}, 0, 1},
          {Log(501, 2, LOG_Info, "e\n", 5), {kT + "05 - 2 info e"}}}},
        {"malformed datagrams",
         false,
         {"--count", "8"},
         {{"", {"-- malformed datagram from {from} to port {port+0}, 0 bytes (shorter than the header)"}},
          {"\x01\x02\x03\x04\x05",
           {"-- malformed datagram from {from} to port {port+0}, 5 bytes (shorter than the header): 01 02 03 04 05"}},
          {Log(0, 42, LOG_Info, "").substr(0, 17),
           {"-- malformed datagram from {from} to port {port+0}, 17 bytes (shorter than the header): "
            "00 00 00 00 00 2a 00 01 51 81 00 00 00 00 00 00 ..."}},
          {Log(1, 42, LOG_Info, "first\n"), {kT + "01 - 42 info first"}},
          {Log(2, 42, 0x400, "bad"),
           {"-- malformed datagram from {from} to port {port+0}, 21 bytes (unknown level 0x400): "
            "00 02 00 00 00 2a 00 01 51 81 00 00 00 02 00 00 ..."}},
          {Log(3, 42, 0x80000000u, "").substr(0, 18),
           {"-- malformed datagram from {from} to port {port+0}, 18 bytes (unknown level 0x80000000): "
            "00 03 00 00 00 2a 00 01 51 81 00 00 00 03 80 00 ..."}},
          {Datagram(4, 42, kSec, 1000000, LOG_Info, "late"),
           {"-- malformed datagram from {from} to port {port+0}, 22 bytes (microseconds out of range): "
            "00 04 00 00 00 2a 00 01 51 81 00 0f 42 40 00 00 ..."}},
          // The malformed ones were sent: no gap before this one.
          {Log(5, 42, LOG_Info, "after\n"), {kT + "05 - 42 info after"}}}},
        {"levels and texts",
         false,
         {"--count", "10"},
         {{Log(0, 3, 0, "closed level\n", 1), {kT + "01 - 3 close closed level"}},
          {Log(1, 3, LOG_Fatal | LOG_Error, "two bits\n", 2), {kT + "02 - 3 fatal|error two bits"}},
          {Log(2, 3, 0xFFFFFFFFu, "every level\n", 3), {kT + "03 - 3 all every level"}},
          {Log(3, 3, LOG_Unknown, "unknown\n", 4), {kT + "04 - 3 unknown unknown"}},
          {Log(4, 3, LOG_Step, "", 5), {kT + "05 - 3 step"}},
          {Log(5, 3, LOG_Step, "\n", 6), {kT + "06 - 3 step"}},
          {Log(6, 3, LOG_Debug,
               "a\tb\x01"
               "c\r\nd\x7f\n",
               7),
           {kT + "07 - 3 debug a\tb\\x01c\\r\\nd\\x7f"}},
          {Log(7, 3, LOG_Test, "two newlines\n\n", 8), {kT + "08 - 3 test two newlines\\n"}},
          {Log(8, 3, LOG_Call, "caf\xC3\xA9 \xFF\n", 9), {kT + "09 - 3 call caf\xC3\xA9 \xFF"}},
          {Log(9, 3, LOG_Devp, "no newline", 10), {kT + "10 - 3 devp no newline"}}}},
        {"C1 control characters are escaped, bytes 0x80 to 0x9F outside a character too",
         false,
         {"--count", "2"},
         {{Log(0, 3, LOG_Info,
               "a\x9B"
               "31m b\xC2\x9B"
               "31m c\xC2\x85 \xC2\xA0 caf\xC3\xA9 \xE2\x82\xAC\n",
               1),
           {kT + "01 - 3 info a\\x9b31m b\\xc2\\x9b31m c\\xc2\\x85 \xC2\xA0 caf\xC3\xA9 \xE2\x82\xAC"}},
          {Log(1, 3, LOG_Info, "cut \xE2\x82x, stray \x85\xA0 \xFF\n", 2),
           {kT + "02 - 3 info cut \xE2\\x82x, stray \\x85\xA0 \xFF"}}}},
        {"the text's own tag names the module on one port",
         false,
         {"--count", "6"},
         {{Log(0, 5, LOG_Info, "[alarm] x\n", 1), {kT + "01 alarm 5 info [alarm] x"}},
          {Log(1, 5, LOG_Info, "[wifi]y\n", 2), {kT + "02 wifi 5 info [wifi]y"}},
          {Log(2, 5, LOG_Info, "[nosuch] z\n", 3), {kT + "03 - 5 info [nosuch] z"}},
          {Log(3, 5, LOG_Info, "[log.cpp] - f(1):w\n", 4), {kT + "04 - 5 info [log.cpp] - f(1):w"}},
          {Log(4, 5, LOG_Info, "alarm v\n", 5), {kT + "05 - 5 info alarm v"}},
          {Log(5, 5, LOG_Info, "[", 6), {kT + "06 - 5 info ["}}}},
        {"the port names the module from the base",
         true,
         {"--count", "6"},
         {{Log(0, 100, LOG_Info, "c\n", 1), {kT + "01 controller 100 info c"}, 0},
          {Log(0, 101, LOG_Info, "a\n", 2), {kT + "02 alarm 101 info a"}, 1},
          {Log(0, 113, LOG_Info, "l\n", 3), {kT + "03 light_mcu 113 info l"}, 13},
          {Log(0, 123, LOG_Info, "[alarm] w\n", 4), {kT + "04 wifiDemo 123 info [alarm] w"}, 23},
          {Log(1, 123, LOG_Info, "w\n", 5), {kT + "05 wifiDemo 123 info w"}, 23},
          {"\x01", {"-- malformed datagram from {from} to port {port+7}, 1 byte (shorter than the header): 01"}, 7}}},
        {"level names",
         false,
         {"--level", "error,warn", "--count", "2"},
         {{Log(0, 4, LOG_Info, "i\n", 1), {}},
          {Log(1, 4, LOG_Error, "e\n", 2), {kT + "02 - 4 error e"}},
          {Log(2, 4, LOG_Debug, "d\n", 3), {}},
          // A filtered-out datagram still moves the sequence; a gap is shown
          // whatever the level of the datagram after it.
          {Log(4, 4, LOG_Info, "i\n", 4), {"-- lost 1 datagram from - pid 4 (seq 3)"}},
          {Log(5, 4, LOG_Warn, "w\n", 5), {kT + "05 - 4 warn w"}}}},
        {"level bits",
         false,
         {"--level", "0x3", "--count", "3"},
         {{Log(0, 4, LOG_Warn, "w\n", 1), {}},
          {Log(1, 4, LOG_Fatal, "f\n", 2), {kT + "02 - 4 fatal f"}},
          {Log(2, 4, LOG_Error | LOG_Warn, "ew\n", 3), {kT + "03 - 4 error|warn ew"}},
          {Log(3, 4, 0, "closed\n", 4), {}},
          {Log(4, 4, 0xFFFFFFFFu, "all\n", 5), {kT + "05 - 4 all all"}}}},
        {"level names and bits mixed",
         false,
         {"--level", "LOG_Devp,0x100,Info", "--count", "3"},
         {{Log(0, 4, LOG_Devp, "v\n", 1), {kT + "01 - 4 devp v"}},
          {Log(1, 4, LOG_Debug, "d\n", 2), {}},
          {Log(2, 4, LOG_Step, "s\n", 3), {kT + "03 - 4 step s"}},
          {Log(3, 4, LOG_Info, "i\n", 4), {kT + "04 - 4 info i"}}}},
        {"modules by name and identifier",
         true,
         {"--module", "alarm,23", "--count", "3"},
         {{Log(0, 1, LOG_Info, "a\n", 1), {kT + "01 alarm 1 info a"}, 1},
          {Log(0, 2, LOG_Info, "c\n", 2), {}, 2},
          {"\x01\x02", {}, 2},
          {Log(1, 1, LOG_Info, "b\n", 3), {kT + "03 alarm 1 info b"}, 1},
          {Log(0, 3, LOG_Info, "w\n", 4), {kT + "04 wifiDemo 3 info w"}, 23}}},
        {"modules by tag on one port",
         false,
         {"--module", "ALARM", "--count", "2"},
         {{Log(0, 1, LOG_Info, "[alarm] a\n", 1), {kT + "01 alarm 1 info [alarm] a"}},
          {Log(1, 1, LOG_Info, "b\n", 2), {}},
          {"\x01", {}},
          {Log(2, 1, LOG_Info, "[alarm] c\n", 3), {kT + "03 alarm 1 info [alarm] c"}}}},
    };
}

// Each case runs its own viewer, so no sequence state carries over from one to the next. A case
// passes when the lines match, the viewer ends by its --count with code 0, and nothing more
// follows.
TEST(LogView, CraftedDatagramsPrintTheirGoldenLines) {
    for (const GoldenCase &c : GoldenCases()) {
        SCOPED_TRACE(c.name);
        auto viewer = c.base ? StartBaseViewer(c.args) : StartPortViewer(c.args);
        ASSERT_NE(nullptr, viewer);
        const int port = viewer->Port();
        Sender first, second;
        std::vector<std::string> got, want;
        for (const Step &s : c.steps) {
            (s.sender == 0 ? first : second).Send(port + s.portOffset, s.bytes);
            // One step's lines before the next is sent: datagrams to two
            // ports have no order of their own.
            for (const std::string &expected : s.lines) {
                want.push_back(Expand(expected, first, second, port));
                std::string line;
                // A missing line becomes a placeholder instead of ending the test, so the
                // comparison at the end shows both lists in full. A line printed for a step that
                // expects none turns up in the place of a later line, or in restOut().
                if (!viewer->NextLine(&line)) {
                    line = "(nothing)";
                }
                got.push_back(line);
            }
        }
        EXPECT_EQ(0, viewer->Wait()) << viewer->errText();
        EXPECT_EQ(Join(want), Join(got));
        EXPECT_EQ("", viewer->restOut()) << "after --count";
    }
}

// ---- Crafted datagrams, as JSON ---------------------------------------------------

nlohmann::json ParseLine(const std::string &line) {
    // The exception is caught so that the failure shows the offending line. The caller gets a null
    // value, and the checks on its fields then fail one by one.
    try {
        return nlohmann::json::parse(line);
    } catch (const std::exception &e) {
        ADD_FAILURE() << "not JSON: " << e.what() << "\n" << line;
        return nlohmann::json();
    }
}

TEST(LogView, JsonLinesAreValidAndCarryEveryField) {
    // Local time five and a half hours east of UTC.
    auto viewer = StartBaseViewer({"--json", "--count", "5"}, "<+0530>-5:30");
    ASSERT_NE(nullptr, viewer);
    const int base = viewer->Port();
    Sender s;
    std::vector<nlohmann::json> lines;
    std::vector<std::string> raw;
    // A fatal assertion in a lambda leaves just the lambda, not the test. The check on the size of
    // lines further down is therefore needed before they are indexed.
    auto expect = [&](int n) {
        for (int i = 0; i < n; i++) {
            std::string line;
            ASSERT_TRUE(viewer->NextLine(&line));
            raw.push_back(line);
            lines.push_back(ParseLine(line));
        }
    };
    const std::string odd =
        "q\"b\\s\x01\x1f\x7f\t\xFF ok \xC3\xA9 \xE2\x82 \xED\xA0\x80 \xF4\x90\x80\x80 \xF0\x9F\x99\x82 \xC3";
    // Five datagrams give seven lines: one for the first, two each for the gap and the late one,
    // and one for each of the two malformed. Reading the lines after every send keeps the order
    // fixed, as the datagrams go to two ports.
    s.Send(base + 1, Datagram(65535, 4242, 1700000000, 42, LOG_Error, odd + "\n"));
    expect(1);
    // 2 follows 65535, so 0 and 1 are missing. The "lost" object comes before the datagram that
    // revealed the gap, which is why two lines are awaited.
    s.Send(base + 1, Datagram(2, 4242, 1700000001, 7, LOG_Warn, "after a gap"));
    expect(2);
    s.Send(base + 1, Datagram(1, 4242, 1700000002, 999999, LOG_Info | LOG_Step, "late"));
    expect(2);
    // The explicit length is needed because the bytes start with a zero, where a plain literal
    // would be taken to end.
    s.Send(base + 5, std::string("\x00\x01\xFF", 3));
    expect(1);
    s.Send(base + 5, Datagram(0, 55, 1, 0, 0x1000, "bad level"));
    expect(1);
    EXPECT_EQ(0, viewer->Wait()) << viewer->errText();
    ASSERT_EQ(7u, lines.size());

    const nlohmann::json &first = lines[0];
    EXPECT_EQ("log", first["type"]);
    EXPECT_EQ("alarm", first["module"]);
    EXPECT_EQ(1, first["module_id"]);
    EXPECT_EQ(base + 1, first["port"]);
    EXPECT_EQ(s.from(), first["from"]);
    EXPECT_EQ(4242, first["pid"]);
    EXPECT_EQ(65535, first["seq"]);
    EXPECT_EQ(2, first["level"]);
    EXPECT_EQ("error", first["level_name"]);
    EXPECT_DOUBLE_EQ(1700000000.000042, first["time"].get<double>());
    // 1700000000 is 2023-11-14 22:13:20 UTC, and five and a half hours more give 03:43:20 on the
    // next day. POSIX zone texts count the offset westward, so the viewer's "-5:30" lies east of
    // UTC.
    EXPECT_EQ("2023-11-15T03:43:20.000042+05:30", first["iso"]);
    // Control characters escaped; each ill-formed sequence (a stray byte, a
    // cut sequence, a surrogate, a code point above U+10FFFF) one U+FFFD per
    // maximal part; well-formed sequences kept.
    const std::string r = "\xEF\xBF\xBD";
    // The cut E2 82 is the valid start of a character and gives one replacement. ED cannot be
    // followed by A0, nor F4 by 90, so there each byte is a part of its own: three replacements
    // for the surrogate, four for the code point too large.
    EXPECT_EQ("q\"b\\s\x01\x1f\x7f\t" + r + " ok \xC3\xA9 " + r + " " + r + r + r + " " + r + r + r + r +
                  " \xF0\x9F\x99\x82 " + r,
              first["text"]);

    EXPECT_EQ("lost", lines[1]["type"]);
    EXPECT_EQ(2, lines[1]["lost"]);
    EXPECT_EQ(0, lines[1]["first_seq"]);
    EXPECT_EQ(1, lines[1]["last_seq"]);
    EXPECT_EQ(4242, lines[1]["pid"]);
    EXPECT_EQ("alarm", lines[1]["module"]);
    EXPECT_EQ(base + 1, lines[1]["port"]);
    EXPECT_EQ("log", lines[2]["type"]);
    EXPECT_EQ("after a gap", lines[2]["text"]);
    // The time as written, not as a double reads it back.
    EXPECT_NE(std::string::npos, raw[2].find("\"time\":1700000001.000007,")) << raw[2];
    EXPECT_EQ("2023-11-15T03:43:21.000007+05:30", lines[2]["iso"]);
    EXPECT_EQ("warn", lines[2]["level_name"]);

    EXPECT_EQ("reordered", lines[3]["type"]);
    EXPECT_EQ(true, lines[3]["reordered"]);
    EXPECT_EQ(1, lines[3]["seq"]);
    EXPECT_EQ(2, lines[3]["after"]);
    EXPECT_EQ("log", lines[4]["type"]);
    // The level is a set of bits: LOG_Info and LOG_Step together make 0x110, and the name joins
    // both with a bar, the lower bit first.
    EXPECT_EQ(0x110, lines[4]["level"]);
    EXPECT_EQ("info|step", lines[4]["level_name"]);
    // 999999 microseconds is the largest valid value, so any rounding would carry into the next
    // second. The raw line is searched because the parsed number cannot show how many digits were
    // written.
    EXPECT_NE(std::string::npos, raw[4].find("\"time\":1700000002.999999,")) << raw[4];
    EXPECT_NE(std::string::npos, raw[0].find("\\u0001\\u001f\\u007f\\t")) << raw[0];

    EXPECT_EQ("malformed", lines[5]["type"]);
    EXPECT_EQ(true, lines[5]["malformed"]);
    EXPECT_EQ(3, lines[5]["size"]);
    EXPECT_EQ("0001ff", lines[5]["hex"]);
    EXPECT_EQ("shorter than the header", lines[5]["reason"]);
    EXPECT_EQ("config", lines[5]["module"]);
    EXPECT_EQ(5, lines[5]["module_id"]);
    EXPECT_EQ(base + 5, lines[5]["port"]);
    EXPECT_EQ("unknown level 0x1000", lines[6]["reason"]);
    // 18 bytes of header and the 9 of "bad level" make 27. The JSON form gives all of them in hex,
    // while the text form stops after 16 bytes and adds "...".
    EXPECT_EQ(27, lines[6]["size"]);
    EXPECT_EQ("000000000037000000010000000000001000626164206c6576656c", lines[6]["hex"]);
}

TEST(LogView, JsonOnOnePortLeavesAnUnknownModuleNull) {
    auto viewer = StartPortViewer({"--json", "--count", "2"});
    ASSERT_NE(nullptr, viewer);
    Sender s;
    s.Send(viewer->Port(), Log(0, 8, LOG_Info, "plain\n"));
    s.Send(viewer->Port(), Log(1, 8, LOG_Info, "[bt] tagged\n"));
    std::string a, b;
    ASSERT_TRUE(viewer->NextLine(&a));
    ASSERT_TRUE(viewer->NextLine(&b));
    EXPECT_EQ(0, viewer->Wait());
    nlohmann::json ja = ParseLine(a), jb = ParseLine(b);
    // On a single port the module can be known from a tag in the text alone. Without one, both
    // fields are present and null, so a reader of the JSON finds the same keys in each log object.
    EXPECT_TRUE(ja["module"].is_null());
    EXPECT_TRUE(ja["module_id"].is_null());
    EXPECT_EQ(viewer->Port(), ja["port"]);
    EXPECT_EQ("bt", jb["module"]);
    EXPECT_EQ(8, jb["module_id"]);
    EXPECT_EQ("1970-01-02T00:00:01.000001+00:00", jb["iso"]);
}

TEST(LogView, JsonEscapesC1ControlCharacters) {
    auto viewer = StartPortViewer({"--json", "--count", "1"});
    ASSERT_NE(nullptr, viewer);
    Sender s;
    s.Send(viewer->Port(), Log(0, 3, LOG_Info,
                               "a\xC2\x9B"
                               "31m b\xC2\x85 \x9B c\xC2\xA0 caf\xC3\xA9\n"));
    std::string line;
    ASSERT_TRUE(viewer->NextLine(&line));
    EXPECT_EQ(0, viewer->Wait());
    // The raw 0x9B is no character: U+FFFD, as every ill-formed sequence.
    EXPECT_NE(std::string::npos, line.find("\"text\":\"a\\u009b31m b\\u0085 \xEF\xBF\xBD c\xC2\xA0 caf\xC3\xA9\""))
        << line;
    EXPECT_EQ(
        "a\xC2\x9B"
        "31m b\xC2\x85 \xEF\xBF\xBD c\xC2\xA0 caf\xC3\xA9",
        ParseLine(line)["text"]);
}

// ---- A real module process ------------------------------------------------------------

// Starts the module program with the log's UDP output going to 127.0.0.1 at
// basePort + its module identifier (0: no bus); returns its exit status.
int RunModule(int basePort, pid_t *pid, int64_t *startSec, int64_t *endSec) {
    // The configuration has to be written before the fork, since the module reads it when it
    // starts. The port is the base plus the module identifier, and the module runs as identifier
    // 0, so its datagrams go to basePort itself.
    WriteCompanionConfig(
        "Global: { ServerMode = 2; Log: { Level = 0x3F7; LogToUDPServer: { Enable = true; UdpBasePort = " +
        std::to_string(basePort) + "; UdpServerIp = \"127.0.0.1\"; }; }; };\n");
    std::vector<std::string> words = HelperArgv(ZEL_LOG_MODULE);
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    *startSec = static_cast<int64_t>(std::time(nullptr));
    pid_t child = ::fork();
    if (child == 0) {
        // Just the standard output is silenced; messages on standard error still reach the test's
        // log.
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDOUT_FILENO);
        ::execvp(argv[0], argv.data());
        _exit(127);
    }
    *pid = child;
    // The module exits with 0 only after its last line is in its log file, and each datagram is
    // sent before its line is written there. So when this returns 0, all its datagrams are out.
    int status = 0;
    ::waitpid(child, &status, 0);
    *endSec = static_cast<int64_t>(std::time(nullptr));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// "YYYY-MM-DD HH:MM:SS.uuuuuu" in UTC as seconds, or -1.
int64_t ParseTime(const std::string &text) {
    // The fields start at zero because strptime sets only those its format names. The conversion
    // has to stop at the '.' before the microseconds; anything else means the text is not a time
    // stamp of this form.
    struct tm tm {};
    const char *end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (end == nullptr || *end != '.') return -1;
    return static_cast<int64_t>(::timegm(&tm));
}

TEST(LogView, ModuleProcessLinesInBaseMode) {
    // Seven is the number of lines the module program writes, so the viewer ends by itself after
    // "module done".
    auto viewer = StartBaseViewer({"--count", "7"});
    ASSERT_NE(nullptr, viewer);
    pid_t pid = 0;
    int64_t startSec = 0, endSec = 0;
    // Module 0 sending to base + 1 lands where module 1 would.
    ASSERT_EQ(0, RunModule(viewer->Port() + 1, &pid, &startSec, &endSec));
    ASSERT_EQ(0, viewer->Wait()) << viewer->errText();
    std::vector<std::string> lines = Lines(viewer->restOut());
    const std::regex stamp("^([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}) ");
    std::vector<std::string> masked;
    for (const std::string &line : lines) {
        std::smatch m;
        if (std::regex_search(line, m, stamp)) {
            int64_t sec = ParseTime(m[1]);
            // A second of slack on either side covers the different clocks calls behind the two
            // times; the check is meant to catch a wrong date or zone, not a small offset.
            EXPECT_GE(sec, startSec - 1) << line;
            EXPECT_LE(sec, endSec + 1) << line;
        }
        // The time differs from run to run and is masked for the comparison. A line whose stamp
        // has another form is not masked, so it fails the comparison below.
        masked.push_back(std::regex_replace(line, stamp, "TIME "));
    }
    const std::string p = std::to_string(pid);
    EXPECT_EQ(
        Join({"TIME alarm " + p + " info [alarm] module started",
              "TIME alarm " + p + " error open /dev/missing failed: 2", "TIME alarm " + p + " warn battery low: 9%",
              "TIME alarm " + p + " devp state idle -> ring", "TIME alarm " + p + " step step without header",
              "TIME alarm " + p + " fatal raw text without newline", "TIME alarm " + p + " info module done"}),
        Join(masked));
}

TEST(LogView, ModuleProcessLinesAsJsonOnOnePort) {
    // The filter names each level the module program uses, so all seven lines must pass it. A name
    // matched to the wrong bit would hold a line back, and the viewer would not reach its count.
    auto viewer = StartPortViewer({"--json", "--count", "7", "--level", "info,error,fatal,devp,step,warn"});
    ASSERT_NE(nullptr, viewer);
    pid_t pid = 0;
    int64_t startSec = 0, endSec = 0;
    ASSERT_EQ(0, RunModule(viewer->Port(), &pid, &startSec, &endSec));
    ASSERT_EQ(0, viewer->Wait()) << viewer->errText();
    std::vector<std::string> lines = Lines(viewer->restOut());
    // This must be fatal: the loop below uses the same index for want, which has seven entries.
    ASSERT_EQ(7u, lines.size()) << viewer->restOut();
    struct Want {
        int level;
        const char *name;
        const char *text;
    };
    const Want want[] = {{LOG_Info, "info", "[alarm] module started"},
                         {LOG_Error, "error", "open /dev/missing failed: 2"},
                         {LOG_Warn, "warn", "battery low: 9%"},
                         {LOG_Devp, "devp", "state idle -> ring"},
                         {LOG_Step, "step", "step without header"},
                         {LOG_Fatal, "fatal", "raw text without newline"},
                         {LOG_Info, "info", "module done"}};
    for (size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE(lines[i]);
        nlohmann::json j = ParseLine(lines[i]);
        EXPECT_EQ("log", j["type"]);
        EXPECT_EQ(want[i].level, j["level"]);
        EXPECT_EQ(want[i].name, j["level_name"]);
        EXPECT_EQ(want[i].text, j["text"]);
        EXPECT_EQ(pid, j["pid"].get<pid_t>());
        // The module's first datagrams: numbered from 0, none lost.
        EXPECT_EQ(i, j["seq"].get<size_t>());
        EXPECT_EQ(viewer->Port(), j["port"]);
        // On one port the tag in the text names the module, and only the module program's first
        // line starts with "[alarm]".
        if (i == 0) {
            EXPECT_EQ("alarm", j["module"]);
        } else {
            EXPECT_TRUE(j["module"].is_null());
        }
        double t = j["time"].get<double>();
        EXPECT_GE(t, static_cast<double>(startSec - 1));
        // t has a fraction, so a datagram from the very last second can lie almost one above
        // endSec; the limit is therefore one higher than the plain second of slack.
        EXPECT_LE(t, static_cast<double>(endSec + 2));
        // The ISO text is the same instant (in UTC here).
        time_t sec = static_cast<time_t>(t);
        struct tm tm;
        gmtime_r(&sec, &tm);
        char iso[32];
        std::strftime(iso, sizeof(iso), "%Y-%m-%dT%H:%M:%S", &tm);
        EXPECT_EQ(std::string(iso), j["iso"].get<std::string>().substr(0, 19));
        // The date and time to the second take 19 characters and the fraction ".uuuuuu" 7, so the
        // zone starts at 26.
        EXPECT_EQ("+00:00", j["iso"].get<std::string>().substr(26));
    }
}

// ---- Exits ------------------------------------------------------------------------

TEST(LogView, UsageErrorsExitOneWithAMessage) {
    // The numbers lie just outside the limits. A base of 65520 would need ports up to 65543, so
    // 65512 is the highest allowed. Modules are numbered 0 to 23, which makes 24 the first unknown
    // one, and 0x400 is a bit without a level.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"stray"},
        {"--port"},
        {"--port", "70000"},
        {"--port", "12x"},
        {"--port", "-5"},
        {"--base", "65520"},
        {"--base", "0"},
        {"--port", "1000", "--base", "2000"},
        {"--bind", "localhost"},
        {"--level", "loud"},
        {"--level", "0x400"},
        {"--level", "error,"},
        {"--module", "nosuch"},
        {"--module", "24"},
        {"--count", "0"},
        {"--count", "many"},
        {"--timeout", "0"},
        {"--timeout", "-1"},
        {"--timeout", "soon"},
        {"--json=yes"},
    };
    for (const std::vector<std::string> &args : cases) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        Viewer::Options o;
        o.args = args;
        Viewer v(o);
        EXPECT_EQ(1, v.Wait());
        EXPECT_EQ("", v.restOut());
        EXPECT_NE(std::string::npos, v.errText().find("zel-logview: ")) << v.errText();
        EXPECT_NE(std::string::npos, v.errText().find("--help")) << v.errText();
        // Arguments are checked before any port is bound, so a refused command line must not leave
        // a listening line.
        EXPECT_EQ(std::string::npos, v.errText().find("listening")) << v.errText();
    }
}

// The message names the word as it was written. A long option is its whole
// name (no abbreviation); '=' with nothing after it is an empty value; "--"
// ends nothing here, it is an unknown option; the first bad word is the one
// named; every value of a repeated option is checked.
TEST(LogView, UsageMessagesNameTheWordAsWritten) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // the first line of standard error
    };
    // The values also show how far a word is taken apart: "--port=5=6" is split at the first '='
    // and leaves the value "5=6". A value is checked as it is read, which is why "--count 0
    // --count 2" fails although the last value would be good.
    const std::vector<Case> cases = {
        {{"--js"}, "zel-logview: unknown option '--js'"},
        {{"--no-col"}, "zel-logview: unknown option '--no-col'"},
        {{"--h"}, "zel-logview: unknown option '--h'"},
        {{"--po", "5"}, "zel-logview: unknown option '--po'"},
        {{"---json"}, "zel-logview: unknown option '---json'"},
        {{"-x"}, "zel-logview: unknown option '-x'"},
        {{"-hx"}, "zel-logview: unknown option '-hx'"},
        {{"-"}, "zel-logview: unknown option '-'"},
        {{"--"}, "zel-logview: unknown option '--'"},
        {{"--", "--json"}, "zel-logview: unknown option '--'"},
        {{"--json", "--", "stray"}, "zel-logview: unknown option '--'"},
        {{"stray", "--bogus"}, "zel-logview: unexpected argument 'stray'"},
        {{"--bogus", "stray"}, "zel-logview: unknown option '--bogus'"},
        {{"--port"}, "zel-logview: option --port needs a value"},
        {{"--json", "--count"}, "zel-logview: option --count needs a value"},
        {{"--port="}, "zel-logview: bad port '' for --port (0 to 65535)"},
        {{"--base="}, "zel-logview: bad port '' for --base (1 to 65512)"},
        {{"--count="}, "zel-logview: bad count ''"},
        {{"--timeout="}, "zel-logview: bad timeout '' (seconds, above 0)"},
        {{"--bind="}, "zel-logview: bad IPv4 address ''"},
        {{"--level="}, "zel-logview: unknown level '' in --level"},
        {{"--module="}, "zel-logview: unknown module '' in --module"},
        {{"--port=5=6"}, "zel-logview: bad port '5=6' for --port (0 to 65535)"},
        {{"--json="}, "zel-logview: option --json takes no value"},
        {{"--no-color=1"}, "zel-logview: option --no-color takes no value"},
        {{"--help=1"}, "zel-logview: option --help takes no value"},
        {{"-h=1"}, "zel-logview: option --help takes no value"},
        {{"--version="}, "zel-logview: option --version takes no value"},
        // The word after an option that takes a value is its value.
        {{"--count", "--json"}, "zel-logview: bad count '--json'"},
        {{"--count", "-h"}, "zel-logview: bad count '-h'"},
        {{"--count", "--"}, "zel-logview: bad count '--'"},
        {{"--count", "2", "--count", "0"}, "zel-logview: bad count '0'"},
        {{"--count", "0", "--count", "2"}, "zel-logview: bad count '0'"},
        {{"--port", "1", "--port", "70000"}, "zel-logview: bad port '70000' for --port (0 to 65535)"},
        {{"--port", "1000", "--port", "1001", "--base", "2000"}, "zel-logview: --port and --base exclude each other"},
        {{"--json", "--json", "--bogus"}, "zel-logview: unknown option '--bogus'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Viewer::Options o;
        o.args = c.args;
        Viewer v(o);
        EXPECT_EQ(1, v.Wait());
        EXPECT_EQ("", v.restOut());
        // The usage line has to follow the message directly. Comparing the start of the text also
        // proves that nothing is printed before the message.
        const std::string start = c.message + "\nUsage: zel-logview ";
        EXPECT_EQ(start, v.errText().substr(0, start.size())) << v.errText();
        EXPECT_NE(std::string::npos, v.errText().find("Try 'zel-logview --help'.\n")) << v.errText();
    }
}

// --help and --version end the parse where they stand: what follows them is
// not looked at, what comes before them is.
TEST(LogView, HelpAndVersionEndTheParseWhereTheyStand) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;  // the start of standard output
    };
    const std::string version = std::string("zel-logview ") + ZEL_PROJECT_VERSION + "\n";
    // The third case shows that the clash of --port and --base is judged after the whole parse, as
    // --help ends the run first. In the fifth, --help is the value of --count and not an option,
    // so the run fails.
    const std::vector<Case> cases = {
        {{"--help", "--bogus"}, 0, "Usage: zel-logview "},
        {{"-h", "stray"}, 0, "Usage: zel-logview "},
        {{"--port", "1000", "--base", "2000", "--help"}, 0, "Usage: zel-logview "},
        {{"--version", "--port"}, 0, version},
        {{"--count", "--help"}, 1, ""},
        {{"--bogus", "--help"}, 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Viewer::Options o;
        o.args = c.args;
        Viewer v(o);
        EXPECT_EQ(c.code, v.Wait());
        // Only the beginning is compared, as the help text is long. For the failing cases the
        // expected start is empty and matches anything, so the check in the else branch below is
        // the one that counts.
        EXPECT_EQ(c.out, v.restOut().substr(0, c.out.size()));
        if (c.code == 0) {
            EXPECT_EQ("", v.errText());
        } else {
            EXPECT_EQ("", v.restOut());
        }
    }
}

// A repeated option: the last value counts. The first port here is taken,
// so a viewer that kept it could not bind.
TEST(LogView, ARepeatedOptionTakesItsLastValue) {
    // The sink holds its port for the whole test. It is also given as the first --port, so both a
    // kept first value and a kept first count of 5 would show: the one as a failed bind, the other
    // as a viewer that does not exit.
    UdpSink taken;
    Viewer::Options o;
    o.args = {"--port", std::to_string(taken.port()), "--count", "5", "--port", "0", "--count", "1"};
    Viewer v(o);
    ASSERT_TRUE(v.WaitListening()) << v.errText();
    EXPECT_NE(taken.port(), v.Port());
    Sender s;
    s.Send(v.Port(), Log(0, 1, LOG_Info, "once\n"));
    EXPECT_EQ(0, v.Wait());
    EXPECT_EQ(kT + "00 - 1 info once\n", v.restOut());
}

TEST(LogView, PortInUseExitsTwo) {
    UdpSink taken;
    {
        Viewer::Options o;
        o.args = {"--port", std::to_string(taken.port())};
        Viewer v(o);
        // The viewer closes its standard error on exit, so this returns without waiting for the
        // timeout. It has by then moved the error message into errText_, where the check below
        // finds it.
        EXPECT_EQ("", v.Listening());
        EXPECT_EQ(2, v.Wait());
        EXPECT_NE(std::string::npos, v.errText().find("cannot bind 127.0.0.1:" + std::to_string(taken.port())))
            << v.errText();
    }
    {
        // One taken port in the middle of the range is enough.
        Viewer::Options o;
        // With the base five below the taken port, the first five ports may well be free. The
        // viewer must still give up as a whole instead of listening on a part of the range.
        o.args = {"--base", std::to_string(taken.port() - 5)};
        Viewer v(o);
        EXPECT_EQ("", v.Listening());
        EXPECT_EQ(2, v.Wait());
        EXPECT_NE(std::string::npos, v.errText().find("cannot bind")) << v.errText();
    }
}

TEST(LogView, ListeningLineNamesAddressAndPorts) {
    auto single = StartPortViewer({"--bind", "0.0.0.0", "--count", "1"});
    ASSERT_NE(nullptr, single);
    const int port = single->Port();
    EXPECT_GT(port, 0);
    EXPECT_EQ("zel-logview: listening on 0.0.0.0:" + std::to_string(port), single->listening());
    // Bound to every address: loopback reaches it.
    Sender s;
    s.Send(port, Log(0, 1, LOG_Info, "hello\n"));
    EXPECT_EQ(0, single->Wait());
    EXPECT_EQ(kT + "00 - 1 info hello\n", single->restOut());

    auto range = StartBaseViewer({"--timeout", "0.1"});
    ASSERT_NE(nullptr, range);
    const int base = range->Port();
    // The range is written with both ends included: 24 ports from base are base to base + 23.
    EXPECT_EQ("zel-logview: listening on 127.0.0.1:" + std::to_string(base) + "-" + std::to_string(base + 23),
              range->listening());
    EXPECT_EQ(0, range->Wait());
}

TEST(LogView, CountStopsAfterThatManyDatagrams) {
    auto viewer = StartPortViewer({"--count", "3"});
    ASSERT_NE(nullptr, viewer);
    Sender s;
    // Six are sent but three may be shown. The sender is not connected to the port, so the later
    // sends succeed even when the viewer has already gone.
    for (uint16_t i = 0; i < 6; i++) s.Send(viewer->Port(), Log(i, 1, LOG_Info, "n" + std::to_string(i) + "\n"));
    EXPECT_EQ(0, viewer->Wait());
    EXPECT_EQ(Join({kT + "00 - 1 info n0", kT + "01 - 1 info n1", kT + "02 - 1 info n2"}), viewer->restOut());
}

TEST(LogView, TimeoutCountsSecondsOfSilence) {
    {
        auto viewer = StartPortViewer({"--timeout", "0.2"});
        ASSERT_NE(nullptr, viewer);
        EXPECT_EQ(0, viewer->Wait());
        EXPECT_EQ("", viewer->restOut());
    }
    // Datagrams 1.2 s apart keep a 2 s timeout from running out; from the
    // last one on, it does.
    auto viewer = StartPortViewer({"--timeout", "2"});
    ASSERT_NE(nullptr, viewer);
    Sender s;
    std::vector<std::string> got;
    // The four datagrams span 3.6 s, longer than the timeout of 2 s. A timeout counted from the
    // start would end the viewer between the second, at 1.2 s, and the third, at 2.4 s, and
    // NextLine would fail there.
    for (uint16_t i = 0; i < 4; i++) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        s.Send(viewer->Port(), Log(i, 1, LOG_Info, "t" + std::to_string(i) + "\n"));
        std::string line;
        ASSERT_TRUE(viewer->NextLine(&line)) << "datagram " << i;
        got.push_back(line);
    }
    EXPECT_EQ(0, viewer->Wait());
    EXPECT_EQ(Join({kT + "00 - 1 info t0", kT + "01 - 1 info t1", kT + "02 - 1 info t2", kT + "03 - 1 info t3"}),
              Join(got));
}

TEST(LogView, StopSignalsEndWithZero) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        auto viewer = StartPortViewer({});
        ASSERT_NE(nullptr, viewer);
        Sender s;
        s.Send(viewer->Port(), Log(0, 1, LOG_Error, "before the signal\n"));
        std::string line;
        // Waiting for the line before sending the signal makes sure that the viewer is receiving
        // and has written its output, so the signal cannot hit it while it is starting.
        ASSERT_TRUE(viewer->NextLine(&line));
        EXPECT_EQ(kT + "00 - 1 error before the signal", line);
        ::kill(viewer->pid(), sig);
        EXPECT_EQ(0, viewer->Wait());
    }
}

TEST(LogView, OutputThatCannotBeWrittenEndsWithThree) {
    struct Case {
        Viewer::Out out;
        std::string reason;
    };
    for (const Case &c :
         {Case{Viewer::Out::kFull, "No space left on device"}, Case{Viewer::Out::kClosed, "Bad file descriptor"}}) {
        SCOPED_TRACE(c.reason);
        const std::string message = "zel-logview: standard output cannot be written: " + c.reason + "\n";
        Viewer::Options o;
        // --help writes to the broken output too, so the code must be 3 here and not the 0 a
        // printed help would give.
        o.args = {"--help"};
        o.out = c.out;
        Viewer help(o);
        EXPECT_EQ(3, help.Wait());
        EXPECT_EQ(message, help.errText());

        o.args = {"--port", "0", "--count", "1"};
        Viewer v(o);
        // The listening line goes to standard error and so arrives although standard output is
        // unusable. It is not part of errText(), which lets the check below demand the error
        // message and nothing else.
        ASSERT_TRUE(v.WaitListening()) << v.errText();
        Sender s;
        s.Send(v.Port(), Log(0, 1, LOG_Info, "x\n"));
        EXPECT_EQ(3, v.Wait());
        EXPECT_EQ(message, v.errText());
    }
    // The reader is done, and SIGPIPE ignored: seen without another datagram
    // to show, with neither --count nor --timeout to end the run.
    Viewer::Options o;
    o.args = {"--port", "0"};
    o.ignorePipeSignal = true;
    Viewer v(o);
    ASSERT_TRUE(v.WaitListening()) << v.errText();
    Sender s;
    s.Send(v.Port(), Log(0, 1, LOG_Info, "first\n"));
    std::string line;
    // The first line must have arrived before the reading end is closed, so that the viewer has
    // completed a good write and the failure can come only from the reader leaving.
    ASSERT_TRUE(v.NextLine(&line));
    v.CloseOutput();
    EXPECT_EQ(3, v.Wait(5000));
    EXPECT_EQ("zel-logview: standard output cannot be written: Broken pipe\n", v.errText());
}

// ---- Terminal colours -------------------------------------------------------------------

TEST(LogView, ColoursByLevelOnATerminalOnly) {
    // The same datagrams are shown once with colours and once with --no-color on the same kind of
    // terminal, so the option alone makes the difference.
    for (bool noColor : {false, true}) {
        SCOPED_TRACE(noColor ? "--no-color" : "colour");
        int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(0, ::grantpt(master));
        ASSERT_EQ(0, ::unlockpt(master));
        Viewer::Options o;
        o.args = {"--port", "0", "--count", "7"};
        if (noColor) o.args.push_back("--no-color");
        o.ptyMaster = master;
        Viewer v(o);
        ASSERT_TRUE(v.WaitListening()) << v.errText();
        Sender s;
        const uint32_t levels[] = {LOG_Error, LOG_Warn, LOG_Info, LOG_Test, LOG_Devp};
        for (uint16_t i = 0; i < 5; i++) s.Send(v.Port(), Log(i, 1, levels[i], "x\n"));
        // 7 follows 4, so 5 and 6 are missing and a gap line is printed. The seven datagrams
        // therefore make the eight lines read below.
        s.Send(v.Port(), Log(7, 1, LOG_Info, "y\n"));
        s.Send(v.Port(), "\x01");
        std::vector<std::string> got;
        std::string line;
        // The loop stops at the first line that does not come, and the shorter list then fails the
        // comparison. The lines are read from the terminal's master before Wait, while the viewer
        // may still be writing.
        for (int i = 0; i < 8 && v.NextLine(&line); i++) got.push_back(line);
        EXPECT_EQ(0, v.Wait());
        ::close(master);
        const std::string red = "\033[31;48m\033[1m", yellow = "\033[33;48m\033[1m", blue = "\033[34;48m\033[1m",
                          green = "\033[32;48m\033[1m", reset = "\033[0m";
        // The whole line is wrapped, with the reset before the newline. Lines at info level are
        // expected without any escape sequence, so they do not pass through this.
        auto paint = [&](const std::string &color, const std::string &text) {
            return noColor ? text : color + text + reset;
        };
        EXPECT_EQ(Join({paint(red, kT + "00 - 1 error x"), paint(yellow, kT + "01 - 1 warn x"), kT + "02 - 1 info x",
                        paint(blue, kT + "03 - 1 test x"), paint(green, kT + "04 - 1 devp x"),
                        paint(yellow, "-- lost 2 datagrams from - pid 1 (seq 5-6)"), kT + "07 - 1 info y",
                        paint(red, "-- malformed datagram from " + s.from() + " to port " + std::to_string(v.Port()) +
                                       ", 1 byte (shorter than the header): 01")}),
                  Join(got));
    }
}

// NO_COLOR present and not empty means no colour, also on a terminal.
TEST(LogView, NoColorEnvironmentOnATerminal) {
    struct Case {
        const char *noColor;
        bool coloured;
    };
    // The last case has the variable set but empty, which must leave the colours on. A test for
    // mere presence in the environment would get it wrong.
    for (const Case &c : {Case{nullptr, true}, Case{"1", false}, Case{"", true}}) {
        SCOPED_TRACE(c.noColor == nullptr ? "absent" : std::string("NO_COLOR=") + c.noColor);
        int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(0, ::grantpt(master));
        ASSERT_EQ(0, ::unlockpt(master));
        Viewer::Options o;
        o.args = {"--port", "0", "--count", "2"};
        o.ptyMaster = master;
        o.noColor = c.noColor;
        Viewer v(o);
        ASSERT_TRUE(v.WaitListening()) << v.errText();
        Sender s;
        s.Send(v.Port(), Log(0, 1, LOG_Error, "x\n"));
        // 2 follows 0, so this one datagram also yields a yellow line about the missing 1: two
        // datagrams, three lines.
        s.Send(v.Port(), Log(2, 1, LOG_Info, "y\n"));
        std::vector<std::string> got;
        std::string line;
        for (int i = 0; i < 3 && v.NextLine(&line); i++) got.push_back(line);
        EXPECT_EQ(0, v.Wait());
        ::close(master);
        const std::string red = "\033[31;48m\033[1m", yellow = "\033[33;48m\033[1m", reset = "\033[0m";
        auto paint = [&](const std::string &color, const std::string &text) {
            return c.coloured ? color + text + reset : text;
        };
        EXPECT_EQ(Join({paint(red, kT + "00 - 1 error x"), paint(yellow, "-- lost 1 datagram from - pid 1 (seq 1)"),
                        kT + "02 - 1 info y"}),
                  Join(got));
    }
}

// ---- The manual page ----------------------------------------------------------------------

std::string Squeeze(const std::string &text) {
    std::string out;
    for (char c : text) {
        bool blank = c == ' ' || c == '\n' || c == '\t';
        // A blank is dropped at the start and after another blank, so each run of blanks and
        // newlines shrinks to one space. Text wrapped differently in the help and in the manual
        // thus compares equal.
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

TEST(LogView, HelpMatchesTheManualPage) {
    Viewer::Options o;
    o.args = {"--help"};
    Viewer v(o);
    EXPECT_EQ(0, v.Wait());
    const std::string help = v.restOut();
    const std::string manual = ReadFile(ZEL_TOOLS_DOC);
    ASSERT_FALSE(manual.empty());
    EXPECT_EQ("", v.errText());

    // The synopsis: the usage lines, blanks squeezed, appear in the manual's.
    std::vector<std::string> lines = Lines(help);
    ASSERT_GE(lines.size(), 2u);
    ASSERT_EQ(0u, lines[0].rfind("Usage: ", 0)) << lines[0];
    std::string synopsis = lines[0].substr(7);
    // The usage may run over several lines; those indented by four blanks or more belong to it,
    // and the first line that is not ends it. The 7 above is the length of "Usage: ".
    for (size_t i = 1; i < lines.size() && lines[i].rfind("    ", 0) == 0; i++) synopsis += " " + lines[i];
    synopsis = Squeeze(synopsis);
    EXPECT_EQ(
        "zel-logview [--port N | --base N] [--bind ADDR] [--json] [--level LEVELS] [--module M[,M...]] "
        "[--count N] [--timeout S] [--no-color] [--help] [--version]",
        synopsis);
    EXPECT_NE(std::string::npos, Squeeze(manual).find(synopsis)) << "the SYNOPSIS of docs/tools.md";

    // Every option with its argument, as "--name ARG" in the manual.
    const std::regex option("^  (--[a-z-]+( [A-Z][A-Z0-9,.\\[\\]]*)?)");
    int options = 0;
    for (const std::string &line : lines) {
        std::smatch m;
        if (!std::regex_search(line, m, option)) continue;
        options++;
        // The manual must hold the option and its argument together in backquotes, such as `--port
        // N`, so a renamed argument is noticed as well as a missing option.
        EXPECT_NE(std::string::npos, manual.find("`" + std::string(m[1]) + "`")) << m[1];
        EXPECT_NE(std::string::npos, synopsis.find(std::string(m[1]))) << m[1];
    }
    // The fixed number guards the loop above: an option line the expression does not match would
    // be skipped without a failure. A new option has to raise it, and the synopsis expected above
    // needs the same change.
    EXPECT_EQ(11, options) << help;
    for (const char *section :
         {"## NAME", "## SYNOPSIS", "## DESCRIPTION", "## OPTIONS", "## OUTPUT", "## EXIT STATUS", "## EXAMPLES"}) {
        EXPECT_NE(std::string::npos, manual.find(section)) << section;
    }
}

TEST(LogView, VersionIsTheProjects) {
    Viewer::Options o;
    // --json comes first to show that it has no effect on the version line, which stays plain
    // text.
    o.args = {"--json", "--version"};
    Viewer v(o);
    EXPECT_EQ(0, v.Wait());
    EXPECT_EQ(std::string("zel-logview ") + ZEL_PROJECT_VERSION + "\n", v.restOut());
    EXPECT_EQ("", v.errText());
}

}  // namespace
}  // namespace zel::test
