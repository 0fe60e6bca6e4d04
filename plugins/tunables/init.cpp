/*
 * Registers CTunablesImpl as the plug-in's CTunables object through set_tunables.
 */
#include "tunables_impl.h"

VORN_PLUGIN_INIT(CTunablesImpl, CTunables, set_tunables)
