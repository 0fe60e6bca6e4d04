// The HDB exchange between the hosts: host B sends its signed HDB file to
// host A; host A compares generation ids (RDM) with host B, asks for the file,
// takes the offered transfer, verifies the received file against its
// signature and installs it.
#include <stdexcept>
#include <thread>

#include "monitor_plc_impl.h"
#include "vorn/byte_order.h"
#include "vorn/bytebarge.h"
#include "vorn/crypto.h"
#include "vorn/log.h"
#include "vorn/log_ids.h"
#include "vorn/net.h"
#include "vorn/text.h"
#include "vorn/vector_buf.h"
#include "vorn/xlever.h"

using vorn::log_level::CRITICAL;
using vorn::log_level::DEBUG;
using vorn::log_level::NOTICE;
using vorn::log_level::WARNING;

namespace {
constexpr std::uint32_t UADC_REQ_HDB_RDM = 0x10002;
constexpr std::uint32_t UADC_REQ_HDB = 0x10003;
// The largest detached signature that travels with an HDB transfer.
constexpr std::size_t MAX_HDB_SIGNATURE = 16384;
// Rounds of 100 ms in request_new_hdb: 150 x 100 ms gives the receiving thread 15 seconds to
// answer an offer.
constexpr int NEW_HDB_ANSWER_ROUNDS = 150;
// How long an accepted transfer may take to end, one hour; the receive gate stays taken for that
// time.
constexpr std::chrono::seconds NEW_HDB_WAIT{3600};

// Copies the bytes of the text without a terminating zero; the buffer owns its copy, so the string
// may go away.
CBufPtr text_buf(const std::string& text) {
  return std::make_shared<vorn::CVectorBuf>(std::vector<std::uint8_t>(text.begin(), text.end()));
}
}  // namespace

// ---- host B: sending the HDB

std::string CMonitorPLCImpl::candidate_rel_path(const std::string& remote_plc_name,
                                                const std::wstring& hdb_path) {
  // Host A names its HDB file by the whole policy name and the HDB extension
  // (a dot in the name is part of it), and its candidate by appending.
  const std::string hdb_name = vorn::to_utf8(hdb_path);
  // Both separators count, and a dot counts just within the last element. For policy "site.a",
  // "/d/web1.hdb" gives "site.a.hdb.candidate", while "/d.x/web1" has no extension and gives
  // "site.a.candidate".
  const auto element = hdb_name.find_last_of("/\\");
  const auto start = element == std::string::npos ? 0 : element + 1;
  const auto dot = hdb_name.find_last_of('.');
  const std::string extension = dot != std::string::npos && dot >= start ? hdb_name.substr(dot) : std::string();
  return remote_plc_name + extension + ".candidate";
}

