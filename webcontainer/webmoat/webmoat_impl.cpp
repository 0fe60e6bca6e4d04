#include "webmoat_impl.h"

#include <algorithm>
#include <atomic>
#include <boost/interprocess/streams/bufferstream.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <condition_variable>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "access_messages.h"
#include "vorn/config_xml.h"
#include "vorn/crypto.h"
#include "vorn/exc_text.h"
#include "vorn/log_ids.h"
#include "vorn/nesting.h"
#include "vorn/partial_dir.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/web_epoch.h"

namespace pt = boost::property_tree;
using vorn::escape_controls;
using vorn::webmoat::ipc_cmd;

namespace {
// The driver's time-out for the web server's reads unless configured.
constexpr std::uint32_t kWebReadTimeoutMs = 1000;

const std::string kWcm = "product.program.web_container_module.";

// Plug-ins publish once per process, so every engine of the process shares one
// registry: an engine made again after a failed start-up finds the plug-ins
// that loaded the first time instead of an empty registry.
CGlobalClsPtr process_registry(const std::wstring& module_path) {
  static std::mutex mutex;
  static std::shared_ptr<CGlobalClsImp> registry;
  std::lock_guard<std::mutex> lock(mutex);
  if (!registry) {
    auto r = std::make_shared<CGlobalClsImp>();
    const std::wstring dir = program_dir_of(module_path);
    const auto slash = module_path.find_last_of(L'/');
    r->get_program_dir() = dir;
    r->get_program_path() = join_path(dir, slash == std::wstring::npos ? module_path : module_path.substr(slash + 1));
    registry = r;
  }
  return registry;
}

// A path as the engine writes it into a line: in double quotes, '&' before
// every '"' or '&' inside.
std::string quoted(const std::string& text) {
  std::ostringstream os;
  os << std::quoted(text, '"', '&');
  return os.str();
}

std::string quoted(const std::wstring& path) { return quoted(escape_controls(vorn::to_utf8(path))); }

}  // namespace

// Whether the current link has been connected: the first question or report
// after a start or a reload waits for the connection (within the answer wait)
// instead of finding a link that is still connecting. A link made after one
// that never came up does not wait again: the master is down.
struct CWebmoatImpl::LinkState {
  std::mutex mutex;
  std::condition_variable cv;
  // Written under the mutex; read without it on every request once set.
  std::atomic<bool> ever_up{false};
  std::atomic<bool> gave_up{false};
};

CWebmoatImpl::CWebmoatImpl(const std::wstring& module_path)
    : module_path_(module_path), engine_dir_(program_dir_of(module_path)) {}

CWebmoatImpl::~CWebmoatImpl() {
  try {
    close_link();
  } catch (...) {
  }
}

bool CWebmoatImpl::init() {
  std::string failure;
  try {
    tunables_path_ = join_path(engine_dir_, L"a_tunables.xml");
    cfg_path_ = join_path(engine_dir_, L"a_cfg.xml");
    {
      vorn::WriteLock lock(link_mutex_);
      master_addr_ = "127.0.0.1";
      master_port_ = kDefaultMasterPort;
    }
    registry_ = process_registry(module_path_);
    for (const char* name : {"utility", "winchore", "crypto", "ipc"}) registry_->load_plugin(name);
    utility_ = registry_->get_utility();
    crypto_ = registry_->get_crypto();
    ipc_ = registry_->get_ipc();
  } catch (...) {
    failure = vorn::current_exception_text("mwi,i");
  }
  if (failure.empty()) return true;
  report(failure, 2);
  return false;
}

void CWebmoatImpl::set_local_log(std::function<void(const std::string&)> sink) {
  vorn::Lock lock(local_log_mutex_);
  local_log_ = std::move(sink);
}

std::optional<std::uint64_t> CWebmoatImpl::web_epoch() {
  auto checker = current_checker();
  if (!checker || !checker->active()) return std::nullopt;
  return checker->epoch();
}

