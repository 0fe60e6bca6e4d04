#include "arp_impl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace {

// How a detail code settles is_dir.
enum DirRule { kKept, kZero, kOne, kPath, kRename };

struct Detail {
  std::uint32_t code;
  std::uint32_t fop;
  DirRule dir;
};

constexpr Detail kDetails[] = {
    {ARP_OP_REMOVE, ARP_FOP_REMOVE, kKept},
    {ARP_OP_CREATE, ARP_FOP_CREATE, kKept},
    {ARP_OP_SOCKET_LISTEN, ARP_FOP_SOCKET_LISTEN, kZero},
    {ARP_OP_TPL_REMOVE, ARP_FOP_REMOVE, kKept},
    {ARP_OP_TPL_CREATE, ARP_FOP_CREATE, kKept},
    {ARP_OP_TPL_READ, ARP_FOP_READ, kKept},
    {ARP_OP_TPL_WRITE, ARP_FOP_WRITE_CONTENT, kKept},
    {ARP_OP_TPL_REMOVE_2, ARP_FOP_REMOVE, kPath},
    {ARP_OP_TPL_RENAME, ARP_FOP_RENAME, kRename},
    {ARP_OP_DM_ADDED, ARP_FOP_CREATE, kPath},
    {ARP_OP_DM_REMOVED, ARP_FOP_REMOVE, kPath},
    {ARP_OP_DM_MODIFIED, ARP_FOP_WRITE_CONTENT, kPath},
    {ARP_OP_DM_RENAMED, ARP_FOP_RENAME, kRename},
    {ARP_OP_KD_OPEN_WRITE, ARP_FOP_CREATE, kPath},
    {ARP_OP_KD_OPEN_WRITE_RF, ARP_FOP_CREATE, kOne},
    {ARP_OP_KD_OPEN_READ, ARP_FOP_READ, kPath},
    {ARP_OP_KD_OPEN_READ_RF, ARP_FOP_READ, kOne},
    {ARP_OP_KD_NEW_FILE, ARP_FOP_OPEN_NOT_FOUND, kKept},
    {ARP_OP_KD_READ, ARP_FOP_READ, kPath},
    {ARP_OP_KD_WRITE, ARP_FOP_WRITE_CONTENT, kZero},
    {ARP_OP_KD_SET_BASIC_INFO, ARP_FOP_WRITE_ATTRIB, kPath},
    {ARP_OP_KD_DELETE, ARP_FOP_REMOVE, kZero},
    {ARP_OP_KD_DELETE_RF, ARP_FOP_REMOVE, kOne},
    {ARP_OP_KD_SET_END_OF_FILE, ARP_FOP_WRITE_CONTENT, kPath},
    {ARP_OP_KD_SET_LINK, ARP_FOP_CREATE, kPath},
    {ARP_OP_KD_RENAME, ARP_FOP_RENAME, kRename},
    {ARP_OP_KD_SET_VALID_DATA_LENGTH, ARP_FOP_WRITE_CONTENT, kPath},
    {ARP_OP_KD_SET_EA, ARP_FOP_WRITE_ATTRIB, kPath},
    {ARP_OP_KD_FSCTL, ARP_FOP_WRITE_CONTENT, kPath},
    {ARP_OP_KD_SET_SECURITY, ARP_FOP_WRITE_SECURITY_ATTRIB, kPath},
    {ARP_OP_KD_CLEANUP, ARP_FOP_WRITE_CONTENT, kPath},
    {ARP_OP_KD_UNLOAD, ARP_FOP_HACK_MASTER_DRIVER, kZero},
    {ARP_OP_KD_PROCESS_HANDLE, ARP_FOP_HACK_MASTER_PROCESS, kZero},
    {ARP_OP_KD_THREAD_HANDLE, ARP_FOP_HACK_MASTER_THREAD, kZero},
    {ARP_OP_KD_REGISTRY, ARP_FOP_HACK_MASTER_REGISTRY, kZero},
    {ARP_OP_KD_NEW_FILE_ALT, ARP_FOP_OPEN_NOT_FOUND, kKept},
    {ARP_OP_KD_RENAME_DEST, ARP_FOP_OPEN_NOT_FOUND, kKept},
    {ARP_OP_KD_PROCESS_CREATE, ARP_FOP_PROCESS_MONITOR, kZero},
    {ARP_OP_KD_PROCESS_EXIT, ARP_FOP_PROCESS_MONITOR, kZero},
    {ARP_OP_KD_POST_0E, ARP_FOP_OPEN_NOT_FOUND, kKept},
    {ARP_OP_KD_VOLUME_DISMOUNT, ARP_FOP_READ, kPath},
    {ARP_OP_KD_OPEN_DELETE_RF, ARP_FOP_REMOVE, kOne},
    {ARP_OP_KD_OPEN_DELETE, ARP_FOP_REMOVE, kZero},
    {ARP_OP_KD_DRIVE_LETTER, ARP_FOP_CHANGE_DRIVE_LETTER, kOne},
};

