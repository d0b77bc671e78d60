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

/* ---- Setting up and elements -------------------------------------------- */
/** The smallest power of two above a number.
 *
 * Returns: 1 for 0, 8 for 5, 16 for 8 (a power of two gives the next one), 0
 * for any n of 2^31 or more.
 * Threads: any thread (no state).
 * Ownership: nothing is handed out.
 * Example: docs/fifo.md, "Setting up".
 * See also: __kfifo_alloc.
 */
ZEL_API uint32_t roundup_pow_of_two(uint32_t n);

/** Sets up a FIFO of size elements of esize bytes on the heap.
 *
 * A size that is not a power of two is rounded up (a power of two is kept); the
 * capacity is printed on standard output as "+++++++++++kfifo malloc size =
 * %u\n", whatever follows. The lock is initialised on success.
 *
 * Returns: 0; -22 (ZEL_FIFO_INVALID) for a capacity below 2 (size 0 or 1, or
 * above 2^31 and no power of two) or an esize of 0; -12 (ZEL_FIFO_NO_MEMORY)
 * when size * esize exceeds 32 bits or the allocation fails. On failure data is
 * NULL and mask, in and out are 0: use such a FIFO for nothing but
 * __kfifo_free.
 * Threads: any thread; the record is not shared yet.
 * Ownership: the storage is the FIFO's: release it with __kfifo_free.
 * Example: docs/fifo.md, "Example".
 * See also: __kfifo_free, __kfifo_init, roundup_pow_of_two.
 */
ZEL_API int __kfifo_alloc(struct __kfifo *fifo, uint32_t size, uint32_t esize);

/** Releases a FIFO set up by __kfifo_alloc and clears the record.
 *
 * Frees the storage, destroys the lock of a FIFO that was set up, and sets
 * every field to 0. It may be called on a FIFO whose __kfifo_alloc failed.
 * Never call it on a FIFO of __kfifo_init: it would free the caller's storage;
 * destroy that one's lock with uv_mutex_destroy instead.
 *
 * Returns: nothing.
 * Threads: any thread, once no other thread uses the FIFO.
 * Ownership: the storage is gone after the call.
 * Example: docs/fifo.md, "Example".
 * See also: __kfifo_alloc.
 */
ZEL_API void __kfifo_free(struct __kfifo *fifo);

/** Sets up a FIFO on the caller's storage.
 *
 * Uses size / esize elements of buffer, rounded down to a power of two so that
 * the ring stays inside it (15 bytes of 1-byte elements: 8). Nothing is
 * allocated or printed; the storage needs no alignment. The lock is initialised
 * on success.
 *
 * Returns: 0, or -22 (ZEL_FIFO_INVALID) for fewer than 2 elements or an esize
 * of 0 (mask 0, data buffer).
 * Threads: any thread; the record is not shared yet.
 * Ownership: buffer stays the caller's and must outlive the FIFO; end it with
 * uv_mutex_destroy(&fifo->lock), not __kfifo_free.
 * Example: docs/fifo.md, "Example".
 * See also: __kfifo_alloc.
 */
ZEL_API int __kfifo_init(struct __kfifo *fifo, void *buffer, uint32_t size, uint32_t esize);

/** Puts elements in, as many as there is room for.
 *
 * Copies up to len elements of esize bytes from buf; a copy that reaches the
 * end of the storage goes on at its start.
 *
 * Returns: the number of elements put in (0 when full, or for a FIFO whose
 * set-up failed).
 * Threads: no call takes the lock or orders memory: a FIFO shared between
 * threads is used under its lock, taken by the caller around each call.
 * Ownership: buf stays the caller's; the elements are copied.
 * Example: docs/fifo.md, "Example".
 * See also: __kfifo_out, __kfifo_in_r.
 */
ZEL_API uint32_t __kfifo_in(struct __kfifo *fifo, const void *buf, uint32_t len);

/** Copies elements out without taking them.
 *
 * Returns: the number of elements copied to buf (up to len; 0 when empty); the
 * FIFO is unchanged.
 * Threads: as __kfifo_in: the caller serialises the calls on a shared FIFO.
 * Ownership: buf is the caller's and takes len * esize bytes.
 * Example: docs/fifo.md, "Elements".
 * See also: __kfifo_out.
 */
ZEL_API uint32_t __kfifo_out_peek(struct __kfifo *fifo, void *buf, uint32_t len);

