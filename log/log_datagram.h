// The UDP log datagram, as the output thread sends it and a log server reads
// it: an 18-byte header of big-endian fields, then the item's text without a
// terminator.
//
//   offset  size  field
//   0       2     sequence number, per process, wrapping at 65536
//   2       4     process id
//   6       4     seconds of the item's wall-clock time
//   10      4     microseconds
//   14      4     level, as the caller gave it
//   18      n     text
//
// Header-only and free of the library's internals, so that tools and tests
// read datagrams with the same definition the library writes them with.
#ifndef ZEL_LOG_DATAGRAM_H
#define ZEL_LOG_DATAGRAM_H

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zel::logwire {

constexpr size_t kHeaderSize = 18;
constexpr size_t kSeqOffset = 0;
constexpr size_t kPidOffset = 2;
constexpr size_t kSecOffset = 6;
constexpr size_t kUsecOffset = 10;
constexpr size_t kLevelOffset = 14;

struct Header {
    uint16_t seq;
    uint32_t pid;
    uint32_t sec;
    uint32_t usec;
    uint32_t level;
};

inline void PutU16(unsigned char *p, uint16_t v) {
    uint16_t n = htons(v);
    std::memcpy(p, &n, sizeof(n));
}

inline void PutU32(unsigned char *p, uint32_t v) {
    uint32_t n = htonl(v);
    std::memcpy(p, &n, sizeof(n));
}

inline uint16_t GetU16(const unsigned char *p) {
    uint16_t n;
    std::memcpy(&n, p, sizeof(n));
    return ntohs(n);
}

inline uint32_t GetU32(const unsigned char *p) {
    uint32_t n;
    std::memcpy(&n, p, sizeof(n));
    return ntohl(n);
}

// Writes the header into the first kHeaderSize bytes of out.
inline void EncodeHeader(const Header &h, unsigned char *out) {
    PutU16(out + kSeqOffset, h.seq);
    PutU32(out + kPidOffset, h.pid);
    PutU32(out + kSecOffset, h.sec);
    PutU32(out + kUsecOffset, h.usec);
    PutU32(out + kLevelOffset, h.level);
}

// Reads the header of a datagram of len bytes; false when it is too short to
// be one. The text is the len - kHeaderSize bytes after the header.
inline bool DecodeHeader(const unsigned char *in, size_t len, Header *h) {
    if (len < kHeaderSize) return false;
    h->seq = GetU16(in + kSeqOffset);
    h->pid = GetU32(in + kPidOffset);
    h->sec = GetU32(in + kSecOffset);
    h->usec = GetU32(in + kUsecOffset);
    h->level = GetU32(in + kLevelOffset);
    return true;
}

}  // namespace zel::logwire

#endif  // ZEL_LOG_DATAGRAM_H
