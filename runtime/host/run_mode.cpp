// The ask-data handler and the protected-host run mode are started here; until
// they are built, start-up goes straight on to "The process is working.".
#include "main_impl.h"

void load_aoad_handlers(const std::shared_ptr<CMainImpl>&) {}

void select_run_mode(const std::shared_ptr<CMainImpl>&) {}
