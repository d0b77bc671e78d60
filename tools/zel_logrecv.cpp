// zel_logrecv: a UDP log server for the framework's log datagrams.
//
//   zel_logrecv <port> [count]
//
// Prints one line per datagram: sequence, process id, time, level and text.
// With a count it exits after that many datagrams (or 5 s of silence).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log/log_datagram.h"
#include "zel_log.h"

// Binds a UDP socket on every local IPv4 address, then receives, decodes and prints datagrams in a
// loop, flushing after each so that a reader behind a pipe sees the line at once. Without a count
// it blocks in recv until a signal ends it; with one, a poll before each recv ends the run after 5
// s of silence. Bad arguments return 2, a failed socket or bind returns 1.
int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <port> [count]\n", argv[0]);
        return 2;
    }
    // atoi gives 0 for text that does not start with a number, and the range check below refuses
    // 0.
    int port = std::atoi(argv[1]);
    long count = argc > 2 ? std::atol(argv[2]) : -1;
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "bad port: %s\n", argv[1]);
        return 2;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        std::perror("bind");
        return 1;
    }
    std::printf("listening for log datagrams on UDP port %d\n", port);
    std::fflush(stdout);
    static unsigned char buf[65536];
    for (long got = 0; count < 0 || got < count; got++) {
        pollfd pfd{fd, POLLIN, 0};
        if (count >= 0 && ::poll(&pfd, 1, 5000) != 1) break;
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        zel::logwire::Header h;
        // A failed recv or an undecodable header prints nothing, but continue still runs got++, so
        // it uses up one of count.
        if (n < 0 || !zel::logwire::DecodeHeader(buf, static_cast<size_t>(n), &h)) continue;
        time_t sec = static_cast<time_t>(h.sec);
        struct tm tm;
        localtime_r(&sec, &tm);
        char when[32];
        std::strftime(when, sizeof(when), "%H:%M:%S", &tm);
        const size_t textLen = static_cast<size_t>(n) - zel::logwire::kHeaderSize;
        // The text carries no terminating zero of its own, so textLen bounds %.*s.
        std::printf("#%u pid %u %s.%06u [%s] %.*s", h.seq, h.pid, when, h.usec, LogLevelToStr(h.level),
                    static_cast<int>(textLen), reinterpret_cast<char *>(buf + zel::logwire::kHeaderSize));
        if (textLen == 0 || buf[n - 1] != '\n') std::printf("\n");
        std::fflush(stdout);
    }
    ::close(fd);
    return 0;
}