constexpr const char* kFopTexts[] = {
    "UNDEFINED",
    "CREATE",
    "OPEN NOT FOUND",
    "READ",
    "WRITE CONTENT",
    "WRITE ATTRIB",
    "WRITE SECURITY ATTRIB",
    "RENAME",
    "REMOVE",
    "HACK MASTER DRIVER",
    "HACK MASTER PROCESS",
    "HACK MASTER THREAD",
    "HACK MASTER REGISTRY",
    "SYSTEM SHUTDOWN or RESTART",
    "SYSTEM SHUTDOWN",
    "SYSTEM RESTART",
    "SYSTEM HALT",
    "SYSTEM POWER OFF",
    "PARENT RENAME",
    "PARENT REMOVE",
    "SOCKET LISTEN",
    "PROCESS MONITOR",
    "CHANGE DRIVE LETTER",
};

constexpr const char* kSourceTexts[] = {
    "<NOT DEFINED>",   "Kernel-Driver",
    "Dir-Monitor",     "Simulate-Sub-Obj-Remove",
    "Scan-Dir-AO-Obj", "Scan-Dir-Patch-Lost",
    "Fix-Different",   "Fix-Rename",
    "ZRP-In-Web",      "Template",
    "Simulate-CS-OP",
};

constexpr const char* kMicroseconds = "(\xCE\xBCs)";

}  // namespace

CARPImpl::CARPImpl(const CGlobalClsPtr& registry, bool own_defaults)
    : utility_(registry->get_utility()), cfg_(registry->get_cfg()), locale_(registry->get_locale()) {
  if (!locale_) throw std::runtime_error("[arpi]bad locale init!");
  duration_on_ = cfg_->cfg_is_duration_on(0, false);
  if (duration_on_) stopwatch_ = utility_->util_make_stopwatch();
  if (own_defaults) {
    // The wide form only: the product's own executable stays out of the text form.
    src_process_w_ = cfg_->cfg_get_main_exe_path();
    context_ = cfg_->cfg_own_context();
  } else {
    context_ = utility_->util_make_context();
  }
}

std::shared_ptr<CBuf>& CARPImpl::get_socket_ipv6(std::shared_ptr<CBuf>& out) {
  out = utility_->util_copy_buf(socket_ipv6_.data(), socket_ipv6_.size());
  return out;
}

void CARPImpl::make_remove() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  fop_ = ARP_FOP_REMOVE;
  set_obj_path_new(L"");
  text_.clear();
}

void CARPImpl::rename_to_remove() {
  if (fop_ != ARP_FOP_RENAME)
    throw std::runtime_error(tr("[arpi,mrad] Bad logic! [src fop]=") + fop_text(fop_));
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  set_obj_path_new(L"");
  set_sfop(ARP_OP_REMOVE);
  text_.clear();
}

void CARPImpl::rename_to_create() {
  if (fop_ != ARP_FOP_RENAME)
    throw std::runtime_error(tr("[arpi,mrac] Bad logic! [src fop]=") + fop_text(fop_));
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  set_obj_path(obj_path_new_w_);
  set_obj_path_new(L"");
  set_sfop(ARP_OP_CREATE);
  text_.clear();
}

