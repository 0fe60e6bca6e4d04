/*
 * Names CTimewheelImpl as the class this plugin provides for CTimewheel.
 */
#include "timewheel_impl.h"

VORN_PLUGIN_INIT(CTimewheelImpl, CTimewheel, set_timewheel)