std::shared_ptr<CZRPInWebContainer> CWebmoatImpl::current_checker() {
  vorn::ReadLock lock(checker_mutex_);
  return checker_;
}

// ---- configuration ----

std::uint32_t CWebmoatImpl::read_u32(const pt::ptree& tree, const std::string& key, std::uint32_t dflt) {
  auto text = tree.get_optional<std::string>(key);
  if (!text) return dflt;
  try {
    return utility_->util_text_to_u32(*text, 0);
  } catch (...) {
    return dflt;  // not a decimal number: as if absent
  }
}

pt::ptree CWebmoatImpl::read_config_tree(const std::wstring& path, std::uint32_t flag, const char* missing) {
  if (!utility_->util_path_exists(path, 1)) throw std::runtime_error(missing + quoted(path));
  auto crypto = vorn::required(crypto_, "bad crypto init!");
  CBufPtr bytes;
  crypto->crypto_read_protected_file(bytes, path, nullptr, flag);
  if (!bytes) throw std::runtime_error("[mwi,rct] no content! path=" + quoted(path));
  const std::string_view text(reinterpret_cast<const char*>(bytes->cbuf_data()), bytes->cbuf_size());
  if (text.size() > (std::size_t(64) << 20))
    throw std::runtime_error("[mwi,rct] too large! path=" + quoted(path));
  // Checked by expat first: end tags matched, nesting bounded (the tree's reader recurses).
  return vorn::read_config_xml(text, vorn::to_utf8(path));
}

void CWebmoatImpl::read_master_address(const pt::ptree& tree) {
  try {
    std::string addr = tree.get<std::string>("product.program.ipc.a_addr", "127.0.0.1");
    std::uint32_t port = read_u32(tree, "product.program.ipc.a_port", kDefaultMasterPort);
    if (port > 0xFFFF) port = kDefaultMasterPort;
    vorn::WriteLock lock(link_mutex_);
    master_addr_ = std::move(addr);
    master_port_ = static_cast<std::uint16_t>(port);
  } catch (...) {
    report(vorn::current_exception_text("mwi,licck"), 2);
  }
}

void CWebmoatImpl::read_rule_list(const pt::ptree& node, CAntiSQLInjection::text_list& texts,
                                  CAntiSQLInjection::text_list& patterns) {
  CAntiSQLInjection::read_rule_list(node, texts, patterns);
}

void CWebmoatImpl::read_anti_sql_injection(const pt::ptree& tree, CAntiSQLInjection& matcher) {
  const std::string base = kWcm + "anti_sql_injection.";
  bool active = false;
  CAntiSQLInjection::text_list non_para_texts, non_para_patterns, para_texts, para_patterns;
  try {
    active = read_u32(tree, base + "active", 0) != 0;
    read_rule_list(tree.get_child(base + "non_para_url"), non_para_texts, non_para_patterns);
    read_rule_list(tree.get_child(base + "para_url"), para_texts, para_patterns);
  } catch (...) {
    report(vorn::current_exception_text("mwi,asi"), 2);
  }
  // What was read so far. A rule the engine cannot take costs that rule
  // alone: the others and the tamper check stay in force.
  for (const auto& d :
       matcher.set_rules(active, non_para_texts, non_para_patterns, para_texts, para_patterns))
    report(std::string("[mwi,asi] URL rule dropped: ") + (d.parameter_part ? "para_url " : "non_para_url ") +
               (d.expression ? "item_regex " : "item ") + quoted(escape_controls(d.text)) + " (" +
               escape_controls(d.why) + "); the other rules are in force.",
           2);
  report(std::string("Anti SQL Injection=") + (matcher.active() ? "1" : "0"), 5);
}

