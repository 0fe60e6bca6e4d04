// The deedbook plug-in: publishes the record factory.
#include "deedbook_impl.h"

VORN_PLUGIN_INIT(CDeedbookImpl, CDeedbook, set_deedbook)
