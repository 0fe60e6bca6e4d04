/*
 * Reads the redirector's XML file into limits and two lists of redirect items, one for the server
 * and one for the client role. The constructor only gathers services and creates empty lists; load
 * does the reading and hands each active section to parse_items, which builds one item per
 * element, takes its link settings from parse_ipc and stores it through add_item. Errors have two
 * reaches: a bad file or limit makes load throw, while a bad item is logged and left out and the
 * others go on.
 */
#include "net_data_cfg.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "link_protocol.h"
#include "vorn/config_keys.h"
#include "vorn/config_xml.h"
#include "vorn/crypto.h"
#include "vorn/exc_text.h"
#include "vorn/nesting.h"
#include "vorn/text.h"
#include "vorn/utility.h"

namespace pt = boost::property_tree;

namespace {

// Keys the XML reader adds beside the elements.
bool is_element(const std::string& key) {
  // Without this test parse_items would take an attribute or comment node of the group for an
  // item.
  return key != "<xmlattr>" && key != "<xmlcomment>";
}

std::uint16_t read_port(const std::string& text) {
  // Only the low 16 bits are kept: 44313 stays as it is, 70000 becomes 70000 - 65536 = 4464.
  return static_cast<std::uint16_t>(read_cfg_number(text) & 0xFFFFu);
}

// The failure line of one item or IPC element: the exception in flight.
std::string item_failure(const char* tag) {
  // The bare throw picks up the exception being handled, so this may be called only from inside a
  // catch block; elsewhere it would end the program through std::terminate.
  try {
    throw;
  } catch (const std::exception& e) {
    return std::string("[") + tag + ",STDE]info=" + e.what();
  } catch (...) {
    return std::string("[") + tag + ",OTHE]";
  }
}

// A framed end needs its own pass phrase (none ships with the program), and
// one that fits the login's field with its closing zero.
void require_pass_phrase(const CNetDataIPCCfgPtr& settings, const char* end) {
  // An end that is not framed sends no login, so its pass phrase is not looked at.
  if (!settings->active()) return;
  if (settings->magic_words().empty())
    throw std::runtime_error(std::string(end) +
                             " is framed (active) but has no magic_words: set a pass phrase for it!");
  if (settings->magic_words().size() >= kPassPhraseFieldSize)
    throw std::runtime_error(std::string(end) + " has magic_words of " +
                             std::to_string(settings->magic_words().size()) + " bytes: at most " +
                             std::to_string(kPassPhraseFieldSize - 1) + " fit the login!");
}

// The keys load and parse_items read; a cfg_group's items are named by the
// administrator.
const std::vector<std::string>& known_keys() {
  // Built once, on the first call. Each side adds its active key, six item keys and three keys for
  // each of two ends, 13 in all; with the five limits that makes 31. A key newly read by load or
  // parse_items must be added here too, or load will log it as unknown.
  static const std::vector<std::string> keys = [] {
    const std::string base = "product.net_data_redirect.";
    std::vector<std::string> out;
    for (const char* limit :
         {"max_users", "max_handshakes", "login_timeout", "max_users_per_address", "idle_timeout"})
      out.push_back(base + "limits." + limit);
    for (const auto& [side, own] :
         {std::pair{"server.", std::vector<const char*>{"front_bind_ip", "front_bind_port", "back_bind_ip",
                                                        "back_bind_port"}},
          std::pair{"client.", std::vector<const char*>{"front_ip", "front_port", "back_ip", "back_port"}}}) {
      out.push_back(base + side + "active");
      std::vector<const char*> keys = own;
      keys.insert(keys.end(), {"name", "active"});
      for (const char* key : keys) out.push_back(base + side + "cfg_group.*." + key);
      for (const char* end : {"front_ipc.", "back_ipc."})
        for (const char* key : {"active", "encrypt_comm", "magic_words"})
          out.push_back(base + side + "cfg_group.*." + end + key);
    }
    return out;
  }();
  return keys;
}

}  // namespace