bool CWebmoatImpl::read_web_container_settings(const pt::ptree& tree, std::string& page, CZRPInWebContainer& checker,
                                               CAntiSQLInjection& matcher) {
  if (read_u32(tree, kWcm + "active", 0) == 0) return false;
  page = tree.get<std::string>(kWcm + "deny_info", vorn::webmoat::kDefaultDenyPage);
  if (page != vorn::webmoat::kDefaultDenyPage) {
    // The configuration keeps another page in the form the crypto plug-in
    // turns back. A page that does not turn back costs the page alone: the
    // checks below stay on.
    std::string stored = page;
    try {
      vorn::required(crypto_, "bad crypto init!")->crypto_convert_text(page, stored);
    } catch (...) {
      page = vorn::webmoat::kDefaultDenyPage;
      report(vorn::current_exception_text("mwi,di") +
                 " The deny page (deny_info) cannot be read; the built-in page is used.",
             2);
    }
  }
  try {
    checker.set_active(read_u32(tree, kWcm + "anti_tamper.active", 0) != 0);
  } catch (...) {
    report(vorn::current_exception_text("mwi,laiwcck"), 2);
  }
  report(std::string("Anti Tamper=") + (checker.active() ? "1" : "0"), 5);
  read_anti_sql_injection(tree, matcher);
  return true;
}

void CWebmoatImpl::copy_page_to_buffer() {
  std::string copied;
  {
    vorn::Lock lock(page_mutex_);
    if (!page_buffer_ || page_size_ == 0) return;
    const std::size_t n = std::min<std::size_t>(deny_page_.size(), page_size_ - 1);
    std::memcpy(page_buffer_, deny_page_.data(), n);
    page_buffer_[n] = '\0';
    copied.assign(deny_page_, 0, n);
  }
  report("Deny info=" + copied, 5);
}

std::string CWebmoatImpl::copy_deny_page() {
  vorn::Lock lock(page_mutex_);
  if (!page_buffer_ || page_size_ == 0) return {};
  return std::string(page_buffer_, ::strnlen(page_buffer_, page_size_));
}

bool CWebmoatImpl::load_config(char* page_buffer, std::uint32_t size) {
  {
    vorn::Lock load(load_mutex_);
    try {
      if (page_buffer) {
        vorn::Lock lock(page_mutex_);
        page_buffer_ = page_buffer;
        page_size_ = size;
      }
      auto utility = vorn::required(utility_, "bad util init!");
      std::weak_ptr<CWebmoatImpl> weak = weak_from_this();
      auto checker = std::make_shared<CZRPInWebContainer>(
          utility, [weak](CZRPInWebContainer::unchecked why, const std::string& path, const std::string& detail) {
            if (auto self = weak.lock()) self->note_unchecked(why, path, detail);
          });
      auto matcher = std::make_shared<CAntiSQLInjection>(utility);

      const pt::ptree cfg = read_config_tree(cfg_path_, 0, "configuration file NOT found! path=");
      read_master_address(cfg);
      checker->set_epoch_file(vorn::web_epoch_file(cfg.get<std::string>(vorn::kWebEpochSetting, ""),
                                                   cfg.get<std::string>("product.program.ipc.a_port", "")));
      // A request waits for the master at most as long as the driver's
      // setting for the web server's reads: two fifths of it for this
      // question, as much for the page's open, a fifth for the rest.
      checker->set_answer_wait(std::chrono::milliseconds(
          read_u32(cfg, "product.program.driver.web_read_timeout_ms", kWebReadTimeoutMs) * 2 / 5));
      const pt::ptree ext = read_config_tree(tunables_path_, 1, "configuration-ex file NOT found! path=");
      std::string page = deny_page_;
      read_web_container_settings(ext, page, *checker, *matcher);

      {
        vorn::WriteLock lock(checker_mutex_);
        checker_ = checker;
      }
      {
        vorn::WriteLock lock(matcher_mutex_);
        matcher_ = matcher;
      }
      {
        vorn::Lock lock(page_mutex_);
        deny_page_ = std::move(page);
      }
      copy_page_to_buffer();
    } catch (...) {
      report(vorn::current_exception_text("mwi"), 2);
      return false;
    }
  }
  // Outside the load lock: closing may wait for a callback of this link,
  // which may itself be waiting to load.
  try {
    close_link();
    get_link();
  } catch (...) {
    report(vorn::current_exception_text("mwi"), 2);
    return false;
  }
  return true;
}