// Runs on host B and blocks until the transfer has its result. The HDB file goes as the transfer's
// file and its detached signature as attached data, which write_candidate_signature unpacks on
// host A. A missing HDB file ends the method without a message.
void CMonitorPLCImpl::send_hdb_file_to_host_a(const std::string& remote_plc_name, const CNetLinkPtr& link) {
  check_ab_flag(true);
  auto hdb = get_hash_db();
  if (!hdb) throw std::runtime_error("[mpi,shdftha]HDB NOT init! [plc]=" + settings_.plc_name);
  std::wstring hdb_path;
  hdb->get_hdb_file_path(hdb_path, false);
  if (!utility_->util_path_exists(hdb_path, 1)) return;
  // An HDB from a half-scanned directory would lack objects that do exist, and host A posts
  // removals for objects its comparison finds gone, so nothing is sent before the full scan is
  // marked as done.
  if (!printvault()->sed_file_exists(settings_.plc_name)) {
    report_event(translate("The monitor directory has not been entirely scanned, we should abort sending HDB "
                           "file now.)"),
                 WARNING);
    return;
  }
  // Taken without waiting and held to the end of the method, past wait_result, so that the file is
  // not saved anew or sent a second time while this transfer reads it.
  auto send_lock = hdb_.send_gate().try_enter();
  if (!send_lock.owns_lock()) {
    report_event(
        translate("There is another thread sending/saving HDB file, we should abort.(We want sending "
                  "HDB file now.)"),
        DEBUG);
    return;
  }
  auto manager = registry_->get_bytebarge();
  if (!manager) throw std::runtime_error("bad bytebarge init!");
  auto task = manager->create_transfer_policy();
  task->set_peer_connection(link);
  task->set_peer_plc_name(remote_plc_name);
  task->set_op(NFT_OP_ADD_FILE);
  task->set_file_obj_path(hdb_path);
  task->set_rel_path(candidate_rel_path(remote_plc_name, hdb_path));

  const std::wstring sig_path = crypto_->crypto_sig_file_path(hdb_path);
  auto signature = utility_->util_read_file_buffer(sig_path, 0);
  const std::size_t sig_size = signature ? signature->cbuf_size() : 0;
  // A signature buffer that is null and one that is empty end the same way: host A refuses an
  // offer without signature data, so the transfer is not even submitted.
  if (sig_size == 0)
    throw std::runtime_error(translate("Signature file is empty! [sig]=") +
                             utility_->util_wide_to_utf8(sig_path));
  if (sig_size > MAX_HDB_SIGNATURE)
    throw std::runtime_error(translate("Signature file is too big! [sig]=") +
                             utility_->util_wide_to_utf8(sig_path));
  // Layout of the attached data: four bytes for the kind, big-endian, then the signature as it is.
  // A signature of 1500 bytes makes 1504. Host A cuts off the same four bytes, so both sides must
  // change together.
  std::vector<std::uint8_t> attached(4 + sig_size);
  vorn::write_be(attached.data(), NFT_ATTACHED_HDB_SIGNATURE, 4);
  std::copy(signature->cbuf_data(), signature->cbuf_data() + sig_size, attached.begin() + 4);
  task->set_attached_data(std::make_shared<vorn::CVectorBuf>(std::move(attached)));

  const std::string rdm = utility_->util_u64_to_text(hdb->get_rdm());
  report_event(translate("Post HDB transfer task begin.[HDB RDM]=") + rdm, NOTICE);
  manager->submit_transfer(task);
  report_event(translate("Post HDB transfer task finished.[HDB RDM]=") + rdm, NOTICE);
  if (task->wait_result())
    report_event(translate("HDB transfered successfully.[HDB RDM]=") + rdm + translate(" [AVG Speed]=") +
                     task->get_rate_text(),
                 NOTICE);
  else
    report_event(translate("Send HDB to Host A failed! [HDB RDM]=") + rdm +
                     translate(" [Remote Policy Name]=") + remote_plc_name,
                 CRITICAL);
}

// ---- host A: asking host B for a newer HDB

void CMonitorPLCImpl::report_b_lapse(const std::string& text) {
  // Noted, so that host B's return says how long it lasted.
  hdb_.b_lapse_begins(utility_->util_clock()->steady_now());
  report_event(text, CRITICAL);
}

// Called after each success with host B; it says something just when report_b_lapse had opened a
// lapse before, and closes it. The count is divided by 1000 as whole numbers, so 4200 is shown as
// 4(s).
void CMonitorPLCImpl::report_b_back(const std::string& remote) {
  if (const auto lasted = hdb_.b_lapse_ends(utility_->util_clock()->steady_now()))
    report_event(translate("Host B answers again. Remote=") + remote + translate(" [lapse]=") +
                     std::to_string(lasted->count() / 1000) + "(s)",
                 NOTICE);
}

void CMonitorPLCImpl::smart_request_hdb_file() {
  check_ab_flag(false);
  if (auto log = registry_->get_log())
    log->log_debug(vorn::log_id::PRINTVAULT,
                   "[Policy Name]=" + settings_.plc_name + translate(".Smart request HDB file..."));
  // Without the counter check the file is asked for at once, on the caller's thread, whatever
  // generation host B holds.
  if (!settings_.check_counter_before_req_new_hdb) {
    request_remote_hdb_file();
    return;
  }
  // The comparison waits for host B's answer, so it gets its own thread and the caller returns at
  // once. The captured shared pointer keeps the engine alive until the thread ends.
  std::thread([engine = shared_from_this()] {
    try {
      engine->compare_remote_hdb_rdm();
    } catch (...) {
      engine->report_event(vorn::failure_text(*engine->utility_, "mpi,srhbshdfk"), CRITICAL);
    }
  }).detach();
}

