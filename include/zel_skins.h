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

/** Registers the skin catalogue's two read-only virtual-table modules on a connection.
 *
 * Registers "ModuleSkin" and then "ModuleRes" with sqlite3_create_module; the
 * program then creates its tables with CREATE VIRTUAL TABLE ... USING
 * ModuleSkin (or ModuleRes). The tables read the catalogue through the
 * companion (SkinsDefaultSize, SkinsItemById); INSERT, UPDATE and DELETE fail
 * ("table ... may not be modified"). Call it once per connection.
 *
 * Returns: 0, or -1014 (ZEL_SKINS_REGISTER_FAILED) when db is NULL or SQLite
 * refuses a registration (the second is not tried when the first fails); the
 * failure is logged at LOG_Error.
 * Threads: the thread that uses db, under SQLite's rules for that connection;
 * the tables' queries run on the thread that steps the statement.
 * Ownership: db stays the caller's (close it with sqlite3_close); the columns a
 * query gives follow SQLite's rules (sqlite3_column_text is valid until the
 * next step or the finalize).
 * Example: docs/skins.md, "Example".
 * See also: SkinsItemById, SkinsDefaultSize.
 */
ZEL_API int InitSkinRomDatabase(sqlite3 *db);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_SKINS_H */
