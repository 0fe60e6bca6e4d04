// Policy deployment (23, 44, 50) and the whole-file configuration commands
// (76-80). A deployment from the cloud fetches each configuration whose
// digest differs on the link it came on; one from the console reloads. A
// fetched or written configuration replaces the live one only when it is
// well-formed, through a temporary file and a rename.
#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "host_cmds.h"
#include "twinhand.h"
#include "vorn/cfg.h"
#include "vorn/crypto.h"
#include "vorn/kernbridge.h"
#include "vorn/log_ids.h"
#include "vorn/net.h"
#include "vorn/nesting.h"
#include "vorn/pipehand.h"
#include "vorn/policy.h"
#include "vorn/text.h"
#include "vorn/tunables.h"

namespace lvl = vorn::log_level;
using vorn::log_id::TWINHAND;
using vorn::twinhand::Accepted;
using vorn::twinhand::CDeployPolicyTask;

namespace {
// Applies to each single fetch, so a deployment that fetches four files may wait this long four
// times over.
constexpr std::uint32_t kFetchTimeoutMs = 60000;
// The two kinds update_net_control_file takes. It tests for kWnc alone and treats every other
// value as LUNC, so a third kind would need its own branches there.
constexpr std::uint32_t kWnc = 0;
constexpr std::uint32_t kLunc = 1;

// A configuration file must hold an XML document whose root is "product".
bool is_configuration(const CBufPtr& content) {
  // Null and empty content is refused here, before its data pointer is used.
  if (!content || content->cbuf_size() == 0) return false;
  try {
    // The size is passed explicitly, so the buffer needs no terminating zero.
    std::string text(reinterpret_cast<const char*>(content->cbuf_data()), content->cbuf_size());
    vorn::check_xml_bounds(text);  // the parser recurses once per element
    std::istringstream in(std::move(text));
    boost::property_tree::ptree tree;
    boost::property_tree::read_xml(in, tree);
    // A "product" root adds 1 and any other root adds 2, so the sum is 1 for exactly one "product"
    // and nothing beside it. Two products give 2, a product with a stranger gives 3, and no root
    // gives 0. Top-level comments are left out of the sum.
    int roots = 0;
    for (const auto& [key, child] : tree)
      if (key != "<xmlcomment>") roots += key == "product" ? 1 : 2;
    return roots == 1;
  } catch (const std::exception&) {
    // A parse error or a broken bound becomes a plain "no", so callers skip or refuse the content
    // instead of failing as a whole.
    return false;
  }
}

// The deployment thread's failure line in its four kinds.
std::string deploy_failure(CUtility& utility) { return failure_line(utility, "npaoadi,fducoc"); }
}  // namespace

// The deployment commands share one handler, and so do the four content commands; the command
// number travels along to tell them apart. An id added to the content loop also needs a case in
// on_cfg_content, or it ends in the "bad logic" throw.
void CNetProactorActionOnAskDataImpl::register_deploy_commands() {
  for (std::uint32_t id : {UADC_DEPLOY_POLICY, UADC_DEPLOY_POLICY_2, UADC_DEPLOY_POLICY_3})
    register_command(id, Accepted::any,
                     [](CNetProactorActionOnAskDataImpl& self, std::uint32_t cmd, std::uint32_t no,
                        const CBufPtr& body, const CNetLinkPtr& link) {
                       // A console's command on this host's server; the cloud's come on a link this host opened.
                       self.on_deploy_policy(cmd, no, body, link, self.peer_kind(link) == PEER_KIND_L_HOST);
                     });
  register_command(UADC_RESTORE_ALL_CONFIG, Accepted::server,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t no, const CBufPtr&,
                      const CNetLinkPtr& link) { self.on_restore_all_config(no, link); });
  for (std::uint32_t id : {UADC_GET_CFG, UADC_SET_CFG, UADC_GET_TUNABLES, UADC_SET_TUNABLES})
    register_command(id, Accepted::server,
                     [](CNetProactorActionOnAskDataImpl& self, std::uint32_t cmd, std::uint32_t no,
                        const CBufPtr& body, const CNetLinkPtr& link) { self.on_cfg_content(cmd, no, body, link); });
}

