/* Result codes: a name for every code the framework's calls return or pass to
 * their callbacks, family by family. The values are part of the interface and
 * never change; the bare numbers stay valid wherever they were used.
 *
 *   int err;
 *   DBusConnection *conn = DBusWithLibuvInit(loop, name, OnMsg, NULL, NULL, &err);
 *   if (conn == NULL && err == ZEL_BUS_NAME_NOT_OWNED) ...
 *
 * A number belongs to the call that returned it: the same number can mean
 * different things in two families (-1, -2, -6, -7, -12 and -34 do), which the
 * comments below say at each such name. Codes passed through from a library
 * underneath (libuv's from AlarmTimerInit, libcurl's in the transfer reports,
 * pthread_create's from ZEL_RunLogService) keep that library's values; the
 * ones the framework documents are named here. */
#ifndef ZEL_RESULT_H
#define ZEL_RESULT_H

#define ZEL_OK                             0       /* success, in every family */

/* ---- Bus engine (zel_bus.h) ------------------------------------------------ */
/* DBusWithLibuvInit's *pErrno, DBusWithLibuvCfgInit. */
#define ZEL_BUS_BAD_ARGUMENT               (-1)    /* a required argument is NULL (also ZEL_BUS_SEND_TOO_LONG, ZEL_INET_BAD_ARGUMENT) */
#define ZEL_BUS_NO_SESSION_BUS             (-3)    /* no session bus: DBUS_SESSION_BUS_ADDRESS unset or nothing listening */
#define ZEL_BUS_NAME_NOT_OWNED             (-5)    /* the bus name is owned by another process, or the request failed */
#define ZEL_BUS_WATCH_REFUSED              (-6)    /* libdbus refused the watch functions (-6 is ZEL_INET_UNKNOWN_HOST in a transfer report) */
#define ZEL_BUS_TIMEOUT_REFUSED            (-7)    /* libdbus refused the timeout functions (-7 is ZEL_INET_CONNECT_FAILED in a transfer report) */
#define ZEL_BUS_MATCH_REFUSED              (-8)    /* the bus refused the broadcast match rule or the name-owner subscription */
#define ZEL_BUS_FILTER_REFUSED             (-9)    /* the message filter could not be added */
#define ZEL_BUS_NO_MEMORY                  (-20)   /* memory ran out (start-up, DBusSendToCommand, the asynchronous send's report) */
/* DBusSendToCommand, DBusBoardcastCommand, the JSON variants, OnSendDoneCallback. */
#define ZEL_BUS_SEND_TOO_LONG              (-1)    /* DBusSendToCommand: text of DBUS_MSG_MAX_PAD_SIZE bytes or more (same number as ZEL_BUS_BAD_ARGUMENT) */
#define ZEL_BUS_NO_SUCH_MODULE             (-10)   /* target not in the module table, or (broadcast) no own object path */
#define ZEL_BUS_NOT_QUEUED                 (-11)   /* not queued: text not UTF-8, no connection, libdbus refused, no loop */
#define ZEL_BUS_BROADCAST_TOO_LONG         (-12)   /* DBusBoardcastCommand: text too long (-12 is also ZEL_JSON_NO_MEMORY and ZEL_FIFO_NO_MEMORY) */
/* GetServerModeFromCC's *pErr. */
#define ZEL_BUS_SERVER_MODE_NO_ANSWER      (-2)    /* the controller's service gave no answer (-2 is also ZEL_TIMER_NOT_FOUND, ZEL_INET_UNWATCHED) */
#define ZEL_BUS_SERVER_MODE_NOT_A_NUMBER   (-1013) /* the answer is not a number */
/* CurrentIsWorkDay (1 working day and 0 day off are answers, not failures). */
#define ZEL_BUS_WORKDAY_BAD_DAY            (-1)    /* day above 365 */
#define ZEL_BUS_WORKDAY_NO_CALENDAR        (-31)   /* no calendar received yet; one is requested */
#define ZEL_BUS_WORKDAY_OTHER_YEAR         (-2)    /* the calendar is of another year; that year's is requested (also ZEL_BUS_SERVER_MODE_NO_ANSWER) */

/* ---- Record-to-JSON converter (zel_companion.h) ----------------------------- */
/* Struct2Json's and Json2Struct's *pErr and JsonRegisterType; the bus engine's
 * JSON variants return them as they are (negated errno values). */
#define ZEL_JSON_INVALID                   (-22)   /* -EINVAL: a bad or missing field, a missing function, a kind the framework owns */
#define ZEL_JSON_OUT_OF_RANGE              (-34)   /* -ERANGE: a value outside its field's range (-34 is ZEL_INET_UPLOAD_FAILED in the network) */
#define ZEL_JSON_UNSUPPORTED               (-95)   /* -ENOTSUP: a record kind nobody registered */
#define ZEL_JSON_NO_MEMORY                 (-12)   /* -ENOMEM: memory ran out (same number as ZEL_BUS_BROADCAST_TOO_LONG) */

