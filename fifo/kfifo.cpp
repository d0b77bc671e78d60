// Byte FIFO: a power-of-two ring of fixed-size elements addressed by two free
// running 32-bit counters, plus the variant for length-prefixed records.
#include "zel_fifo.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kEinval = ZEL_FIFO_INVALID;
constexpr int kEnomem = ZEL_FIFO_NO_MEMORY;
static_assert(kEinval == -EINVAL && kEnomem == -ENOMEM, "result codes of the FIFO family");

inline uint8_t *Bytes(const __kfifo *fifo) {
    return static_cast<uint8_t *>(fifo->data);
}

inline uint32_t Used(const __kfifo *fifo) {
    return fifo->in - fifo->out;
}

// A FIFO that was never set up (mask 0) has no room: its data may be null.
inline uint32_t Unused(const __kfifo *fifo) {
    return fifo->mask == 0 ? 0 : (fifo->mask + 1) - (fifo->in - fifo->out);
}

inline uint32_t Min(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

// Largest power of two not above n (n >= 1).
inline uint32_t RounddownPowOfTwo(uint32_t n) {
    return UINT32_C(1) << (31 - __builtin_clz(n));
}

inline bool IsPowerOfTwo(uint32_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

// Copies len elements from src into the ring at counter value off: the tail of
// the storage first, then whatever wraps to its head.
void kfifo_copy_in(__kfifo *fifo, const void *src, uint32_t len, uint32_t off) {
    if (len == 0) return;
    uint32_t size = fifo->mask + 1;
    uint32_t esize = fifo->esize;
    off &= fifo->mask;
    if (esize != 1) {
        off *= esize;
        size *= esize;
        len *= esize;
    }
    uint32_t l = Min(len, size - off);
    std::memcpy(Bytes(fifo) + off, src, l);
    if (len > l) std::memcpy(Bytes(fifo), static_cast<const uint8_t *>(src) + l, len - l);
}

// The mirror of kfifo_copy_in; a null dst drops the elements.
void kfifo_copy_out(__kfifo *fifo, void *dst, uint32_t len, uint32_t off) {
    if (dst == nullptr || len == 0) return;
    uint32_t size = fifo->mask + 1;
    uint32_t esize = fifo->esize;
    off &= fifo->mask;
    if (esize != 1) {
        off *= esize;
        size *= esize;
        len *= esize;
    }
    uint32_t l = Min(len, size - off);
    std::memcpy(dst, Bytes(fifo) + off, l);
    if (len > l) std::memcpy(static_cast<uint8_t *>(dst) + l, Bytes(fifo), len - l);
}

// Length of the first record; its prefix bytes may sit on both ends of the storage.
uint32_t PeekRecordLen(const __kfifo *fifo, uint32_t recsize) {
    uint32_t n = Bytes(fifo)[fifo->out & fifo->mask];
    if (recsize != 1) n |= static_cast<uint32_t>(Bytes(fifo)[(fifo->out + 1) & fifo->mask]) << 8;
    return n;
}

uint32_t kfifo_out_copy_r(__kfifo *fifo, void *buf, uint32_t len, uint32_t recsize, uint32_t *pRecLen) {
    *pRecLen = PeekRecordLen(fifo, recsize);
    uint32_t c = Min(len, *pRecLen);
    kfifo_copy_out(fifo, buf, c, fifo->out + recsize);
    return c;
}

// What the prefix written by __kfifo_in_r can hold: one byte, or two for any
// larger recsize.
inline uint32_t PrefixLimit(uint32_t recsize) {
    return recsize == 1 ? 0xFFu : 0xFFFFu;
}

}  // namespace

uint32_t roundup_pow_of_two(uint32_t n) {
    // 1 << (32 - clz(n)) with both undefined corners spelled out: clz(0) and a
    // shift by 32 for n >= 2^31.
    if (n == 0) return 1;
    uint32_t bits = 32 - static_cast<uint32_t>(__builtin_clz(n));
    return bits >= 32 ? 0 : UINT32_C(1) << bits;
}

int __kfifo_alloc(__kfifo *fifo, uint32_t size, uint32_t esize) {
    if (!IsPowerOfTwo(size)) size = roundup_pow_of_two(size);
    std::printf("+++++++++++kfifo malloc size = %u\n", size);

    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = esize;
    fifo->mask = 0;
    fifo->data = nullptr;
    // A zero element size would give a FIFO that takes elements without storing
    // any; it is refused like a capacity below 2.
    if (size < 2 || esize == 0) return kEinval;
    // The byte offsets are 32-bit, so the storage must be addressable in 32 bits.
    if (static_cast<uint64_t>(size) * esize > UINT32_MAX) return kEnomem;

    fifo->data = std::malloc(static_cast<size_t>(size) * esize);
    if (fifo->data == nullptr) return kEnomem;
    fifo->mask = size - 1;
    uv_mutex_init(&fifo->lock);
    return 0;
}

void __kfifo_free(__kfifo *fifo) {
    std::free(fifo->data);
    // The lock exists only when the FIFO was set up.
    if (fifo->mask != 0) uv_mutex_destroy(&fifo->lock);
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = 0;
    fifo->mask = 0;
    fifo->data = nullptr;
}

int __kfifo_init(__kfifo *fifo, void *buffer, uint32_t size, uint32_t esize) {
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = esize;
    fifo->mask = 0;
    fifo->data = buffer;
    if (esize == 0) return kEinval;
    uint32_t count = size / esize;
    if (count < 2) return kEinval;
    // Rounding down keeps the ring inside the caller's storage.
    if (!IsPowerOfTwo(count)) count = RounddownPowOfTwo(count);
    fifo->mask = count - 1;
    uv_mutex_init(&fifo->lock);
    return 0;
}

uint32_t __kfifo_in(__kfifo *fifo, const void *buf, uint32_t len) {
    len = Min(len, Unused(fifo));
    kfifo_copy_in(fifo, buf, len, fifo->in);
    fifo->in += len;
    return len;
}

uint32_t __kfifo_out_peek(__kfifo *fifo, void *buf, uint32_t len) {
    len = Min(len, Used(fifo));
    kfifo_copy_out(fifo, buf, len, fifo->out);
    return len;
}

uint32_t __kfifo_out(__kfifo *fifo, void *buf, uint32_t len) {
    len = __kfifo_out_peek(fifo, buf, len);
    fifo->out += len;
    return len;
}

uint32_t __kfifo_max_r(uint32_t len, uint32_t recsize) {
    if (recsize >= 4) return len;
    uint32_t max = static_cast<uint32_t>((UINT64_C(1) << (8 * recsize)) - 1);
    return Min(len, max);
}

uint32_t __kfifo_len_r(__kfifo *fifo, uint32_t recsize) {
    return PeekRecordLen(fifo, recsize);
}

uint32_t __kfifo_in_r(__kfifo *fifo, const void *buf, uint32_t len, uint32_t recsize) {
    // A longer record would be stored under a truncated length and misread the
    // rest of the FIFO; checked first so that len + recsize cannot wrap.
    if (len > PrefixLimit(recsize)) return 0;
    if (len + recsize > Unused(fifo)) return 0;
    Bytes(fifo)[fifo->in & fifo->mask] = static_cast<uint8_t>(len);
    if (recsize > 1) Bytes(fifo)[(fifo->in + 1) & fifo->mask] = static_cast<uint8_t>(len >> 8);
    kfifo_copy_in(fifo, buf, len, fifo->in + recsize);
    fifo->in += len + recsize;
    return len;
}

uint32_t __kfifo_out_peek_r(__kfifo *fifo, void *buf, uint32_t len, uint32_t recsize) {
    if (fifo->in == fifo->out) return 0;
    uint32_t n;
    return kfifo_out_copy_r(fifo, buf, len, recsize, &n);
}

uint32_t __kfifo_out_r(__kfifo *fifo, void *buf, uint32_t len, uint32_t recsize) {
    if (fifo->in == fifo->out) return 0;
    uint32_t n;
    uint32_t copied = kfifo_out_copy_r(fifo, buf, len, recsize, &n);
    // The whole record goes, even when buf took only part of it.
    fifo->out += n + recsize;
    return copied;
}

void __kfifo_skip_r(__kfifo *fifo, uint32_t recsize) {
    fifo->out += PeekRecordLen(fifo, recsize) + recsize;
}
