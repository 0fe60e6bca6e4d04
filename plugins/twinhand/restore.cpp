// The restore exchange: host B answers a restore request with a refusal or
// by sending the file; host A takes the refusals, decides the transfers that
// B announces and ends the waiting restore when the file is in place.
#include <Poco/Exception.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/system/system_error.hpp>
#include <filesystem>
#include <stdexcept>

#include "twinhand.h"
#include "vorn/byte_order.h"
#include "vorn/cfg.h"
#include "vorn/crypto.h"
#include "vorn/deedhand.h"
#include "vorn/hash_db.h"
#include "vorn/log_ids.h"
#include "vorn/monitor_plc.h"
#include "vorn/printvault.h"
#include "vorn/tunables.h"
#include "vorn/wrrf.h"
#include "vorn/path_confine.h"
#include "vorn/unique_fd.h"
#include "vorn/vector_buf.h"

namespace lvl = vorn::log_level;
using vorn::log_id::TWINHAND;

namespace {

// String 2 of a restore record as it came, for answers and log lines only:
// the codec's own reader refuses a path that would leave the directory.
std::string raw_string2(const CBufPtr& body) {
  if (!body || body->cbuf_size() < 18) return {};
  const std::uint8_t* p = body->cbuf_data();
  const std::uint64_t len1 = vorn::read_be(p + 4, 4);
  const std::uint64_t len2 = vorn::read_be(p + 12, 4);
  if (18 + len1 + len2 > body->cbuf_size()) return {};
  return std::string(reinterpret_cast<const char*>(p + 17 + len1), static_cast<std::size_t>(len2));
}

// The relative path of a peer's transfer, joined under dir; empty when the
// path is refused (vorn/path_confine.h, the form both hosts share) or the
// joined path is not under dir. Links are not followed here: the transfer
// opens every element beneath the directory without following them.
std::wstring confined_join(CUtility& utility, CCfg& cfg, const std::wstring& dir, const std::string& rel) {
  if (dir.empty() || !vorn::relative_path_fault(rel, vorn::PathForm::portable).empty()) return {};
  std::wstring full = utility.util_join_path(dir, utility.util_utf8_to_wide(rel));
  if (!cfg.cfg_is_path_under(dir, full) || cfg.cfg_is_same_path(dir, full)) return {};
  return full;
}

// Most bytes of a file read whole for its hash, then sent from what was read.
constexpr std::size_t kReadWholeMost = 64 * 1024;

// The file's hash; a small regular file's bytes are kept in content, so
// that what goes is what was hashed and the file is read once. fd is the
// file opened without blocking or following a link, st its status (only a
// regular file is read from it); fd -1 when it did not open.
std::string hash_and_keep(CCrypto& crypto, const std::wstring& path, int fd, const struct stat& st,
                          std::uint32_t alg, CBufPtr& content) {
  if (fd < 0 || !S_ISREG(st.st_mode)) return crypto.crypto_hash_file(path, alg);  // it says why in its own words
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0 || size > kReadWholeMost) return crypto.crypto_hash_regular_fd(fd, size, alg);
  // One byte more than the size: a file that grew meanwhile is hashed as it is now.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size) + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != size) return crypto.crypto_hash_file(path, alg);
  bytes.resize(got);
  std::string hash = crypto.crypto_hash_data(bytes.data(), bytes.size(), alg);
  content = std::make_shared<vorn::CVectorBuf>(std::move(bytes));
  return hash;
}

// Whether a small regular file's bytes can be read whole for its hash.
bool read_whole(int fd, const struct stat& st) {
  return fd >= 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
         static_cast<std::uint64_t>(st.st_size) <= kReadWholeMost;
}

}  // namespace

std::string CNetProactorActionOnAskDataImpl::alg_text(std::uint32_t alg) {
  return std::to_string(alg) + "(" + crypto_->crypto_hash_alg_name(alg) + ")";
}

// ---- local policies

