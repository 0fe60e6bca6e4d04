#include "filter_driver.h"

#include <functional>

namespace vorn::drv {

CFilterDriver::CFilterDriver(DriverEnv env)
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

CFilterDriver::~CFilterDriver() {
  reports_->stop();
  core_->release();
}

void CFilterDriver::process_created(std::uint64_t pid, std::uint64_t ppid, std::uint64_t creator_pid,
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

void CFilterDriver::process_exited(std::uint64_t pid) {
  ProcessRecord r;
  r.exit = true;
  r.pid = pid;
  reports_->notify(std::move(r));
}

NTSTATUS CFilterDriver::unload(bool mandatory) {
  return core_->unload(mandatory);
}

}  // namespace vorn::drv

// ---- file operations ----

namespace vorn::drv {

namespace {
bool not_found_status(NTSTATUS s) {
  return s == STATUS_NO_SUCH_FILE || s == STATUS_OBJECT_NAME_NOT_FOUND || s == STATUS_OBJECT_PATH_NOT_FOUND;
}
}  // namespace

OpenResult CFilterDriver::create(const OpenRequest& r) {
  std::optional<OpenResult> out;
  run_create(
      std::make_shared<const OpenRequest>(r),
      [this](const HandleContextPtr& ctx, std::function<void(bool)> next) {
        next(files_->decide_file_op(*ctx));
      },
      [&out](OpenResult result) { out = std::move(result); });
  return std::move(*out);
}

void CFilterDriver::create_async(const OpenRequest& r, std::function<void(OpenResult)> done) {
  run_create(
      std::make_shared<const OpenRequest>(r),
      [this](const HandleContextPtr& ctx, std::function<void(bool)> next) {
        files_->decide_file_op_async(ctx, std::move(next));
      },
      std::move(done));
}

// Pre-create, the file system, post-create; each decision of client 1 goes
// through decide, which may go on on another thread.
void CFilterDriver::run_create(std::shared_ptr<const OpenRequest> req, const Decide& decide,
                               std::function<void(OpenResult)> done) {
  const OpenRequest& r = *req;
  CFileFilter& ff = *files_;
  auto volume = core_->find_volume(r.volume);
  const std::uint32_t options = create_options_of(r.disposition, r.options);
  const bool client = core_->is_client_process(r.pid) != 0;
  // Not followed at all: no instance on the volume, a client's own open, and
  // opens the filter never looks at.
  const bool followed = volume && !client && !r.fast_io && !r.paging_file && !r.volume_open;
  HandleContextPtr ctx;
  auto refused = [done](const HandleContextPtr& ctx, CFileFilter& ff) {
    OpenResult out;
    out.status = ff.refused_create_status(*ctx);
    if (out.status == STATUS_REPARSE) out.reparse_name = ctx->redirect_name;
    out.client1_replied = ctx->client1_replied;
    done(std::move(out));
  };
  // The file system, then post-create.
  auto opened = [this, req, decide, done, refused, volume, options, followed](HandleContextPtr ctx) {
    const OpenRequest& r = *req;
    CFileFilter& ff = *files_;
    OpenResult out;
    out.status = r.fs_status;
    auto result = [done, status = r.fs_status](HandleContextPtr ctx) {
      OpenResult out;
      out.status = status;
      out.keepable =
          ctx && ctx->keepable && !ctx->write_access && !ctx->delete_on_close && !ctx->create_or_replace;
      out.every_open_passes = out.keepable && ctx->every_open_passes;
      out.client1_replied = ctx && ctx->client1_replied;
      out.context = std::move(ctx);
      done(std::move(out));
    };
    if (!followed) return nt_success(r.fs_status) ? result(nullptr) : done(std::move(out));
    if (not_found_status(r.fs_status)) {
      if (!ctx) return done(std::move(out));
      ctx->event_code = DRV_EVT_POST_OPEN_NOT_FOUND;
      // The answer changes nothing.
      return decide(ctx, [done, out](bool) mutable { done(std::move(out)); });
    }
    if (!nt_success(r.fs_status) || r.fs_status == STATUS_REPARSE) return done(std::move(out));
    if (!ctx) ctx = ff.make_context(r.pid, volume, r.name, r.desired_access, options, false, r.exists, r.sid);
    ff.set_name1(*ctx, r.name);
    ctx->is_directory = r.directory;
    ctx->event_code = DRV_EVT_POST_CREATE;
    const bool modifying = ctx->write_access || ctx->delete_on_close || ctx->create_or_replace;
    if (core_->switches().post_create_switch != 0 && !modifying) return result(std::move(ctx));
    decide(ctx, [this, ctx, refused, result](bool refuse) {
      // The open is cancelled.
      if (refuse) return refused(ctx, *files_);
      result(ctx);
    });
  };
  if (followed && !r.by_file_id) {
    ctx = ff.make_context(r.pid, volume, r.name, r.desired_access, options, true, r.exists, r.sid);
    ctx->event_code = DRV_EVT_PRE_CREATE;
    if (ctx->delete_on_close || ctx->create_or_replace) {
      return decide(ctx, [this, ctx, refused, opened](bool refuse) {
        if (refuse) return refused(ctx, *files_);
        opened(ctx);
      });
    }
  }
  opened(std::move(ctx));
}

void CFilterDriver::report_after(std::uint64_t pid, After what, const std::u16string& name, bool directory,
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

}  // namespace vorn::drv