/* ---- Network (zel_inet.h) --------------------------------------------------- */
/* Returned by InetHttpUploadFileSync and InetSmtpSendEmail, or passed to an
 * InetResultCb as result; a report's other -N values are libcurl's code N,
 * negated, and may share a number with another family's code. */
#define ZEL_INET_BAD_ARGUMENT              (-1)    /* upload, mail: a missing or refused argument (also ZEL_BUS_BAD_ARGUMENT, ZEL_TIMER_INVALID) */
#define ZEL_INET_UNWATCHED                 (-2)    /* report: the loop cannot watch the socket, or libcurl refused the transfer (-2 is also ZEL_TIMER_NOT_FOUND) */
#define ZEL_INET_UNKNOWN_HOST              (-6)    /* report: the host name cannot be resolved (-6 is ZEL_BUS_WATCH_REFUSED at bus start-up) */
#define ZEL_INET_CONNECT_FAILED            (-7)    /* report: no connection, e.g. refused (-7 is ZEL_BUS_TIMEOUT_REFUSED at bus start-up) */
#define ZEL_INET_NO_HANDLE                 (-20)   /* a transfer handle or a mail object cannot be created, or memory ran out */
#define ZEL_INET_WRITE_ERROR               (-23)   /* report: the data could not be written where it belongs (disk full, flush, close, copy) */
#define ZEL_INET_TIMED_OUT                 (-28)   /* report: cancelled, cut by the watchdog, ended by InetUnInit, or libcurl's time-out */
#define ZEL_INET_MAIL_FAILED               (-33)   /* InetSmtpSendEmail: the mail was not sent */
#define ZEL_INET_UPLOAD_FAILED             (-34)   /* InetHttpUploadFileSync: the upload failed (-34 is ZEL_JSON_OUT_OF_RANGE from the converter) */
#define ZEL_INET_PEER_UNTRUSTED            (-60)   /* report: the server's certificate is not trusted */
#define ZEL_INET_TOO_LARGE                 (-63)   /* report: a post's answer is larger than Global.Network.PostAnswerMaxBytes */
#define ZEL_INET_INIT_NO_MEMORY            (27)    /* InetInit: the engine could not be made (libcurl's out-of-memory code, not negated) */

/* ---- Log (zel_log.h) -------------------------------------------------------- */
#define ZEL_LOG_BAD_ARGUMENT               (-1)    /* UpgradLogConfigure: update is NULL (also ZEL_BUS_BAD_ARGUMENT) */
/* HttpPostLogFile: ZEL_OK, ZEL_LOG_NO_ARCHIVE or the last upload's code. */
#define ZEL_LOG_NO_ARCHIVE                 (-29)   /* the backup script left no archive; nothing was sent */
#define ZEL_LOG_UPLOAD_BAD_ADDRESS         ZEL_INET_BAD_ARGUMENT  /* -1: no log upload address, or one that is not http or https */
#define ZEL_LOG_UPLOAD_NO_HANDLE           ZEL_INET_NO_HANDLE     /* -20: no transfer handle, or memory ran out */
#define ZEL_LOG_UPLOAD_FAILED              ZEL_INET_UPLOAD_FAILED /* -34: an archive refused or not sent (-34 is also ZEL_JSON_OUT_OF_RANGE) */

/* ---- Alarm timers (zel_timer.h) --------------------------------------------- */
#define ZEL_TIMER_INVALID                  (-1)    /* refused: NULL callback, a time unreachable or past, a call a timer callback may not make */
#define ZEL_TIMER_NOT_FOUND                (-2)    /* AlarmTimerRemove: no timer of that id (-2 is also ZEL_INET_UNWATCHED, ZEL_BUS_SERVER_MODE_NO_ANSWER) */
#define ZEL_TIMER_NO_MEMORY                (-20)   /* AlarmTimerAdd's *pErr: no memory for the timer */
#define ZEL_TIMER_NO_LOOP                  (-22)   /* AlarmTimerInit: the loop is NULL (libuv's UV_EINVAL; also ZEL_FIFO_INVALID) */

/* ---- Skin tables (zel_skins.h) ---------------------------------------------- */
#define ZEL_SKINS_REGISTER_FAILED          (-1014) /* InitSkinRomDatabase: SQLite refused a table module, or db is NULL */

/* ---- FIFO (zel_fifo.h) ------------------------------------------------------ */
#define ZEL_FIFO_INVALID                   (-22)   /* -EINVAL: capacity below 2 elements, or esize 0 */
#define ZEL_FIFO_NO_MEMORY                 (-12)   /* -ENOMEM: no memory, or size * esize beyond 32 bits (also ZEL_BUS_BROADCAST_TOO_LONG) */

/* ---- Hex (zel_hex.h) -------------------------------------------------------- */
#define ZEL_HEX_NOT_A_DIGIT                (-1)    /* hex_to_bin: the character is not a hex digit */

#endif /* ZEL_RESULT_H */
