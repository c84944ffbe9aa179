// Version table: parsing subkey names, ordering, keeping the highest.
#include "version_table.h"

#include <climits>
#include <cstring>

#include "runtime_api.h"
#include "status.h"
#include "unique_block.h"

namespace pelmora {

void ClearVersionTable(VersionTable &table) { table = VersionTable{}; }

namespace {

// White space as the C locale's isspace knows it; bytes above 0x7F are
// never white space, whatever the code page.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// strtol in base 10 with a 32-bit long: leading white space, an optional
// sign, then decimal digits up to the first other character; 0 without
// digits; values beyond the 32-bit range saturate.
int ReadNumber(const char *text)
{
    long long value = 0;
    bool negative = false;

    while (IsSpace(*text))
        ++text;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    for (; *text >= '0' && *text <= '9'; ++text) {
        // Stop growing once past the range; the remaining digits only
        // confirm the saturation.
        if (value <= static_cast<long long>(INT_MAX) + 1)
            value = value * 10 + (*text - '0');
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// Cuts the next non-empty piece between dots out of *cursor, writing a zero
// over the dot that ends it, like strtok with "." but with the position in
// the caller's hands, so that nothing is kept between calls.
char *NextPiece(char *&cursor)
{
    char *piece = cursor;
    while (*piece == '.')
        ++piece;
    if (*piece == '\0') {
        cursor = piece;
        return nullptr;
    }
    char *end = piece;
    while (*end != '\0' && *end != '.')
        ++end;
    if (*end != '\0')
        *end++ = '\0';
    cursor = end;
    return piece;
}

}  // namespace

int ParseVersionName(const char *name, VersionEntry &row)
{
    std::size_t size = std::strlen(name) + 1;
    UniqueBlock copy(AllocateBlock(size));
    if (!copy) {
        row.major = 0;
        row.minor = 0;
        row.patch = 0;
        return StatusOutOfMemory;
    }
    std::memcpy(copy.get(), name, size);

    // The major number is read from the start of the whole name, not from
    // its first piece: ".5.2" has no major number, and 2 is its second
    // piece, so it reads as 0.2.0.
    row.major = ReadNumber(copy.get());
    char *cursor = copy.get();
    if (NextPiece(cursor) != nullptr) {
        if (const char *minor = NextPiece(cursor)) {
            row.minor = ReadNumber(minor);
            if (const char *patch = NextPiece(cursor))
                row.patch = ReadNumber(patch);
        }
    }
    return 0;
}

bool VersionIsLower(const VersionEntry &a, const VersionEntry &b)
{
    if (a.major != b.major)
        return a.major < b.major;
    if (a.minor != b.minor)
        return a.minor < b.minor;
    return a.patch < b.patch;
}

void SortVersionTable(VersionTable &table)
{
    // A fixed number of steps, no early exit: 225 comparisons every time.
    for (int pass = 0; pass < kVersionTableRows - 1; ++pass) {
        for (int j = 0; j < kVersionTableRows - 1; ++j) {
            if (VersionIsLower(table.rows[j], table.rows[j + 1])) {
                VersionEntry swap = table.rows[j];
                table.rows[j] = table.rows[j + 1];
                table.rows[j + 1] = swap;
            }
        }
    }
}

void KeepHigherVersion(VersionTable &table, const VersionEntry &entry)
{
    // The last of the equal lowest rows: the one enumerated latest.
    int lowest = 0;
    for (int i = 1; i < kVersionTableRows; ++i) {
        if (!VersionIsLower(table.rows[lowest], table.rows[i]))
            lowest = i;
    }
    if (!VersionIsLower(table.rows[lowest], entry))
        return;
    // Close the gap and append, so that the rows stay in the order in which
    // they were enumerated.
    std::memmove(&table.rows[lowest], &table.rows[lowest + 1],
                 static_cast<std::size_t>(kVersionTableRows - 1 - lowest) * sizeof table.rows[0]);
    table.rows[kVersionTableRows - 1] = entry;
}

}  // namespace pelmora
