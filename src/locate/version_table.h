// The table of installed versions: parsing a version subkey's name,
// ordering the table, and keeping the highest versions when there are more
// subkeys than rows. Free of Windows headers, so that it builds and can be
// tested on any host; every allocation goes through the run-time seam.
#pragma once

#include <cstddef>

namespace pelmora {

inline constexpr int kVersionTableRows = 16;

// One installed version. A row whose four fields are 0 is empty.
struct VersionEntry {
    int major;
    int minor;
    int patch;
    int subKeyIndex;  // where the subkey was enumerated; travels with the numbers
};

// A fixed table, never a growing list: the search never writes past the
// sixteenth row.
struct VersionTable {
    VersionEntry rows[kVersionTableRows];
};

// Sets all four fields of all sixteen rows to 0.
void ClearVersionTable(VersionTable &table);

// Reads up to three numbers from a version subkey's name into the row:
// major from the start of the whole name, minor and patch from the start of
// the second and third non-empty pieces between dots. Each number is read
// like strtol in base 10 (leading white space, an optional sign, digits),
// saturating at the limits of a signed 32-bit integer. A number whose piece
// is missing keeps the row's value. The name is not changed; the pieces are
// cut from a copy. Returns 0, or StatusOutOfMemory when the copy cannot be
// allocated, and then all three numbers are 0. subKeyIndex is left alone.
[[nodiscard]] int ParseVersionName(const char *name, VersionEntry &row);

// True when row a is a lower version than row b: compares major, then
// minor, then patch, all signed.
bool VersionIsLower(const VersionEntry &a, const VersionEntry &b);

// Orders the sixteen rows from the highest version to the lowest with a
// fixed bubble sort (15 passes of 15 comparisons). Equal rows are never
// exchanged, so they keep their order.
void SortVersionTable(VersionTable &table);

// For subkeys beyond the sixteenth: when the entry is a higher version than
// the table's lowest row, that row leaves the table and the entry joins it.
// Among equal lowest rows the one enumerated last leaves; an entry equal to
// the lowest row stays out, so between equal versions the earlier
// enumeration wins. The rows stay in enumeration order, which the stable
// sort then keeps among equal versions.
void KeepHigherVersion(VersionTable &table, const VersionEntry &entry);

}  // namespace pelmora
