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

ZEL_API uint32_t roundup_pow_of_two(uint32_t n);

ZEL_API int __kfifo_alloc(struct __kfifo *fifo, uint32_t size, uint32_t esize);
ZEL_API void __kfifo_free(struct __kfifo *fifo);
ZEL_API int __kfifo_init(struct __kfifo *fifo, void *buffer, uint32_t size, uint32_t esize);
ZEL_API uint32_t __kfifo_in(struct __kfifo *fifo, const void *buf, uint32_t len);
ZEL_API uint32_t __kfifo_out_peek(struct __kfifo *fifo, void *buf, uint32_t len);
ZEL_API uint32_t __kfifo_out(struct __kfifo *fifo, void *buf, uint32_t len);

ZEL_API uint32_t __kfifo_max_r(uint32_t len, uint32_t recsize);
ZEL_API uint32_t __kfifo_len_r(struct __kfifo *fifo, uint32_t recsize);
ZEL_API uint32_t __kfifo_in_r(struct __kfifo *fifo, const void *buf, uint32_t len, uint32_t recsize);
ZEL_API uint32_t __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, uint32_t len, uint32_t recsize);
ZEL_API uint32_t __kfifo_out_r(struct __kfifo *fifo, void *buf, uint32_t len, uint32_t recsize);
ZEL_API void __kfifo_skip_r(struct __kfifo *fifo, uint32_t recsize);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_FIFO_H */