// Decides what a deployment has to do and leaves the work to a detached thread. A console command
// carries the policy names as its body and forces a reload; a cloud command carries a set of
// digests, and the differences found here choose what the thread fetches.
void CNetProactorActionOnAskDataImpl::on_deploy_policy(std::uint32_t cmd, std::uint32_t request_no,
                                                       const CBufPtr& body, const CNetLinkPtr& link,
                                                       bool from_l_side) {
  // Sent before anything is checked, so the 1 confirms receipt and not the outcome. A request that
  // is dropped just below has been answered 1 as well.
  reply_u32(request_no, 1, link);
  // Held only until this method returns, so it covers the comparison and the start of the thread.
  // The update itself is guarded by config_update_mutex_ in deploy_config_thread.
  std::unique_lock<std::mutex> lock(deploy_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    log_peer_line(link, translate("There is another thread request deploy policy, we should abort."), lvl::NOTICE,
                  TWINHAND);
    return;
  }
  auto task = std::make_shared<CDeployPolicyTask>();
  task->weak_handler = weak_from_this();
  // This shared reference keeps the handler alive for the detached thread, which calls through it
  // after this method has returned.
  task->handler = shared_from_this();
  task->link = link;
  task->from_l_side = from_l_side;
  task->cmd = cmd;
  if (from_l_side) {
    task->policy_names = vorn::twinhand::buf_to_string(body);
    // There are no digests to compare for a console command, so without the force the thread would
    // neither fetch nor reload anything.
    task->force = true;
  } else {
    log_peer_line(link, translate("Checking all configurations..."), lvl::NOTICE, TWINHAND);
    auto reader = cfg_->cfg_new_cloud_digest_reader();
    if (!reader) throw std::runtime_error("bad cloud digest reader!");
    task->policy_names = reader->digest_read(1, body);
    task->wnc_changed = check_cloud_digest(link, "[WNC]", reader->digest_read(4, body), cfg_->cfg_get_wnc_file_path());
    task->lunc_changed =
        check_cloud_digest(link, "[LUNC]", reader->digest_read(5, body), cfg_->cfg_get_lunc_file_path());
    task->cfg_changed = check_cloud_digest(link, "[CFG]", reader->digest_read(2, body), cfg_->cfg_get_cfg_file_path());
    task->tunables_changed =
        check_cloud_digest(link, "[TUNABLES]", reader->digest_read(3, body), tunables_->get_tunables_file_path());
    const auto now = utility_->util_clock()->steady_now();
    // The exchange returns the old value, so only the first cloud deployment takes this branch. It
    // has no earlier time to measure from, and last_deploy_ is not read.
    if (!deployment_seen_.exchange(true)) {
      task->force = false;
    } else {
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_deploy_).count();
      // The division drops the fraction: 9.9 seconds after the previous cloud deployment gives 9
      // and forces a reload, 10.0 seconds gives 10 and does not. Repeating a deployment quickly
      // therefore reloads even when no digest differs.
      task->force = elapsed / 1000000000 < 10;
    }
    // A deployment whose thread failed is retried in full by the next one from the cloud. Its
    // files may already be in place by then, and equal digests alone would skip the reload.
    if (last_reload_failed_) task->force = true;
    // Updated even when the deployment turns out to have nothing to do, so that one also starts
    // the ten-second window for the next.
    last_deploy_ = now;
    if (!task->cfg_changed && !task->tunables_changed && !task->force && !task->wnc_changed &&
        !task->lunc_changed) {
      log_peer_line(link, translate("All configurations are NOT changed,no need to reload."), lvl::NOTICE,
                    TWINHAND);
      return;
    }
  }
  // The lambda holds its own reference to the task, which keeps the link and the flags valid until
  // the thread ends.
  std::thread([task] { task->handler->deploy_config_thread(task); }).detach();
}

