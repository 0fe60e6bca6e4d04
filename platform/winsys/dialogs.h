#pragma once
// Message boxes that ask and the masked text dialog, as a terminal shows them.
// Every box is written to standard error ("[MessageBox:<caption>] <text>");
// a box with buttons to choose from then reads one answer line. A scripted
// run gives the answers as lines on standard input (or, in-process, through
// set_answer_source). Answers: "y"/"yes" and "n"/"no" (any case); an empty
// line takes the default button; the end of the input is "no": no answer is
// never taken for consent. A masked dialog reads one line without echo when
// standard input is a terminal.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace winsys {

constexpr std::uint32_t MB_YESNO = 0x4;
constexpr std::uint32_t MB_ICONQUESTION = 0x20;
constexpr std::uint32_t MB_ICONWARNING = 0x30;
constexpr std::uint32_t MB_ICONEXCLAMATION = 0x30;
constexpr std::uint32_t MB_DEFBUTTON2 = 0x100;
constexpr std::uint32_t MB_SETFOREGROUND = 0x10000;
constexpr std::uint32_t MB_TOPMOST = 0x40000;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// One answer line for the prompt (secret: not echoed); nullopt at the end of
// the input. The default reads standard input.
using AnswerSource = std::function<std::optional<std::string>(const std::string& prompt, bool secret)>;
// An empty function restores the default.
void set_answer_source(AnswerSource source);

// The answer to a box already shown: IDOK for a box with OK alone (nothing
// is read), else IDYES or IDNO (MessageBox calls it).
int read_box_answer(std::uint32_t type);

// A masked one-line text dialog: the text entered, at most max_chars
// characters of it; empty when the dialog was closed (end of the input).
std::wstring masked_text_dialog(const std::string& caption, std::size_t max_chars);

}  // namespace winsys
