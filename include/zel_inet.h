/* Network transfers: asynchronous downloads and web-service posts on the
 * module's loop, a blocking multipart upload, and SMTP mail.
 *
 *   InetInit();                                  once, on the loop's thread
 *   const char *id = InetHttpDlFileAsync("https://host/fw.bin", "/mnt/UDISK/fw.bin",
 *                                        OnDone, OnProgress, NULL);
 *
 * Results (returned, or passed to a completion callback as `result`; the
 * names are those of zel_result.h):
 *     0    success (ZEL_OK)
 *    -1    invalid argument (upload, mail) (ZEL_INET_BAD_ARGUMENT)
 *   -20    a transfer handle or a mail object cannot be created (ZEL_INET_NO_HANDLE)
 *   -28    timed out or cancelled (the caller's cancel, a watchdog cut) (ZEL_INET_TIMED_OUT)
 *   -33    sending the mail failed (ZEL_INET_MAIL_FAILED)
 *   -34    the upload failed (ZEL_INET_UPLOAD_FAILED)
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

/** Starts the transfer engine on the module's loop.
 *
 * The loop is GetDBusDefaultLoop(): the bus engine's loop once it runs, libuv's
 * default loop before. DBusWithLibuvInit calls it; a program without the bus
 * calls it itself, on the thread that will run that loop. The settings
 * Global.Network.TurnMaxUs, TurnMaxBytes and TurnMaxStarts are read here. A
 * second call while the engine runs changes nothing.
 *
 * Returns: 0 (also when the engine already runs), or libcurl's positive global
 * initialisation error (27 (ZEL_INET_INIT_NO_MEMORY) when the multi handle
 * cannot be made).
 * Threads: call it on the loop's thread: that thread becomes the engine's own,
 * and the asynchronous calls are refused from any other.
 * Ownership: nothing is handed out; InetUnInit releases what it takes.
 * Example: docs/network.md, "Engine"; examples/player.c (through the bus
 * start-up).
 * See also: InetUnInit, InetHttpDlFileAsync, GetDBusDefaultLoop.
 */
ZEL_API int InetInit(void);

/** Stops the transfer engine.
 *
 * Every request not reported yet gets its completion callback with -28
 * (ZEL_INET_TIMED_OUT), inside this call; a download past its transfer (its
 * file being flushed, closed or copied) gets it too, and its file is dealt with
 * as a cancelled one's when the loop runs next. Then the sockets close, the
 * timers stop and libcurl is released. InetInit may start it again on the same
 * loop. Called from one of the engine's callbacks it takes effect once that
 * callback has returned; while it ends the requests, their callbacks cannot
 * start new ones.
 *
 * Returns: nothing.
 * Threads: the loop's thread only; from another thread it is refused with the
 * LOG_Error line "InetUnInit called outside the loop's thread: refused" and
 * changes nothing. The completion callbacks run on the loop's thread, inside
 * this call.
 * Ownership: the request identifiers of the ended requests are released once
 * their files are dealt with; do not use them after their report.
 * Example: docs/network.md, "Engine".
 * See also: InetInit, InetCancelDownload.
 */
ZEL_API void InetUnInit(void);