// Asks host B for its generation id (RDM) and requests the file if it differs from the local one.
// A missing link, a failed request and a short answer are each noted as a lapse of host B and end
// this attempt; the local HDB is left as it is.
void CMonitorPLCImpl::compare_remote_hdb_rdm() {
  try {
    check_ab_flag(false);
    // Scoped: a failed or disconnected attempt never keeps the next one out.
    auto lock = hdb_.rdm_compare_gate().try_enter();
    // Another comparison is under way and will reach the same decision, so this one leaves without
    // a message.
    if (!lock.owns_lock()) return;
    const std::string remote = settings_.b_addr + ":" + std::to_string(settings_.b_port);
    if (!peer_link_ || !peer_link_->net_link_is_ready()) {
      report_b_lapse(translate("[mpi,tsrhbshdf]NOT connected! Remote=") + remote);
      return;
    }
    CBufPtr answer;
    try {
      peer_link_->net_link_request_for_policy(answer, UADC_REQ_HDB_RDM, settings_.plc_name, text_buf(settings_.plc_name), 60000);
    } catch (...) {
      // An exception is treated like a missing answer, so that the lapse is noted below instead of
      // ending in the outer catch.
      answer.reset();
    }
    // Eight bytes are the least an RDM answer holds.
    if (!answer || answer->cbuf_size() < 8) {
      report_b_lapse(translate("Request remote HDB RDM failed! Remote=") + remote);
      return;
    }
    report_b_back(remote);
    auto hdb = get_hash_db();
    if (!hdb) throw std::runtime_error("[mpi,tsrhbshdf]HDB NOT init! [plc]=" + settings_.plc_name);
    // The first eight bytes are read as a big-endian number: six zero bytes followed by 01 02 give
    // 258. Bytes after the eighth are ignored.
    const std::uint64_t remote_rdm = vorn::read_be(answer->cbuf_data(), 8);
    const std::uint64_t local_rdm = hdb->get_rdm();
    const std::string figures = utility_->util_u64_to_text(remote_rdm) + translate(" [Local HDB RDM]=") +
                                utility_->util_u64_to_text(local_rdm);
    // Noted before the decision below, so that the published state also shows an answer that leads
    // to no request.
    hdb_.note_b_answer(remote_rdm, local_rdm);
    publish_state(/*at_comparison=*/false);
    // All ones: host B has no HDB for this policy. Said once until host B answers otherwise,
    // so that a policy host B does not pair is seen without a line every interval.
    if (remote_rdm == ~0ull) {
      if (hdb_.warn_b_without_hdb_once())
        report_event(translate("Host B has no HDB for this policy: its policy of this directory does not name "
                               "this one in match_a, or it has not scanned it yet. Remote=") +
                         remote,
                     WARNING);
    } else {
      // Takes back the "said once" mark, so the warning is given again should host B lose its HDB
      // later.
      hdb_.b_has_hdb();
    }
    // Equality is what counts, not order: with 7 on host B and 9 here the file is requested too,
    // because host B's HDB is the one to follow.
    if (remote_rdm == ~0ull || remote_rdm == local_rdm) {
      report_event(translate("NO need to request remote HDB file.[Remote HDB RDM]=") + figures, DEBUG);
      return;
    }
    report_event(translate("Need request remote HDB file.[Remote HDB RDM]=") + figures, DEBUG);
    request_remote_hdb_file();
  } catch (...) {
    report_event(vorn::failure_text(*utility_, "mpi,srhbshdfk"), CRITICAL);
  }
}

// Sends just the request. The file itself comes later as a transfer that host B offers, which
// request_new_hdb takes up; nothing here waits for it.
void CMonitorPLCImpl::request_remote_hdb_file() {
  check_ab_flag(false);
  auto lever = registry_->get_xlever();
  // Checked first, so that no HDB is asked for while updates are locked out. A registry without
  // this component does not block the request.
  if (lever && !lever->xlever_is_active()) {
    report_event(translate("Lock dir control is enabled. We can NOT update anything now."), NOTICE);
    return;
  }
  // Callers come from smart_request_hdb_file directly or by way of the comparison thread; a second
  // one that arrives during a request gives up quietly.
  auto lock = hdb_.request_gate().try_enter();
  if (!lock.owns_lock()) return;
  const std::string remote = settings_.b_addr + ":" + std::to_string(settings_.b_port);
  if (!peer_link_ || !peer_link_->net_link_is_ready()) {
    report_b_lapse(translate("[mpi,rhbshdf]NOT connected! Remote=") + remote);
    return;
  }
  if (!peer_link_->net_link_send_cmd(UADC_REQ_HDB, settings_.plc_name, text_buf(settings_.plc_name), true)) {
    report_b_lapse(translate("Request remote HDB file failed! Remote=") + remote);
    return;
  }
  report_event(translate("Request remote HDB file sent."), DEBUG);
  // Just a command that was sent ends a lapse; both failures above have noted one instead.
  report_b_back(remote);
}

// ---- host A: receiving a new HDB