// Returns true when the local file has to be fetched. An empty cloud digest means there is nothing
// confirmed to fetch and gives false; a missing local file gives true without hashing.
bool CNetProactorActionOnAskDataImpl::check_cloud_digest(const CNetLinkPtr& link, const std::string& label,
                                                         const std::string& digest, const std::wstring& path) {
  if (digest.empty()) {
    log_peer_line(link, label + translate("[Skipped]The cloud configuration has NOT confirmed by user."),
                  lvl::NOTICE, TWINHAND);
    return false;
  }
  if (!utility_->util_path_exists(path, 1)) return true;
  CBufPtr content = read_protected_file(path);
  // An empty local file is hashed as zero bytes from a null pointer, just as
  // upload_config_to_cloud does it, so both sides of the comparison are built alike.
  const std::size_t n = content ? content->cbuf_size() : 0;
  return !utility_->util_iequals(crypto_->crypto_hash_data(n ? content->cbuf_data() : nullptr, n, 4), digest);
}

// Returns true only after the live file was written. Content that is not a configuration is logged
// and gives false, which lets the deployment go on with the next file; a failed request or write
// throws and ends it.
bool CNetProactorActionOnAskDataImpl::store_fetched_config(const CNetLinkPtr& link, std::uint32_t cmd,
                                                           const std::wstring& path, const std::string& name) {
  CBufPtr answer;
  link->net_link_request(answer, cmd, utility_->util_make_buf(0), kFetchTimeoutMs);
  auto codec = cfg_->cfg_new_cloud_data_codec();
  if (!codec) throw std::runtime_error("bad cloud data codec!");
  CBufPtr content = codec->data_decode(answer);
  // What does not parse never replaces the live file.
  if (!content || !is_configuration(content)) {
    log_peer_line(link, name + translate(" data invalid,skip!"), lvl::CRITICAL, TWINHAND);
    return false;
  }
  write_protected_file(path, content);
  log_peer_line(link, name + translate(" updated."), lvl::NOTICE, TWINHAND);
  return true;
}

