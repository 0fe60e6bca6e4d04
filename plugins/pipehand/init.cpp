// The plug-in's entry: the one supervisor of the process.
#include "pipehand_impl.h"

VORN_PLUGIN_INIT(vorn::pipehand::CActionsOnIPCImpl, CActionsOnIPC, set_pipehand)
