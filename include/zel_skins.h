/* Read-only SQLite virtual tables over the skin catalogue.
 *
 *   InitSkinRomDatabase(db);
 *   CREATE VIRTUAL TABLE skin USING ModuleSkin;
 *   CREATE VIRTUAL TABLE res  USING ModuleRes;
 *   SELECT keyName, localPath FROM skin JOIN res USING (ID);
 */
#ifndef ZEL_SKINS_H
#define ZEL_SKINS_H

#include <sqlite3.h>

#include "zel_export.h"
#include "zel_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registers "ModuleSkin" and "ModuleRes" on db: 0, or -1014 when SQLite refuses. */
ZEL_API int InitSkinRomDatabase(sqlite3 *db);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_SKINS_H */