// ---- requests ----

static bool in_partial_dir(const std::wstring& path) {
  constexpr std::wstring_view name = vorn::kPartialDirNameW;
  for (auto at = path.find(name); at != std::wstring::npos; at = path.find(name, at + 1)) {
    const auto end = at + name.size();
    if (at > 0 && (path[at - 1] == L'/' || path[at - 1] == L'\\') &&
        (end == path.size() || path[end] == L'/' || path[end] == L'\\'))
      return true;
  }
  return false;
}

int CWebmoatImpl::user_access(const std::string& client_address, const std::string& method, const std::string& host,
                              const std::string& url, const std::wstring& physical_path) {
  try {
    auto fields = [&] {
      return escape_controls(client_address) + " " + escape_controls(method) + " " + escape_controls(host) +
             escape_controls(url);
    };
    std::shared_ptr<CAntiSQLInjection> matcher;
    {
      vorn::ReadLock lock(matcher_mutex_);
      matcher = matcher_;
    }
    if (matcher) {
      if (matcher->match(url, false)) {
        report("[Non-Para-URL-Intercept] " + fields(), 4);
        return static_cast<int>(webmoat_result::non_para_url_matched);
      }
      if (matcher->match(url, true)) {
        report("[Para-URL-Intercept] " + fields(), 4);
        return static_cast<int>(webmoat_result::para_url_matched);
      }
    }
    // Files still arriving wait in the product's own directory: never served,
    // whoever made a directory of that name.
    if (in_partial_dir(physical_path)) {
      report("[ZRP-IN-WEB] Illegal Access! " + fields(), 4);
      return static_cast<int>(webmoat_result::refused_by_master);
    }
    auto checker = current_checker();
    if (checker) {
      std::shared_ptr<LinkState> state;
      CIpcLinkPtr link = get_link(&state);
      if (checker->active()) await_first_connection(*state);
      if (!checker->check_access(link, physical_path)) {
        report("[ZRP-IN-WEB] Illegal Access! " + fields(), 4);
        return static_cast<int>(webmoat_result::refused_by_master);
      }
    }
    return static_cast<int>(webmoat_result::allowed);
  } catch (...) {
    report(vorn::current_exception_text("mwi,ua"), 2);
    return static_cast<int>(webmoat_result::error);
  }
}

void CWebmoatImpl::note_unchecked(CZRPInWebContainer::unchecked why, const std::string& path,
                                  const std::string& detail) {
  try {
    const auto now = utility_->util_clock()->steady_now();
    auto checker = current_checker();
    const auto wait = checker ? checker->answer_wait() : CWaitARB::kAnswerWait;
    const std::string obj = " [obj]=" + quoted(escape_controls(path));
    std::optional<std::string> line =
        why == CZRPInWebContainer::unchecked::not_sent
            ? not_sent_line_.note(now, "[ZRP-IN-WEB] Served unchecked: the question could not be sent to the master (" +
                                           escape_controls(detail) + ")." + obj)
            : no_answer_line_.note(now, "[ZRP-IN-WEB] Served unchecked: no answer from the master within " +
                                            std::to_string(wait.count()) + " ms." + obj);
    if (line) report(*line, 2);
  } catch (...) {
    // The request is served either way; the line is all that is lost.
  }
}

// ---- the link to the master ----