// Runs the stages in order: fetch files, reload tunables, refresh policy, wake the driver, copy
// for the web container, notify the helpers. A stage that throws stops the later ones and marks
// the deployment as failed.
void CNetProactorActionOnAskDataImpl::deploy_config_thread(const std::shared_ptr<CDeployPolicyTask>& task) {
  auto handler = task->weak_handler.lock();
  if (!handler) return;
  const CNetLinkPtr& link = task->link;
  // The wait comes before the lock is taken, so a waiting deployment does not block another
  // update.
  utility_->util_clock()->sleep_for(std::chrono::seconds(3));
  // A second deployment is dropped here, not queued, and leaves last_reload_failed_ as it was. The
  // lock is held to the end of the method, so that flag is also written under it.
  std::unique_lock<std::mutex> lock(config_update_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    log_peer_line(link, translate("There is another thread updating cfg and tunables, we should abort."),
                  lvl::NOTICE, TWINHAND);
    return;
  }
  std::string failure;
  try {
    bool cfg_updated = false, tunables_updated = false;
    // A console deployment fetches nothing. Both updated flags stay false and its force flag alone
    // drives the stages below.
    if (!task->from_l_side) {
      // The result is not used: update_net_control_file logs its own failures, and cfg and
      // tunables are still fetched after one.
      update_net_control_file(link, task->wnc_changed, kWnc);
      update_net_control_file(link, task->lunc_changed, kLunc);
      if (!task->cfg_changed)
        log_peer_line(link, translate("cfg no need update."), lvl::NOTICE, TWINHAND);
      else
        cfg_updated = store_fetched_config(link, UADC_REQ_CLOUD_CFG, cfg_->cfg_get_cfg_file_path(), "cfg");
      if (!task->tunables_changed)
        log_peer_line(link, translate("tunables no need update."), lvl::NOTICE, TWINHAND);
      else
        tunables_updated =
            store_fetched_config(link, UADC_REQ_CLOUD_TUNABLES, tunables_->get_tunables_file_path(), "tunables");
    }
    // A new cfg is not loaded here, the peer is only told to restart. A forced run gives the same
    // hint though no cfg was fetched.
    if (cfg_updated)
      log_peer_line(link, translate("[Load New Config] cfg updated,but need restart product to take effect."),
                    lvl::WARNING, TWINHAND);
    else if (task->force)
      log_peer_line(link, translate("[Load New Config] cfg config need restart product to take effect."),
                    lvl::WARNING, TWINHAND);
    // A change of cfg alone skips the tunables and policy reload and goes straight to the driver
    // stage. If only WNC or LUNC changed and nothing is forced, both stages are skipped.
    if (tunables_updated || task->force) {
      try {
        // Tunables are reloaded before the policy refresh, and a failed reload keeps the refresh
        // from running.
        tunables_->reload_tunables();
      } catch (...) {
        log_peer_line(link, translate("[Load New Config] tunables config reload failed!"), lvl::CRITICAL, TWINHAND);
        // Rethrown after its own log line, so that the outer handler skips the remaining stages
        // and records the failure. The other stages follow the same pattern.
        throw;
      }
      log_peer_line(link, translate("[Load New Config] tunables config reload OK."), lvl::NOTICE, TWINHAND);
      try {
        // The command number selects the scope: everything, the named policies, or the plain
        // refresh for the remaining command.
        if (task->cmd == UADC_DEPLOY_POLICY_2) {
          policy_->policy_refresh_all();
        } else if (task->cmd == UADC_DEPLOY_POLICY_3) {
          std::vector<std::string> names;
          utility_->util_split(names, task->policy_names, "#", true);
          // Empty pieces are removed, so "web##db#" refreshes "web" and "db". A list with no names
          // left refreshes nothing at all; it does not fall back to a full refresh.
          names.erase(std::remove(names.begin(), names.end(), std::string()), names.end());
          if (!names.empty()) policy_->policy_refresh_named(names);
        } else {
          policy_->policy_refresh();
        }
      } catch (...) {
        log_peer_line(link, translate("[Load New Config] tunables policy reload failed!"), lvl::CRITICAL, TWINHAND);
        throw;
      }
    }
    if (cfg_updated || tunables_updated || task->force) {
      try {
        kernbridge_->wake();
      } catch (...) {
        log_peer_line(link, translate("[Load New Config] Driver reload config failed!"), lvl::CRITICAL, TWINHAND);
        throw;
      }
      log_peer_line(link, translate("[Load New Config] Driver reload config OK."), lvl::NOTICE, TWINHAND);
      // A copy that fails is logged inside copy_config_to_wcm_dir and does not come back as an
      // exception, so the helpers are still notified.
      copy_config_to_wcm_dir(link, cfg_->cfg_get_cfg_file_path());
      copy_config_to_wcm_dir(link, tunables_->get_tunables_file_path());
      try {
        pipehand_->send_to_all_helpers(IPC_CMD_RELOAD_CONFIG, utility_->util_make_buf(0));
      } catch (...) {
        log_peer_line(link, translate("[Load New Config] Notify IPC common failed!"), lvl::CRITICAL, TWINHAND);
        throw;
      }
      log_peer_line(link, translate("[Load New Config] Notify IPC common OK."), lvl::NOTICE, TWINHAND);
    }
  } catch (...) {
    // The text doubles as the failure flag: it is tested for being empty below. It is built inside
    // the handler, while the exception is still current, because no exception object is passed.
    failure = deploy_failure(*utility_);
  }
  if (!failure.empty()) log_peer_line(link, failure, lvl::CRITICAL, TWINHAND);
  // Success clears the flag and an exception sets it. Fetched data that was merely skipped as
  // invalid counts as success here.
  last_reload_failed_ = !failure.empty();
}

