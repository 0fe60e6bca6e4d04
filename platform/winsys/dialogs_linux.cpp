// The terminal side of message boxes and dialogs.
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <mutex>

#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/dialogs.h"

namespace winsys {

namespace {

std::mutex g_dialog_mutex;
AnswerSource& source() {
  static auto* s = new AnswerSource;
  return *s;
}

// Echo off while a secret is typed at a terminal, restored afterwards.
class EchoOff {
 public:
  EchoOff() {
    if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
      active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    std::cerr << std::endl;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

std::optional<std::string> read_line(const std::string& prompt, bool secret) {
  AnswerSource s;
  {
    std::lock_guard<std::mutex> lock(g_dialog_mutex);
    s = source();
  }
  std::optional<std::string> line;
  if (s) {
    line = s(prompt, secret);
  } else {
    std::cerr << prompt << std::flush;
    std::optional<EchoOff> quiet;
    if (secret) quiet.emplace();
    line.emplace();
    if (!std::getline(std::cin, *line)) line.reset();
  }
  if (line && !line->empty() && line->back() == '\r') line->pop_back();
  return line;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void set_answer_source(AnswerSource s) {
  std::lock_guard<std::mutex> lock(g_dialog_mutex);
  source() = std::move(s);
}

int read_box_answer(std::uint32_t type) {
  if ((type & 0xF) != MB_YESNO) return IDOK;
  const bool no_is_default = (type & MB_DEFBUTTON2) != 0;
  const std::string prompt = no_is_default ? "[y/N] " : "[Y/n] ";
  for (;;) {
    auto line = read_line(prompt, false);
    if (!line) return IDNO;
    const std::string a = lower(*line);
    if (a.empty()) return no_is_default ? IDNO : IDYES;
    if (a == "y" || a == "yes") return IDYES;
    if (a == "n" || a == "no") return IDNO;
  }
}

std::wstring masked_text_dialog(const std::string& caption, std::size_t max_chars) {
  auto line = read_line("[Dialog:" + caption + "] ", true);
  if (!line) return {};
  std::wstring text = vorn::from_utf8(*line);
  std::fill(line->begin(), line->end(), '\0');
  if (text.size() > max_chars) text.resize(max_chars);
  return text;
}

}  // namespace winsys
