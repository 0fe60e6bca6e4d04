// What the relay engine does with every message of its links
// (link_protocol.md).
#include <algorithm>

#include "link_protocol.h"
#include "redirector_kernel.h"
#include "vorn/utility.h"

namespace {

// Equal texts, in a time that does not tell how much of a guess was right.
bool same_phrase(const std::string& a, const std::string& b) {
  // A difference in length counts from the start, because a missing byte is compared as 0 below:
  // "ab" against "ab" plus a zero byte would leave no difference in the loop, and this 1 alone
  // makes the result false.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::string& longer = a.size() >= b.size() ? a : b;
  // The loop runs to the end of the longer text with no early exit. Returning at the first wrong
  // byte would let the time show how far a guess was right.
  for (std::size_t i = 0; i < longer.size(); ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences are gathered with OR, so a bit once set stays set: 'a' against 'c' gives 0x61 ^
    // 0x63 = 0x02, and later equal bytes cannot clear it.
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace

// Picks the handler by command code. The item is read once here and handed on, so a handler checks
// and uses the same one throughout. It may be null, and the handlers allow for that.
void CNetDataRedirectorKernel::on_receive(const CIPC_SOCKET_RECV_CALL_BACK_PARA& para,
                                          const CNetDataPolicyPtr& policy, bool is_back, bool is_master) {
  const auto item = policy->get_item();
  switch (para.ipc_recv_para_cmd()) {
    case TUNNELRUN_CMD_EXIT:
      on_exit_command(para, policy, item, is_back, is_master);
      break;
    case TUNNELRUN_CMD_LOGIN:
      on_login(para, policy, item, is_back, is_master);
      break;
    // This command makes the login a master login whatever is_master says, while the plain login
    // above passes the flag on as it came.
    case TUNNELRUN_CMD_MASTER_LOGIN:
      on_login(para, policy, item, is_back, true);
      break;
    case TUNNELRUN_CMD_IPC_RELAY:
      on_relay_frame(para, policy, item, is_back);
      break;
    case TUNNELRUN_CMD_CREATE_CONNECTION:
      on_create_connection(para, policy, item, is_back);
      break;
    case TUNNELRUN_CMD_RAW_DATA:
      on_raw_data(para, policy, item, is_back);
      break;
    default: {
      std::uint64_t left_out = 0;
      // An unknown command is logged at most and the connection stays open. The line is written
      // when one is due, and left_out then carries the number of lines held back since, so that
      // they still show in the log.
      if (connection_line_due(item, para.ipc_recv_para_peer(), "unknown command", left_out))
        log_line("[tunnelrunk,fcbfsaoma] Unknown command! cmd=" + std::to_string(para.ipc_recv_para_cmd()) +
                 vorn::CLineLimiter::left_out_text(left_out));
      break;
    }
  }
}

// Which end is the master depends on the role: a server looks for the front connection recorded by
// set_server_master in on_login, a client goes by the is_master flag given with the message. With
// no item, nobody counts as master.
void CNetDataRedirectorKernel::on_exit_command(const CIPC_SOCKET_RECV_CALL_BACK_PARA& para,
                                               const CNetDataPolicyPtr& policy, const CNetDataCfgItemPtr& item,
                                               bool is_back, bool is_master) {
  const CIpcPeerPtr& connection = para.ipc_recv_para_peer();
  // Only the master end, which proved the pass phrase, may stop the program.
  const bool from_master = item && (item->is_server() ? !is_back && policy->is_server_master(connection) : is_master);
  if (!from_master) {
    // The command is dropped but the connection is kept, so a stray exit does not cut off a user's
    // traffic.
    log_connection_line(
        item, connection, "exit ignored",
        "Exit command ignored: it did not come from the logged-in master." + endpoint_text(connection, true));
    return;
  }
  log_item(item, "Exit command received from the master.", false);
  request_exit();
}

// Checks run from role to settings, payload, awaited login and phrase. Nothing is entered in the
// table or recorded as master until all have passed, so each early return leaves no record behind.
void CNetDataRedirectorKernel::on_login(const CIPC_SOCKET_RECV_CALL_BACK_PARA& para, const CNetDataPolicyPtr& policy,
                                        const CNetDataCfgItemPtr& item, bool is_back, bool master) {
  const CIpcPeerPtr& connection = para.ipc_recv_para_peer();
  if (!item || item->is_client()) {
    drop_connection(connection, item, "[tunnelrunk,aomw] bad logic-1!");
    return;
  }
  // Back and front end have their own settings, so the active flag and the phrase compared below
  // are those of the end the login came in on.
  const auto settings = is_back ? item->server_back_ipc() : item->server_front_ipc();
  if (!settings->active()) {
    drop_connection(connection, item,
                    is_back ? "[tunnelrunk,aomw] Server Back-End has NOT use IPC comm!"
                            : "[tunnelrunk,aomw] Server Front-End has NOT use IPC comm!");
    return;
  }
  const CBufPtr& payload = para.ipc_recv_para_payload();
  if (!payload || payload->cbuf_size() == 0) {
    drop_connection(connection, item, "[tunnelrunk,aomw] bad logic-3!");
    return;
  }
  // The smaller of the two sizes bounds the read: a short payload is not read past its end, and of
  // a long one just the first kPassPhraseFieldSize bytes count.
  const std::string received = utility_->util_get_fixed_text(
      payload->cbuf_data(), std::min<std::size_t>(payload->cbuf_size(), kPassPhraseFieldSize));
  const std::string side = is_back ? "Server Back-End" : "Server Front-End";
  // A connection refused or dropped for its late login may still deliver
  // the login it sent meanwhile: taken, it would be paired with a user and
  // take the user down with it as it closes.
  if (!policy->forget_login(connection) && !is_back) {
    connection->ipc_peer_shutdown();
    log_refusal(policy, "login not awaited",
                side + " ignored a login from a connection that was refused or logged in already." +
                    endpoint_text(connection, true));
    return;
  }
  if (!same_phrase(received, settings->magic_words())) {
    // The phrase that was tried is not written: it may be a mistyped real one.
    connection->ipc_peer_shutdown();
    log_refusal(policy, "wrong phrase",
                side + " client login failed with incorrect password:" + endpoint_text(connection, true));
    return;
  }
  // A plain login goes into the table, where it can be paired with a user. A master login skips
  // the table, so this path never offers it as a partner.
  if (!master) {
    const auto table = policy->table(false);
    // Handed at once to a user who waits for one: left free, it could be
    // taken by a user who arrives later and never asked for it, while the
    // one who asked times out.
    const std::uint32_t count = table->add(is_back, {para.ipc_recv_para_link(), connection, 0}, true);
    log_connection_line(item, connection, "login",
                        side + " client login success. [Counter]=" + std::to_string(count) + " [Index]=" +
                            std::to_string(table->index_of(connection)) + endpoint_text(connection, true));
    // Signalled after the add, so that whoever wakes finds the new record already in place.
    policy->signal_pairing();
    return;
  }
  // A false result means a master is recorded already. The earlier one keeps its place and the
  // newcomer is dropped.
  if (policy->set_server_master(connection)) {
    log_item(item, "Server master Front-End client login success." + endpoint_text(connection, true), false);
    return;
  }
  drop_connection(connection, item,
                  "Server already record a front master and can NOT accept new master before old disconnected!");
}

// Carries a chunk from front to back: it arrives as a relay frame and leaves to the paired
// back-end connection as raw data. on_raw_data does the reverse.
void CNetDataRedirectorKernel::on_relay_frame(const CIPC_SOCKET_RECV_CALL_BACK_PARA& para,
                                              const CNetDataPolicyPtr& policy, const CNetDataCfgItemPtr& item,
                                              bool is_back) {
  const CIpcPeerPtr& connection = para.ipc_recv_para_peer();
  if (is_back) {
    drop_connection(connection, item, "[tunnelrunk,aoir] bad logic-3!");
    return;
  }
  // A missing item counts as a server here, which decides the table searched and the texts logged.
  const bool is_client = item && item->is_client();
  const CBufPtr& payload = para.ipc_recv_para_payload();
  // The index serves only the traffic log: not looked up while it is off.
  if (log_redirect_info_)
    log_traffic(is_client, false, connection, payload, false, policy->table(is_client)->index_of(connection));
  // Both a fresh pair and an existing one come back with the partner's record, so the two cases
  // share one path. Any other status ends with this connection dropped.
  const PairResult partner = policy->pair_from_front(is_client, connection);
  switch (partner.status) {
    case PairStatus::PAIR_ALREADY:
    case PairStatus::PAIR_NEW:
      // The chunk in hand is sent before forwarding is set up, because later chunks could
      // otherwise overtake it. A null payload goes out as a message of length 0.
      partner.record.link->ipc_link_send_to(partner.record.connection, TUNNELRUN_CMD_RAW_DATA,
                                            payload ? payload->cbuf_data() : nullptr,
                                            payload ? static_cast<std::uint32_t>(payload->cbuf_size()) : 0);
      // Called without the check used above, since the index comes with the record and costs no
      // lookup.
      log_traffic(is_client, false, partner.record.connection, payload, true, partner.record.index);
      relay_straight_on(para, TUNNELRUN_CMD_IPC_RELAY, partner.record, TUNNELRUN_CMD_RAW_DATA);
      return;
    case PairStatus::PAIR_NONE_FREE:
      drop_connection(connection, item,
                      is_client ? "No available client back-end socket and timeout!"
                                : "No available server back-end socket and timeout!");
      return;
    case PairStatus::PAIR_NO_RECORD:
      drop_connection(connection, item,
                      is_client ? "[tunnelrunk,aoir,client] bad logic-no-record!"
                                : "[tunnelrunk,aoir,server] bad logic-no-record!");
      return;
    default:
      drop_connection(connection, item,
                      is_client ? "[tunnelrunk,aoir,client] bad logic-others!"
                                : "[tunnelrunk,aoir,server] bad logic-others!");
      return;
  }
}

// The first code is the one that arrives, partner_code the one sent on: a relay frame from the
// front goes out as raw data, and raw data from the back as a relay frame.
void CNetDataRedirectorKernel::relay_straight_on(const CIPC_SOCKET_RECV_CALL_BACK_PARA& para,
                                                 std::uint32_t code, const SocketRecord& partner,
                                                 std::uint32_t partner_code) {
  // Paired for good: the connection's next chunks go to the same partner.
  // Unless each is logged, they go there on the connection's own reading
  // thread, without a callback each.
  if (log_redirect_info_ || !para.ipc_recv_para_link()) return;
  // This covers one direction. The way back is set up separately, when a chunk from the partner
  // reaches its own handler.
  para.ipc_recv_para_link()->ipc_link_forward(para.ipc_recv_para_peer(), code, partner.link,
                                              partner.connection, partner_code);
}

// Carries a chunk from back to front, with the same order as on_relay_frame: pair, send, then
// forward. Raw data from a front connection is refused, as that end speaks in relay frames.
void CNetDataRedirectorKernel::on_raw_data(const CIPC_SOCKET_RECV_CALL_BACK_PARA& para,
                                           const CNetDataPolicyPtr& policy, const CNetDataCfgItemPtr& item,
                                           bool is_back) {
  const CIpcPeerPtr& connection = para.ipc_recv_para_peer();
  if (!is_back) {
    drop_connection(connection, item, "[tunnelrunk,aord] bad logic-6!");
    return;
  }
  const bool is_client = item && item->is_client();
  const CBufPtr& payload = para.ipc_recv_para_payload();
  if (log_redirect_info_)
    log_traffic(is_client, true, connection, payload, false, policy->table(is_client)->index_of(connection));
  const PairResult partner = policy->pair_from_back(is_client, connection);
  switch (partner.status) {
    case PairStatus::PAIR_ALREADY:
    case PairStatus::PAIR_NEW:
      partner.record.link->ipc_link_send_to(partner.record.connection, TUNNELRUN_CMD_IPC_RELAY,
                                            payload ? payload->cbuf_data() : nullptr,
                                            payload ? static_cast<std::uint32_t>(payload->cbuf_size()) : 0);
      log_traffic(is_client, true, partner.record.connection, payload, true, partner.record.index);
      relay_straight_on(para, TUNNELRUN_CMD_RAW_DATA, partner.record, TUNNELRUN_CMD_IPC_RELAY);
      return;
    default:
      break;
  }
  // A server writes the status as a number, whereas a client gets a text by cause below. The
  // connection is dropped in both cases.
  if (!is_client) {
    drop_connection(connection, item,
                    "[tunnelrunk,aord] bad logic-others! FMCRC=" +
                        std::to_string(static_cast<std::uint32_t>(partner.status)));
    return;
  }
  drop_connection(connection, item,
                  partner.status == PairStatus::PAIR_NONE_FREE   ? "No available front-end socket and timeout!"
                  : partner.status == PairStatus::PAIR_NO_RECORD ? "[tunnelrunk,aord] bad logic-no-record!"
                                                                 : "[tunnelrunk,aord] bad logic-others!");
}

// Answers a server's request for one more connection, so it is valid on a client's front link
// alone. Any other origin, or a missing item, drops the connection.
void CNetDataRedirectorKernel::on_create_connection(const CIPC_SOCKET_RECV_CALL_BACK_PARA& para,
                                                    const CNetDataPolicyPtr& policy, const CNetDataCfgItemPtr& item,
                                                    bool is_back) {
  const CIpcPeerPtr& connection = para.ipc_recv_para_peer();
  if (!item || item->is_server()) {
    drop_connection(connection, item, "[tunnelrunk,aocmic] bad logic-5!");
    return;
  }
  if (is_back) {
    drop_connection(connection, item, "[tunnelrunk,aocmic] bad logic-4!");
    return;
  }
  // Bounded whatever the server asks: each request costs a connection to
  // the server and one to the served program.
  if (policy->pool_size(false) >= limits().max_users ||
      policy->client_waiting.load() >= limits().max_handshakes) {
    // Just the request is turned down. The connection that brought it stays up, and a later
    // request can succeed once the counts have fallen.
    log_refusal(policy, "create refused",
                "Server asked for one more connection beyond max_users or max_handshakes: refused.");
    return;
  }
  log_connection_line(item, connection, "create", "Server ask us to create one new connection...");
  create_link(policy, false, false);
}
