/*
 * Lets tests drive a command handler with no network and no real transfers. A test fills in the
 * link's public fields, the link answers identity queries from them, and what is sent or replied
 * on it lands in lists to check afterwards. The manager makes tasks that hold the values their
 * setters keep, and files each accepted task under the way it was submitted. Link and manager
 * guard their lists with a mutex; a task has no lock, so its fields must not be read while another
 * thread still sets them.
 */
#pragma once
// Doubles of the host command handler's tests: a link whose peer certificate
// a test names, and a transfer task and manager that only record.
#include <mutex>
#include <string>
#include <vector>

#include "vorn/bytebarge.h"
#include "vorn/net.h"
#include "vorn/utility.h"

namespace vorn::testing {

// A link as net hands it with a received command: the peer's checked
// certificate name and fingerprint, the message's policy name, and the
// commands sent on it.
class PeerLink : public CNetLink {
 public:
  // In the replies list, cmd holds the request number and policy is empty.
  struct Sent {
    std::uint32_t cmd;
    std::string policy;
    CBufPtr body;
  };
  // Fingerprint and ip stay empty until a test sets them.
  PeerLink(std::string name, std::string policy = "") : name(std::move(name)), policy(std::move(policy)) {}
  void net_link_start() override {}
  void net_link_stop() override {}
  bool net_link_is_ready() override { return true; }
  // A link named "hostA" gives "[link hostA]"; a non-empty described is returned as it stands,
  // with no brackets added.
  std::string net_link_describe() override { return described.empty() ? "[link " + name + "]" : described; }
  void net_link_set_callback(const std::weak_ptr<std::function<void()>>&) override {}
  // Recorded with an empty policy, so in the list it looks the same as a policy send whose policy
  // name is empty.
  void net_link_send(std::uint32_t cmd, const CBufPtr& body, bool) override { record(cmd, "", body); }
  bool net_link_send_cmd(std::uint32_t cmd, const std::string& p, const CBufPtr& body, bool) override {
    record(cmd, p, body);
    return true;
  }
  void net_link_send_for_policy(std::uint32_t cmd, const std::string& p, const CBufPtr& body, bool) override {
    record(cmd, p, body);
  }
  // Throws instead of returning with the output buffer unfilled, so a handler that starts making
  // requests shows up at once.
  void net_link_request(CBufPtr&, std::uint32_t, const CBufPtr&, std::uint32_t) override {
    throw std::runtime_error("no requests here");
  }
  void net_link_request_for_policy(CBufPtr&, std::uint32_t, const std::string&, const CBufPtr&,
                                   std::uint32_t) override {
    throw std::runtime_error("no requests here");
  }
  // Replies go to their own list and do not appear in sent_cmds().
  void net_link_reply(std::uint32_t request_no, const CBufPtr& body, bool) override {
    std::lock_guard<std::mutex> lock(mutex);
    replies.push_back({request_no, "", body});
  }
  std::string net_link_msg_policy_name() override { return policy; }
  std::string net_link_peer_name() override { return name; }
  std::string net_link_peer_fingerprint() override { return fingerprint; }
  bool net_link_opened_here() override { return opened_here; }
  CNetLinkPurpose net_link_purpose() override { return purpose; }
  std::string net_link_remote_ip() override { return ip; }

  // Returns a copy made under the lock, so a test can walk it while another thread still sends.
  std::vector<Sent> sent_cmds() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent;
  }

  // The getters read these without the lock, so set them before other threads use the link.
  std::string name, policy, fingerprint, ip;
  std::string described;     // the line text naming the link, when not "[link <name>]"
  bool opened_here = false;  // a link this host opened (set for host B's answers and files)
  // What it was opened for, where it arrives as one this host opened.
  CNetLinkPurpose purpose = CNetLinkPurpose::b_host;
  // Guards sent and replies only. It is not recursive: a test that holds it while calling a send
  // or reply on the same thread deadlocks.
  std::mutex mutex;
  std::vector<Sent> sent;
  std::vector<Sent> replies;

 private:
  void record(std::uint32_t cmd, const std::string& p, const CBufPtr& body) {
    std::lock_guard<std::mutex> lock(mutex);
    sent.push_back({cmd, p, body});
  }
};

