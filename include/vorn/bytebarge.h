#pragma once
// Interface of the network file transfer plug-in: transfer tasks and their
// manager.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vorn/api.h"

class CBuf;
class CNetLink;
class CNetProactorActionOnAskData;
class CBytebargeTransferPolicy;
using CBytebargeTransferPolicyPtr = std::shared_ptr<CBytebargeTransferPolicy>;

// Net commands that carry transfers.
constexpr std::uint32_t NFT_CMD_REQUEST = 11;
constexpr std::uint32_t NFT_CMD_CONTROL = 12;
constexpr std::uint32_t NFT_CMD_DATA = 13;

// Operation codes of a transfer.
constexpr std::uint32_t NFT_OP_UNDEFINED = 0;
constexpr std::uint32_t NFT_OP_CREATE_DIR = 1;
constexpr std::uint32_t NFT_OP_RENAME_DIR = 2;
constexpr std::uint32_t NFT_OP_REMOVE = 3;
constexpr std::uint32_t NFT_OP_ADD_EMPTY_FILE = 4;
constexpr std::uint32_t NFT_OP_ADD_FILE = 5;
constexpr std::uint32_t NFT_OP_SET_FILE_CREATE_TIME = 6;
constexpr std::uint32_t NFT_OP_SET_FILE_MODIFY_TIME = 7;
constexpr std::uint32_t NFT_OP_SET_FILE_ATTRIBUTE = 8;
constexpr std::uint32_t NFT_OP_FILE_RENAME = 9;
constexpr std::uint32_t NFT_OP_REMOVE_FILE = 10;
constexpr std::uint32_t NFT_OP_CANCEL_TRANSFER = 11;
constexpr std::uint32_t NFT_OP_TRANSFER_RESULT = 12;
// The file's hash after its data, to a receiver that answered 15 (control).
constexpr std::uint32_t NFT_OP_FILE_HASH = 13;

// Results of a transfer (op 12).
constexpr std::uint32_t NFT_RESULT_PEER_GOT_IT = 1;
constexpr std::uint32_t NFT_RESULT_PEER_NOT_GOT_IT = 2;
constexpr std::uint32_t NFT_RESULT_REDO = 3;

// Reply codes to an Add File request.
constexpr std::uint32_t NFT_REPLY_OK = 1;
constexpr std::uint32_t NFT_REPLY_FAILED = 2;
constexpr std::uint32_t NFT_REPLY_ID_COLLISION = 3;
constexpr std::uint32_t NFT_REPLY_NO_SPACE = 4;
constexpr std::uint32_t NFT_REPLY_NEED_POLICY_NAME = 5;
constexpr std::uint32_t NFT_REPLY_NEED_HASH = 6;
constexpr std::uint32_t NFT_REPLY_DENIED = 7;
constexpr std::uint32_t NFT_REPLY_NO_POLICY = 8;
constexpr std::uint32_t NFT_REPLY_HASH_ALG_MISMATCH = 9;
constexpr std::uint32_t NFT_REPLY_ALREADY_EXISTS = 10;
constexpr std::uint32_t NFT_REPLY_SEND_ALL = 11;
constexpr std::uint32_t NFT_REPLY_RESUME = 12;
constexpr std::uint32_t NFT_REPLY_NEED_SIGNATURE = 13;
constexpr std::uint32_t NFT_REPLY_CANCELLED = 14;
// Send all; the hash follows the data (only to a request marked so).
constexpr std::uint32_t NFT_REPLY_SEND_HASH_LATER = 15;
constexpr std::uint32_t NFT_REPLY_UNKNOWN = 0xFFFF;

// Block codec kinds; 2 to 6 are the compress plug-in's algorithms.
constexpr std::uint32_t NFT_CODEC_STORED = 1;
// compress_mode: 1 never packs, 3 always tries, 4 (the default) tries where
// packing pays (not on a link faster than the codec), any other value tries
// unless compress_kind is 1.
constexpr std::uint32_t NFT_COMPRESS_NEVER = 1;
constexpr std::uint32_t NFT_COMPRESS_ALWAYS = 3;
constexpr std::uint32_t NFT_COMPRESS_WHERE_IT_PAYS = 4;

// Kind of the attached data that carries an HDB signature.
constexpr std::uint32_t NFT_ATTACHED_HDB_SIGNATURE = 2;

using NftAcceptHandler = std::function<bool(const CBytebargeTransferPolicyPtr&)>;
using NftLocalSourceFinder = std::function<std::wstring(const std::string&)>;
using NftDoneHandler = std::function<void(const CBytebargeTransferPolicyPtr&)>;

