#include "treewatch_impl.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "vorn/exc_text.h"
#include "vorn/log_ids.h"
#include "vorn/text.h"
#include "vorn/winchore.h"

namespace fs = std::filesystem;
using namespace vorn::platform;

CTreewatchImpl::CTreewatchImpl(const CGlobalClsPtr& registry)
    : registry_(registry),
      utility_(registry->get_utility()),
      locale_(registry->get_locale()),
      deedbook_(registry->get_deedbook()),
      cfg_(registry->get_cfg()) {
  if (!locale_) throw std::runtime_error("bad locale init!");
  if (!deedbook_) throw std::runtime_error("bad deedbook init!");
  if (!cfg_) throw std::runtime_error("bad cfg init!");
}

CTreewatchImpl::~CTreewatchImpl() {
  stop();
}

void CTreewatchImpl::set_monitor_dir(const std::wstring& dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  dir_ = dir;
}

// Bits 0x01 to 0x40 are the change filter's own; 0x80 stands for security changes.
void CTreewatchImpl::set_notify_flags(std::uint32_t flags) {
  filter_ = (flags & 0x7F) | ((flags & 0x80) ? FILE_NOTIFY_CHANGE_SECURITY : 0);
}

void CTreewatchImpl::set_event_callback(const CTreewatchCallbackPtr& callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = callback;
}

std::wstring CTreewatchImpl::monitor_dir() {
  std::lock_guard<std::mutex> lock(mutex_);
  return dir_;
}

void CTreewatchImpl::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return;
  if (dir_.empty()) throw std::runtime_error("[dmi,smd]You haven't set monitor dir yet!");
  if (filter_ == 0) throw std::runtime_error("[dmi,smd]You haven't set monitor flag yet!");
  if (cache_size_ == 0) throw std::runtime_error("[dmi,smd]Bad monitor cache size!");
  std::error_code ec;
  auto status = fs::status(vorn::to_fs_path(dir_), ec);
  if (ec || !fs::exists(status))
    throw std::runtime_error("[dmi,smd]Dir NOT exist! [dir]=" + utility_->util_wide_to_utf8(dir_));
  std::thread([self = shared_from_this()] { self->watch_loop(); }).detach();
  running_ = true;
}

// The event wakes the pending read; the thread sees the request and ends.
void CTreewatchImpl::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_requested_ = true;
  running_ = false;
  callback_.reset();
  if (event_) event_->set();
}

void CTreewatchImpl::log_line(const std::string& text, std::uint32_t level) {
  try {
    utility_->util_log_event(vorn::log_id::TREEWATCH,
                             text + " [monitor dir]=" + utility_->util_wide_to_utf8(monitor_dir()), level);
  } catch (...) {
    // Nowhere left to report to.
  }
}

void CTreewatchImpl::watch_loop() {
  std::uint32_t error = 0;  // of the call that failed
  std::unique_ptr<DirectoryHandle> dir;
  try {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      old_names_.clear();
    }
    auto event = ChangeEvent::create(error);
    if (!event) throw std::runtime_error("Create event failed!");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      event_ = event;
    }
    dir = DirectoryHandle::open(monitor_dir(), error);
    if (!dir) throw std::runtime_error("Open monitor dir failed!");
    CBufPtr buffer = utility_->util_make_buf(cache_size_);
    if (!buffer || buffer->cbuf_size() == 0) throw std::runtime_error("Alloc monitor buffer failed!");
    log_line("Monitor directory begin...", vorn::log_level::NOTICE);
    for (;;) {
      std::uint32_t call_error = 0;
      if (!dir->read_changes(buffer->cbuf_data(), static_cast<std::uint32_t>(buffer->cbuf_size()), true,
                             filter_, event, call_error)) {
        error = call_error;
        throw std::runtime_error(locale_->locale_get_text(
            error == ERROR_NOACCESS ? "RDC failed!(buffer is not aligned on a DWORD boundary)"
                                    : "RDC failed!"));
      }
      if (stop_requested_) break;
      std::uint32_t bytes = 0;
      if (!dir->overlapped_result(bytes, call_error)) {
        error = call_error;
        throw std::runtime_error(locale_->locale_get_text("GOLR failed!"));
      }
      if (stop_requested_) break;
      // No data means the changes were lost; there is nothing to hand on.
      if (bytes > 0) process_buffer(buffer->cbuf_data(), bytes);
    }
  } catch (...) {
    std::string line = vorn::current_exception_text("dmi,tmd") + " [Error Code]=" + std::to_string(error);
    try {
      if (auto winchore = registry_->get_winchore())
        line += " [Error Info]=" + winchore->winchore_error_text(error);
    } catch (...) {
    }
    log_line(line, vorn::log_level::CRITICAL);
  }
  dir.reset();
  log_line("Monitor stopped.", vorn::log_level::NOTICE);
}

namespace {

// Records handled per run of directory answers: bounds the memory they take.
constexpr std::size_t kKindRun = 16384;
// An answer is not used once it is older than this (slow callbacks): the rest
// is worked out afresh, in runs as long as the records handled in that time.
// Checked every kAgeCheck records.
constexpr std::chrono::milliseconds kKindAge{50};
constexpr std::size_t kAgeCheck = 256;
constexpr std::uint32_t kNoKind = 0xFFFFFFFFu;

bool is_ascii_name(const ChangeRecordRef& record) {
  for (std::uint32_t i = 0; i < record.name_bytes; i += 2)
    if (record.name[i] >= 0x80 || record.name[i + 1] != 0) return false;
  return true;
}

}  // namespace

