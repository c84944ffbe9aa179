// An owned module handle, freed through the system-call seam.
#pragma once

#include <windows.h>

#include "system_api.h"
#include "unique_resource.h"

namespace pelmora {

struct ModuleTraits {
    using Handle = HMODULE;
    static void Close(HMODULE module) { g_systemApi.FreeLibrary(module); }
};
using UniqueModule = UniqueResource<ModuleTraits>;

}  // namespace pelmora