bool CARPImpl::is_read() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return fop_ == ARP_FOP_OPEN_NOT_FOUND || fop_ == ARP_FOP_READ;
}

std::string CARPImpl::fop_text(std::uint32_t fop) {
  if (fop >= std::size(kFopTexts)) return tr("Unknown");
  std::string text = tr(kFopTexts[fop]);
  if (fop == ARP_FOP_CREATE && utility_->util_is_windows()) {
    if (desired_access_ != ARP_NOT_GIVEN)
      text += tr(",Desired Access:") + utility_->util_u32_to_text(desired_access_, 1);
    if (desired_options_ != ARP_NOT_GIVEN)
      text += tr(",Desired Options:") + utility_->util_u32_to_text(desired_options_, 1);
  }
  return text;
}

std::string CARPImpl::source_text(std::uint32_t source) {
  if (source >= std::size(kSourceTexts)) return {};
  return tr(kSourceTexts[source]);
}

std::string CARPImpl::duration_text() {
  if (!duration_on_) return {};
  return tr("[duration]= ") + std::to_string(stopwatch_->stopwatch_elapsed_us()) + kMicroseconds;
}

std::string CARPImpl::to_text() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (text_.empty()) {
    text_ = build_text();
  } else if (duration_on_) {
    // Only the time since creation changes between requests.
    auto end = text_.find(kMicroseconds);
    if (end != std::string::npos)
      text_.replace(0, end + std::char_traits<char>::length(kMicroseconds), duration_text());
  }
  return text_;
}

std::string CARPImpl::process_part() {
  std::string t = " [PID]=" + std::to_string(pid_);
  if (ppid_ != 0) t += " [PPID]=" + std::to_string(ppid_);
  if (utility_->util_is_windows()) {
    if (creator_pid_ != ppid_) t += tr(" [Creator PID]=") + std::to_string(creator_pid_);
    t += tr(" [Creator TID]=") + std::to_string(creator_tid_);
  }
  return t;
}

std::string CARPImpl::socket_address_text() {
  char text[INET6_ADDRSTRLEN] = {};
  if (socket_is_ipv6_ == 1) {
    ::inet_ntop(AF_INET6, socket_ipv6_.data(), text, sizeof text);
  } else {
    std::uint32_t v4 = socket_ipv4_;
    ::inet_ntop(AF_INET, &v4, text, sizeof text);
  }
  return text;
}

std::string CARPImpl::build_text() {
  std::string t = duration_text();
  const std::uint32_t fop = fop_, sfop = sfop_;
  const bool process = fop == ARP_FOP_PROCESS_MONITOR;
  if (process) {
    t += tr(" [pmop]=") + std::to_string(sfop);
    if (sfop == ARP_OP_KD_PROCESS_CREATE) {
      t += tr(" [Process Create]") + process_part();
    } else if (sfop == ARP_OP_KD_PROCESS_EXIT) {
      t += tr(" [Process Exit]");
      if (!utility_->util_is_windows())
        t += " [Exit Code]=" + std::to_string(exit_code_) + " [Exit Signal]=" + std::to_string(exit_signal_);
    }
  } else {
    t += tr(" [fop]=") + std::to_string(fop) + "(" + fop_text(fop) + ")" + tr(" [sfop]=") +
         std::to_string(sfop) + tr(" [source]=") + source_text(source_);
  }
  if (!correct_hash_.empty()) t += tr(" [correct_hash]=") + correct_hash_;
  if (!obj_path_.empty()) t += tr(process ? " [process]=" : " [obj_path]=") + utility_->util_record_path_text(obj_path_);
  if (!obj_path_new_.empty())
    t += tr(process ? " [command line]=" : " [obj_path_new]=") + utility_->util_record_path_text(obj_path_new_);
  if (sfop == ARP_OP_SOCKET_LISTEN)
    t += tr(" [socket_addr]=") + socket_address_text() + tr(" [socket_port]=") + std::to_string(socket_port_);
  if (!src_process_.empty()) t += tr(" [src_process]=") + utility_->util_record_path_text(src_process_);
  if (context_) t += context_->context_text();
  return t;
}