// One operation on one file object between two hosts; the same object
// serves the sending and the receiving side.
class VORN_API CBytebargeTransferPolicy {
 public:
  virtual ~CBytebargeTransferPolicy() = default;
  virtual void set_peer_connection(const std::shared_ptr<CNetLink>& link) = 0;
  virtual void load_break_point(const std::shared_ptr<CBuf>& bytes) = 0;
  virtual void set_attached_data(const std::shared_ptr<CBuf>& data) = 0;
  virtual void set_peer_plc_name(const std::string& name) = 0;
  virtual void set_op(std::uint32_t op) = 0;
  // Also sets the cache and break-point paths beside it.
  virtual void set_file_obj_path(const std::wstring& path) = 0;
  virtual void set_new_file_obj_path(const std::wstring& path) = 0;
  virtual void set_rel_path(const std::string& path) = 0;
  virtual void set_new_rel_path(const std::string& path) = 0;
  virtual void set_file_hash(const std::string& hash) = 0;
  virtual void set_hash_algorithm(std::uint32_t alg) = 0;
  virtual void set_transfer_id(std::uint64_t id) = 0;
  // Only on an op-12 task; throws otherwise.
  virtual void set_result_code(std::uint32_t code) = 0;
  virtual void set_file_attributes(std::uint32_t attributes) = 0;
  virtual void set_file_create_time(std::uint64_t time) = 0;
  virtual void set_file_modify_time(std::uint64_t time) = 0;
  virtual void set_user_context(const std::shared_ptr<void>& context) = 0;
  virtual void set_local_dir(const std::wstring& dir) = 0;
  virtual void set_file_size(std::uint64_t size) = 0;
  virtual void set_accept_handler(const std::shared_ptr<NftAcceptHandler>& handler) = 0;
  virtual void set_local_source_finder(std::shared_ptr<NftLocalSourceFinder> finder) = 0;
  virtual void set_done_handler(const std::shared_ptr<NftDoneHandler>& handler) = 0;
  virtual void mark_done_locally() = 0;
  virtual void set_check_hash(bool on) = 0;
  virtual std::string describe_request() = 0;
  virtual std::string describe_file() = 0;
  virtual std::shared_ptr<CNetLink>& get_peer_connection() = 0;
  virtual std::shared_ptr<CBuf>& get_attached_data() = 0;
  virtual const std::string& get_peer_plc_name() = 0;
  virtual std::uint32_t get_op() = 0;
  virtual const std::wstring& get_file_obj_path() = 0;
  virtual const std::wstring& get_new_file_obj_path() = 0;
  virtual const std::string& get_rel_path() = 0;
  virtual const std::string& get_file_hash() = 0;
  virtual std::uint32_t get_hash_algorithm() = 0;
  virtual std::uint64_t get_transfer_id() = 0;
  virtual std::uint32_t get_file_attributes() = 0;
  virtual std::uint64_t get_file_create_time() = 0;
  virtual std::uint64_t get_file_modify_time() = 0;
  virtual std::shared_ptr<void>& get_user_context() = 0;
  virtual const std::wstring& get_local_dir() = 0;
  virtual std::uint64_t get_file_size() = 0;
  virtual bool is_done_locally() = 0;
  virtual void cancel(bool close_files) = 0;
  // Blocks until the result arrives or the configured wait ends (throws).
  virtual bool wait_result() = 0;
  virtual const std::string& get_rate_text() = 0;
  // The rename target relative to the policy directory, as the request gave it.
  virtual std::string get_new_rel_path() { return {}; }
  // Sender: the file's whole content, read where its hash was worked out; a
  // small file goes from it, not read again (and goes as it was hashed). Such
  // a file is sent from the submitting thread, and the answer that ends it
  // runs the done handler on the link's own thread: that handler must not
  // wait on the link.
  virtual void set_file_content(std::shared_ptr<CBuf> content) { (void)content; }
};

// The transfer manager: one per process.
class VORN_API CBytebargeTransferMgmt {
 public:
  virtual ~CBytebargeTransferMgmt() = default;
  virtual void set_ask_data_handler(const std::shared_ptr<CNetProactorActionOnAskData>& handler) = 0;
  // A new sending task.
  virtual CBytebargeTransferPolicyPtr create_transfer_policy() = 0;
  // Queues the task for sending (see set_file_content); never waits on the network.
  virtual void submit_transfer(const CBytebargeTransferPolicyPtr& task) = 0;
  // As submit_transfer where that waits for nothing (a file whose bytes came
  // with it, room in the queue); false, nothing done, where it would wait.
  virtual bool submit_transfer_at_once(const CBytebargeTransferPolicyPtr& /*task*/) { return false; }
  virtual CBytebargeTransferPolicyPtr find_transfer(const std::wstring& file_obj_path) = 0;
  virtual void cancel_transfer(const CBytebargeTransferPolicyPtr& task) = 0;
  // The three transfer commands as the net plug-in delivers them.
  virtual void on_transfer_result_msg(const std::shared_ptr<CBuf>& msg,
                                      const std::shared_ptr<CNetLink>& link) = 0;
  virtual void on_transfer_request_msg(std::uint8_t flag, std::uint32_t request_id,
                                       const std::shared_ptr<CBuf>& msg,
                                       const std::shared_ptr<CNetLink>& link) = 0;
  virtual void on_append_data_msg(const std::shared_ptr<CBuf>& msg,
                                  const std::shared_ptr<CNetLink>& link) = 0;
  virtual std::uint64_t count_receiving_tasks() = 0;
  virtual std::uint64_t count_sending_tasks() = 0;
  virtual std::uint64_t count_tasks(bool sending) = 0;
};
