/* Installation search on a desktop system. Until it is built, the desktop
 * setting reports that no run-time is registered. */
#include "../frame/state.h"
#include "pelmora.h"

int BindRegistryApi(void)
{
    return StatusOk;
}

int LoadProviderFromRegistry(void)
{
    return StatusRuntimeNotRegistered;
}
