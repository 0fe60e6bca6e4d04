/*
 * Prepares the directory an engine under test starts from: plug-in files copied from the staged
 * build, and two XML configuration files built by joining strings. Files in that directory are
 * written under a ".new" name and renamed into place, so tests can refresh it while an engine is
 * running. The temporary names are fixed, so only one thread at a time may write to a given
 * directory.
 */
#include "engine_dir.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace vorn::testing {

void copy_engine_modules(const fs::path& dir, const std::vector<std::string>& extra,
                         const std::vector<std::string>& leave_out) {
  fs::create_directories(dir);
  std::vector<std::string> names = {"utility", "winchore", "crypto", "ipc"};
  names.insert(names.end(), extra.begin(), extra.end());
  for (const auto& name : names) {
    // Applies to the extra names too; a name left out is not copied, but a copy already in the
    // directory stays.
    if (std::find(leave_out.begin(), leave_out.end(), name) != leave_out.end()) continue;
    // To a new name, then renamed: a module a process has loaded keeps its file.
    const fs::path target = dir / (name + ".so");
    const fs::path tmp = target.string() + ".new";
    fs::copy_file(fs::path(VORN_STAGE_DIR) / (name + ".so"), tmp, fs::copy_options::overwrite_existing);
    fs::rename(tmp, target);
  }
}

std::string base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Going through unsigned char keeps bytes from 0x80 up from sign-extending over their
    // neighbours' bits.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    // Takes six bits at a time from the top: "Man" is 0x4D616E, giving 19, 22, 5, 46, so "TWFu".
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One or two bytes are left over, padded to four characters: "M" gives "TQ==", "Ma" gives
  // "TWE=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string shipped_rule_lists() {
  std::ifstream in(std::string(VORN_SOURCE_DIR) + "/cfg/tunables.xml");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string t = ss.str();
  const auto begin = t.find("<non_para_url>");
  const auto end = t.find("</para_url>");
  // A template that could not be opened reads as empty text and also ends here.
  if (begin == std::string::npos || end == std::string::npos) throw std::runtime_error("no rule lists in the template");
  // 11 is the length of "</para_url>", so the closing tag is included.
  return t.substr(begin, end + 11 - begin);
}

namespace {
// Written to a new name, then renamed: a reader sees the old file or the new.
void write_whole(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // The inner block has closed the stream, so the buffered text is written out before the rename.
  fs::rename(tmp, path);
}
}  // namespace

void write_engine_config(const fs::path& dir, const WcmSettings& s) {
  // Values go in unescaped, which lets a test supply malformed text.
  std::string cfg = "<?xml version=\"1.0\"?>\n<product><program><ipc><a_addr>" + s.addr + "</a_addr>";
  if (!s.port_text.empty()) cfg += "<a_port>" + s.port_text + "</a_port>";
  if (!s.epoch_file.empty()) cfg += "<web_epoch_file>" + s.epoch_file + "</web_epoch_file>";
  cfg += "</ipc>";
  if (!s.answer_wait_text.empty()) cfg += "<driver><web_read_timeout_ms>" + s.answer_wait_text + "</web_read_timeout_ms></driver>";
  cfg += "</program></product>\n";
  write_whole(dir / "a_cfg.xml", cfg);

  std::string t = "<?xml version=\"1.0\"?>\n<product><program><web_container_module>";
  t += std::string("<active>") + (s.active ? "1" : "0") + "</active>";
  if (!s.deny_page.empty()) t += "<deny_info>" + base64(s.deny_page) + "</deny_info>";
  if (!s.raw_deny_info.empty()) t += "<deny_info>" + s.raw_deny_info + "</deny_info>";
  t += std::string("<anti_tamper><active>") + (s.anti_tamper ? "1" : "0") + "</active></anti_tamper>";
  t += std::string("<anti_sql_injection><active>") + (s.anti_sql ? "1" : "0") + "</active>";
  t += s.rules.empty() ? "<non_para_url/><para_url/>" : s.rules;
  t += "</anti_sql_injection></web_container_module></program></product>\n";
  write_whole(dir / "a_tunables.xml", t);
}

}  // namespace vorn::testing
