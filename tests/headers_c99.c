/* Every public header, compiled as C99. */
#include "zel_export.h"
#include "zel_types.h"
#include "zel_log.h"
#include "zel_bus.h"
#include "zel_companion.h"
#include "zel_fifo.h"
#include "zel_hex.h"
#include "zel_skins.h"
#include "zel_inet.h"
#include "zel_timer.h"
#include "zel_result.h"

int zel_headers_c99_anchor(void);
int zel_headers_c99_anchor(void) {
    struct __kfifo f;
    BusMsgRecord m;
    f.in = 0;
    m.srcModId = 0;
    m.msgKind = 0;
    /* The call-site macro with a format alone and with arguments. */
    LOG_EX(LOG_Info, "started\n");
    LOG_EX(LOG_Error, "open %s failed: %d\n", "x", -2);
    REPEAT_MODE mode = EVERY_DAY;
    /* The result names are integer constant expressions. */
    switch (m.msgKind) {
    case ZEL_OK: break;
    case ZEL_BUS_NOT_QUEUED: break;
    case ZEL_LOG_UPLOAD_FAILED: break;
    default: break;
    }
    return (int)(f.in + m.srcModId) + LOG_Error + (int)mode;
}
