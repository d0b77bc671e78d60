/* The fields of the shared records, listed once and measured twice: by the C
 * compiler (layout_c.c) and by the C++ compiler (layout_test.cpp). Modules
 * written in C and the library written in C++ must see the same records. */
#ifndef ZEL_TEST_LAYOUT_ROWS_H
#define ZEL_TEST_LAYOUT_ROWS_H

#include <stddef.h>

#include "zel_bus.h"
#include "zel_fifo.h"
#include "zel_log.h"
#include "zel_types.h"

/* The row macros turn a record or a field into one table row: its name as text, its offset and its
   size. ZEL_LAYOUT_ROWS strings those rows together, so a compiler that expands it into an array
   writes down its own view of the records. layout_c.c defines the C array and its count, and
   layout_test.cpp builds a second array and compares the two index by index, once the counts
   agree. In C a struct tag alone names no type, so the alias lets the macros take this record by a
   plain name. */
typedef struct __kfifo ZelKfifoRecord;

/* The C++ test reads rows that the C compiler laid out, so this struct must itself look the same
   to both languages. */
typedef struct ZelLayoutRow {
    const char *record;
    const char *field; /* "" for the whole record */
    size_t offset;
    size_t size;
} ZelLayoutRow;

/* The operand of sizeof is not evaluated, so the null pointer is not followed. Neither offsetof
   nor sizeof takes a bit-field, so such a member can't be listed. */
#define ZEL_LAYOUT_FIELD(T, f) \
    { #T, #f, offsetof(T, f), sizeof(((T *)0)->f) }
/* The whole size also shows a difference in padding after the last field, which no field row would
   reveal. */
#define ZEL_LAYOUT_RECORD(T) \
    { #T, "", 0, sizeof(T) }

/* The order of rows is free, but both arrays must come from this one list. */
#define ZEL_LAYOUT_ROWS                                                                                             \
    ZEL_LAYOUT_RECORD(ModInfo), ZEL_LAYOUT_FIELD(ModInfo, modId), ZEL_LAYOUT_FIELD(ModInfo, pObjPath),              \
        ZEL_LAYOUT_FIELD(ModInfo, pBusName), ZEL_LAYOUT_RECORD(BusMsgRecord),                                       \
        ZEL_LAYOUT_FIELD(BusMsgRecord, srcModId), ZEL_LAYOUT_FIELD(BusMsgRecord, dstMask),                          \
        ZEL_LAYOUT_FIELD(BusMsgRecord, busCmd), ZEL_LAYOUT_FIELD(BusMsgRecord, msgSize),                            \
        ZEL_LAYOUT_FIELD(BusMsgRecord, reserved), ZEL_LAYOUT_FIELD(BusMsgRecord, pMsgText),                         \
        ZEL_LAYOUT_FIELD(BusMsgRecord, msgKind), ZEL_LAYOUT_RECORD(WorkDayRecord),                                  \
        ZEL_LAYOUT_FIELD(WorkDayRecord, synced), ZEL_LAYOUT_FIELD(WorkDayRecord, year),                             \
        ZEL_LAYOUT_FIELD(WorkDayRecord, dayFlags), ZEL_LAYOUT_RECORD(LibuvDBusParam),                               \
        ZEL_LAYOUT_FIELD(LibuvDBusParam, pLoop), ZEL_LAYOUT_FIELD(LibuvDBusParam, pBusLoop),                        \
        ZEL_LAYOUT_FIELD(LibuvDBusParam, pConn), ZEL_LAYOUT_FIELD(LibuvDBusParam, modId),                           \
        ZEL_LAYOUT_FIELD(LibuvDBusParam, pBusName), ZEL_LAYOUT_FIELD(LibuvDBusParam, pObjPath),                     \
        ZEL_LAYOUT_FIELD(LibuvDBusParam, pOnMsgCb), ZEL_LAYOUT_FIELD(LibuvDBusParam, pOnKeyCb),                     \
        ZEL_LAYOUT_FIELD(LibuvDBusParam, pOnDaemonCb), ZEL_LAYOUT_FIELD(LibuvDBusParam, pCfgEnv),                   \
        ZEL_LAYOUT_RECORD(LogConfigUpdate), ZEL_LAYOUT_FIELD(LogConfigUpdate, kind),                                \
        ZEL_LAYOUT_FIELD(LogConfigUpdate, setting), ZEL_LAYOUT_FIELD(LogConfigUpdate, extra),                       \
        ZEL_LAYOUT_RECORD(PostParam), ZEL_LAYOUT_FIELD(PostParam, name), ZEL_LAYOUT_FIELD(PostParam, value),        \
        ZEL_LAYOUT_FIELD(PostParam, next), ZEL_LAYOUT_RECORD(ZelKfifoRecord), ZEL_LAYOUT_FIELD(ZelKfifoRecord, in), \
        ZEL_LAYOUT_FIELD(ZelKfifoRecord, out), ZEL_LAYOUT_FIELD(ZelKfifoRecord, mask),                              \
        ZEL_LAYOUT_FIELD(ZelKfifoRecord, esize), ZEL_LAYOUT_FIELD(ZelKfifoRecord, data),                            \
        ZEL_LAYOUT_FIELD(ZelKfifoRecord, lock)

#ifdef __cplusplus
extern "C" {
#endif

/* The rows as the C compiler lays the records out. */
extern const ZelLayoutRow zel_c_layout_rows[];
/* The array above is declared without a bound, so C++ code can't take its sizeof and needs this
   count. */
extern const size_t zel_c_layout_row_count;

#ifdef __cplusplus
}
#endif

#endif /* ZEL_TEST_LAYOUT_ROWS_H */
