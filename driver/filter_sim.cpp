#include "filter_sim.h"

#include <functional>

namespace vorn::drv {

CFilterSim::CFilterSim(DriverEnv env)
    : core_(std::make_unique<CDriverCore>(std::move(env))),
      reports_(std::make_unique<CProcessReports>(*core_)),
      files_(std::make_unique<CFileFilter>(*core_)),
      guards_(std::make_unique<CGuards>(*core_)) {
  core_->set_unload_hook([this] {
    reports_->stop();
    guards_->stop();
  });
  reports_->start();
  core_->set_net_ready(true);
}

CFilterSim::~CFilterSim() {
  reports_->stop();
  core_->release();
}

void CFilterSim::process_created(std::uint64_t pid, std::uint64_t ppid, std::uint64_t creator_pid,
                                 std::uint64_t creator_tid, std::optional<std::u16string> image,
                                 std::optional<std::u16string> command_line) {
  ProcessRecord r;
  r.pid = pid;
  r.ppid = ppid;
  r.creator_pid = creator_pid;
  r.creator_tid = creator_tid;
  r.image_name = std::move(image);
  r.command_line = std::move(command_line);
  reports_->notify(std::move(r));
}

void CFilterSim::process_exited(std::uint64_t pid) {
  ProcessRecord r;
  r.exit = true;
  r.pid = pid;
  reports_->notify(std::move(r));
}

NTSTATUS CFilterSim::unload(bool mandatory) {
  return core_->unload(mandatory);
}

}  // namespace vorn::drv

// ---- file operations ----

