/*
 * Predicts from plain data which version subkeys a search tries and which one it settles on.
 * Predict turns names into versions, ranks them, and walks down the ranking, composing a provider
 * path and asking the load callback about it until a provider loads or lacks an export. Nothing is
 * kept between calls: the code page and the result of loading come in as functions.
 */
#include "locate/search_model.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <tuple>

namespace search_model {

int ReadNumber(const std::string &text)
{
    // Text without leading digits gives 0, and "99999999999" gives 2147483647. strtoll saturates
    // at 64 bits itself, so longer digit strings clamp correctly too.
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

Version ParseName(const std::string &name, Version start)
{
    std::vector<std::string> pieces;
    std::string piece;
    // The added dot flushes the last piece. Empty pieces are dropped, so "10..2" has minor 2.
    for (char c : name + ".") {
        if (c != '.') {
            piece += c;
        } else if (!piece.empty()) {
            pieces.push_back(piece);
            piece.clear();
        }
    }
    Version version = start;
    // Taken from the whole name, not from pieces[0]: ".5.1" gets major 0, though its first piece
    // is "5".
    version.major = ReadNumber(name);
    if (pieces.size() >= 2)
        version.minor = ReadNumber(pieces[1]);
    if (pieces.size() >= 3)
        version.patch = ReadNumber(pieces[2]);
    return version;
}

std::string ProviderPath(const std::string &value, const LeadByteTest &isLead)
{
    std::string text = value.substr(0, value.find('\0'));
    if (text.empty())
        return "";
    // Walk the characters from the start to find where the last one begins.
    std::size_t last = 0;
    // With 0x95 0x5C under code page 932, last stays at 0x95, so the trailing 0x5C is not mistaken
    // for a separator.
    for (std::size_t i = 0; i < text.size(); i += isLead(static_cast<unsigned char>(text[i])) ? 2 : 1)
        last = i;
    bool endsInBackslash = last == text.size() - 1 && text[last] == '\\';
    return text + (endsInBackslash ? "gaverth.dll" : "\\gaverth.dll");
}

// "C:\x" and "\\server" qualify; "C:x" and "\x" do not.
bool IsAbsolute(const std::string &path)
{
    auto separator = [&](std::size_t i) { return i < path.size() && (path[i] == '\\' || path[i] == '/'); };
    bool letter = !path.empty() && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    return (letter && path.size() > 1 && path[1] == ':' && separator(2)) || (separator(0) && separator(1));
}

Outcome Predict(bool runtimeKey, const std::vector<Subkey> &subkeys, const LeadByteTest &isLead,
                const std::function<Load(std::size_t subkey, const std::string &providerPath)> &load)
{
    Outcome outcome;
    if (!runtimeKey) {
        outcome.status = -1000;  // StatusRuntimeNotRegistered
        return outcome;
    }
    outcome.status = -1001;  // StatusProviderFileNotFound, unless a provider loads
    if (subkeys.empty())
        return outcome;

    // Every subkey, then empty rows up to sixteen; highest first, equal
    // versions in enumeration order; the sixteen first are kept.
    struct Row {
        Version version;
        std::size_t subkey;
    };
    std::vector<Row> rows;
    for (std::size_t i = 0; i < subkeys.size(); ++i)
        rows.push_back({ParseName(subkeys[i].name), i});
    // Padding rows carry an index past the end, which the stop at major 0 keeps from being used.
    // They also outrank negative majors, so with fewer than sixteen subkeys a name like "-1" is
    // not tried.
    while (rows.size() < 16)
        rows.push_back({Version{}, subkeys.size()});
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
        return std::tie(a.version.major, a.version.minor, a.version.patch) >
               std::tie(b.version.major, b.version.minor, b.version.patch);
    });
    rows.resize(16);

    for (const Row &row : rows) {
        // The tries end at the first row whose major number is 0.
        if (row.version.major == 0)
            break;
        // Recorded before the path checks, so a subkey without a usable path still counts as
        // tried.
        outcome.tries.push_back(row.subkey);
        const Subkey &subkey = subkeys[row.subkey];
        if (!subkey.hasPath || subkey.path.size() > kPathValueBytes)
            continue;
        std::string path = ProviderPath(subkey.path, isLead);
        if (path.empty())
            continue;
        Load result = load(row.subkey, path);
        if (result == Load::DoesNotLoad)
            continue;
        outcome.chosen = static_cast<int>(row.subkey);
        // A missing export ends the search as well; lower versions are not consulted.
        outcome.status = result == Load::Loads ? 0 : -1003;  // StatusEntryPointMissing
        return outcome;
    }
    return outcome;
}

}  // namespace search_model
