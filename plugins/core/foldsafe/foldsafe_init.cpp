/*
 * Publishes CFoldsafeRestoreImpl as the registry's CFoldsafeRestore through set_foldsafe.
 */
#include "foldsafe_impl.h"

VORN_PLUGIN_INIT(CFoldsafeRestoreImpl, CFoldsafeRestore, set_foldsafe)
