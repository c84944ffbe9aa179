/* The pure part of the installation search: the table of installed
 * versions, parsing a version subkey's name, ordering the table, and
 * composing the provider's path from an installation's folder. Free of
 * Windows headers, so that it builds and can be tested on any host; every
 * allocation and the lead-byte test go through the run-time seam. */
#ifndef PELMORA_LOCATE_VERSION_TABLE_H
#define PELMORA_LOCATE_VERSION_TABLE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VERSION_TABLE_ROWS 16

/* One installed version. A row whose four fields are 0 is empty. */
typedef struct VersionEntry {
    int major;
    int minor;
    int patch;
    int subKeyIndex; /* where the subkey was enumerated; travels with the numbers */
} VersionEntry;

/* A fixed table, never a growing list: the search never writes past the
 * sixteenth row. */
typedef struct VersionTable {
    VersionEntry rows[VERSION_TABLE_ROWS];
} VersionTable;

/* Sets all four fields of all sixteen rows to 0. Returns 0. */
int ClearVersionTable(VersionTable *table);

/* Reads up to three numbers from a version subkey's name into the row:
 * major from the start of the whole name, minor and patch from the start of
 * the second and third non-empty pieces between dots. Each number is read
 * like strtol in base 10 (leading white space, an optional sign, digits),
 * saturating at the limits of a signed 32-bit integer. A number whose piece
 * is missing keeps the row's value. The name is not changed; the pieces are
 * cut from a copy, and when the copy cannot be allocated all three numbers
 * become 0. subKeyIndex is left alone. Returns 0. */
int ParseVersionName(const char *name, VersionEntry *row);

/* Nonzero when row a is a lower version than row b: compares major, then
 * minor, then patch, all signed. */
int VersionIsLower(const VersionEntry *a, const VersionEntry *b);

/* Orders the sixteen rows from the highest version to the lowest with a
 * fixed bubble sort (15 passes of 15 comparisons). Equal rows are never
 * exchanged, so they keep their order. Returns 0. */
int SortVersionTable(VersionTable *table);

/* For subkeys beyond the sixteenth: when the entry is a higher version than
 * the table's lowest row, that row leaves the table and the entry joins it.
 * Among equal lowest rows the one enumerated last leaves; an entry equal to
 * the lowest row stays out, so between equal versions the earlier
 * enumeration wins. The rows stay in enumeration order, which the stable
 * sort then keeps among equal versions. Returns 0. */
int KeepHigherVersion(VersionTable *table, const VersionEntry *entry);

/* Composes "<text>\gaverth.dll", or "<text>gaverth.dll" when the text
 * already ends in a separator. The text ends at its first zero byte or after
 * textLimit bytes, whichever comes first, so that a registry value without a
 * terminating zero is never read past its data. A null or empty text
 * returns 0 and leaves *path untouched. Otherwise a block of the text's
 * length plus 13 bytes is allocated: on failure StatusOutOfMemory is
 * returned and *path left untouched; on success *path receives the
 * zero-terminated path, which the caller releases. */
int ComposeProviderPath(const char *text, size_t textLimit, char **path);

#ifdef __cplusplus
}
#endif

#endif
