/*
 * Replays the steps of a file filter around each operation on an open handle, with the file
 * system's own result passed in as fs_status. create runs the driver's open and records a handle.
 * Later calls look that record up, and most go through handle_op, which gives one caller at a time
 * the shared HandleContext so that a lambda can set an event code and ask the file filter. Of the
 * verdicts asked for here, only those before a rename or link and in network_query_open can
 * refuse; the others are dropped. cleanup comes last, since it erases the record.
 */
#include "handle_model.h"

namespace vorn::drv {

namespace {
// Gate of query_directory: any other failure, such as access denied, is no miss and goes
// unreported.
bool not_found_status(NTSTATUS s) {
  return s == STATUS_NO_SUCH_FILE || s == STATUS_OBJECT_NAME_NOT_FOUND || s == STATUS_OBJECT_PATH_NOT_FOUND;
}
// fs_control tests has_post_control first, so a code added here has to be listed there too or the
// oplock flag is never set.
bool is_oplock_control(std::uint32_t code) {
  return code == FSCTL_REQUEST_OPLOCK_LEVEL_1 || code == FSCTL_REQUEST_OPLOCK_LEVEL_2 ||
         code == FSCTL_REQUEST_BATCH_OPLOCK || code == FSCTL_REQUEST_FILTER_OPLOCK ||
         code == FSCTL_REQUEST_OPLOCK;
}
// A listed code gets past the first test of fs_control, which does not yet mean a report:
// dismount, invalidate and delete-reparse-point take the handle's turn and set no event.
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

CHandleModel::Opened CHandleModel::create(const OpenRequest& r) {
  Opened out;
  // Assigns the OpenResult part alone, so handle stays 0 until a record exists.
  static_cast<OpenResult&>(out) = driver_.create(r);
  // STATUS_REPARSE counts as a success code, yet nothing was opened: the caller has to open again
  // under the new name.
  if (!nt_success(out.status) || out.status == STATUS_REPARSE) return out;
  std::lock_guard<std::mutex> lock(handles_mutex_);
  // Counts up from 1 and never reuses a number, so 0 can mean "no handle".
  out.handle = next_handle_++;
  Open& open = handles_[out.handle];
  open.ctx = out.context;
  open.fs_name = r.name;
  open.directory = r.directory;
  // Kept apart from the context, whose delete_on_close is overwritten by later dispositions;
  // set_information needs the open's own wish.
  open.delete_on_close_at_open = out.context && out.context->delete_on_close;
  return out;
}

// The context is shared, not copied, and is handed out without taking the handle's turn.
HandleContextPtr CHandleModel::context(std::uint64_t handle) {
  return open_of(handle).ctx;
}

CHandleModel::Open CHandleModel::open_of(std::uint64_t handle) {
  std::lock_guard<std::mutex> lock(handles_mutex_);
  auto it = handles_.find(handle);
  return it == handles_.end() ? Open{} : it->second;
}

// The turn is a flag and not a held mutex, so a waiter can give up after reply_timeout_ms while
// the holder is still inside its operation.
bool CHandleModel::take_turn(Turn& turn) {
  std::unique_lock<std::mutex> lock(turn.mutex);
  const auto timeout = std::chrono::milliseconds(driver_.core().switches().reply_timeout_ms);
  if (!driver_.core().env().clock->wait_for(turn.cv, lock, timeout, [&] { return !turn.taken; }))
    return false;
  turn.taken = true;
  return true;
}

void CHandleModel::end_turn(Turn& turn) {
  std::lock_guard<std::mutex> lock(turn.mutex);
  turn.taken = false;
  turn.cv.notify_all();
}

// Copies what it needs under handles_mutex_ and releases it before waiting or calling op, so a
// slow client reply on one handle does not hold up the others. STATUS_SUCCESS may also mean that
// op never ran: handle not followed, a client's own process, or no turn in time.
NTSTATUS CHandleModel::handle_op(std::uint64_t handle, const std::function<NTSTATUS(HandleContext&)>& op) {
  HandleContextPtr ctx;
  std::u16string fs_name;
  std::shared_ptr<Turn> turn;
  {
    std::lock_guard<std::mutex> lock(handles_mutex_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return STATUS_INVALID_PARAMETER;
    ctx = it->second.ctx;
    fs_name = it->second.fs_name;
    // The shared pointer keeps the turn alive if cleanup erases the record while this call waits.
    turn = it->second.turn;
  }
  if (!ctx || driver_.core().is_client_process(ctx->pid)) return STATUS_SUCCESS;  // passes unfollowed
  if (!take_turn(*turn)) return STATUS_SUCCESS;  // not reported for this operation
  // Judges each operation under the file's present name. This also replaces the old name that the
  // post-rename step leaves in name1.
  driver_.file_filter().set_name1(*ctx, fs_name);
  NTSTATUS st;
  try {
    st = op(*ctx);
  } catch (...) {
    // Without this, an exception would leave the turn taken, and later operations would wait out
    // the time-out and go unreported.
    end_turn(*turn);
    throw;
  }
  end_turn(*turn);
  return st;
}

NTSTATUS CHandleModel::write(std::uint64_t handle, std::size_t length, NTSTATUS fs_status) {
  NTSTATUS st = handle_op(handle, [&](HandleContext& ctx) {
    if (length > 0 && ctx.write_access) {
      ctx.event_code = DRV_EVT_PRE_WRITE;
      // Nobody is asked about a write; the flag stays on the context and is told with later
      // events, such as the cleanup.
      ctx.data_written = true;
    }
    return STATUS_SUCCESS;
  });
  return st == STATUS_SUCCESS ? fs_status : st;
}

// Takes the handle's turn twice, before and after the file system's step, so another operation may
// run in between. Only a rename or link with a destination is asked beforehand.
NTSTATUS CHandleModel::set_information(std::uint64_t handle, std::uint32_t info_class,
                                       const std::u16string& destination, bool delete_file,
                                       NTSTATUS fs_status) {
  CFileFilter& ff = driver_.file_filter();
  const bool rename = info_class == FileRenameInformation || info_class == FileRenameInformationEx;
  const bool link = info_class == FileLinkInformation;
  const bool delete_on_close_at_open = open_of(handle).delete_on_close_at_open;
  // Pre-operation.
  bool refused = false;
  NTSTATUS st = handle_op(handle, [&](HandleContext& ctx) {
    if (rename || link) {
      ctx.event_code = rename ? DRV_EVT_PRE_RENAME : DRV_EVT_PRE_SET_LINK;
      if (!destination.empty()) {
        ctx.name2 = Name::of(destination);
        // Kept outside the lambda's status, so that a refusal is not mixed up with an unknown
        // handle.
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
        // Keeps cleanup from reporting the handle a second time.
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
        // A disposition of false clears only what a disposition set: with delete-on-close asked at
        // the open, false || true stays true.
        ctx.delete_on_close = delete_file || delete_on_close_at_open;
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

// Only a successful change is reported, and client 2's answer cannot undo it.
NTSTATUS CHandleModel::set_ea(std::uint64_t handle, NTSTATUS fs_status) {
  if (!nt_success(fs_status)) return fs_status;
  handle_op(handle, [&](HandleContext& ctx) {
    ctx.event_code = DRV_EVT_POST_SET_EA;
    driver_.file_filter().decide_for_client2(ctx);
    return STATUS_SUCCESS;
  });
  return fs_status;
}

NTSTATUS CHandleModel::set_security(std::uint64_t handle, NTSTATUS fs_status) {
  if (!nt_success(fs_status)) return fs_status;
  handle_op(handle, [&](HandleContext& ctx) {
    ctx.event_code = DRV_EVT_POST_SET_SECURITY;
    driver_.file_filter().decide_for_client2(ctx);
    return STATUS_SUCCESS;
  });
  return fs_status;
}

NTSTATUS CHandleModel::query_directory(std::uint64_t handle, const std::u16string& name, NTSTATUS fs_status) {
  if (!not_found_status(fs_status) || name.empty()) return fs_status;
  handle_op(handle, [&](HandleContext& ctx) {
    if (ctx.is_directory && ctx.name1 && !ctx.name1->text.empty()) {
      // A named volume takes backslashes, otherwise a slash: "/srv/other" and "x.htm" give
      // "/srv/other/x.htm". A directory already ending in the separator gets no second one.
      const char16_t sep = ctx.volume && !ctx.volume->name.empty() ? u'\\' : u'/';
      std::u16string dir = ctx.name1->text;
      if (dir.back() != sep) dir.push_back(sep);
      ctx.name3 = Name::of(dir + name);
    }
    ctx.event_code = DRV_EVT_POST_QUERY_NOT_FOUND;
    driver_.file_filter().decide_file_op(ctx);  // no effect on the query
    return STATUS_SUCCESS;
  });
  return fs_status;
}

NTSTATUS CHandleModel::fs_control(std::uint64_t handle, std::uint32_t code, NTSTATUS fs_status) {
  if (!has_post_control(code) || !nt_success(fs_status)) return fs_status;
  // Returns before handle_op, so a granted oplock takes no turn and causes no event of its own.
  if (is_oplock_control(code)) {
    // A plain post-callback: only the handle's oplock flag.
    if (auto ctx = context(handle)) ctx->oplock = true;
    return fs_status;
  }
  handle_op(handle, [&](HandleContext& ctx) {
    if (code == FSCTL_SET_REPARSE_POINT || code == FSCTL_WRITE_RAW_ENCRYPTED || code == FSCTL_SET_ZERO_DATA ||
        code == FSCTL_OFFLOAD_WRITE) {
      ctx.event_code = DRV_EVT_POST_FSCTL;
      driver_.file_filter().decide_for_client2(ctx);
    }
    return STATUS_SUCCESS;
  });
  return fs_status;
}

void CHandleModel::cleanup(std::uint64_t handle) {
  handle_op(handle, [&](HandleContext& ctx) {
    ctx.event_code = DRV_EVT_PRE_CLEANUP;
    // Cleared before the report, so a cleanup event carries oplock 0 even after a grant.
    ctx.oplock = false;
    // A handle opened just for reading, with nothing to delete, closes without a report.
    if (!ctx.renamed &&
        (ctx.delete_on_close || ctx.create_or_replace || (ctx.write_access && !ctx.is_directory)))
      driver_.file_filter().decide_for_client2(ctx);
    return STATUS_SUCCESS;
  });
  // Runs even when the lambda was skipped, so the record goes in each case.
  std::lock_guard<std::mutex> lock(handles_mutex_);
  handles_.erase(handle);
}

// Builds a context for this one question and records no handle, so no turn or cleanup is involved.
NTSTATUS CHandleModel::network_query_open(const OpenRequest& r) {
  auto volume = driver_.core().find_volume(r.volume);
  if (!volume || driver_.core().is_client_process(r.pid)) return r.fs_status;
  auto ctx = driver_.file_filter().make_context(r.pid, volume, r.name, r.desired_access,
                                                create_options_of(FILE_OPEN, r.options), true, true, r.sid);
  ctx->is_directory = r.directory;
  ctx->event_code = DRV_EVT_NETWORK_QUERY_OPEN;
  if (driver_.file_filter().decide_file_op(*ctx)) return STATUS_ACCESS_DENIED;
  return r.fs_status;
}

}  // namespace vorn::drv