bool CARPImpl::obj_path_is_under(const std::wstring& dir) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return cfg_->cfg_is_path_under(dir, obj_path_w_);
}

bool CARPImpl::obj_path_is_parent_of(const std::wstring& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return cfg_->cfg_is_path_under(obj_path_w_, path);
}

void CARPImpl::set_correct_hash(const std::string& hash) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  correct_hash_ = hash;
  text_.clear();
}

void CARPImpl::set_obj_path_dir(const std::wstring& path, std::uint8_t is_dir) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  set_obj_path(path);
  is_dir_ = is_dir;
  text_.clear();
}

void CARPImpl::set_context(const CProcessContextPtr& context) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  context_ = context;
}

void CARPImpl::set_src_process(const std::wstring& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  src_process_w_ = path;
  src_process_ = utility_->util_wide_to_utf8(path);
  text_.clear();
}

void CARPImpl::set_obj_path(const std::wstring& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  obj_path_w_ = path;
  obj_path_ = utility_->util_wide_to_utf8(path);
  text_.clear();
}

void CARPImpl::set_obj_path_new(const std::wstring& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  obj_path_new_w_ = path;
  obj_path_new_ = utility_->util_wide_to_utf8(path);
  text_.clear();
}

void CARPImpl::set_sfop(std::uint32_t code) {
  decode_sfop(code, nullptr);
}

void CARPImpl::set_sfop_known_dir(std::uint32_t code, std::uint8_t is_dir) {
  decode_sfop(code, &is_dir);
}

void CARPImpl::decode_sfop(std::uint32_t code, const std::uint8_t* known_dir) {
  if (source_ == ARP_SRC_NOT_DEFINED) throw std::runtime_error("[arpi,sfd] Bad logic! AS MUST set first!");
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The cache is emptied on every way out, a refusal included, since sfop changed.
  struct ClearText {
    std::string& text;
    ~ClearText() { text.clear(); }
  } clear{text_};
  sfop_ = code;
  const Detail* detail = nullptr;
  for (auto& d : kDetails)
    if (d.code == code) detail = &d;
  if (!detail) throw std::runtime_error(tr("[arpi,sfd] Unknown fop detail! val=") + std::to_string(code));
  fop_ = detail->fop;
  settle_is_dir(detail->dir, known_dir);
  if (is_dir_ == 1 && code == ARP_OP_KD_CLEANUP) fop_ = ARP_FOP_CREATE;
}

void CARPImpl::settle_is_dir(int rule, const std::uint8_t* known_dir) {
  switch (rule) {
    case kKept:
      return;
    case kZero:
      is_dir_ = 0;
      return;
    case kOne:
      is_dir_ = 1;
      return;
    case kRename:
      if (obj_path_new_w_.empty())
        throw std::runtime_error(tr("[arpi,sfd] Bad logic,obj_path_new MUST set first!"));
      if (utility_->util_path_exists(obj_path_new_w_, 1))
        is_dir_ = utility_->util_is_directory(obj_path_new_w_) ? 1 : 0;
      else if (utility_->util_path_exists(obj_path_w_, 1))
        is_dir_ = utility_->util_is_directory(obj_path_w_) ? 1 : 0;
      return;
    default:
      if (obj_path_w_.empty())
        throw std::runtime_error(tr("[arpi,sfd] Bad logic,obj_path MUST set first! [info]=") + to_text());
      is_dir_ = known_dir ? (*known_dir ? 1 : 0) : (utility_->util_is_directory(obj_path_w_) ? 1 : 0);
  }
}

void CARPImpl::set_socket_ipv6(const std::uint8_t* bytes, std::uint32_t length) {
  if (length != socket_ipv6_.size()) throw std::runtime_error("[arpi,ssi6a] bad address length!");
  std::copy(bytes, bytes + length, socket_ipv6_.begin());
}