namespace vorn::drv {

namespace {
bool not_found_status(NTSTATUS s) {
  return s == STATUS_NO_SUCH_FILE || s == STATUS_OBJECT_NAME_NOT_FOUND || s == STATUS_OBJECT_PATH_NOT_FOUND;
}
bool is_oplock_control(std::uint32_t code) {
  return code == FSCTL_REQUEST_OPLOCK_LEVEL_1 || code == FSCTL_REQUEST_OPLOCK_LEVEL_2 ||
         code == FSCTL_REQUEST_BATCH_OPLOCK || code == FSCTL_REQUEST_FILTER_OPLOCK ||
         code == FSCTL_REQUEST_OPLOCK;
}
bool has_post_control(std::uint32_t code) {
  switch (code) {
    case FSCTL_REQUEST_OPLOCK_LEVEL_1:
    case FSCTL_REQUEST_OPLOCK_LEVEL_2:
    case FSCTL_REQUEST_BATCH_OPLOCK:
    case FSCTL_DISMOUNT_VOLUME:
    case FSCTL_INVALIDATE_VOLUMES:
    case FSCTL_REQUEST_FILTER_OPLOCK:
    case FSCTL_SET_REPARSE_POINT:
    case FSCTL_DELETE_REPARSE_POINT:
    case FSCTL_WRITE_RAW_ENCRYPTED:
    case FSCTL_REQUEST_OPLOCK:
    case FSCTL_SET_ZERO_DATA:
    case FSCTL_OFFLOAD_WRITE:
      return true;
    default:
      return false;
  }
}
}  // namespace

HandleContextPtr CFilterSim::context(std::uint64_t handle) {
  std::lock_guard<std::mutex> lock(handles_mutex_);
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : it->second.ctx;
}

OpenResult CFilterSim::create(const OpenRequest& r) {
  OpenResult out;
  CFileFilter& ff = *files_;
  auto volume = core_->find_volume(r.volume);
  const std::uint32_t options = create_options_of(r.disposition, r.options);
  const bool client = core_->is_client_process(r.pid) != 0;
  // Not followed at all: no instance on the volume, a client's own open, and
  // opens the filter never looks at.
  const bool followed = volume && !client && !r.fast_io && !r.paging_file && !r.volume_open;
  HandleContextPtr ctx;
  if (followed && !r.by_file_id) {
    ctx = ff.make_context(r.pid, volume, r.name, r.desired_access, options, true, r.exists, r.sid);
    ctx->event_code = DRV_EVT_PRE_CREATE;
    if ((ctx->delete_on_close || ctx->create_or_replace) && ff.decide_file_op(*ctx)) {
      out.status = ff.refused_create_status(*ctx);
      if (out.status == STATUS_REPARSE) out.reparse_name = ctx->redirect_name;
      return out;
    }
  }
  // The file system.
  out.status = r.fs_status;
  if (followed) {
    if (not_found_status(r.fs_status)) {
      if (ctx) {
        ctx->event_code = DRV_EVT_POST_OPEN_NOT_FOUND;
        ff.decide_file_op(*ctx);  // the answer changes nothing
      }
      return out;
    }
    if (!nt_success(r.fs_status) || r.fs_status == STATUS_REPARSE) return out;
    if (!ctx) ctx = ff.make_context(r.pid, volume, r.name, r.desired_access, options, false, r.exists, r.sid);
    ff.set_name1(*ctx, r.name);
    ctx->is_directory = r.directory;
    ctx->event_code = DRV_EVT_POST_CREATE;
    const bool modifying = ctx->write_access || ctx->delete_on_close || ctx->create_or_replace;
    if (core_->switches().post_create_switch == 0 || modifying) {
      if (ff.decide_file_op(*ctx)) {
        // The open is cancelled.
        out.status = ff.refused_create_status(*ctx);
        if (out.status == STATUS_REPARSE) out.reparse_name = ctx->redirect_name;
        return out;
      }
    }
  } else if (!nt_success(r.fs_status)) {
    return out;
  }
  std::lock_guard<std::mutex> lock(handles_mutex_);
  out.handle = next_handle_++;
  handles_[out.handle] = Open{ctx, r.name, r.directory};
  return out;
}

NTSTATUS CFilterSim::handle_op(std::uint64_t handle, const std::function<NTSTATUS(HandleContext&)>& op) {
  HandleContextPtr ctx;
  std::u16string fs_name;
  {
    std::lock_guard<std::mutex> lock(handles_mutex_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return STATUS_INVALID_PARAMETER;
    ctx = it->second.ctx;
    fs_name = it->second.fs_name;
  }
  if (!ctx || core_->is_client_process(ctx->pid)) return STATUS_SUCCESS;  // passes unfollowed
  if (!files_->lock_handle(*ctx)) return STATUS_SUCCESS;                  // not reported for this operation
  files_->set_name1(*ctx, fs_name);
  NTSTATUS st;
  try {
    st = op(*ctx);
  } catch (...) {
    files_->unlock_handle(*ctx);
    throw;
  }
  files_->unlock_handle(*ctx);
  return st;
}

NTSTATUS CFilterSim::write(std::uint64_t handle, std::size_t length, NTSTATUS fs_status) {
  NTSTATUS st = handle_op(handle, [&](HandleContext& ctx) {
    if (length > 0 && ctx.write_access) {
      ctx.event_code = DRV_EVT_PRE_WRITE;
      ctx.data_written = true;
    }
    return STATUS_SUCCESS;
  });
  return st == STATUS_SUCCESS ? fs_status : st;
}

NTSTATUS CFilterSim::set_information(std::uint64_t handle, std::uint32_t info_class,
                                     const std::u16string& destination, bool delete_file,
                                     NTSTATUS fs_status) {
  CFileFilter& ff = *files_;
  const bool rename = info_class == FileRenameInformation || info_class == FileRenameInformationEx;
  const bool link = info_class == FileLinkInformation;
  // Pre-operation.
  bool refused = false;
  NTSTATUS st = handle_op(handle, [&](HandleContext& ctx) {
    if (rename || link) {
      ctx.event_code = rename ? DRV_EVT_PRE_RENAME : DRV_EVT_PRE_SET_LINK;
      if (!destination.empty()) {
        ctx.name2 = Name::of(destination);
        refused = ff.decide_file_op(ctx);
      }
    } else if (info_class == FileBasicInformation) {
      ctx.event_code = DRV_EVT_PRE_SET_BASIC_INFO;
    } else if (info_class == FileDispositionInformation) {
      if (delete_file) ctx.event_code = DRV_EVT_PRE_SET_DISPOSITION;
    } else if (info_class == FileEndOfFileInformation) {
      ctx.event_code = DRV_EVT_PRE_SET_END_OF_FILE;
    } else if (info_class == FileValidDataLengthInformation) {
      ctx.event_code = DRV_EVT_PRE_SET_VALID_DATA_LENGTH;
    }
    return STATUS_SUCCESS;
  });
  if (st != STATUS_SUCCESS) return st;
  if (refused) return STATUS_ACCESS_DENIED;
  // The file system.
  if (!nt_success(fs_status)) return fs_status;
  if (rename) {
    std::lock_guard<std::mutex> lock(handles_mutex_);
    auto it = handles_.find(handle);
    if (it != handles_.end()) it->second.fs_name = destination;
  }
  // Post-operation.
  const std::u16string old_name = [&] {
    auto c = context(handle);
    return c && c->name1 ? c->name1->text : std::u16string();
  }();
  handle_op(handle, [&](HandleContext& ctx) {
    bool report = true;
    switch (info_class) {
      case FileBasicInformation:
        ctx.event_code = DRV_EVT_POST_SET_BASIC_INFO;
        break;
      case FileRenameInformation:
      case FileRenameInformationEx:
        // The handle's name is now the destination; the report carries the
        // old name and the new one.
        ctx.event_code = DRV_EVT_POST_RENAME;
        ctx.renamed = true;
        ctx.name1 = Name::of(old_name);
        ctx.name2 = destination.empty() ? std::nullopt : std::optional(Name::of(destination));
        report = ctx.name2.has_value();
        break;
      case FileLinkInformation:
        ctx.event_code = DRV_EVT_POST_SET_LINK;
        ctx.name2 = destination.empty() ? std::nullopt : std::optional(Name::of(destination));
        report = ctx.name2.has_value();
        break;
      case FileDispositionInformation:
        ctx.delete_on_close = delete_file || ctx.delete_on_close_at_open;
        report = false;
        break;
      case FileEndOfFileInformation:
        ctx.event_code = DRV_EVT_POST_SET_END_OF_FILE;
        break;
      case FileValidDataLengthInformation:
        ctx.event_code = DRV_EVT_POST_SET_VALID_DATA_LENGTH;
        break;
      default:
        report = false;
    }
    if (report) ff.decide_for_client2(ctx);
    return STATUS_SUCCESS;
  });
  return fs_status;
}

NTSTATUS CFilterSim::set_ea(std::uint64_t handle, NTSTATUS fs_status) {
  if (!nt_success(fs_status)) return fs_status;
  handle_op(handle, [&](HandleContext& ctx) {
    ctx.event_code = DRV_EVT_POST_SET_EA;
    files_->decide_for_client2(ctx);
    return STATUS_SUCCESS;
  });
  return fs_status;
}

NTSTATUS CFilterSim::set_security(std::uint64_t handle, NTSTATUS fs_status) {
  if (!nt_success(fs_status)) return fs_status;
  handle_op(handle, [&](HandleContext& ctx) {
    ctx.event_code = DRV_EVT_POST_SET_SECURITY;
    files_->decide_for_client2(ctx);
    return STATUS_SUCCESS;
  });
  return fs_status;
}

NTSTATUS CFilterSim::query_directory(std::uint64_t handle, const std::u16string& name, NTSTATUS fs_status) {
  if (!not_found_status(fs_status) || name.empty()) return fs_status;
  handle_op(handle, [&](HandleContext& ctx) {
    if (ctx.is_directory && ctx.name1 && !ctx.name1->text.empty()) {
      const char16_t sep = ctx.volume && !ctx.volume->name.empty() ? u'\\' : u'/';
      std::u16string dir = ctx.name1->text;
      if (dir.back() != sep) dir.push_back(sep);
      ctx.name3 = Name::of(dir + name);
    }
    ctx.event_code = DRV_EVT_POST_QUERY_NOT_FOUND;
    files_->decide_file_op(ctx);  // no effect on the query
    return STATUS_SUCCESS;
  });
  return fs_status;
}

NTSTATUS CFilterSim::fs_control(std::uint64_t handle, std::uint32_t code, NTSTATUS fs_status) {
  if (!has_post_control(code) || !nt_success(fs_status)) return fs_status;
  if (is_oplock_control(code)) {
    // A plain post-callback: only the handle's oplock flag.
    if (auto ctx = context(handle)) {
      switch (code) {
        case FSCTL_REQUEST_OPLOCK_LEVEL_1:
          ctx->oplock[OPLOCK_LEVEL1] = true;
          break;
        case FSCTL_REQUEST_OPLOCK_LEVEL_2:
          ctx->oplock[OPLOCK_LEVEL2] = true;
          break;
        case FSCTL_REQUEST_BATCH_OPLOCK:
          ctx->oplock[OPLOCK_BATCH] = true;
          break;
        case FSCTL_REQUEST_FILTER_OPLOCK:
          ctx->oplock[OPLOCK_FILTER] = true;
          break;
        default:
          ctx->oplock[OPLOCK_REQUEST] = true;
      }
    }
    return fs_status;
  }
  handle_op(handle, [&](HandleContext& ctx) {
    if (code == FSCTL_SET_REPARSE_POINT || code == FSCTL_WRITE_RAW_ENCRYPTED || code == FSCTL_SET_ZERO_DATA ||
        code == FSCTL_OFFLOAD_WRITE) {
      ctx.event_code = DRV_EVT_POST_FSCTL;
      files_->decide_for_client2(ctx);
    }
    return STATUS_SUCCESS;
  });
  return fs_status;
}

void CFilterSim::cleanup(std::uint64_t handle) {
  handle_op(handle, [&](HandleContext& ctx) {
    ctx.event_code = DRV_EVT_PRE_CLEANUP;
    ctx.oplock.fill(false);
    if (!ctx.renamed &&
        (ctx.delete_on_close || ctx.create_or_replace || (ctx.write_access && !ctx.is_directory)))
      files_->decide_for_client2(ctx);
    return STATUS_SUCCESS;
  });
  std::lock_guard<std::mutex> lock(handles_mutex_);
  handles_.erase(handle);
}

void CFilterSim::report_after(std::uint64_t pid, After what, const std::u16string& name, bool directory,
                              const std::u16string& destination) {
  auto volume = core_->find_volume(u"");
  if (!volume || core_->is_client_process(pid)) return;
  std::uint32_t access = DELETE_ACCESS_RIGHT, options = create_options_of(FILE_OPEN, 0);
  if (what == After::remove) options = create_options_of(FILE_OPEN, FILE_DELETE_ON_CLOSE);
  if (what == After::create) options = create_options_of(FILE_CREATE, 0);
  if (what == After::attributes) access = 0x100;   // FILE_WRITE_ATTRIBUTES
  if (what == After::modified) access = 0x120116;  // GENERIC_WRITE
  auto ctx =
      files_->make_context(pid, volume, name, access, options, false, what != After::create, std::nullopt);
  ctx->is_directory = directory;
  switch (what) {
    case After::rename:
      if (destination.empty()) return;
      ctx->event_code = DRV_EVT_POST_RENAME;
      ctx->renamed = true;
      ctx->name2 = Name::of(destination);
      break;
    case After::attributes:
      ctx->event_code = DRV_EVT_POST_SET_BASIC_INFO;
      break;
    case After::modified:
      ctx->data_written = true;
      [[fallthrough]];
    case After::remove:
    case After::create:
      ctx->event_code = DRV_EVT_PRE_CLEANUP;
      break;
  }
  files_->decide_for_client2(*ctx);
  files_->tell_client1_after(*ctx);
}

void CFilterSim::forget(std::uint64_t handle) {
  std::lock_guard<std::mutex> lock(handles_mutex_);
  handles_.erase(handle);
}

NTSTATUS CFilterSim::network_query_open(const OpenRequest& r) {
  auto volume = core_->find_volume(r.volume);
  if (!volume || core_->is_client_process(r.pid)) return r.fs_status;
  auto ctx = files_->make_context(r.pid, volume, r.name, r.desired_access,
                                  create_options_of(FILE_OPEN, r.options), true, true, r.sid);
  ctx->is_directory = r.directory;
  ctx->event_code = DRV_EVT_NETWORK_QUERY_OPEN;
  if (files_->decide_file_op(*ctx)) return STATUS_ACCESS_DENIED;
  return r.fs_status;
}

}  // namespace vorn::drv
