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

/** Encodes bytes as lower-case hex digits, without a terminator.
 *
 * Writes two digits per byte, high nibble first.
 *
 * Returns: dst + 2 * count (dst for a count of 0), where the caller puts the
 * terminator if it wants one.
 * Threads: any thread (no state).
 * Ownership: dst is the caller's and takes 2 * count bytes.
 * Example: docs/hex.md, "Example".
 * See also: hex_to_bin, format_hex_buf.
 */
ZEL_API char *ZEL_bin2hex(char *dst, const void *src, size_t count);

/** The value of one hex digit.
 *
 * Returns: 0 to 9 for '0' to '9', 10 to 15 for 'a' to 'f' and 'A' to 'F', -1
 * (ZEL_HEX_NOT_A_DIGIT) for any other character.
 * Threads: any thread (no state).
 * Ownership: nothing is handed out.
 * Example: docs/hex.md, "Example".
 * See also: ZEL_bin2hex.
 */
ZEL_API int hex_to_bin(char ch);

/** Formats one row of a hex dump into a buffer.
 *
 * At most rowsize (16 or 32; any other value means 16) bytes of buf. With
 * groupsize 2, 4 or 8 dividing the row's byte count, each group is read as one
 * number in the machine's byte order and shown zero-padded; otherwise byte by
 * byte ("41 42 43"). With ascii non-zero the row goes on with the bytes as
 * text, 0x20 to 0x7E as they are, others as '.'. A small linebuf gets as much
 * as fits; 131 bytes hold any row.
 *
 * Returns: nothing; linebuf is always terminated, except that a linebuflen of 0
 * leaves it untouched. A len of 0 gives the empty text.
 * Threads: any thread (no state).
 * Ownership: linebuf is the caller's, linebuflen bytes.
 * Example: docs/hex.md, "One row: hex_dump_to_buffer".
 * See also: print_hex_dump, format_hex_buf.
 */
ZEL_API void hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize,
                                char *linebuf, size_t linebuflen, int ascii);

/** Writes a hex dump to standard output.
 *
 * One line per row of len bytes, "<prefix_str><address or offset>: <row>" (the
 * row as hex_dump_to_buffer makes it), then one empty line; a len of 0 or less
 * writes only that. DUMP_PREFIX_ADDRESS shows each row's address ("%p"); any
 * other prefix_type, DUMP_PREFIX_NONE included, its offset ("%.8x"). A NULL
 * prefix_str counts as "". print_hex_dump_bytes is print_hex_dump with rowsize
 * 16, groupsize 1 and the text part.
 *
 * Returns: nothing.
 * Threads: any thread; the lines (and parts of lines) of dumps made at once on
 * two threads may interleave, as stdio locks each write only.
 * Ownership: every argument is only read.
 * Example: docs/hex.md, "Example".
 * See also: format_hex_buf, hex_dump_to_buffer.
 */
ZEL_API void print_hex_dump(const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                            const void *buf, int len, int ascii);
ZEL_API void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, int len);

/** Makes a hex dump as one text.
 *
 * The lines of print_hex_dump without its final empty line, in one newly
 * allocated text. The lines are written once into a growable string reserved
 * for the longest text the dump can give, whose block is returned.
 *
 * Returns: the text; "" for a len of 0 or less; never NULL: running out of
 * memory while building it ends the process with status -1 (the growable
 * string's rule).
 * Threads: any thread (no shared state).
 * Ownership: the text is the caller's: release it with free().
 * Example: docs/hex.md, "Example".
 * See also: print_hex_dump.
 */
ZEL_API char *format_hex_buf(const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                             const void *buf, int len, int ascii);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_HEX_H */
