#include "file_filter.h"

#include <cstring>

namespace vorn::drv {

HandleContextPtr CFileFilter::make_context(std::uint64_t pid, const std::shared_ptr<Volume>& volume,
                                           const std::u16string& name, std::uint32_t desired_access,
                                           std::uint32_t create_options, bool before, bool existed,
                                           const std::optional<Bytes>& sid) {
  auto ctx = std::make_shared<HandleContext>();
  ctx->pid = pid;
  ctx->volume = volume;
  if (sid) {
    ctx->sid_length = static_cast<std::uint32_t>(std::min(sid->size(), kSidBytes));
    std::memcpy(ctx->sid.data(), sid->data(), ctx->sid_length);
  }
  ctx->desired_access = desired_access;
  ctx->create_options = create_options;
  ctx->write_access = (desired_access & kWriteTypeAccess) != 0;
  ctx->delete_only =
      (desired_access & kWriteTypeBesidesDelete) == 0 && (desired_access & DELETE_ACCESS_RIGHT) != 0;
  ctx->delete_on_close = (create_options & FILE_DELETE_ON_CLOSE) != 0;
  const std::uint32_t d = create_options >> 24;
  if (before)
    ctx->create_or_replace = d != FILE_OPEN;
  else if (existed)
    ctx->create_or_replace = d == FILE_SUPERSEDE || d == FILE_OVERWRITE || d == FILE_OVERWRITE_IF;
  else
    ctx->create_or_replace =
        d == FILE_SUPERSEDE || d == FILE_CREATE || d == FILE_OPEN_IF || d == FILE_OVERWRITE_IF;
  ctx->oplock = (create_options & kOplockOptions) != 0;
  ctx->is_directory = (create_options & FILE_DIRECTORY_FILE) != 0;
  ctx->name1 = Name::of(name);
  return ctx;
}

void CFileFilter::set_name1(HandleContext& ctx, const std::u16string& name) {
  if (ctx.name1 && ctx.name1->text == name) return;
  ctx.name1 = Name::of(name);
  clear_caches(ctx);
}

void CFileFilter::clear_caches(HandleContext& ctx) {
  for (auto& c : ctx.caches) {
    vorn::Lock lock(c.lock);
    c.has_last = c.has_kept = false;
    c.last_checked.reset();
    c.kept_chain.reset();
  }
}

bool CFileFilter::under_rule(const RuleChainPtr& chain, const HandleContext& ctx) const {
  if (!chain) return false;
  const bool match_case = core_.switches().match_case != 0;
  for (const Rule& r : *chain) {
    if (ctx.name1 && rule_matches(r, ctx.name1->text, ctx.name1->lower, ctx.is_directory, match_case))
      return true;
    if (ctx.name2 && rule_matches(r, ctx.name2->text, ctx.name2->lower, false, match_case)) return true;
  }
  return false;
}

int CFileFilter::cache_value(HandleContext& ctx, int list) {
  RuleChainPtr active = ctx.volume ? std::atomic_load(&ctx.volume->active[list - 1]) : nullptr;
  auto& c = ctx.caches[list - 1];
  vorn::Lock lock(c.lock);
  if (!ctx.name2) {
    if (c.has_kept && c.kept_chain == active) return static_cast<int>(c.kept);
    if (c.has_last && c.last_checked == active) return c.match;
  }
  c.match = under_rule(active, ctx) ? 1 : 0;
  c.has_last = true;
  c.last_checked = active;
  if (!c.match) {
    c.has_kept = true;
    c.kept_chain = active;
    c.kept = 0;
  }
  return c.match;
}

void CFileFilter::keep_verdict(HandleContext& ctx, int list, std::uint32_t verdict) {
  RuleChainPtr active = ctx.volume ? std::atomic_load(&ctx.volume->active[list - 1]) : nullptr;
  auto& c = ctx.caches[list - 1];
  vorn::Lock lock(c.lock);
  c.has_kept = true;
  c.kept_chain = active;
  c.kept = verdict;
}

EventMessage CFileFilter::build_event(const HandleContext& ctx) const {
  EventMessage m;
  EventHeader& h = m.header;
  h.process_id = ctx.pid;
  h.event_code = ctx.event_code;
  h.is_directory = ctx.is_directory;
  h.write_access = ctx.write_access;
  h.data_written = ctx.data_written;
  h.delete_on_close = ctx.delete_on_close;
  h.create_or_replace = ctx.create_or_replace;
  h.oplock = ctx.oplock;
  h.sid_length = ctx.sid_length;
  h.sid = ctx.sid;
  h.delete_only = ctx.delete_only;
  h.desired_access = ctx.desired_access;
  h.create_options = ctx.create_options;
  if (ctx.name1) m.name1 = ctx.name1->text;
  if (ctx.name2) m.name2 = ctx.name2->text;
  if (ctx.name3 && ctx.event_code == DRV_EVT_POST_QUERY_NOT_FOUND) m.name3 = ctx.name3->text;
  return m;
}

std::optional<bool> CFileFilter::decide_unasked(HandleContext& ctx) {
  if (core_.is_client_process(ctx.pid)) return false;
  const bool query = ctx.event_code == DRV_EVT_POST_QUERY_NOT_FOUND;
  const Switches sw = core_.switches();
  if (!query && core_.any_client_present() && sw.list3_monitor && ctx.volume &&
      under_rule(std::atomic_load(&ctx.volume->active[2]), ctx))
    return true;
  int c = sw.client1_monitor ? cache_value(ctx, 1) : 0;
  if (query) c = 1;
  if (ctx.event_code == DRV_EVT_PRE_WRITE && sw.write_data_max > 0 && !ctx.is_directory && (c == 3 || c == 4))
    c = 1;
  if (c == 0 || c == 2 || c == 3) return false;
  if (c >= 4 && c <= 6) return true;
  if (c != 1) return false;
  if (!core_.client_present(1)) return !query && sw.no_client_deny;
  return std::nullopt;
}

bool CFileFilter::decided_by_client1(HandleContext& ctx, const AskResult& r) {
  if (r.verdict != PORT_VERDICT_UNDECIDED) ctx.client1_replied = true;
  if (ctx.event_code == DRV_EVT_POST_QUERY_NOT_FOUND) return false;
  ctx.keepable = r.keep;
  ctx.every_open_passes = r.every_open;
  if (r.verdict == PORT_VERDICT_NOT_FOUND) ctx.not_found = true;
  if (r.verdict == PORT_VERDICT_REDIRECT) {
    ctx.redirected = true;
    ctx.redirect_name = r.redirect_name;
  }
  if (r.verdict >= 2 && r.verdict <= 6) {
    keep_verdict(ctx, 1, r.verdict);
    return r.verdict >= 4;
  }
  if (r.verdict == PORT_VERDICT_UNDECIDED) return core_.switches().no_client_deny;
  return false;
}

bool CFileFilter::decide_file_op(HandleContext& ctx) {
  if (const auto decided = decide_unasked(ctx)) return *decided;
  return decided_by_client1(ctx, core_.ask_user_mode(1, build_event(ctx)));
}

void CFileFilter::decide_file_op_async(const HandleContextPtr& ctx, std::function<void(bool)> done) {
  if (const auto decided = decide_unasked(*ctx)) return done(*decided);
  core_.ask_user_mode_async(1, build_event(*ctx), [this, ctx, done = std::move(done)](AskResult r) {
    done(decided_by_client1(*ctx, r));
  });
}

void CFileFilter::decide_for_client2(HandleContext& ctx) {
  if (core_.is_client_process(ctx.pid)) return;
  int c = core_.switches().client2_monitor ? cache_value(ctx, 2) : 0;
  if ((c == 1 || c == 7) && core_.client_present(2)) {
    AskResult r = core_.ask_user_mode(2, build_event(ctx));
    if (r.verdict == PORT_VERDICT_ALLOW) keep_verdict(ctx, 2, r.verdict);
  }
}

void CFileFilter::tell_client1_after(HandleContext& ctx) {
  if (core_.is_client_process(ctx.pid) || !core_.switches().client1_monitor) return;
  if (cache_value(ctx, 1) == 1 && core_.client_present(1)) core_.ask_user_mode(1, build_event(ctx));
}

NTSTATUS CFileFilter::refused_create_status(const HandleContext& ctx) const {
  if (ctx.redirected && ctx.redirect_name) return STATUS_REPARSE;
  if (ctx.not_found) return STATUS_OBJECT_NAME_NOT_FOUND;
  return STATUS_ACCESS_DENIED;
}

}  // namespace vorn::drv
