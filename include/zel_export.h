/* Export macro shared by every public header of the framework. */
#ifndef ZEL_EXPORT_H
#define ZEL_EXPORT_H

#if defined(__GNUC__)
#define ZEL_API __attribute__((visibility("default")))
#define ZEL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ZEL_API
#define ZEL_PRINTF(fmt, args)
#endif

#endif /* ZEL_EXPORT_H */
