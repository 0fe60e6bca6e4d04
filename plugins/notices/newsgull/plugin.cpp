// The plug-in entry: one notice object per process, published in the registry.
#include "newsgull_impl.h"

VORN_PLUGIN_INIT(CNewsgullImpl, CNewsgull, set_newsgull)
