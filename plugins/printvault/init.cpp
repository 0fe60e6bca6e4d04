/*
 * Hands CPrintvaultImpl, CPrintvault and set_printvault to the plugin's init macro.
 */
#include "printvault_impl.h"

VORN_PLUGIN_INIT(CPrintvaultImpl, CPrintvault, set_printvault)
