// The tool's watch list parser and serve's listen address. Any text is
// either taken or refused with BadInput, never with another fault; a
// refusal names the file and, for a line's fault, a line the text has; a
// list taken keeps the limits (entries, unique labels of the allowed form,
// values within 32-bit offsets) and, written out again one entry a line,
// reads back as the same entries. Input: the list's text; its first line,
// as a listen address, too.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "serve/formats.h"
#include "serve/watch_list.h"
#include "support/check.h"

using namespace pelmora::tool;

namespace {

bool LabelForm(const std::string &label)
{
    if (label.empty() || label.size() > kWatchLabelMaxLength || (label[0] >= '0' && label[0] <= '9'))
        return false;
    for (char c : label)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

void CheckList(std::string_view text)
{
    std::vector<WatchEntry> list;
    try {
        list = ParseWatchList(text, "f");
    } catch (const BadInput &bad) {
        const std::string what = bad.what();
        FUZZ_CHECK(what.rfind("f: ", 0) == 0 || what.rfind("f, line ", 0) == 0, "%s", what.c_str());
        if (what.rfind("f, line ", 0) == 0) {
            const long line = std::stol(what.substr(8));
            long lines = 1;
            for (char c : text)
                lines += c == '\n';
            FUZZ_CHECK(line >= 1 && line <= lines, "line %ld of %ld: %s", line, lines, what.c_str());
        }
        return;
    }
    FUZZ_CHECK(!list.empty() && list.size() <= kWatchListMaxEntries, "%zu entries", list.size());
    std::set<std::string> labels;
    std::string again;
    int line = 0;
    for (const WatchEntry &entry : list) {
        FUZZ_CHECK(LabelForm(entry.label), "label %s", entry.label.c_str());
        FUZZ_CHECK(labels.insert(entry.label).second, "label %s twice", entry.label.c_str());
        FUZZ_CHECK(entry.line > line, "line %d after %d", entry.line, line);
        line = entry.line;
        FUZZ_CHECK(std::uint64_t(entry.offset) + TypeWidth(entry.type) - 1 <= 0xFFFFFFFFu,
                   "offset 0x%x", static_cast<unsigned>(entry.offset));
        again += entry.label + " " + entry.deviceText + " " + std::to_string(entry.offset) + " " +
                 TypeName(entry.type) + (entry.unit.empty() ? "" : " " + entry.unit) + "\n";
    }
    const std::vector<WatchEntry> back = ParseWatchList(again, "again");
    FUZZ_CHECK(back.size() == list.size(), "%zu entries read back as %zu", list.size(), back.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        FUZZ_CHECK(back[i].label == list[i].label && back[i].offset == list[i].offset &&
                       back[i].type == list[i].type &&
                       back[i].device.byName == list[i].device.byName &&
                       back[i].device.number == list[i].device.number &&
                       back[i].device.name == list[i].device.name &&
                       back[i].unit == list[i].unit,
                   "entry %zu reads back otherwise", i);
    }
}

void CheckListen(std::string_view text)
{
    ListenAddress listen;
    try {
        listen = ParseListenAddress(text);
    } catch (const BadInput &) {
        return;
    }
    FUZZ_CHECK(listen.port <= 65535, "port %u", listen.port);
    // Taken back from its own text, the same address.
    const std::string written = HostText(listen) + ":" + std::to_string(listen.port);
    FUZZ_CHECK(written == text, "%s written as %s", std::string(text).c_str(), written.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    CheckList(text);
    CheckListen(text.substr(0, text.find('\n')));
    return 0;
}
