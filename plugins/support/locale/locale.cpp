// The text plug-in: the product's texts are English, which passes through
// unless the locale asks for Chinese (the first of LC_ALL, LC_MESSAGES and
// LANG that is set names a zh locale); then the texts of the administration
// programs that have a Chinese form take it. Log lines stay as they are.
#include <cstdlib>
#include <map>
#include <string>

#include "vorn/global_cls.h"
#include "vorn/locale.h"

namespace {

// A variable that is set but empty counts as not set. The first one with a value decides alone:
// LC_ALL=C with LANG=zh_CN.UTF-8 gives false, as LANG is never reached.
bool chinese_asked() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test,
    // and a case-sensitive one.
    if (value && *value) return std::string(value).rfind("zh", 0) == 0;
  }
  return false;
}

// A key must equal the caller's text byte for byte, line breaks and final full stop included: an
// English text reworded at the caller without its key here shows in English again. The map is
// built on the first call, which the language makes thread-safe, and is constant afterwards, so
// lookups need no lock.
const std::map<std::string, std::string>& chinese() {
  static const std::map<std::string, std::string> kTexts = {
      {"Notice", "提示"},
      {"Exception", "异常"},
      {"The start-up checks failed!", "原始初始化失败!"},
      {"You must run this program as an administrator of the system.",
       "您必须以操作系统管理员身份运行本程序."},
      {"You must run this program as root.", "您必须以具有完整特权的操作系统管理员身份运行本程序."},
      {"Another uninstaller is running on this machine.", "当前操作系统的某个会话中,已经运行一个本程序!"},
      {"This product is not installed on this computer: nothing to uninstall.",
       "当前计算机没有安装本产品，无需卸载。"},
      {"Uninstall this product?", "是否卸载本产品?"},
      {"You must stop this product in the console first.\r\n\r\nChoose yes to open the console.",
       "您必须在控制中心中先停止本产品，然后才能继续。\r\n\r\n点击“是”前往控制中心。"},
      {"Stop this product first, then uninstall it:", "请先停止本产品，然后再卸载："},
      {"Uninstall finished", "卸载完毕"},
      {"The product was uninstalled.", "卸载完毕."},
      {"Kept (delete them by hand when no longer needed, or remove them with the command below):",
       "已保留（不再需要时可手动删除，或用下面的命令一并删除）："},
      {"To remove them as well:", "一并删除："},
      {"Removed as well (--purge):", "一并删除（--purge）："},
      {"Kept, as the product did not make them:", "已保留（非本产品创建）："},
      {"The product was uninstalled; its configuration, keys, evidence and logs were kept in",
       "本产品已卸载；其配置、密钥、证据和日志保留在"},
      {"Remove the configuration, keys, evidence and logs the uninstalled product kept?",
       "是否删除已卸载产品保留的配置、密钥、证据和日志？"},
      {"What the uninstalled product kept was removed.", "已删除已卸载产品保留的内容。"},
      {"Nothing was removed: not confirmed (answer y, or run it with --yes).",
       "未删除任何内容：未经确认（回答 y，或加 --yes 运行）。"},
      {"The product started. Open the console web page?", "产品启动成功。是否打开控制端网页？"},
      {"The product did not start properly. Open the console web page?",
       "产品启动出现异常！是否打开控制端网页？"},
  };
  return kTexts;
}

}  // namespace

class CLocaleImpl : public global_cls_base<CLocaleImpl>, public CLocale {
 public:
  // The environment is read once, here: a locale variable changed later has no effect on this
  // object.
  explicit CLocaleImpl(const CGlobalClsPtr&) : chinese_(chinese_asked()) {}
  std::string locale_get_text(const std::string& text) override {
    if (!chinese_) return text;
    const auto it = chinese().find(text);
    // A text without a Chinese form comes back unchanged, so a missing entry is no error and
    // callers can pass any text.
    return it == chinese().end() ? text : it->second;
  }
  void locale_start() override {}

 private:
  const bool chinese_;
};

VORN_PLUGIN_INIT(CLocaleImpl, CLocale, set_locale)
