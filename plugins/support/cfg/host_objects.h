#pragma once
// The objects the cfg plug-in makes for the host commands (cfg_objects.h),
// kept apart from the class that publishes them. Byte layouts:
// host_objects_format.md.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorn/cfg_objects.h"
#include "vorn/utility.h"

namespace vorn::cfg {

// What the objects take from the plug-in: buffers and the product clock.
struct HostObjectEnv {
  std::function<CBufPtr(std::size_t)> make_buf;
  std::function<CClockPtr()> clock;
  // The SHA-256 hex digest of a text (the wicket's verifier).
  std::function<std::string(const std::string&)> sha256_hex;
  // The largest object a console upload may create, in bytes.
  std::function<std::uint64_t()> max_upload_bytes;
};

std::shared_ptr<CLoginRecord> make_login_record(const HostObjectEnv& env);
std::shared_ptr<CUserOpRecord> make_user_op_record(const HostObjectEnv& env);
std::shared_ptr<CCloudDigestReader> make_cloud_digest_reader(const HostObjectEnv& env);
std::shared_ptr<CCloudDataCodec> make_cloud_data_codec(const HostObjectEnv& env);
std::shared_ptr<CFileList> make_file_list(const HostObjectEnv& env);
std::shared_ptr<CBlockReceiver> make_block_receiver(const HostObjectEnv& env);
std::shared_ptr<CFileSender> make_file_sender(const HostObjectEnv& env);
std::shared_ptr<CTransferProgress> make_transfer_progress();
std::shared_ptr<CUsageRecordMaker> make_usage_record_maker();

// The open state of every wicket of the process. Each wicket gate that cfg
// makes for a policy registers here; command 100 opens the gates of a root.
class WicketHub : public CWicket {
 public:
  explicit WicketHub(HostObjectEnv env);
  // A gate of dir that opens for open_s seconds to the password whose
  // SHA-256 hex digest is verifier (empty: to an empty password only).
  void add_gate(const std::shared_ptr<void>& gate, const std::wstring& dir, std::uint32_t open_s,
                const std::string& verifier);
  bool is_open(const void* gate);
  std::uint32_t wicket_trigger(const std::string& root, const std::string& password) override;

 private:
  struct Gate {
    std::weak_ptr<void> gate;
    std::wstring dir;
    std::uint32_t open_s;
    std::string verifier;
    std::chrono::steady_clock::time_point open_until{};
  };
  HostObjectEnv env_;
  std::mutex mutex_;
  std::vector<Gate> gates_;
};

}  // namespace vorn::cfg