/** Downloads a URL into a file, on the loop.
 *
 * pUrl must start with http:// or https:// (any case); pPath NULL or "" means
 * "./" and the URL's last part. When /tmp has 100 MiB free and the destination
 * is not under /tmp/, the data goes to a working file under /tmp/dl first and
 * replaces the destination only when the download succeeded. A destination is
 * never opened through another user's link in a sticky world-writable folder,
 * nor when it is not a regular file. pProgressCb (may be NULL) gets 0 to 100
 * per libcurl progress call, 0 while the size is unknown. The transfer fails
 * with -28 (ZEL_INET_TIMED_OUT) on libcurl's limits: no connection within 10 s,
 * or below 10,000 bytes/s for 10 s; redirects are not followed and an HTTP
 * error status is not a failure.
 *
 * Returns: the request identifier (a 36-character lower-case UUID), or NULL
 * when the download did not start: no URL or no pResultCb, a scheme other than
 * http or https, the engine not started or stopping, a call from another
 * thread, a path longer than 255 bytes, a destination that cannot or must not
 * be opened (each refusal but the first is logged at LOG_Error). No callback
 * runs for a NULL.
 * Errors: pResultCb gets exactly one report: 0 (done; size the bytes written);
 * -28 (ZEL_INET_TIMED_OUT) timed out, cancelled, cut by the watchdog or ended
 * by InetUnInit; -23 (ZEL_INET_WRITE_ERROR) the file could not be written, or
 * the copy from the working file failed (the data stays there, logged "Download
 * kept in ..."); -2 (ZEL_INET_UNWATCHED) a start deferred from a callback that
 * libcurl refused, or a socket the loop cannot watch; or -N for libcurl's
 * result N: -6 (ZEL_INET_UNKNOWN_HOST) host not resolved, -7
 * (ZEL_INET_CONNECT_FAILED) no connection, -60 (ZEL_INET_PEER_UNTRUSTED)
 * untrusted certificate, and the others.
 * Threads: the loop's thread (the one that called InetInit) only; from another
 * thread it is refused (LOG_Error "... called outside the loop's thread:
 * refused") and returns NULL. Both callbacks run on the loop's thread; they may
 * start, cancel and stop transfers (a start made there is handed to libcurl
 * once the callback has returned).
 * Ownership: the identifier belongs to the engine and is valid until the
 * request is released: right after its completion callback returns, or, after a
 * cancel, once the transfer has wound down (a second at most); copy it to keep
 * it. The URL and the path are copied. Every pointer a callback gets is valid
 * only during that call.
 * Example: examples/player.c (StartDownload, OnDownloaded); docs/network.md,
 * "Downloads".
 * See also: InetCancelDownload, InetInit, InetHttpWebServicePostAsync.
 */
ZEL_API const char *InetHttpDlFileAsync(const char *pUrl, const char *pPath, InetResultCb pResultCb,
                                        InetProgressCb pProgressCb, void *pUserData);

/** Cancels a download or a post by its identifier.
 *
 * The request's completion callback runs with -28 (ZEL_INET_TIMED_OUT), pData
 * NULL and size the bytes so far, and that is the request's one report. Called
 * from plain loop code (a timer, a bus callback, a completion callback) the
 * report is made at once, inside this call, before it returns. Called from a
 * progress callback (which runs inside libcurl) the report is made once libcurl
 * has returned, on the loop's next turn, never inside the progress callback. No
 * byte is written after the cancel: a download written directly keeps what
 * came, one through a working file leaves its destination as it was. An
 * unknown, released or already cancelled identifier does nothing.
 *
 * Returns: always 0.
 * Threads: the loop's thread only; from another thread it is refused with a
 * LOG_Error line and cancels nothing. The completion callback runs on the
 * loop's thread.
 * Ownership: pReqId is only read; after the report the identifier may be
 * released at any time.
 * Example: docs/network.md, "Downloads" (the cancel from a progress callback).
 * See also: InetHttpDlFileAsync, InetHttpWebServicePostAsync, InetUnInit.
 */
ZEL_API int InetCancelDownload(const char *pReqId);

