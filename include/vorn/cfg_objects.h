#pragma once
// Objects the main configuration plug-in makes for the host commands: the
// records of the login, user and cloud exchanges, the file list, the block
// receiver and file sender of console transfers, the transfer progress, the
// usage record and the wicket. Their byte layouts are documented in
// plugins/support/cfg/host_objects_format.md.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/api.h"
#include "vorn/loadgauge.h"
#include "vorn/utility.h"

class CNetLink;

// ---- client users

// Command 71: the challenge answered, the user name and the password answer.
struct CLoginFields {
  std::uint64_t challenge = 0;
  std::string user_name;
  std::string password_answer;
};
class VORN_API CLoginRecord {
 public:
  virtual ~CLoginRecord() = default;
  // Throws when the body is not one login record.
  virtual void login_decode(const CBufPtr& body) = 0;
  virtual CBufPtr login_encode() = 0;
  virtual CLoginFields& login_fields() = 0;
};

// Command 73: a request (operation, its display text, names, passwords and
// the query flag) and its answer (operation, user, login times and IPs, names).
struct CUserOpFields {
  std::uint32_t op = 0;
  std::string op_text;
  std::string user_name;
  std::string new_user_name;
  std::string password;
  std::string new_password;
  bool query = false;
  std::string last_login_time;
  std::string last_login_ip;
  std::string login_time;
  std::string login_ip;
  std::vector<std::string> names;
};
class VORN_API CUserOpRecord {
 public:
  virtual ~CUserOpRecord() = default;
  virtual void user_op_decode_request(const CBufPtr& body) = 0;
  virtual CBufPtr user_op_encode_request() = 0;
  virtual void user_op_decode_answer(const CBufPtr& body) = 0;
  virtual CBufPtr user_op_encode_answer() = 0;
  virtual CUserOpFields& user_op_fields() = 0;
};

// ---- the cloud side

// The digests of a deployment command or of the answer to command 86.
// Operations 1 to 5: the "#"-separated policy names, then the SHA-256 hex
// digests of the main configuration, the extended configuration, WNC, LUNC.
class VORN_API CCloudDigestReader {
 public:
  virtual ~CCloudDigestReader() = default;
  // Throws when the body is not one digest record.
  virtual std::string digest_read(std::uint32_t op, const CBufPtr& body) = 0;
  virtual CBufPtr digest_encode(const std::vector<std::string>& texts) = 0;
};

// A configuration's content in a fetch answer or an upload body.
class VORN_API CCloudDataCodec {
 public:
  virtual ~CCloudDataCodec() = default;
  // op0: the content; empty (null) when absent, malformed or empty.
  virtual CBufPtr data_decode(const CBufPtr& answer) = 0;
  virtual CBufPtr data_encode(const CBufPtr& content) = 0;
};

// ---- file lists of the browse commands

class VORN_API CFileItem {
 public:
  virtual ~CFileItem() = default;
  virtual void file_item_set_name(const std::string& name) = 0;
  virtual void file_item_set_size(std::uint64_t size) = 0;
  virtual void file_item_set_text1(const std::string& text) = 0;
  virtual void file_item_set_text2(const std::string& text) = 0;
  virtual void file_item_set_text3(const std::string& text) = 0;
};
using CFileItemPtr = std::shared_ptr<CFileItem>;

class VORN_API CFileList {
 public:
  virtual ~CFileList() = default;
  virtual CFileItemPtr file_list_new_item() = 0;
  virtual CBufPtr file_list_to_buf(const std::vector<CFileItemPtr>& items) = 0;
};

// ---- console transfers

// One block of command 81 and the object it writes.
class VORN_API CBlockReceiver {
 public:
  virtual ~CBlockReceiver() = default;
  // Decodes and checks the block; throws when it is malformed or out of bounds.
  virtual void block_load(const CBufPtr& body) = 0;
  virtual std::string block_describe() = 0;
  virtual bool block_creates_obj() = 0;
  // Writes the block into its object; throws when it cannot.
  virtual void block_apply() = 0;
  virtual std::wstring block_obj_path() = 0;
  virtual bool block_is_dir() = 0;
  virtual std::string block_progress_name() = 0;
  virtual std::uint64_t block_total_size() = 0;
  virtual std::uint64_t block_done_size() = 0;
};

// Sends local file objects to the peer of a link as blocks of command 81.
class VORN_API CFileSender {
 public:
  virtual ~CFileSender() = default;
  virtual void sender_set_option(std::uint32_t option) = 0;
  virtual void sender_set_local_path(const std::string& path) = 0;
  virtual void sender_set_remote_path(const std::string& path) = 0;
  virtual void sender_set_link(const std::shared_ptr<CNetLink>& link) = 0;
  // Runs the whole send; throws when a block is refused or cannot be sent.
  virtual void sender_run(std::uint32_t mode) = 0;
};

// The cloud side's view of the upload in progress.
class VORN_API CTransferProgress {
 public:
  virtual ~CTransferProgress() = default;
  virtual void progress_begin() = 0;
  virtual void progress_set_name(const std::string& name) = 0;
  virtual void progress_set_percent(std::uint32_t percent) = 0;
  virtual void progress_set_error(const std::string& text) = 0;
  virtual std::string progress_name() = 0;
  virtual std::uint32_t progress_percent() = 0;
  virtual std::string progress_error() = 0;
  // How many transfers began.
  virtual std::uint64_t progress_begun() = 0;
};

// ---- status

// One real-time usage value of command 93 and its text.
class VORN_API CUsageRecord {
 public:
  virtual ~CUsageRecord() = default;
  virtual void usage_set_cpu(std::uint8_t percent) = 0;
  virtual void usage_set_mem(std::uint8_t percent) = 0;
  virtual void usage_set_drives(const std::vector<CDriveUse>& drives) = 0;
  virtual void usage_set_recv_rate(std::uint64_t bytes_per_s) = 0;
  virtual void usage_set_send_rate(std::uint64_t bytes_per_s) = 0;
  virtual void usage_set_process_cpu(std::uint8_t percent) = 0;
  virtual void usage_set_process_mem(std::uint64_t bytes) = 0;
  virtual std::string usage_text() = 0;
};
class VORN_API CUsageRecordMaker {
 public:
  virtual ~CUsageRecordMaker() = default;
  virtual std::shared_ptr<CUsageRecord> usage_make() = 0;
};

// ---- the wicket

// Results of wicket_trigger.
namespace vorn::wicket_result {
constexpr std::uint32_t REFUSED = 0;  // wrong password
constexpr std::uint32_t OPENED = 1;
constexpr std::uint32_t NO_WICKET = 2;  // no enabled wicket at that root
}  // namespace vorn::wicket_result

class VORN_API CWicket {
 public:
  virtual ~CWicket() = default;
  // Opens the wicket gates of the policies monitoring root for the wicket's
  // open time when the password is the configured one.
  virtual std::uint32_t wicket_trigger(const std::string& root, const std::string& password) = 0;
};