/** Takes elements out.
 *
 * Copies up to len elements to buf and takes them out; a NULL buf drops them.
 *
 * Returns: the number of elements taken out (0 when empty).
 * Threads: as __kfifo_in: the caller serialises the calls on a shared FIFO.
 * Ownership: buf is the caller's and takes len * esize bytes.
 * Example: docs/fifo.md, "Example".
 * See also: __kfifo_in, __kfifo_out_peek.
 */
ZEL_API uint32_t __kfifo_out(struct __kfifo *fifo, void *buf, uint32_t len);

/* ---- Records ------------------------------------------------------------- */
/** A record length capped to what a prefix of recsize bytes can hold.
 *
 * Records live on a FIFO with esize 1, each after a little-endian length prefix
 * of recsize (1 or 2) bytes.
 *
 * Returns: len capped at 255 (recsize 1), 65535 (2) or 2^24 - 1 (3); len for 4
 * or more.
 * Threads: any thread (no state).
 * Ownership: nothing is handed out.
 * Example: docs/fifo.md, "Records".
 * See also: __kfifo_in_r.
 */
ZEL_API uint32_t __kfifo_max_r(uint32_t len, uint32_t recsize);

/** The length of the first record.
 *
 * It reads the prefix without looking at the fill level: call it only when the
 * FIFO holds a record (in != out).
 *
 * Returns: the first record's payload length in bytes.
 * Threads: as __kfifo_in: the caller serialises the calls on a shared FIFO.
 * Ownership: nothing is handed out.
 * Example: docs/fifo.md, "Records".
 * See also: __kfifo_out_r, __kfifo_skip_r.
 */
ZEL_API uint32_t __kfifo_len_r(struct __kfifo *fifo, uint32_t recsize);

/** Stores one record whole, or nothing.
 *
 * Writes the prefix of recsize (1 or 2) bytes and len bytes of buf. A record
 * longer than its prefix can hold (255 for recsize 1, 65535 for 2 or more) is
 * refused rather than stored under a cut length: cap it with __kfifo_max_r
 * first if a truncated record is what you want.
 *
 * Returns: len; 0 with nothing stored when len + recsize exceeds the free room
 * or len is too long for the prefix. An empty record (len 0) is stored and also
 * gives 0.
 * Threads: as __kfifo_in: the caller serialises the calls on a shared FIFO.
 * Ownership: buf stays the caller's; the bytes are copied.
 * Example: docs/fifo.md, "Example".
 * See also: __kfifo_out_r, __kfifo_max_r.
 */
ZEL_API uint32_t __kfifo_in_r(struct __kfifo *fifo, const void *buf, uint32_t len, uint32_t recsize);

/** Copies the first record's payload out without taking it.
 *
 * Returns: the bytes copied to buf: the record's length, or len when the record
 * is longer; 0 on an empty FIFO. The FIFO is unchanged.
 * Threads: as __kfifo_in: the caller serialises the calls on a shared FIFO.
 * Ownership: buf is the caller's and takes len bytes.
 * Example: docs/fifo.md, "Records".
 * See also: __kfifo_out_r, __kfifo_len_r.
 */
ZEL_API uint32_t __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, uint32_t len, uint32_t recsize);

/** Takes the first record out.
 *
 * Copies at most len bytes of its payload to buf and consumes the whole record,
 * even when buf takes only part of it (the rest is lost).
 *
 * Returns: the bytes copied; 0 on an empty FIFO.
 * Threads: as __kfifo_in: the caller serialises the calls on a shared FIFO.
 * Ownership: buf is the caller's and takes len bytes.
 * Example: docs/fifo.md, "Example".
 * See also: __kfifo_in_r, __kfifo_out_peek_r, __kfifo_len_r.
 */
ZEL_API uint32_t __kfifo_out_r(struct __kfifo *fifo, void *buf, uint32_t len, uint32_t recsize);

/** Drops the first record.
 *
 * It does not look at the fill level: call it only when the FIFO holds a record
 * (in != out).
 *
 * Returns: nothing.
 * Threads: as __kfifo_in: the caller serialises the calls on a shared FIFO.
 * Ownership: nothing is handed out.
 * Example: docs/fifo.md, "Records".
 * See also: __kfifo_out_r.
 */
ZEL_API void __kfifo_skip_r(struct __kfifo *fifo, uint32_t recsize);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_FIFO_H */