/** Posts to a web service, on the loop, and hands the answer to a callback.
 *
 * pBody goes as a POST with libcurl's form-encoded content type and the user
 * agent "libcurl-agent/1.0"; NULL or "" makes it a GET. The answer is held in
 * memory up to Global.Network.PostAnswerMaxBytes bytes (default 4 MiB).
 *
 * Returns: the request identifier, or NULL when the post did not start: no URL
 * or no pResultCb, a scheme other than http or https, the engine not started or
 * stopping, a call from another thread, libcurl refused the handle ("Add Handle
 * Error"). No callback runs for a NULL.
 * Errors: pResultCb gets exactly one report: 0 with the answer in pData
 * (NUL-terminated after size bytes; NULL when nothing arrived); -63
 * (ZEL_INET_TOO_LARGE) for an answer above the cap (pData NULL, size 0); -28
 * (ZEL_INET_TIMED_OUT) timed out, cancelled, cut by the watchdog (data stopped
 * for more than 10 s) or ended by InetUnInit (no answer); or -N for libcurl's
 * result N with whatever part of the answer had arrived. pPath is "".
 * Threads: the loop's thread only (refused from another, returning NULL); the
 * callback runs on the loop's thread.
 * Ownership: pBody and pUrl are copied: the caller may free them as soon as the
 * call returns. The identifier belongs to the engine and is valid as
 * InetHttpDlFileAsync's is (until the callback has returned; after a cancel,
 * until the transfer has wound down). The answer is freed right after the
 * callback returns: copy what you keep.
 * Example: docs/network.md, "Web-service posts".
 * See also: InetCancelDownload, InetHttpDlFileAsync, InetInit.
 */
ZEL_API const char *InetHttpWebServicePostAsync(const char *pUrl, const char *pBody, InetResultCb pResultCb,
                                                void *pUserData);

/** Uploads a file and text fields as one multipart form POST, blocking.
 *
 * The file goes first as the part "file" (its base name as file name), read
 * from disk while sending; then one part per PostParam of the list, in order.
 * The answer's body is dropped; redirects are not followed.
 *
 * Returns: 0 when the server took the file (a status below 400); -1
 * (ZEL_INET_BAD_ARGUMENT) for a NULL or empty pUrl or pFilePath or a scheme
 * other than http or https; -20 (ZEL_INET_NO_HANDLE) when no transfer handle
 * can be made or memory ran out; -34 (ZEL_INET_UPLOAD_FAILED) when the file is
 * missing or no regular file, the transfer failed, or the server answered 400
 * or more. Each failure is logged at LOG_Error.
 * Threads: any thread, several at once; it does not use the loop. It blocks for
 * the whole transfer (about 10 s at most without a connection, no limit once
 * connected): call it on a thread of your own, not the loop's. libcurl's
 * process-wide set-up is InetInit's: call that once before.
 * Ownership: pParams is only read; the names and values are copied.
 * Example: docs/network.md, "Upload".
 * See also: InetInit, HttpPostLogFile.
 */
ZEL_API int InetHttpUploadFileSync(const char *pUrl, const char *pFilePath, PostParam *pParams);

/** Sends one HTML mail through an SMTP server, blocking.
 *
 * pTo, pCc and pAttachments are NULL-terminated arrays (or NULL), and at least
 * one of pTo and pCc is given; pSubject and pBodyHtml NULL mean "". Port 465 is
 * TLS from the first byte; on any other port STARTTLS is used when the server
 * offers it, and without it the login and the mail go in the clear. A
 * certificate is verified against Global.Network.CaFile.
 *
 * Returns: 0 when the server accepted the mail; -1 (ZEL_INET_BAD_ARGUMENT) for
 * a bad argument (pConfig NULL, no password, user name or server, a server
 * address with a scheme other than smtp:// or smtps://, pFrom NULL, pTo and pCc
 * both NULL); -20 (ZEL_INET_NO_HANDLE) when the mail cannot be made or memory
 * ran out; -33 (ZEL_INET_MAIL_FAILED) when sending failed (no recipient, an
 * attachment that cannot be read or is no regular file, a header line too long,
 * no connection, TLS, login or the server refused). Each failure is logged at
 * LOG_Error, the password never.
 * Threads: any thread, several at once; it needs neither the loop nor InetInit.
 * It blocks until the server has answered: call it on a thread of your own.
 * Ownership: every argument belongs to the caller and is only read during the
 * call.
 * Example: docs/network.md, "Mail".
 * See also: InetHttpUploadFileSync.
 */
ZEL_API int InetSmtpSendEmail(const char *pFrom, const char *const *pTo, const char *const *pCc,
                              const char *pSubject, const char *pBodyHtml, const char *const *pAttachments,
                              const InetSmtpConfig *pConfig);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_INET_H */