void CTreewatchImpl::process_buffer(const std::uint8_t* data, std::size_t size) {
  // The name is glued to the directory as it was set: a caller that wants a
  // separator sets the directory with a trailing one.
  const std::wstring dir = monitor_dir();
  // One path buffer for the whole read: each name is written over the last one.
  std::wstring path = dir;
  ChangeRecordReader reader(data, size);
  std::size_t run = kKindRun;
  for (bool more = true; more;) {
    plan_kinds(reader, dir, run);
    const auto planned = std::chrono::steady_clock::now();
    for (std::size_t n = 0; n < run; ++n) {
      if (n > 0 && n % kAgeCheck == 0 && std::chrono::steady_clock::now() - planned > kKindAge) {
        run = n;
        break;
      }
      try {
        ChangeRecordRef record;
        if (!reader.next(record)) {
          more = false;
          break;
        }
        path.resize(dir.size());
        append_change_record_name(record, path);
        try {
          handle_entry(record.action, path, n);
        } catch (...) {
          log_line(vorn::current_exception_text("dmi,waoe,item") +
                       " [obj path]=" + utility_->util_wide_to_utf8(path),
                   vorn::log_level::CRITICAL);
        }
      } catch (...) {
        // A record that does not fit the bytes ends the walk (the reader stops).
        log_line(vorn::current_exception_text("dmi,waoe,big"), vorn::log_level::CRITICAL);
      }
    }
  }
}

// Works out, before the next run of records is handled, whether their paths
// are directories: the record would otherwise stat each path on its own.
// The paths are the bytes the record's own check would stat.
void CTreewatchImpl::plan_kinds(ChangeRecordReader ahead, const std::wstring& dir, std::size_t run) {
  kinds_.clear();
  kind_slots_.clear();
  const std::string dir_utf8 = vorn::to_utf8(dir);
  try {
    ChangeRecordRef record;
    for (std::size_t n = 0; n < run && ahead.next(record); ++n) {
      if (record.action < FILE_ACTION_ADDED || record.action > FILE_ACTION_MODIFIED) {
        kind_slots_.push_back(kNoKind);
        continue;
      }
      plan_path_.assign(dir_utf8);
      if (is_ascii_name(record)) {
        for (std::uint32_t i = 0; i < record.name_bytes; i += 2)
          plan_path_ += static_cast<char>(record.name[i]);
      } else {
        plan_name_.clear();
        append_change_record_name(record, plan_name_);
        plan_path_ += vorn::to_utf8(plan_name_);
      }
      kind_slots_.push_back(static_cast<std::uint32_t>(kinds_.add(plan_path_)));
    }
  } catch (...) {
    // The bad record is reported when it is handled.
  }
  kinds_.resolve();
}

void CTreewatchImpl::handle_entry(std::uint32_t action, const std::wstring& path, std::size_t slot) {
  const bool excluded = exclusion_check_ && cfg_->cfg_is_path_excluded(path);
  // Excluded halves of a rename still count: they decide what the rename means.
  if (excluded && action >= FILE_ACTION_ADDED && action <= FILE_ACTION_MODIFIED) return;

  if (action == FILE_ACTION_RENAMED_OLD_NAME) {
    std::lock_guard<std::mutex> lock(mutex_);
    old_names_.push_back({excluded, path});
    return;
  }
  CARPPtr record = deedbook_->new_arp(false);
  record->set_pos(ARP_POS_RING3);
  record->set_source(ARP_SRC_DIR_MONITOR);
  // The record asks whether its path is a directory unless that is known already.
  auto set_code = [&](std::uint32_t code) {
    const auto kind = slot < kind_slots_.size() && kind_slots_[slot] != kNoKind
                          ? kinds_.kind(kind_slots_[slot])
                          : PathKinds::kAsk;
    if (kind == PathKinds::kAsk)
      record->set_sfop(code);
    else
      record->set_sfop_known_dir(code, kind == PathKinds::kDirectory ? 1 : 0);
  };
  switch (action) {
    case FILE_ACTION_ADDED:
      record->set_obj_path(path);
      set_code(ARP_OP_DM_ADDED);
      break;
    case FILE_ACTION_REMOVED:
      record->set_obj_path(path);
      set_code(ARP_OP_DM_REMOVED);
      break;
    case FILE_ACTION_MODIFIED:
      record->set_obj_path(path);
      set_code(ARP_OP_DM_MODIFIED);
      break;
    case FILE_ACTION_RENAMED_NEW_NAME: {
      OldName old;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (old_names_.empty()) throw std::runtime_error("Lost Old Name!");
        old = std::move(old_names_.back());
        old_names_.pop_back();
      }
      if (!old.excluded || excluded) {
        record->set_obj_path(old.path);
        record->set_obj_path_new(path);
        record->set_sfop(ARP_OP_DM_RENAMED);
      } else {
        // From an excluded name to a watched one: the object entered the watched set.
        record->set_obj_path(path);
        record->set_sfop(ARP_OP_DM_ADDED);
      }
      break;
    }
    default:
      throw std::runtime_error(locale_->locale_get_text("Bad logic. action=") + std::to_string(action));
  }
  deliver(record);
}

void CTreewatchImpl::deliver(CARPPtr& record) {
  CTreewatchCallbackPtr callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = callback_;
  }
  // Called without the lock, so that a callback may take locks of its own
  // that a thread stopping this watcher already holds.
  if (callback && *callback) (*callback)(record);
}
