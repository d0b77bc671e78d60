/* Hex encoding and hex dumps. */
#ifndef ZEL_HEX_H
#define ZEL_HEX_H

#include <stddef.h>

#include "zel_export.h"
#include "zel_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every prefix type but DUMP_PREFIX_ADDRESS shows the offset, DUMP_PREFIX_NONE
 * included. */
enum {
    DUMP_PREFIX_NONE = 0,
    DUMP_PREFIX_ADDRESS = 1,   /* each row starts with its address ("%p") */
    DUMP_PREFIX_OFFSET = 2     /* each row starts with its offset ("%.8x") */
};

/* Writes 2 * count lower-case hex digits to dst (no terminator); returns dst + 2 * count. */
ZEL_API char *ZEL_bin2hex(char *dst, const void *src, size_t count);
/* 0..15 for a hex digit, -1 for anything else. */
ZEL_API int hex_to_bin(char ch);
/* One row of at most rowsize (16 or 32; others mean 16) bytes of buf as text in
 * linebuf, in groups of groupsize (1, 2, 4 or 8) bytes, with the ASCII column
 * when ascii is non-zero; always terminated, cut to fit (a linebuflen of 0 leaves
 * linebuf untouched). */
ZEL_API void hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize,
                                char *linebuf, size_t linebuflen, int ascii);
/* The rows of len bytes to stdout, each "<prefix_str><address or offset>: <row>",
 * then an empty line. A NULL prefix_str counts as "". */
ZEL_API void print_hex_dump(const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                            const void *buf, int len, int ascii);
ZEL_API void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, int len);
/* The rows of print_hex_dump without its final empty line, in one malloc'ed text
 * (free() it); "" for a len of 0 or less. The rows are built in a growable
 * string, whose block is the result: running out of memory while building them
 * ends the process with status -1 (the growable string's rule). */
ZEL_API char *format_hex_buf(const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                             const void *buf, int len, int ascii);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_HEX_H */