bool CMonitorPLCImpl::request_new_hdb(const CBytebargeTransferPolicyPtr& task) {
  check_ab_flag(false);
  // Shared by this thread and the receiving one: if the wait below times out, the receiver can
  // still store its answer without touching freed memory.
  auto request = std::make_shared<NewHdbRequest>();
  std::thread([engine = shared_from_this(), request, task] {
    engine->receive_new_hdb(request, task);
  }).detach();
  for (int round = 0; round < NEW_HDB_ANSWER_ROUNDS; ++round) {
    // The acquire pairs with the release in receive_new_hdb's answer: once answered is seen as
    // set, the value of accepted stored before it is visible as well, which is why a relaxed load
    // is enough for it.
    if (request->answered.load(std::memory_order_acquire))
      return request->accepted.load(std::memory_order_relaxed);
    utility_->util_clock()->sleep_for(std::chrono::milliseconds(100));
  }
  log_policy_line(translate("[Time-Out] RNHF thread does not answer the request."),
                  is_b_policy() ? vorn::log_id::POLICY_B : vorn::log_id::POLICY_A, vorn::log_level::ERROR);
  return false;
}

void CMonitorPLCImpl::answer_new_hdb_request(const CBytebargeTransferPolicyPtr& task) {
  check_ab_flag(false);
  // Ends the wait that receive_new_hdb began for the same task; whether the transfer succeeded is
  // asked there, from the task.
  hdb_.new_hdb().transfer_ended(task);
}

bool CMonitorPLCImpl::write_candidate_signature(const CBytebargeTransferPolicyPtr& task) {
  try {
    const CBufPtr& data = task->get_attached_data();
    if (!data || data->cbuf_size() == 0) {
      report_event(translate("Lost HDB PKCS#7 digital signature data!"), CRITICAL);
      return false;
    }
    // Four bytes of head and at least one byte of signature make five the least that can be used.
    if (data->cbuf_size() < 5) {
      report_event(translate("HDB PKCS#7 digital signature data is corrupted!"), CRITICAL);
      return false;
    }
    // The head (its kind) is skipped unread; what follows is the signature.
    auto signature = utility_->util_make_buf(data->cbuf_size() - 4);
    // Leaves out the head: 1504 attached bytes give a signature of 1500, the size allocated above.
    std::copy(data->cbuf_data() + 4, data->cbuf_data() + data->cbuf_size(), signature->cbuf_data());
    std::wstring sig_path;
    get_hash_sign_file(sig_path, true);
    // Replaces an older candidate signature: the check must see exactly this one.
    utility_->util_write_buffer_file(sig_path, signature, 1);
    // Yields a value just when earlier offers had failed to be written, so a normal success stays
    // quiet.
    if (const auto spell = hdb_.candidate_failures().ended(std::chrono::steady_clock::now()))
      report_event(translate("The HDB directory takes the new HDB file's signature again after ") +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(spell->lasted).count()) +
                       " s; " + std::to_string(spell->failures) + " offer(s) failed meanwhile.",
                   NOTICE);
    return true;
  } catch (...) {
    const std::string failure = vorn::failure_text(*utility_, "mpi,wsdtcf");
    std::uint64_t since_last = 0;
    // A lasting fault, such as a full disk, would otherwise give a line for each offer. Failures
    // in between are counted in since_last and named with the next line that is told.
    const auto tell = hdb_.candidate_failures().failed(std::chrono::steady_clock::now(), since_last);
    if (tell != vorn::CFailureSpell::Tell::nothing)
      report_event(failure + (tell == vorn::CFailureSpell::Tell::again
                                  ? " [failures since the last line]=" + std::to_string(since_last)
                                  : std::string(" (told again at most once a minute while it lasts)")),
                   CRITICAL);
    // False makes receive_new_hdb refuse the offer, so no file is transferred whose signature
    // could not be stored.
    return false;
  }
}

