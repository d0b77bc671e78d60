// What zelctl and zel-logview share to put text from the outside on a
// terminal and to know that their output was taken: the pieces of a text
// that must be shown escaped, standard descriptors that were closed at
// start, and a stream that keeps the reason of its first failed write.
#ifndef ZEL_TOOLS_TOOL_OUTPUT_H
#define ZEL_TOOLS_TOOL_OUTPUT_H

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

namespace zel::tools {

// The length of the well-formed UTF-8 sequence at p (at most n bytes, n > 0),
// or the length of its longest valid prefix, negated (at least 1), when it is
// not one.
inline int Utf8Sequence(const unsigned char *p, size_t n) {
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    int len;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (int i = 1; i < len; i++) {
        if (static_cast<size_t>(i) >= n) return -i;
        unsigned char b = p[i];
        if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -i;
    }
    return len;
}

// The next piece of a text (n > 0 bytes at p) as a terminal takes it: one
// character, or one byte that is part of no well-formed character.
struct Piece {
    size_t len;
    bool control;  // to be shown escaped
};

// Controls are the C0 characters, DEL and the C1 characters U+0080 to U+009F
// (UTF-8 C2 80 to C2 9F): a terminal acts on C1 as on C0 (U+009B opens a
// control sequence as ESC [ does). A byte 0x80 to 0x9F outside a character is
// one too, for a terminal that reads 8-bit controls.
inline Piece NextPiece(const unsigned char *p, size_t n) {
    unsigned char c = p[0];
    if (c < 0x80) return {1, c < 0x20 || c == 0x7F};
    int len = Utf8Sequence(p, n);
    if (len < 0) return {1, c <= 0x9F};
    return {static_cast<size_t>(len), len == 2 && c == 0xC2 && p[1] <= 0x9F};
}

// Whether nobody will ever read what is written to fd: a pipe whose reader
// is gone, a terminal that hung up.
inline bool ReaderGone(int fd) {
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// A stdio stream whose writes are checked. stdio drops its buffer on a
// failed write and a later flush then succeeds: the first failure's reason
// is kept here instead.
class Output {
public:
    explicit Output(FILE *stream) : stream_(stream) {}

    FILE *stream() const { return stream_; }
    // Continues on another stream (what was written before is flushed).
    void Use(FILE *stream) {
        Flush();
        stream_ = stream;
    }

    void Put(const char *p, size_t n) {
        if (n > 0 && std::fwrite(p, 1, n, stream_) != n) Failed(errno);
    }
    void Put(const std::string &s) { Put(s.data(), s.size()); }
    void Printf(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        int n = std::vfprintf(stream_, fmt, ap);
        va_end(ap);
        if (n < 0) Failed(errno);
    }
    // False once any write has failed.
    bool Flush() {
        if (std::fflush(stream_) != 0) Failed(errno);
        if (error_ == 0 && std::ferror(stream_)) error_ = EIO;
        return error_ == 0;
    }
    // Marks the output failed (the first reason stays).
    void Failed(int err) {
        if (error_ == 0) error_ = err != 0 ? err : EIO;
    }
    int error() const { return error_; }

private:
    FILE *stream_;
    int error_ = 0;
};

}  // namespace zel::tools

#endif  // ZEL_TOOLS_TOOL_OUTPUT_H