std::shared_ptr<CMonitorPLC> CNetProactorActionOnAskDataImpl::policy_find_for_peer(const std::string& name) {
  auto policies = tunables_->get_monitor_plcs();
  if (!policies || name.empty()) return nullptr;
  auto wanted = std::make_shared<CMonitorPLC::MatchAList>();
  wanted->emplace_back(crypto_->crypto_name_id(name), name);
  for (auto& p : *policies)
    if (p && p->is_b_policy() && p->is_match_a(wanted)) return p;
  return nullptr;
}

std::shared_ptr<CMonitorPLC> CNetProactorActionOnAskDataImpl::policy_find_by_name(const std::string& name) {
  auto policies = tunables_->get_monitor_plcs();
  if (!policies || name.empty()) return nullptr;
  for (auto& p : *policies)
    if (p && p->is_a_policy() && p->get_plc_name() == name) return p;
  return nullptr;
}

std::shared_ptr<CMonitorPLC> CNetProactorActionOnAskDataImpl::policy_find_for_transfer(
    const std::string& name) {
  return policy_find_by_name(name);
}

// ---- host B

void CNetProactorActionOnAskDataImpl::decode_restore_request(bool by_peer, const CBufPtr& body,
                                                             const CNetLinkPtr& link, RestoreMessage& out) {
  out.policy_name = link ? link->net_link_msg_policy_name() : std::string();
  out.hash_algorithm = wrrf_->get_hash_algorithm(body);
  wrrf_->get_wanted_hash(out.hash, body);
  out.raw_path = raw_string2(body);
  out.policy = by_peer ? policy_find_for_peer(out.policy_name) : policy_find_by_name(out.policy_name);
}

void CNetProactorActionOnAskDataImpl::send_restore_answer(const CNetLinkPtr& link, const RestoreMessage& msg,
                                                          std::uint32_t answer, const std::string& hash) {
  CBufPtr record;
  wrrf_->to_buffer(record, tunables_->get_hash_algorithm(), hash, msg.raw_path);
  link->net_link_send_for_policy(answer, msg.policy_name, record, true);
}

void CNetProactorActionOnAskDataImpl::on_restore_request(const CBufPtr& body, const CNetLinkPtr& link) {
  serve_restore_request(body, link, nullptr);
}

