// The treewatch plug-in: publishes the factory of directory watchers.
#include "treewatch_impl.h"

VORN_PLUGIN_INIT(CTreewatchMgmtImpl, CTreewatchMgmt, set_treewatch)
