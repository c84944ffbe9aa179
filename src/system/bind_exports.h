// Binding a loaded module's exports into a table of typed entry points. A
// table's exports are listed once, in binding order, as a tuple of slots:
// each slot pairs an export's name with the member that receives its
// address, so the address lands in a member of the right type with no
// offset arithmetic.
#pragma once

#include <windows.h>

#include <cstddef>
#include <tuple>

#include "system_api.h"

namespace pelmora {

template <typename Table, typename Fn>
struct ExportSlot {
    const char *name;
    Fn Table::*member;
};

template <typename Table, typename Fn>
constexpr ExportSlot<Table, Fn> Export(const char *name, Fn Table::*member)
{
    return {name, member};
}

// One slot of a table's list, the export named as its member is.
#define PELMORA_EXPORT_SLOT(Table, name) ::pelmora::Export(#name, &Table::name)

// Looks the names up in the module in their order and stores each address
// in its member as it comes. Stops at the first name the module lacks, whose
// successors are not looked up, and returns false with *missing (when given)
// set to that name; true when all are found.
template <typename Table, typename... Fns>
[[nodiscard]] bool BindExports(HMODULE module, const std::tuple<ExportSlot<Table, Fns>...> &slots,
                               Table &table, const char **missing = nullptr)
{
    auto bindOne = [&](const auto &slot) {
        FARPROC address = g_systemApi.GetProcAddress(module, slot.name);
        if (address == nullptr) {
            if (missing != nullptr)
                *missing = slot.name;
            return false;
        }
        using Entry = std::remove_reference_t<decltype(table.*(slot.member))>;
        // Through a generic function pointer: FARPROC's own type says
        // nothing of the export's parameters.
        table.*(slot.member) = reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(address));
        return true;
    };
    // && folds left to right and stops at the first false.
    return std::apply([&](const auto &...slot) { return (bindOne(slot) && ...); }, slots);
}

}  // namespace pelmora