// On the reading thread (later given) only a request whose file goes at
// once is served: a small regular file that is what host A asked for, its
// step lines not wanted. Anything else, refusals included, is left whole to
// a worker, which judges it again from the start.
bool CNetProactorActionOnAskDataImpl::serve_restore_request(const CBufPtr& body, const CNetLinkPtr& link,
                                                            const Later* later) {
  // A wiped site asks for thousands of files: their step lines are built only when written.
  const bool steps = log_wants(lvl::DEBUG);
  if (later && steps) return false;
  if (steps) log_peer_line(link, translate("req restore file..."), lvl::DEBUG, TWINHAND);
  RestoreMessage msg;
  if (later) {
    try {
      decode_restore_request(true, body, link, msg);
    } catch (...) {
      return false;
    }
  } else {
    decode_restore_request(true, body, link, msg);
  }
  const std::string& name = msg.policy_name;
  if (!msg.policy) {
    if (later) return false;
    log_peer_line(link,
                  translate("[npaoadi,rf]No local policy match peer policy-2! [Peer Policy Name]=") + name,
                  lvl::CRITICAL, TWINHAND);
    send_restore_answer(link, msg, UADC_RESTORE_REPLY_NO_POLICY, msg.hash);
    return true;
  }
  // Once the file is on its way nothing is left to a worker but a failure's answer.
  bool going = false;
  try {
    const std::uint32_t local_alg = tunables_->get_hash_algorithm();
    if (msg.hash_algorithm != local_alg) {
      if (later) return false;
      log_peer_line(link,
                    translate("Local hash alg is NOT the same with peer wanted.Peer wanted hash alg=") +
                        std::to_string(msg.hash_algorithm) + "(" +
                        crypto_->crypto_hash_alg_name(msg.hash_algorithm) + ")" +
                        " [Local Hash Alg]=" + alg_text(local_alg) + " [Peer Policy Name]=" + name,
                    lvl::CRITICAL, TWINHAND);
      send_restore_answer(link, msg, UADC_RESTORE_REPLY_HASH_ALG, msg.hash);
      return true;
    }
    // The object must lie inside the policy's directory, as written and
    // through its parent directories; anything else is a file B does not have.
    std::wstring path;
    std::string rel;
    try {
      path = wrrf_->get_obj_full_path(msg.policy->get_dir(), body, rel);
    } catch (const std::exception& e) {
      if (later) return false;
      log_peer_line(link,
                    translate("Host A request restore file outside the policy directory. Policy name=") +
                        name + ",file=" + msg.raw_path + " [info]=" + e.what(),
                    lvl::CRITICAL, TWINHAND);
      send_restore_answer(link, msg, UADC_RESTORE_REPLY_NO_FILE, msg.hash);
      return true;
    }
    const std::string path_text = utility_->util_wide_to_utf8(path);
    const bool verify = msg.policy->is_outside_exception_plc_path(path);
    if (later && (!verify || msg.hash.empty())) return false;
    // A file to be hashed is opened first, without blocking or following a
    // link: a regular file opened so exists and is no link, and its path
    // need not be asked again.
    vorn::UniqueFd fd;
    struct stat st {};
    if (verify) {
      fd.reset(::open(path_text.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
      if (fd.get() >= 0 && ::fstat(fd.get(), &st) != 0) fd.reset();
    }
    if (later && !read_whole(fd.get(), st)) return false;
    if (fd.get() < 0 || !S_ISREG(st.st_mode)) {
      std::error_code ec;
      auto status = std::filesystem::symlink_status(path_text, ec);
      if (ec || !std::filesystem::exists(status)) {
        log_peer_line(link,
                      translate("Host A request restore file but local NOT exist. Policy name=") + name +
                          ",file=" + path_text,
                      lvl::CRITICAL, TWINHAND);
        send_restore_answer(link, msg, UADC_RESTORE_REPLY_NO_FILE, msg.hash);
        return true;
      }
      if (std::filesystem::is_symlink(status)) {
        if (steps)
          log_peer_line(link,
                        translate("Host A request restore file. Policy name=") + name + ",file=" + path_text,
                        lvl::DEBUG, TWINHAND);
        log_peer_line(link,
                      translate("Host A request restore file but the file in local disk is a symbol link. "
                                "Policy name=") +
                          name + ",file=" + path_text,
                      lvl::CRITICAL, TWINHAND);
        send_restore_answer(link, msg, UADC_RESTORE_REPLY_NO_FILE, msg.hash);
        return true;
      }
    }
    if (steps)
      log_peer_line(link,
                    translate("Host A request restore file. Policy name=") + name + ",file=" + path_text,
                    lvl::DEBUG, TWINHAND);
    auto task = bytebarge_->create_transfer_policy();
    if (!task) throw std::runtime_error("no transfer task");
    task->set_check_hash(verify);
    CBufPtr content;
    if (verify) {
      const std::string local_hash = hash_and_keep(*crypto_, path, fd.get(), st, local_alg, content);
      fd.reset();
      if (later && (!content || !utility_->util_iequals(local_hash, msg.hash))) return false;
      if (!msg.hash.empty()) {
        if (!utility_->util_iequals(local_hash, msg.hash)) {
          log_peer_line(
              link,
              translate("Local file's hash is NOT same with peer wanted file hash.Peer wanted file hash=") +
                  msg.hash + " [Local File Path]=" + path_text + " [Local File Hash]=" + local_hash +
                  " [Peer Policy Name]=" + name,
              lvl::CRITICAL, TWINHAND);
          send_restore_answer(link, msg, UADC_RESTORE_REPLY_HASH_DIFF, local_hash);
          return true;
        }
      } else {
        // No hash asked for: the file goes only when it is what B's own HDB
        // says it should be.
        std::string hdb_hash;
        if (auto hdb = msg.policy->get_hash_db()) {
          try {
            hdb->get_obj_hash(hdb_hash, path);
          } catch (const std::exception&) {
            hdb_hash.clear();
          }
        }
        if (hdb_hash.empty() || !utility_->util_iequals(local_hash, hdb_hash)) {
          log_peer_line(
              link,
              translate("Local file's hash is NOT same with the hash in local HashDB.[Local File Path]=") +
                  path_text + " [Local File Hash]=" + local_hash + " [HashDB Hash]=" + hdb_hash +
                  " [Peer Policy Name]=" + name,
              lvl::CRITICAL, TWINHAND);
          send_restore_answer(link, msg, UADC_RESTORE_REPLY_HASH_DIFF, local_hash);
          return true;
        }
      }
      task->set_file_hash(local_hash);
      task->set_hash_algorithm(local_alg);
      if (content) task->set_file_content(std::move(content));
    }
    task->set_peer_plc_name(name);
    task->set_peer_connection(link);
    task->set_op(NFT_OP_ADD_FILE);
    task->set_file_obj_path(path);
    task->set_rel_path(rel);
    std::weak_ptr<CNetProactorActionOnAskDataImpl> self = weak_from_this();
    auto policy = msg.policy;
    task->set_done_handler(
        std::make_shared<NftDoneHandler>([self, policy](const CBytebargeTransferPolicyPtr& t) {
          if (auto handler = self.lock()) handler->on_restore_file_sent(t, policy);
        }));
    going = true;
    if (later) {
      // A full queue is waited for on a worker; the answer to a failure,
      // which may wait for room on the link, goes from there too.
      if (!bytebarge_->submit_transfer_at_once(task))
        (*later)([self, task, link, msg] {
          auto handler = self.lock();
          if (!handler) return;
          try {
            handler->bytebarge_->submit_transfer(task);
          } catch (...) {
            handler->refuse_restore_after(link, msg, failure_line(*handler->utility_, "cpaoadi,aoad"));
          }
        });
      return true;
    }
    const std::string id = steps ? utility_->util_u64_to_text(task->get_transfer_id()) : std::string();
    if (steps)
      log_peer_line(
          link,
          "[transfer id]=" + id +
              translate(
                  " [info]=Host A request restore file,Try Post File Transfer ... [Peer Policy Name]=") +
              name + " [file]=" + path_text,
          lvl::DEBUG, TWINHAND);
    bytebarge_->submit_transfer(task);
    if (steps)
      log_peer_line(
          link,
          "[transfer id]=" + id +
              translate(" [info]=Host A request restore file,File Transfer Posted.[Peer Policy Name]=") +
              name + " [file]=" + path_text,
          lvl::DEBUG, TWINHAND);
  } catch (...) {
    if (later) {
      if (!going) return false;
      // Logged and answered as the dispatcher would, from a worker.
      std::weak_ptr<CNetProactorActionOnAskDataImpl> self = weak_from_this();
      (*later)([self, link, msg, failure = failure_line(*utility_, "cpaoadi,aoad")] {
        if (auto handler = self.lock()) handler->refuse_restore_after(link, msg, failure);
      });
      return true;
    }
    try {
      send_restore_answer(link, msg, UADC_RESTORE_REPLY_ERROR, msg.hash);
    } catch (...) {
      // The dispatcher logs the first failure; this one changes nothing.
    }
    throw;
  }
  return true;
}

void CNetProactorActionOnAskDataImpl::refuse_restore_after(const CNetLinkPtr& link, const RestoreMessage& msg,
                                                           const std::string& failure) {
  try {
    send_restore_answer(link, msg, UADC_RESTORE_REPLY_ERROR, msg.hash);
  } catch (...) {
    // The failure's own line says what went wrong.
  }
  log_peer_line(link, failure + "[cmd]=" + std::to_string(UADC_REQ_RESTORE_FILE), lvl::CRITICAL, TWINHAND);
}

void CNetProactorActionOnAskDataImpl::on_restore_file_sent(const CBytebargeTransferPolicyPtr& task,
                                                           const std::shared_ptr<CMonitorPLC>& policy) {
  try {
    if (!task->wait_result()) return;
    const std::uint64_t count = deedhand_->count_result(policy, 4, true);
    log_peer_line(task->get_peer_connection(),
                  "[Send-Restore][" + std::to_string(count) + "]OK!" + task->describe_request(), lvl::NOTICE,
                  TWINHAND);
  } catch (...) {
    log_peer_line(task->get_peer_connection(), failure_line(*utility_, "NPAADI,rfs"), lvl::CRITICAL,
                  TWINHAND);
  }
}

// ---- host A

void CNetProactorActionOnAskDataImpl::on_restore_answer(std::uint32_t answer, const CBufPtr& body,
                                                        const CNetLinkPtr& link) {
  if (log_wants(lvl::DEBUG)) log_peer_line(link, translate("req restore x..."), lvl::DEBUG, TWINHAND);
  // Only the B hosts this host knows may end its restores.
  if (!listed("product.program.peers.b_hosts", link))
    throw std::runtime_error("Restore answer from a peer that is not a configured B host! [peer]=" +
                             (link ? link->net_link_peer_name() : std::string()));
  RestoreMessage msg;
  decode_restore_request(false, body, link, msg);
  std::wstring path;
  if (msg.policy) {
    try {
      path = wrrf_->get_obj_full_path(msg.policy->get_dir(), body);
    } catch (const std::exception&) {
      path.clear();  // not one of ours: it ends no wait
    }
  }
  std::string text = "[Policy Name]=" + msg.policy_name + " [error info]=";
  switch (answer) {
    case UADC_RESTORE_REPLY_HASH_ALG:
      text += translate("Local hash alg is NOT the same with peer.[Peer Hash Alg]=") +
              alg_text(msg.hash_algorithm) +
              " [Local Hash Algorithm]=" + alg_text(tunables_->get_hash_algorithm());
      break;
    case UADC_RESTORE_REPLY_HASH_DIFF:
      text += translate("Peer file's hash is NOT the same with our request.[Peer Hash]=") + msg.hash;
      break;
    case UADC_RESTORE_REPLY_NO_POLICY:
      text += translate("Peer do NOT have request policy.");
      break;
    case UADC_RESTORE_REPLY_NO_FILE:
      text += translate("Peer do NOT have the file which request.");
      break;
    case UADC_RESTORE_REPLY_ERROR:
      text += translate("Peer has unknown error.");
      break;
    default:
      text += translate("Unknown return code=") + std::to_string(answer);
  }
  text += " [obj path]=" + (path.empty() ? msg.raw_path : utility_->util_wide_to_utf8(path));
  log_peer_line(link, text, lvl::CRITICAL, TWINHAND);
  if (msg.policy && !path.empty()) msg.policy->set_restore_result(path, false, 1);
}

std::uint32_t CNetProactorActionOnAskDataImpl::transfer_kind(const CBytebargeTransferPolicyPtr& task) {
  auto& tag = task->get_attached_data();
  if (!tag || tag->cbuf_size() == 0) return TRANSFER_KIND_FILE;
  if (tag->cbuf_size() < 4)
    throw std::runtime_error("Bad transfer tag! size=" + std::to_string(tag->cbuf_size()));
  return static_cast<std::uint32_t>(vorn::read_be(tag->cbuf_data(), 4));
}

std::uint32_t CNetProactorActionOnAskDataImpl::on_file_transfer(bool is_request,
                                                                const CBytebargeTransferPolicyPtr& task) {
  std::uint32_t result = AOFT_ACCEPTED;
  std::shared_ptr<CMonitorPLC> policy;
  std::wstring obj_path;
  try {
    if (is_request) throw std::runtime_error("[cpaoadi,aoft] bad logic.");
    // Files land here only from the B hosts this host knows, on a link this
    // host opened to one of them.
    const CNetLinkPtr& link = task->get_peer_connection();
    if (!listed("product.program.peers.b_hosts", link)) {
      result = AOFT_DENIED;
      throw std::runtime_error("Transfer from a peer that is not a configured B host! [peer]=" +
                               (link ? link->net_link_peer_name() : std::string()));
    }
    if (!link->net_link_opened_here()) {
      result = AOFT_DENIED;
      throw std::runtime_error("Transfer from a B host on a link this host did not open! [peer]=" +
                               link->net_link_peer_name());
    }
    const std::string name = task->get_peer_plc_name();
    if (name.empty()) {
      result = AOFT_NO_POLICY_NAME;
      throw std::runtime_error("Peer didn't support it's policy name!");
    }
    policy = policy_find_for_transfer(name);
    if (!policy) {
      result = AOFT_NO_POLICY;
      throw std::runtime_error("No local policy match peer policy-1! Peer policy name=" + name);
    }
    const std::uint32_t kind = transfer_kind(task);
    TransferKind steps;
    bool own_steps = false;
    if (kind != TRANSFER_KIND_FILE) {
      vorn::ReadLock lock(routes_mutex_);
      auto it = transfer_kinds_.find(kind);
      if (it != transfer_kinds_.end()) {
        steps = it->second;
        own_steps = true;
      }
    }
    if (kind == TRANSFER_KIND_HDB && !own_steps) {
      result = AOFT_DENIED;
      throw std::runtime_error("HDB files are not taken by this host! Peer policy name=" + name);
    }
    bool verify = true;
    std::string wanted;
    if (own_steps && steps.dest_dir) {
      task->set_local_dir(steps.dest_dir(policy));
    } else {
      const std::wstring& dir = policy->get_dir();
      task->set_local_dir(dir);
      obj_path = confined_join(*utility_, *cfg_, dir, task->get_rel_path());
      if (obj_path.empty()) {
        result = AOFT_NO_POLICY;
        throw std::runtime_error("Peer file path is outside the policy directory! Peer policy name=" + name +
                                 " [path]=" + task->get_rel_path());
      }
      const std::uint32_t op = task->get_op();
      if ((op == NFT_OP_RENAME_DIR || op == NFT_OP_FILE_RENAME) &&
          confined_join(*utility_, *cfg_, dir, task->get_new_rel_path()).empty()) {
        result = AOFT_NO_POLICY;
        throw std::runtime_error("Peer new file path is outside the policy directory! Peer policy name=" +
                                 name + " [new path]=" + task->get_new_rel_path());
      }
      verify = policy->is_outside_exception_plc_path(obj_path);
      task->set_check_hash(verify);
      if (!policy->get_restore_wanted_hash(obj_path, wanted)) {
        result = AOFT_DENIED;
        throw std::runtime_error("No restore of this file was asked for! Peer policy name=" + name +
                                 " [path]=" + task->get_rel_path());
      }
      // The file waits in the policy's own partial-files directory, made
      // (or found still the product's) and noted here before any byte lands.
      if (!policy->prepare_partial_dir()) {
        result = AOFT_DENIED;
        throw std::runtime_error("The policy's partial-files directory is not the product's own! Peer policy name=" +
                                 name + " [dir]=" + utility_->util_wide_to_utf8(dir));
      }
    }
    if (verify) {
      const std::string text =
          obj_path.empty() ? task->get_rel_path() : utility_->util_wide_to_utf8(obj_path);
      if (task->get_file_size() != 0 && task->get_file_hash().empty()) {
        result = AOFT_NO_HASH;
        throw std::runtime_error("Peer MUST supply file hash: " + text);
      }
      if (!task->get_file_hash().empty() && !policy->is_hash_algorithm(task->get_hash_algorithm())) {
        result = AOFT_HASH_ALG;
        throw std::runtime_error(
            "Local HashDB hash algorithm NOT match peer file hash algorithm! Peer file hash algorithm=" +
            crypto_->crypto_hash_alg_name(task->get_hash_algorithm()) + " [obj]=" + text);
      }
      // A restored file must be the content the restore asked for.
      if (!obj_path.empty() && task->get_file_size() != 0 &&
          !utility_->util_iequals(task->get_file_hash(), wanted)) {
        result = AOFT_NO_HASH;
        throw std::runtime_error("Peer file hash is NOT the hash asked for! [Asked Hash]=" + wanted +
                                 " [Peer Hash]=" + task->get_file_hash() + " [obj]=" + text);
      }
    }
    std::weak_ptr<CNetProactorActionOnAskDataImpl> self = weak_from_this();
    task->set_accept_handler(
        std::make_shared<NftAcceptHandler>([self, policy, kind](const CBytebargeTransferPolicyPtr& t) {
          auto handler = self.lock();
          return handler && handler->can_accept_transfer(t, policy, kind);
        }));
    if (kind != TRANSFER_KIND_HDB)
      task->set_local_source_finder(std::make_shared<NftLocalSourceFinder>([self](const std::string& hash) {
        auto handler = self.lock();
        return handler ? handler->find_same_hash_file(hash) : std::wstring();
      }));
    task->set_done_handler(
        std::make_shared<NftDoneHandler>([self, policy, kind](const CBytebargeTransferPolicyPtr& t) {
          if (auto handler = self.lock()) handler->on_transfer_finished(t, policy, kind);
        }));
    if (kind != TRANSFER_KIND_HDB && !obj_path.empty()) policy->remove_restoring_obj(obj_path);
    return AOFT_ACCEPTED;
  } catch (...) {
    std::string text = failure_line(*utility_, "cpaoadi,aoft");
    // A failure the rules above did not foresee refuses the file rather than
    // take it without its checks.
    if (result == AOFT_ACCEPTED) result = AOFT_DENIED;
    if (policy && !obj_path.empty()) {
      try {
        policy->set_restore_result(obj_path, false, 0);
      } catch (...) {
      }
    }
    log_peer_line(task ? task->get_peer_connection() : nullptr, text, lvl::CRITICAL, TWINHAND);
    return result;
  }
}

bool CNetProactorActionOnAskDataImpl::can_accept_transfer(const CBytebargeTransferPolicyPtr& task,
                                                          const std::shared_ptr<CMonitorPLC>& policy,
                                                          std::uint32_t kind) {
  if (kind == TRANSFER_KIND_FILE) return true;
  std::function<bool(const std::shared_ptr<CMonitorPLC>&, const CBytebargeTransferPolicyPtr&)> check;
  {
    vorn::ReadLock lock(routes_mutex_);
    auto it = transfer_kinds_.find(kind);
    if (it != transfer_kinds_.end()) check = it->second.can_accept;
  }
  if (kind == TRANSFER_KIND_HDB) return check && check(policy, task);
  return check ? check(policy, task) : true;
}

std::wstring CNetProactorActionOnAskDataImpl::find_same_hash_file(const std::string& hash) {
  std::wstring out;
  if (hash.empty()) return out;
  printvault_->find_file_by_hash(out, hash, 1);
  return out;
}

void CNetProactorActionOnAskDataImpl::on_transfer_finished(const CBytebargeTransferPolicyPtr& task,
                                                           const std::shared_ptr<CMonitorPLC>& policy,
                                                           std::uint32_t kind) {
  try {
    if (kind == TRANSFER_KIND_FILE) {
      const bool ok = task->wait_result();
      finish_received_file(policy, task->get_file_obj_path(), ok, task);
      return;
    }
    std::function<void(const std::shared_ptr<CMonitorPLC>&, const CBytebargeTransferPolicyPtr&)> finished;
    {
      vorn::ReadLock lock(routes_mutex_);
      auto it = transfer_kinds_.find(kind);
      if (it != transfer_kinds_.end()) finished = it->second.finished;
    }
    if (finished) finished(policy, task);
  } catch (...) {
    log_peer_line(task->get_peer_connection(), failure_line(*utility_, "NPAADI,tscb"), lvl::CRITICAL,
                  TWINHAND);
  }
}

void CNetProactorActionOnAskDataImpl::finish_received_file(const std::shared_ptr<CMonitorPLC>& policy,
                                                           const std::wstring& path, bool ok,
                                                           const CBytebargeTransferPolicyPtr& task) {
  if (policy->set_restore_result(path, ok, 0)) return;
  if (ok)
    log_peer_line(task->get_peer_connection(),
                  translate("Got one unexpected file.") +
                      (task->is_done_locally() ? translate("(Already the same) ") : std::string()) +
                      "[Append info]=" + task->describe_request(),
                  lvl::NOTICE, TWINHAND);
  else
    log_peer_line(task->get_peer_connection(),
                  translate("One unexpected file receive failed!") + "[Append info]=" + task->describe_file(),
                  lvl::CRITICAL, TWINHAND);
}
