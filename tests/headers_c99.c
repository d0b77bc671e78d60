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

int zel_headers_c99_anchor(void);
int zel_headers_c99_anchor(void) {
    struct __kfifo f;
    BusMsgRecord m;
    f.in = 0;
    m.srcModId = 0;
    /* The call-site macro with a format alone and with arguments. */
    LOG_EX(LOG_Info, "started\n");
    LOG_EX(LOG_Error, "open %s failed: %d\n", "x", -2);
    REPEAT_MODE mode = EVERY_DAY;
    return (int)(f.in + m.srcModId) + LOG_Error + (int)mode;
}