std::uint32_t read_cfg_number(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  // A sign is no digit, so "-1" and "+1" are refused here, as is text of blanks only.
  if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
    throw std::invalid_argument("invalid stoul argument");
  std::uint64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Tested after every digit, so value is at most 32 bits wide before the next multiplication
    // and the 64-bit sum cannot wrap. "4294967295" passes, "4294967296" throws at its last digit,
    // and "12ab" has already ended the loop with 12.
    if (value > 0xFFFFFFFFull) throw std::out_of_range("stoul argument out of range");
  }
  return static_cast<std::uint32_t>(value);
}

CNetDataCfgItemImpl::CNetDataCfgItemImpl() {
  // All four ends share one default object, so the getters never return null on a fresh item.
  // Parsing replaces a pointer with a new object; changing the shared one in place would change
  // every end still using it.
  auto defaults = std::make_shared<CNetDataIPCCfgImpl>();
  server_front_ipc_ = server_back_ipc_ = client_front_ipc_ = client_back_ipc_ = defaults;
}

CNetDataCfg::CNetDataCfg(const CGlobalClsPtr& registry, const std::wstring& path) : CNetDataBase(registry) {
  registry_ = registry;
  // The base constructor has already thrown on a null registry, so it can be dereferenced here.
  utility_ = registry->get_utility();
  if (!utility_) throw std::runtime_error("Bad util init!");
  crypto_ = registry->get_crypto();
  if (!crypto_) throw std::runtime_error("Bad crypto init!");
  path_ = path;
  server_items_ = std::make_shared<CNetDataCfgItemList>();
  client_items_ = std::make_shared<CNetDataCfgItemList>();
}

// Whatever goes wrong inside, the caller sees a single std::runtime_error with the "[ndc,i,...]"
// prefix. Limits are read before the items, so a bad limit ends the load before an item is parsed.
void CNetDataCfg::load() {
  std::string message;
  try {
    std::error_code ec;
    const auto status = std::filesystem::status(vorn::to_fs_path(path_), ec);
    if (ec || !std::filesystem::exists(status))
      throw std::runtime_error("Config file NOT found: " + utility_->util_wide_to_utf8(path_));
    const CBufPtr bytes = utility_->util_read_file_buffer(path_, 0);
    // Checked by expat first: end tags matched, nesting bounded (the tree's reader recurses).
    const pt::ptree tree = vorn::read_config_xml(
        bytes ? std::string_view(reinterpret_cast<const char*>(bytes->cbuf_data()), bytes->cbuf_size())
              : std::string_view(),
        utility_->util_wide_to_utf8(path_), pt::xml_parser::no_comments);
    // A misspelled key is ignored and named: it leaves a default nobody chose.
    if (const auto unknown = vorn::unknown_config_keys(tree, known_keys()); !unknown.empty())
      log_line(vorn::unknown_keys_line("Relay configuration " + utility_->util_wide_to_utf8(path_), unknown,
                                       "of its limits; the README's \"TCP relay\" those of its items"));
    // A limit left out keeps its default; 0 is no limit at all and is refused.
    for (auto [key, field] : {std::pair{"max_users", &CNetDataLimits::max_users},
                              std::pair{"max_handshakes", &CNetDataLimits::max_handshakes},
                              std::pair{"login_timeout", &CNetDataLimits::login_timeout_s},
                              std::pair{"max_users_per_address", &CNetDataLimits::max_users_per_address},
                              std::pair{"idle_timeout", &CNetDataLimits::idle_timeout_s}}) {
      // Fetched as text so that read_cfg_number judges it: a malformed limit throws and fails the
      // load, where a typed get with a default would quietly return the default.
      const std::string text = tree.get<std::string>(std::string("product.net_data_redirect.limits.") + key, "");
      if (text.empty()) continue;
      const std::uint32_t value = read_cfg_number(text);
      if (value == 0) throw std::runtime_error(std::string("limits.") + key + " must be at least 1!");
      limits_.*field = value;
    }
    // A missing or non-numeric active counts as 0 and the section is skipped. Once a section is
    // active its cfg_group must exist, since get_child throws without it and the whole load fails.
    if (tree.get<int>("product.net_data_redirect.server.active", 0) != 0)
      parse_items(tree.get_child("product.net_data_redirect.server.cfg_group"), false);
    if (tree.get<int>("product.net_data_redirect.client.active", 0) != 0)
      parse_items(tree.get_child("product.net_data_redirect.client.cfg_group"), true);
  } catch (const std::exception& e) {
    message = std::string("[ndc,i,STDE] info=") + e.what();
  } catch (...) {
    message = "[ndc,i,OTHE]";
  }
  if (!message.empty()) throw std::runtime_error(message);
}

