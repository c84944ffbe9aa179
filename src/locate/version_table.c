/* Version table: parsing subkey names, ordering, keeping the highest. */
#include "version_table.h"

#include <limits.h>
#include <string.h>

#include "frame/runtime_seam.h"

int ClearVersionTable(VersionTable *table)
{
    memset(table->rows, 0, sizeof table->rows);
    return 0;
}

/* White space as the C locale's isspace knows it; bytes above 0x7F are
 * never white space, whatever the code page. */
static int IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* strtol in base 10 with a 32-bit long: leading white space, an optional
 * sign, then decimal digits up to the first other character; 0 without
 * digits; values beyond the 32-bit range saturate. */
static int ReadNumber(const char *text)
{
    long long value = 0;
    int negative = 0;

    while (IsSpace(*text))
        ++text;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    for (; *text >= '0' && *text <= '9'; ++text) {
        /* Stop growing once past the range; the remaining digits only
         * confirm the saturation. */
        if (value <= (long long)INT_MAX + 1)
            value = value * 10 + (*text - '0');
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return (int)value;
}

/* Cuts the next non-empty piece between dots out of *cursor, writing a zero
 * over the dot that ends it, like strtok with "." but with the position in
 * the caller's hands, so that nothing is kept between calls. */
static char *NextPiece(char **cursor)
{
    char *piece = *cursor;
    char *end;

    while (*piece == '.')
        ++piece;
    if (*piece == '\0') {
        *cursor = piece;
        return NULL;
    }
    end = piece;
    while (*end != '\0' && *end != '.')
        ++end;
    if (*end != '\0')
        *end++ = '\0';
    *cursor = end;
    return piece;
}

int ParseVersionName(const char *name, VersionEntry *row)
{
    size_t size = strlen(name) + 1;
    char *copy = (char *)g_runtimeApi.Allocate(size);
    char *cursor;
    char *piece;

    if (copy == NULL) {
        row->major = 0;
        row->minor = 0;
        row->patch = 0;
        return 0;
    }
    memcpy(copy, name, size);

    /* The major number is read from the start of the whole name, not from
     * its first piece: ".5.2" has no major number, and 2 is its second
     * piece, so it reads as 0.2.0. */
    row->major = ReadNumber(copy);
    cursor = copy;
    if (NextPiece(&cursor) != NULL && (piece = NextPiece(&cursor)) != NULL) {
        row->minor = ReadNumber(piece);
        if ((piece = NextPiece(&cursor)) != NULL)
            row->patch = ReadNumber(piece);
    }

    g_runtimeApi.Release(copy);
    return 0;
}

int VersionIsLower(const VersionEntry *a, const VersionEntry *b)
{
    if (a->major != b->major)
        return a->major < b->major;
    if (a->minor != b->minor)
        return a->minor < b->minor;
    return a->patch < b->patch;
}

int SortVersionTable(VersionTable *table)
{
    int pass;
    int j;

    /* A fixed number of steps, no early exit: 225 comparisons every time. */
    for (pass = 0; pass < VERSION_TABLE_ROWS - 1; ++pass) {
        for (j = 0; j < VERSION_TABLE_ROWS - 1; ++j) {
            if (VersionIsLower(&table->rows[j], &table->rows[j + 1])) {
                VersionEntry swap = table->rows[j];
                table->rows[j] = table->rows[j + 1];
                table->rows[j + 1] = swap;
            }
        }
    }
    return 0;
}

int KeepHigherVersion(VersionTable *table, const VersionEntry *entry)
{
    int lowest = 0;
    int i;

    /* The last of the equal lowest rows: the one enumerated latest. */
    for (i = 1; i < VERSION_TABLE_ROWS; ++i) {
        if (!VersionIsLower(&table->rows[lowest], &table->rows[i]))
            lowest = i;
    }
    if (!VersionIsLower(&table->rows[lowest], entry))
        return 0;
    /* Close the gap and append, so that the rows stay in the order in which
     * they were enumerated. */
    memmove(&table->rows[lowest], &table->rows[lowest + 1],
            (size_t)(VERSION_TABLE_ROWS - 1 - lowest) * sizeof table->rows[0]);
    table->rows[VERSION_TABLE_ROWS - 1] = *entry;
    return 0;
}
