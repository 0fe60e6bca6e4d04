#pragma once
// For the launchers: SIGINT and SIGTERM become an exit request of the product.
#include <atomic>

#include "vorn/global_cls.h"

// Blocks both signals in the calling thread (call it before any other thread
// starts) and waits for them on a thread of its own. A signal that arrives
// during start-up waits until main has handed back the registry; done tells
// that the product has ended already.
void exit_on_signal(CGlobalClsPtr* holder, std::atomic<bool>* done);
