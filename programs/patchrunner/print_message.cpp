#include "print_message.h"

#include <iostream>
#include <thread>

namespace vorn::patchrunner {

void print_message(const std::shared_ptr<CUtility>& utility, const std::shared_ptr<CNativeLog>& log,
                   const std::string& text) {
  // A Windows console takes the text as UTF-16; this one takes UTF-8 as it is.
  (void)utility;
  std::cout << text << std::endl;
  if (log) log->write(text);
}

void pause(const std::shared_ptr<CUtility>& utility, std::chrono::milliseconds d) {
  if (utility)
    utility->util_clock()->sleep_for(d);
  else
    std::this_thread::sleep_for(d);
}

}  // namespace vorn::patchrunner
