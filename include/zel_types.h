/* Records shared by several families of the framework. */
#ifndef ZEL_TYPES_H
#define ZEL_TYPES_H

#include "zel_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One text field of a multipart upload form; lists are linked through next. */
typedef struct PostParam {
    char name[64];           /* at most 63 characters */
    char value[1024];        /* at most 1023 characters */
    struct PostParam *next;  /* next field, or NULL */
} PostParam;

#ifdef __cplusplus
}
#endif

#endif /* ZEL_TYPES_H */