void CMonitorPLCImpl::receive_new_hdb(const std::shared_ptr<NewHdbRequest>& request,
                                      const CBytebargeTransferPolicyPtr& task) {
  if (!request) throw std::runtime_error("[mpi,trnhf] Bad logic!");
  // The order matters: accepted is stored first and answered last with release, so the poller in
  // request_new_hdb cannot see an answer without its value.
  auto answer = [&](bool accepted) {
    request->accepted.store(accepted ? 1 : 0, std::memory_order_relaxed);
    request->answered.store(1, std::memory_order_release);
  };
  // One reception at a time, from the offer to the installed file: two would write the same
  // candidate files. The loser answers no at once, so that its caller need not poll until the
  // time-out.
  auto busy = hdb_.receive_gate().try_enter();
  if (!busy.owns_lock()) {
    report_event(translate("There is another thread transferring new HDB file, we should abort..."), DEBUG);
    answer(false);
    return;
  }
  try {
    report_event(translate("Waiting for new HDB file ..."), DEBUG);
    bool transfer_ok = false;
    {
      // The offer is answered with the wait in place, so that its end cannot come unseen.
      const auto outcome =
          hdb_.new_hdb().await(*utility_->util_clock(), task, NEW_HDB_WAIT, [&] {
            const bool accepted = task && write_candidate_signature(task);
            answer(accepted);
            return accepted;
          });
      // The lambda has already answered no, and no transfer was begun, so there is nothing to
      // undo.
      if (outcome == CNewHdbWait::Outcome::refused) return;
      if (outcome == CNewHdbWait::Outcome::timed_out)
        throw std::runtime_error(translate("[mpi,trnhf] Waiting for new HDB file timeout. [wait timeout]=") +
                                 std::to_string(NEW_HDB_WAIT.count()));
    }
    // The transfer has ended: its result is already there.
    try {
      // An exception from the task counts as a failed transfer: it is reported as such, and the
      // current HDB stays in use.
      transfer_ok = task->wait_result();
    } catch (...) {
      transfer_ok = false;
    }
    if (!transfer_ok) {
      report_event(translate("New HDB file transfer failed! The current HDB stays."), CRITICAL);
      return;
    }
    report_event(translate("New HDB file arrived."), DEBUG);

    std::wstring candidate, candidate_sig, hdb_path, sig_path;
    get_hash_db_file(candidate, true);
    get_hash_sign_file(candidate_sig, true);
    get_hash_db_file(hdb_path, false);
    get_hash_sign_file(sig_path, false);
    // A transfer can end well with no candidate file in place. The current HDB file is then copied
    // to stand in for it and is checked against the newly received signature like any other; if
    // that file is missing too, there is nothing to install.
    if (!utility_->util_path_exists(candidate, 1)) {
      if (!utility_->util_path_exists(hdb_path, 1)) {
        report_event(
            translate("New HDB candidate file NOT exist! [HDB]=") + utility_->util_wide_to_utf8(candidate),
            CRITICAL);
        return;
      }
      if (!utility_->util_copy_path(hdb_path, candidate, true, 0))
        throw std::runtime_error("[mpi,trnhf] Can NOT copy HDB file to its candidate.");
    }
    if (!utility_->util_path_exists(candidate_sig, 1)) {
      report_event(translate("New HDB candidate PKCS#7 digital signature file NOT exist! [HDB-Sig]=") +
                       utility_->util_wide_to_utf8(candidate_sig),
                   CRITICAL);
      return;
    }
    // Both files are read into memory before the check, and the same two buffers go to
    // load_hdb_from_memory at the end, so what is loaded is what was verified, even if the files
    // change meanwhile.
    auto hdb_bytes = utility_->util_read_file_buffer(candidate, 0);
    auto sig_bytes = utility_->util_read_file_buffer(candidate_sig, 0);
    auto hdb = get_hash_db();
    if (!hdb) {
      report_event(translate("[mpi,trnhf] HDB NOT init!"), CRITICAL);
      return;
    }
    // Against the installation's CA; a refused file leaves the current HDB and its files.
    if (!hdb->verify_hdb_file(utility_->util_wide_to_utf8(candidate), hdb_bytes, sig_bytes)) return;
    // Installing begins here, after the check has passed. The candidate signature is moved, so
    // none is left to be taken for that of a later offer, while the candidate HDB is copied and
    // stays where it is.
    if (!utility_->util_move_path(candidate_sig, sig_path, false, true, false))
      throw std::runtime_error("[mpi,trnhf] Can NOT move the candidate signature file.");
    if (!utility_->util_copy_path(candidate, hdb_path, true, 0))
      throw std::runtime_error("[mpi,trnhf] Can NOT copy the candidate HDB file.");
    // Asked after the copy, so the loaded HDB is compared with the file just installed; if they
    // agree, a reload is spared.
    if (is_hdb_same_as_file()) {
      report_event(translate("HDB no need to reload(already the same)"), DEBUG);
      return;
    }
    load_hdb_from_memory(false, utility_->util_wide_to_utf8(hdb_path), hdb_bytes, sig_bytes);
  } catch (...) {
    // A failure before the offer was answered must still release the poller in request_new_hdb; an
    // answer given earlier is not overwritten, since the caller may have acted on it.
    if (!request->answered.load(std::memory_order_acquire)) answer(false);
    report_event(vorn::failure_text(*utility_, "mpi,trnhf"), CRITICAL);
  }
}
