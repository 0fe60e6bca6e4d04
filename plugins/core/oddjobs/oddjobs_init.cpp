/*
 * Publishes COddjobsImpl as the registry's COddjobs through set_oddjobs.
 */
#include "oddjobs_impl.h"

VORN_PLUGIN_INIT(COddjobsImpl, COddjobs, set_oddjobs)