CIpcLinkPtr CWebmoatImpl::get_link(std::shared_ptr<LinkState>* state) {
  {
    // Every request asks for the link: once made, its threads share it.
    vorn::ReadLock lock(link_mutex_);
    if (link_) {
      if (state) *state = link_state_;
      return link_;
    }
  }
  vorn::WriteLock lock(link_mutex_);
  if (!ipc_) throw std::runtime_error("[mwi,msimr] ipc NOT ready!");
  if (!link_) {
    auto fresh = std::make_shared<LinkState>();
    fresh->gave_up = last_link_never_up_;
    std::weak_ptr<CWebmoatImpl> weak = weak_from_this();
    CIpcLinkPtr link;
    ipc_->ipc_create_link(
        link, false, false, false, master_addr_, master_port_, 0,
        [weak](const CIPC_SOCKET_RECV_CALL_BACK_PARA& para) { return on_receive(weak, para); },
        [fresh](const CIPC_SOCKET_CONN_OR_DIS_CONN_CALL_BACK_PARA& para) {
          if (para.ipc_conn_para_is_disconnect()) return;
          {
            std::lock_guard<std::mutex> up(fresh->mutex);
            fresh->ever_up = true;
          }
          fresh->cv.notify_all();
        });
    link_ = link;
    link_state_ = fresh;
  }
  if (state) *state = link_state_;
  return link_;
}

void CWebmoatImpl::await_first_connection(LinkState& state) {
  if (state.ever_up || state.gave_up) return;
  // The link is made as the first request asks: its connection is part of
  // that question and has the answer wait of the settings.
  const auto checker = current_checker();
  const auto wait = checker ? checker->answer_wait() : CWaitARB::kAnswerWait;
  std::unique_lock<std::mutex> lock(state.mutex);
  if (state.ever_up || state.gave_up || !utility_) return;
  // One wait per link: a master that is down costs the first requests the
  // answer wait, not every request.
  if (!utility_->util_clock()->wait_for(state.cv, lock, wait, [&] { return state.ever_up.load(); }))
    state.gave_up = true;
}

void CWebmoatImpl::close_link() {
  CIpcLinkPtr old;
  {
    vorn::WriteLock lock(link_mutex_);
    old.swap(link_);
    if (link_state_) {
      std::lock_guard<std::mutex> state(link_state_->mutex);
      last_link_never_up_ = link_state_->gave_up && !link_state_->ever_up;
    }
    link_state_.reset();
  }
  // Closed outside the lock: closing may wait for this link's callbacks.
  if (old) old->ipc_link_close();
}

CBufPtr CWebmoatImpl::on_receive(const std::weak_ptr<CWebmoatImpl>& engine,
                                 const CIPC_SOCKET_RECV_CALL_BACK_PARA& para) {
  auto self = engine.lock();
  if (!self) return nullptr;
  try {
    switch (static_cast<ipc_cmd>(para.ipc_recv_para_cmd())) {
      case ipc_cmd::access_reply:
        if (auto checker = self->current_checker()) checker->on_access_reply(para.ipc_recv_para_payload());
        break;
      case ipc_cmd::reload_config:
        self->load_config(nullptr, 0);
        break;
      default:
        break;
    }
  } catch (...) {
    // A failed reload was reported; nothing is answered to the master.
  }
  return nullptr;
}

// ---- reports ----

void CWebmoatImpl::write_local(const std::string& line, std::uint32_t level) {
  if (utility_)
    utility_->util_log_event(vorn::log_id::WEB_ALERT, line, level);
  else
    std::cout << line << std::endl;
  vorn::Lock lock(local_log_mutex_);
  if (local_log_) local_log_(line);
}

void CWebmoatImpl::report(const std::string& text, std::uint32_t level) {
  std::string line = "[From-wallette]";
  if (utility_) {
    vorn::Lock lock(pid_mutex_);
    if (pid_ == ~std::uint64_t{0}) pid_ = utility_->util_random_u64();
    line += "[PID]=" + std::to_string(pid_);
  }
  line += " " + text;
  if (level <= 2) write_local(line, level);
  std::shared_ptr<LinkState> state;
  CIpcLinkPtr link = get_link(&state);
  await_first_connection(*state);
  try {
    link->ipc_link_send(static_cast<std::uint32_t>(ipc_cmd::web_alert), line.data(),
                        static_cast<std::uint32_t>(line.size()));
  } catch (...) {
    // The engine does not look at the outcome of a send: a report the master
    // cannot take is written locally above or lost.
  }
}
