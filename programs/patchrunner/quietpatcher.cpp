// The upgrade program without a terminal: the same routine as patchrunner,
// its own session, standard streams on /dev/null; its log is the record of
// what it did.
#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "patchrunner_main.h"
#include "vorn/text.h"

namespace {
void leave_terminal() {
  ::setsid();
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
}
}  // namespace

int main(int argc, char** argv) {
  {
    // A command line it cannot take, or --help, is answered while the
    // terminal is still there.
    std::vector<std::wstring> args;
    for (int i = 0; i < argc; ++i) args.push_back(vorn::from_utf8(argv[i]));
    if (const int status = vorn::patchrunner::check_command_line(args); status >= 0) return status;
  }
  leave_terminal();
  std::ostringstream message;
  try {
    std::vector<std::wstring> args;
    for (int i = 0; i < argc; ++i) args.push_back(vorn::from_utf8(argv[i]));
    return vorn::patchrunner::patchrunner_main(args);
  } catch (const std::exception& e) {
    message << "[upnu,STDE] info=" << e.what();
  } catch (...) {
    message << "[upnu,OTHE]";
  }
  if (!message.str().empty()) std::cout << message.str() << std::endl;
  return 0;
}