// Returns true when nothing had to change or the new file was written, false in forced mode or on
// a failure. Exceptions are logged here and go no further.
bool CNetProactorActionOnAskDataImpl::update_net_control_file(const CNetLinkPtr& link, bool changed,
                                                              std::uint32_t kind) {
  const std::string name = kind == kWnc ? "WNC" : "LUNC";
  if (!changed) {
    log_peer_line(link, name + translate(" no need update."), lvl::NOTICE, TWINHAND);
    return true;
  }
  try {
    // Tested before the request, so in forced mode nothing is fetched and the local file stays as
    // it is.
    if (cfg_->cfg_is_forced_mode()) {
      log_peer_line(link,
                    name + ": " +
                        translate("Net control is disabled in A when AB in the same host. Please operate B instead."),
                    lvl::WARNING, TWINHAND);
      return false;
    }
    CBufPtr answer;
    link->net_link_request(answer, kind == kWnc ? UADC_REQ_CLOUD_WNC : UADC_REQ_CLOUD_LUNC,
                           utility_->util_make_buf(0), kFetchTimeoutMs);
    auto codec = cfg_->cfg_new_cloud_data_codec();
    if (!codec) throw std::runtime_error("bad cloud data codec!");
    CBufPtr content = codec->data_decode(answer);
    if (!content) {
      log_peer_line(link, name + translate(" data invalid,skip!"), lvl::CRITICAL, TWINHAND);
      return false;
    }
    write_protected_file(kind == kWnc ? cfg_->cfg_get_wnc_file_path() : cfg_->cfg_get_lunc_file_path(), content);
    log_peer_line(link, name + translate(" updated."), lvl::NOTICE, TWINHAND);
    return true;
  } catch (...) {
    log_peer_line(link, failure_line(*utility_, "npaoadi,uncpf"), lvl::CRITICAL, TWINHAND);
    return false;
  }
}

// Does nothing when the web container module is inactive. Otherwise the file is copied under its
// own name into the install directory, and every problem ends in a log line, since the copy is not
// meant to decide whether the deployment succeeded.
void CNetProactorActionOnAskDataImpl::copy_config_to_wcm_dir(const CNetLinkPtr& link, const std::wstring& path) {
  try {
    if (!tunables_->get_web_container_module_active()) return;
    const std::wstring dir = tunables_->get_web_container_module_install_dir();
    if (dir.empty()) throw std::runtime_error("WCM install path is empty!");
    if (!utility_->util_is_directory(dir))
      throw std::runtime_error("WCM install dir NOT exist! [dir]=" + utility_->util_wide_to_utf8(dir));
    const std::wstring target = utility_->util_join_path(dir, vorn::from_fs_path(vorn::to_fs_path(path).filename()));
    // The line says the copy is there only when it is.
    if (!utility_->util_copy_path(path, target, true, 0))
      throw std::runtime_error("Copy of the configuration file failed! [obj]=" + utility_->util_wide_to_utf8(target));
    log_peer_line(link, translate("[WCM] Config file updated.[obj]=") + utility_->util_wide_to_utf8(target),
                  lvl::NOTICE, TWINHAND);
  } catch (const std::exception& e) {
    log_peer_line(link, std::string("[npaoadi,fducoc,wcc,STDE] info=") + e.what() + " Notify reload config abort.",
                  lvl::CRITICAL, TWINHAND);
  } catch (...) {
    log_peer_line(link, "[npaoadi,fducoc,wcc,OTHE] Notify reload config abort.", lvl::CRITICAL, TWINHAND);
  }
}