// A transfer task that keeps what it is given.
class RecordingTask : public CBytebargeTransferPolicy {
 public:
  void set_peer_connection(const std::shared_ptr<CNetLink>& l) override { link = l; }
  void load_break_point(const std::shared_ptr<CBuf>&) override {}
  void set_attached_data(const std::shared_ptr<CBuf>& d) override { tag = d; }
  void set_peer_plc_name(const std::string& n) override { plc_name = n; }
  void set_op(std::uint32_t o) override { op = o; }
  void set_file_obj_path(const std::wstring& p) override { obj_path = p; }
  void set_new_file_obj_path(const std::wstring& p) override { new_obj_path = p; }
  void set_rel_path(const std::string& p) override { rel_path = p; }
  void set_new_rel_path(const std::string& p) override { new_rel_path = p; }
  void set_file_hash(const std::string& h) override { hash = h; }
  void set_hash_algorithm(std::uint32_t a) override { alg = a; }
  void set_transfer_id(std::uint64_t i) override { id = i; }
  // The result code, attributes and times are dropped; the matching getters below return 0
  // whatever was set.
  void set_result_code(std::uint32_t) override {}
  void set_file_attributes(std::uint32_t) override {}
  void set_file_create_time(std::uint64_t) override {}
  void set_file_modify_time(std::uint64_t) override {}
  void set_user_context(const std::shared_ptr<void>& c) override { context = c; }
  void set_local_dir(const std::wstring& d) override { local_dir = d; }
  void set_file_size(std::uint64_t s) override { size = s; }
  void set_accept_handler(const std::shared_ptr<NftAcceptHandler>& h) override { accept = h; }
  void set_local_source_finder(std::shared_ptr<NftLocalSourceFinder> f) override { finder = f; }
  void set_done_handler(const std::shared_ptr<NftDoneHandler>& h) override { done = h; }
  // Only sets the flag; the done handler is not called.
  void mark_done_locally() override { done_locally = true; }
  void set_check_hash(bool on) override { check_hash = on; }
  std::string describe_request() override { return "[req " + rel_path + "]"; }
  std::string describe_file() override { return "[file " + rel_path + "]"; }
  // Hands out the field itself, so a caller can replace or reset the link through the reference.
  std::shared_ptr<CNetLink>& get_peer_connection() override { return link; }
  std::shared_ptr<CBuf>& get_attached_data() override { return tag; }
  const std::string& get_peer_plc_name() override { return plc_name; }
  std::uint32_t get_op() override { return op; }
  const std::wstring& get_file_obj_path() override { return obj_path; }
  const std::wstring& get_new_file_obj_path() override { return new_obj_path; }
  const std::string& get_rel_path() override { return rel_path; }
  const std::string& get_file_hash() override { return hash; }
  std::uint32_t get_hash_algorithm() override { return alg; }
  std::uint64_t get_transfer_id() override { return id; }
  std::uint32_t get_file_attributes() override { return 0; }
  std::uint64_t get_file_create_time() override { return 0; }
  std::uint64_t get_file_modify_time() override { return 0; }
  std::shared_ptr<void>& get_user_context() override { return context; }
  const std::wstring& get_local_dir() override { return local_dir; }
  std::uint64_t get_file_size() override { return size; }
  bool is_done_locally() override { return done_locally; }
  void cancel(bool) override {}
  // Returns at once with the preset result, even after cancel(), which leaves no trace.
  bool wait_result() override { return result; }
  const std::string& get_rate_text() override { return rate; }
  std::string get_new_rel_path() override { return new_rel_path; }
  void set_file_content(std::shared_ptr<CBuf> c) override { content = std::move(c); }

  std::shared_ptr<CNetLink> link;
  std::shared_ptr<CBuf> tag, content;
  std::string plc_name, rel_path, new_rel_path, hash, rate;
  std::uint32_t op = 0, alg = 4;
  std::wstring obj_path, new_obj_path, local_dir;
  // Each new task starts with id 77, so two tasks share it unless set_transfer_id() is called.
  std::uint64_t id = 77, size = 0;
  std::shared_ptr<void> context;
  // The handlers are only kept; a test calls them itself to play the transfer's part.
  std::shared_ptr<NftAcceptHandler> accept;
  std::shared_ptr<NftLocalSourceFinder> finder;
  std::shared_ptr<NftDoneHandler> done;
  bool done_locally = false;
  bool check_hash = false;
  bool result = true;
};

// A transfer manager that hands out recording tasks and keeps the submitted ones.
class RecordingTransfers : public CBytebargeTransferMgmt {
 public:
  void set_ask_data_handler(const std::shared_ptr<CNetProactorActionOnAskData>&) override {}
  // The manager keeps no record here; a task that is created but not submitted appears in neither
  // list.
  CBytebargeTransferPolicyPtr create_transfer_policy() override { return std::make_shared<RecordingTask>(); }
  void submit_transfer(const CBytebargeTransferPolicyPtr& task) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Checked before the push, so a refused task is not in submitted; the lock is released as the
    // exception leaves.
    if (refuse) throw std::runtime_error("the transfer queue is full");
    // The unchecked cast holds only for tasks made by create_transfer_policy(); another task type
    // here is undefined behaviour.
    submitted.push_back(std::static_pointer_cast<RecordingTask>(task));
  }
  // Reports a full queue by returning false, not by throwing, and ignores refuse. The separate
  // list shows which way a task was submitted.
  bool submit_transfer_at_once(const CBytebargeTransferPolicyPtr& task) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!room_at_once) return false;
    submitted_at_once.push_back(std::static_pointer_cast<RecordingTask>(task));
    return true;
  }
  // Finds nothing even for a submitted task, just as the counts below stay 0.
  CBytebargeTransferPolicyPtr find_transfer(const std::wstring&) override { return nullptr; }
  void cancel_transfer(const CBytebargeTransferPolicyPtr&) override {}
  void on_transfer_result_msg(const CBufPtr&, const CNetLinkPtr&) override {}
  void on_transfer_request_msg(std::uint8_t, std::uint32_t, const CBufPtr&, const CNetLinkPtr&) override {}
  void on_append_data_msg(const CBufPtr&, const CNetLinkPtr&) override {}
  std::uint64_t count_receiving_tasks() override { return 0; }
  std::uint64_t count_sending_tasks() override { return 0; }
  std::uint64_t count_tasks(bool) override { return 0; }
  // Guards both lists and the two flags below, so hold it to read a list or change a flag while a
  // handler may be submitting.
  std::mutex mutex;
  std::vector<std::shared_ptr<RecordingTask>> submitted;
  std::vector<std::shared_ptr<RecordingTask>> submitted_at_once;
  bool room_at_once = true;  // else a submission without waiting is refused
  bool refuse = false;       // submit_transfer throws
};

}  // namespace vorn::testing
