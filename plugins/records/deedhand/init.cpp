/*
 * Registers CDeedhandImpl as the CDeedhand plug-in, with set_deedhand as setter.
 */
#include "deedhand_impl.h"

VORN_PLUGIN_INIT(CDeedhandImpl, CDeedhand, set_deedhand)
