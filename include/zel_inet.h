/* Network transfers: asynchronous downloads and web-service posts on the
 * module's loop, a blocking multipart upload, and SMTP mail.
 *
 *   InetInit();                                  once, on the loop's thread
 *   const char *id = InetHttpDlFileAsync("https://host/fw.bin", "/mnt/UDISK/fw.bin",
 *                                        OnDone, OnProgress, NULL);
 *
 * Results (returned, or passed to a completion callback as `result`):
 *     0    success
 *    -1    invalid argument (upload, mail)
 *   -20    a transfer handle or a mail object cannot be created
 *   -28    timed out or cancelled (the caller's cancel, a watchdog cut)
 *   -33    sending the mail failed
 *   -34    the upload failed
 *   -N     in a completion callback: libcurl's result code N, negated */
#ifndef ZEL_INET_H
#define ZEL_INET_H

#include <stdint.h>

#include "zel_export.h"
#include "zel_result.h"
#include "zel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Exactly one per asynchronous request. Downloads: pData NULL, size the bytes
 * written, pPath the destination. Posts: pData the answer (NULL when nothing
 * arrived), size its length, pPath "". Every pointer is valid only during the call. */
typedef void (*InetResultCb)(const char *pData, uint32_t size, const char *pUrl, const char *pPath,
                             const char *pReqId, int result, void *pUserData);
/* Download progress, 0 to 100. */
typedef void (*InetProgressCb)(const char *pUrl, const char *pReqId, uint8_t percent, void *pUserData);

/* The SMTP account of InetSmtpSendEmail; it belongs to the caller. */
typedef struct InetSmtpConfig {
    const char *pUserName;
    const char *pPassword;
    const char *pSmtpServer;
    int16_t smtpPort;
} InetSmtpConfig;

/* Threads: the asynchronous calls below (InetHttpDlFileAsync,
 * InetHttpWebServicePostAsync, InetCancelDownload, InetUnInit) belong to the
 * loop's thread, the thread that called InetInit; from any other thread they
 * are refused with a LOG_Error line and change nothing. They may be called
 * from the engine's own progress and completion callbacks: a transfer started
 * there is handed to libcurl once the callback has returned, a cancel made in
 * a progress callback reports its -28 then, and InetUnInit takes effect then.
 * No transfer holds the loop: each turn of the loop gives the transfers a
 * bounded share, and a working file is copied to its destination in libuv's
 * worker pool (docs/network.md, "The loop's turns"). */

/* Starts the transfer engine on the bus engine's loop (libuv's default loop
 * before the bus engine runs). 0, or libcurl's global initialisation error. */
ZEL_API int InetInit(void);
/* Stops the engine: requests not reported yet get -28. */
ZEL_API void InetUnInit(void);

/* Downloads pUrl into pPath (NULL: "./" and the URL's last part). Returns the
 * request identifier (valid until the request is released, see docs/network.md)
 * or NULL when the download did not start. A destination is never opened
 * through another user's link in a sticky world-writable folder, nor when it
 * is not a regular file; one reached through a working file is replaced only
 * by a download that succeeded. Call on the loop's thread. */
ZEL_API const char *InetHttpDlFileAsync(const char *pUrl, const char *pPath, InetResultCb pResultCb,
                                        InetProgressCb pProgressCb, void *pUserData);
/* Cancels a download or a post by identifier: its completion callback gets
 * -28 (at once; from a progress callback, once that has returned) and nothing
 * follows. Always 0. */
ZEL_API int InetCancelDownload(const char *pReqId);

/* Posts pBody (NULL: a GET) and hands the answer to pResultCb. Returns the
 * request identifier or NULL. Call on the loop's thread. */
ZEL_API const char *InetHttpWebServicePostAsync(const char *pUrl, const char *pBody, InetResultCb pResultCb,
                                                void *pUserData);

/* Sends the file as the form part "file", then the fields in list order, as
 * one multipart POST; blocks until it ends. 0, -1, -20 or -34. */
ZEL_API int InetHttpUploadFileSync(const char *pUrl, const char *pFilePath, PostParam *pParams);

/* Sends one HTML mail; pTo, pCc and pAttachments are NULL-terminated arrays
 * (or NULL), at least one of pTo and pCc given. Blocks. 0, -1, -20 or -33. */
ZEL_API int InetSmtpSendEmail(const char *pFrom, const char *const *pTo, const char *const *pCc,
                              const char *pSubject, const char *pBodyHtml, const char *const *pAttachments,
                              const InetSmtpConfig *pConfig);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_INET_H */
