/* Power-of-two ring buffer of fixed-size elements, with a variant for
 * records that carry a 1- or 2-byte little-endian length prefix.
 *
 *   struct __kfifo f;
 *   __kfifo_alloc(&f, 1024, sizeof(uint32_t));
 *   __kfifo_in(&f, samples, n);
 *   got = __kfifo_out(&f, dst, n);
 *
 * No call takes `lock`; callers that share a FIFO between threads take it around
 * each call. */
#ifndef ZEL_FIFO_H
#define ZEL_FIFO_H

#include <stdint.h>
#include <uv.h>

#include "zel_export.h"
#include "zel_result.h"

#ifdef __cplusplus
extern "C" {
#endif

struct __kfifo {
    uint32_t in;     /* elements ever put in, modulo 2^32 */
    uint32_t out;    /* elements ever taken out, modulo 2^32 */
    uint32_t mask;   /* capacity - 1; 0 while not set up */
    uint32_t esize;  /* bytes per element */
    void *data;      /* capacity * esize bytes */
    uv_mutex_t lock;
};

/* The smallest power of two above n: 0 gives 1, 8 gives 16, n >= 2^31 gives 0. */
ZEL_API uint32_t roundup_pow_of_two(uint32_t n);

/* size elements of esize bytes; size is rounded up to a power of two (a power of
 * two is kept) and printed as "+++++++++++kfifo malloc size = %u\n" on stdout.
 * 0, -22 (capacity below 2, or esize 0) or -12 (no memory, or size * esize beyond
 * 32 bits). On failure data is NULL and mask 0. */
ZEL_API int __kfifo_alloc(struct __kfifo *fifo, uint32_t size, uint32_t esize);
/* Frees data (from __kfifo_alloc) and clears the record. */
ZEL_API void __kfifo_free(struct __kfifo *fifo);
/* A FIFO on the caller's size bytes: size / esize elements, rounded down to a
 * power of two. 0, or -22 for fewer than 2 elements or esize 0. */
ZEL_API int __kfifo_init(struct __kfifo *fifo, void *buffer, uint32_t size, uint32_t esize);
/* Element counts in and out; buf NULL in __kfifo_out drops the elements. */
ZEL_API uint32_t __kfifo_in(struct __kfifo *fifo, const void *buf, uint32_t len);
ZEL_API uint32_t __kfifo_out_peek(struct __kfifo *fifo, void *buf, uint32_t len);
ZEL_API uint32_t __kfifo_out(struct __kfifo *fifo, void *buf, uint32_t len);

/* Records on a FIFO with esize 1, each after a little-endian length prefix of
 * recsize (1 or 2) bytes. */
ZEL_API uint32_t __kfifo_max_r(uint32_t len, uint32_t recsize);
/* Length of the first record; only on a FIFO that holds one. */
ZEL_API uint32_t __kfifo_len_r(struct __kfifo *fifo, uint32_t recsize);
/* len, or 0 (nothing stored) when the record does not fit whole or is longer
 * than its prefix can hold (255 for recsize 1, 65535 for 2). */
ZEL_API uint32_t __kfifo_in_r(struct __kfifo *fifo, const void *buf, uint32_t len, uint32_t recsize);
ZEL_API uint32_t __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, uint32_t len, uint32_t recsize);
/* Consumes the whole first record even when buf takes only len bytes of it. */
ZEL_API uint32_t __kfifo_out_r(struct __kfifo *fifo, void *buf, uint32_t len, uint32_t recsize);
/* Drops the first record; only on a FIFO that holds one. */
ZEL_API void __kfifo_skip_r(struct __kfifo *fifo, uint32_t recsize);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_FIFO_H */
