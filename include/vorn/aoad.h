#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "vorn/api.h"

class CBuf;
class CNetLink;
class CBytebargeTransferPolicy;

// A host-command (ask-data) handler, registered with net and bytebarge.
class VORN_API CNetProactorActionOnAskData {
 public:
  virtual ~CNetProactorActionOnAskData() = default;
  // Called on net's worker threads for every command (a request or a send)
  // that arrives over a link whose peer has been authenticated: incoming is
  // true when the peer opened the connection to this host's command server,
  // false on a link this host opened. A request carries a non-zero request_no
  // and is answered with net_link_reply on the given link, quoting it; a send
  // carries 0 and expects no answer. body is never null (possibly empty); the
  // link also gives the message's policy name (net_link_msg_policy_name).
  virtual void on_ask_data(bool incoming, std::uint32_t cmd, std::uint32_t request_no,
                           const std::shared_ptr<CBuf>& body, const std::shared_ptr<CNetLink>& link) = 0;
  // Offered each command first on the thread that reads its link, which
  // nothing may block: a handler serves there (true) only what waits on
  // nothing, and hands what would wait to a worker through later. false
  // leaves the command, nothing of it done yet, to on_ask_data on a worker.
  using Later = std::function<void(std::function<void()>)>;
  virtual bool serve_at_once(bool /*incoming*/, std::uint32_t /*cmd*/, std::uint32_t /*request_no*/,
                             const std::shared_ptr<CBuf>& /*body*/, const std::shared_ptr<CNetLink>& /*link*/,
                             const Later& /*later*/) {
    return false;
  }
  // Decides an incoming transfer (flag false, as the transfer manager passes
  // it): 1 accepts; 2 denies, 3 wants a policy name, 4 knows no such policy,
  // 5 has another hash algorithm, 6 wants a file hash, 7 wants a signature.
  // Before accepting, the handler gives the task its local directory and its
  // handlers. A handler that serves no transfers denies them.
  virtual std::uint32_t on_file_transfer(bool /*flag*/,
                                         const std::shared_ptr<CBytebargeTransferPolicy>& /*task*/) {
    return 2;
  }
  // Whether a transfer command (11 request, 12 control, 13 data) that arrived
  // as on_ask_data's commands do may go on to the transfer manager: the
  // access rules of host commands. A refusal is the handler's to log.
  virtual bool admit_transfer_command(bool /*incoming*/, std::uint32_t /*cmd*/,
                                      const std::shared_ptr<CNetLink>& /*link*/) {
    return true;
  }
  // The two configuration files go to the cloud management service, each only
  // when the service's copy differs: the main one, then the extended one.
  virtual void upload_all_to_cloud() {}
  virtual void upload_cfg_to_cloud() {}
  virtual void upload_tunables_to_cloud() {}
};