void CNetDataCfg::parse_items(const pt::ptree& group, bool is_client) {
  for (const auto& [key, element] : group) {
    if (!is_element(key)) continue;
    auto item = std::make_shared<CNetDataCfgItemImpl>();
    item->is_client_ = is_client;
    std::string message;
    // The try block sits inside the loop, so an exception costs only the item being read. Its log
    // line carries the name read so far, which is blank when the name element comes after the
    // faulty one.
    try {
      bool active = true;
      for (const auto& [k, child] : element) {
        const std::string& value = child.data();
        if (k == "name") {
          if (value.empty()) throw std::runtime_error("name can NOT be empty!");
          item->name_ = value;
        } else if (k == "active") {
          // An empty active element leaves the item on. A 0 stops the reading at once, so later
          // elements of a switched-off item are not parsed and cannot raise errors.
          if (!value.empty() && read_cfg_number(value) == 0) {
            active = false;
            break;
          }
        } else if (k == "front_ipc") {
          (is_client ? item->client_front_ipc_ : item->server_front_ipc_) = parse_ipc(child);
        } else if (k == "back_ipc") {
          (is_client ? item->client_back_ipc_ : item->server_back_ipc_) = parse_ipc(child);
        } else if (!is_client && !value.empty()) {
          if (k == "front_bind_ip")
            item->front_bind_ip_ = value;
          else if (k == "front_bind_port")
            item->front_bind_port_ = read_port(value);
          else if (k == "back_bind_ip")
            item->back_bind_ip_ = value;
          else if (k == "back_bind_port")
            item->back_bind_port_ = read_port(value);
        } else if (is_client) {
          if (k == "front_ip") {
            if (value.empty()) throw std::runtime_error("front_ip can NOT be empty!");
            item->front_ip_ = value;
          } else if (value.empty()) {
            continue;
          } else if (k == "front_port") {
            item->front_port_ = read_port(value);
          } else if (k == "back_ip") {
            item->back_ip_ = value;
          } else if (k == "back_port") {
            item->back_port_ = read_port(value);
          }
        }
      }
      // The pass phrases are checked after the loop because the elements may come in any order.
      // Only the two ends of the item's own role are checked; the other two keep their defaults.
      if (active) {
        require_pass_phrase(is_client ? item->client_front_ipc_ : item->server_front_ipc_, "front_ipc");
        require_pass_phrase(is_client ? item->client_back_ipc_ : item->server_back_ipc_, "back_ipc");
        add_item(item, is_client ? *client_items_ : *server_items_);
      }
    } catch (...) {
      message = item_failure("ndc,aci");
    }
    if (!message.empty()) log_line(message + " [policy]=" + item->name_);
  }
}

// Returns settings in every case, never null. A malformed number ends the reading and is logged
// here rather than passed on to parse_items; what was read before it is kept.
CNetDataIPCCfgPtr CNetDataCfg::parse_ipc(const pt::ptree& element) {
  auto settings = std::make_shared<CNetDataIPCCfgImpl>();
  std::string message;
  try {
    for (const auto& [k, child] : element) {
      const std::string& value = child.data();
      // An empty element keeps the default, so an empty encrypt_comm leaves encryption on.
      if (value.empty()) continue;
      if (k == "active")
        settings->active_ = read_cfg_number(value) != 0;
      else if (k == "encrypt_comm")
        settings->encrypt_comm_ = read_cfg_number(value) != 0;
      else if (k == "magic_words")
        settings->magic_words_ = value;
    }
  } catch (...) {
    message = item_failure("ndc,gici");
  }
  if (!message.empty()) log_line(message);
  return settings;
}

// The first item of a name wins and a later one is logged and dropped. Only the given list is
// searched, so a server and a client item may share a name.
void CNetDataCfg::add_item(const CNetDataCfgItemPtr& item, CNetDataCfgItemList& list) {
  for (const auto& known : list) {
    if (utility_->util_iequals(known->name(), item->name())) {
      log_line("Redirector item already exist! plc_name=" + item->name());
      return;
    }
  }
  list.push_back(item);
}