// Both files are restored before either is uploaded, and the 1 is sent last. An exception in any
// step therefore leaves the client without that answer, while a refusal by the cloud service is
// only logged and still ends in 1.
void CNetProactorActionOnAskDataImpl::on_restore_all_config(std::uint32_t request_no, const CNetLinkPtr& link) {
  log_peer_line(link, translate("Client request restore all config..."), lvl::NOTICE, TWINHAND);
  check_cs_ready();
  restore_config_file(cfg_->cfg_get_cfg_file_path(), cfg_->cfg_get_cfg_ori_file_path());
  restore_config_file(tunables_->get_tunables_file_path(), tunables_->get_tunables_ori_file_path());
  upload_cfg_to_cloud();
  upload_tunables_to_cloud();
  reply_u32(request_no, 1, link);
}

// Puts the reference file in place of the current one and keeps the old content. With no current
// file the reference is simply copied, and with neither file there is nothing to do.
void CNetProactorActionOnAskDataImpl::restore_config_file(const std::wstring& current, const std::wstring& reference) {
  const bool reference_there = utility_->util_path_exists(reference, 1);
  if (!utility_->util_path_exists(current, 1)) {
    if (reference_there) write_protected_file(current, read_protected_file(reference));
    return;
  }
  // Equal files end here, so a repeated restore does not replace an earlier backup with the
  // reference content.
  if (reference_there && utility_->util_files_equal(current, reference)) return;
  const std::wstring backup = utility_->util_utf8_to_wide(utility_->util_wide_to_utf8(current) + ".backup");
  // The backup has to be written before the current file is replaced, or the old content would be
  // lost. "cfg.xml" is saved as "cfg.xml.backup". Without a reference file the backup is still
  // made and the current file stays.
  write_protected_file(backup, read_protected_file(current));
  if (reference_there) write_protected_file(current, read_protected_file(reference));
}

// Reads are answered with the file content. Writes are validated, stored, answered and then passed
// on to the cloud.
void CNetProactorActionOnAskDataImpl::on_cfg_content(std::uint32_t cmd, std::uint32_t request_no,
                                                     const CBufPtr& body, const CNetLinkPtr& link) {
  check_cs_ready();
  switch (cmd) {
    case UADC_GET_CFG:
      log_peer_line(link, translate("Client request cfg content..."), lvl::NOTICE, TWINHAND);
      reply_to_peer(request_no, read_protected_file(cfg_->cfg_get_cfg_file_path()), link, true);
      return;
    case UADC_GET_TUNABLES:
      log_peer_line(link, translate("Client request tunables content..."), lvl::NOTICE, TWINHAND);
      reply_to_peer(request_no, read_protected_file(tunables_->get_tunables_file_path()), link, true);
      return;
    case UADC_SET_CFG:
    case UADC_SET_TUNABLES: {
      const bool is_cfg = cmd == UADC_SET_CFG;
      log_peer_line(link, translate(is_cfg ? "Client write cfg content..." : "Client write tunables content..."),
                    lvl::NOTICE, TWINHAND);
      // A file that does not parse leaves the live one untouched and is answered 0.
      if (!is_configuration(body)) {
        log_peer_line(link, std::string(is_cfg ? "cfg" : "tunables") + translate(" data invalid,skip!"),
                      lvl::CRITICAL, TWINHAND);
        reply_u32(request_no, 0, link);
        return;
      }
      write_protected_file(is_cfg ? cfg_->cfg_get_cfg_file_path() : tunables_->get_tunables_file_path(), body);
      // Answered before the upload, so the 1 means that the file is stored on this host. An upload
      // that throws afterwards does not change that answer.
      reply_u32(request_no, 1, link);
      if (is_cfg)
        upload_cfg_to_cloud();
      else
        upload_tunables_to_cloud();
      return;
    }
    default:
      // Reached only when a command is registered for this handler without a case of its own.
      throw std::runtime_error("[npaoadi,aorxci] bad logic!");
  }
}
