/*
 * Names the manager class, its interface and its setter to the plug-in macro.
 */
#include "taskcrew_impl.h"

VORN_PLUGIN_INIT(CTaskcrewMgmtImpl, CTaskcrewMgmt, set_taskcrew)
