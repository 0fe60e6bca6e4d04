// Message boxes that ask and the masked dialog, answered by a script.
#include "winsys/dialogs.h"

#include <gtest/gtest.h>

#include <deque>

#include "winsys/base.h"

using namespace winsys;

namespace {

// Answers from a list; the end of the list is the end of the input.
class ScriptedAnswers {
 public:
  explicit ScriptedAnswers(std::deque<std::optional<std::string>> lines) : lines_(std::move(lines)) {
    set_message_box_sink([](const std::string&, const std::string&, std::uint32_t) {});
    set_answer_source([this](const std::string& prompt, bool secret) -> std::optional<std::string> {
      prompts_.push_back(prompt);
      secrets_.push_back(secret);
      if (lines_.empty()) return std::nullopt;
      auto line = lines_.front();
      lines_.pop_front();
      return line;
    });
  }
  ~ScriptedAnswers() {
    set_answer_source(nullptr);
    set_message_box_sink(nullptr);
  }
  std::vector<std::string> prompts_;
  std::vector<bool> secrets_;

 private:
  std::deque<std::optional<std::string>> lines_;
};

TEST(Dialogs, YesNoBoxesTakeTheScriptedAnswerAndNeverTakeSilenceForConsent) {
  struct Case {
    std::deque<std::optional<std::string>> lines;
    std::uint32_t type;
    int answer;
    std::size_t questions;
  } cases[] = {
      {{"y"}, MB_YESNO, IDYES, 1},
      {{"YES"}, MB_YESNO | MB_DEFBUTTON2, IDYES, 1},
      {{"n"}, MB_YESNO, IDNO, 1},
      {{"No\r"}, MB_YESNO, IDNO, 1},
      // An empty line is the default button.
      {{""}, MB_YESNO, IDYES, 1},
      {{""}, MB_YESNO | MB_DEFBUTTON2 | MB_ICONQUESTION, IDNO, 1},
      // Anything else is asked again.
      {{"maybe", "y"}, MB_YESNO, IDYES, 2},
      // The end of the input is "no", whatever the default button.
      {{}, MB_YESNO, IDNO, 1},
      {{"perhaps"}, MB_YESNO, IDNO, 2},
  };
  for (auto& c : cases) {
    ScriptedAnswers script(c.lines);
    EXPECT_EQ(MessageBox(nullptr, L"uninstall?", L"caption", c.type), c.answer)
        << (c.lines.empty() ? "<end>" : c.lines.front().value());
    EXPECT_EQ(script.prompts_.size(), c.questions);
    EXPECT_EQ(script.secrets_, std::vector<bool>(c.questions, false));
  }
}

TEST(Dialogs, OkBoxesReadNothing) {
  ScriptedAnswers script({"y"});
  EXPECT_EQ(MessageBox(nullptr, L"done", L"caption", MB_ICONINFORMATION), IDOK);
  EXPECT_TRUE(script.prompts_.empty());
}

TEST(Dialogs, MaskedDialogIsSecretAndTakesAtMostItsLength) {
  {
    ScriptedAnswers script({std::string(300, 'k')});
    EXPECT_EQ(masked_text_dialog("title", 259), std::wstring(259, L'k'));
    EXPECT_EQ(script.secrets_, std::vector<bool>{true});
  }
  {
    ScriptedAnswers script({"\xE5\xAF\x86\xE7\xA0\x81"});
    EXPECT_EQ(masked_text_dialog("title", 259), L"\u5bc6\u7801");
  }
  {
    // Closed without text.
    ScriptedAnswers script({});
    EXPECT_EQ(masked_text_dialog("title", 259), L"");
  }
}

}  // namespace
