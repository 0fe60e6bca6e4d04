#pragma once
// Ids of the host commands of the console and the cloud side, and the small
// helpers their handlers share: texts of bodies, u32 fields, and the checks
// of paths received from a peer.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/utility.h"

class CNetLink;
class CNetProactorActionOnAskDataImpl;

constexpr std::uint32_t UADC_RESTART_PROCESS = 21;
constexpr std::uint32_t UADC_UPDATE_PRODUCT = 22;
constexpr std::uint32_t UADC_DEPLOY_POLICY = 23;
constexpr std::uint32_t UADC_GET_FILE_LIST = 24;
constexpr std::uint32_t UADC_GET_FILE_CONTENT = 25;
constexpr std::uint32_t UADC_GET_LOG_DIR = 26;
constexpr std::uint32_t UADC_GET_EVIDENCE_DIR = 27;
constexpr std::uint32_t UADC_GET_SYNC_BACKUP_DIR = 28;
constexpr std::uint32_t UADC_LIST_LOG_DIR = 29;
constexpr std::uint32_t UADC_LIST_EVIDENCE_DIR = 30;
constexpr std::uint32_t UADC_LIST_SYNC_BACKUP_DIR = 31;
constexpr std::uint32_t UADC_REMOVE_FILE_OBJ = 32;
constexpr std::uint32_t UADC_UNINSTALL = 33;
constexpr std::uint32_t UADC_TEST_NET_CONNECTION = 34;
constexpr std::uint32_t UADC_REQ_CLOUD_CFG = 36;
constexpr std::uint32_t UADC_REQ_CLOUD_TUNABLES = 37;
constexpr std::uint32_t UADC_COMPRESS_FILE = 39;
constexpr std::uint32_t UADC_GET_HDB_DIR = 41;
constexpr std::uint32_t UADC_LIST_HDB_DIR = 42;
constexpr std::uint32_t UADC_GET_PATH_SEPARATOR = 43;
constexpr std::uint32_t UADC_DEPLOY_POLICY_2 = 44;
constexpr std::uint32_t UADC_RESET_HDB = 45;
constexpr std::uint32_t UADC_FORCE_ALL_LOG_LEVELS = 47;
constexpr std::uint32_t UADC_CANCEL_ALL_LOG_LEVELS = 48;
constexpr std::uint32_t UADC_DISABLE_CLOUD_BROWSE = 49;
constexpr std::uint32_t UADC_DEPLOY_POLICY_3 = 50;
constexpr std::uint32_t UADC_GET_NIC_NAMES = 63;
constexpr std::uint32_t UADC_MONITOR_NIC = 64;
constexpr std::uint32_t UADC_DOWNLOAD_UPDATE_ONLY = 65;
constexpr std::uint32_t UADC_REQ_CLOUD_WNC = 66;
constexpr std::uint32_t UADC_REQ_CLOUD_LUNC = 67;
constexpr std::uint32_t UADC_DOWNLOAD_AVDB_ONLY = 68;
constexpr std::uint32_t UADC_SET_NET_SUPPRESS = 69;
constexpr std::uint32_t UADC_USER_INFO_OP = 73;
constexpr std::uint32_t UADC_OS_OP = 74;
constexpr std::uint32_t UADC_GET_DRIVE_LETTERS = 75;
constexpr std::uint32_t UADC_RESTORE_ALL_CONFIG = 76;
constexpr std::uint32_t UADC_GET_CFG = 77;
constexpr std::uint32_t UADC_SET_CFG = 78;
constexpr std::uint32_t UADC_GET_TUNABLES = 79;
constexpr std::uint32_t UADC_SET_TUNABLES = 80;
constexpr std::uint32_t UADC_FILE_BLOCK = 81;
constexpr std::uint32_t UADC_SEND_FILE_OBJS = 82;
constexpr std::uint32_t UADC_QUERY_DOWNLOAD_DONE = 83;
constexpr std::uint32_t UADC_UPLOAD_CFG = 84;
constexpr std::uint32_t UADC_UPLOAD_TUNABLES = 85;
constexpr std::uint32_t UADC_QUERY_CLOUD_CFG_DIGESTS = 86;
constexpr std::uint32_t UADC_GET_LOG_TAIL = 87;
constexpr std::uint32_t UADC_UPDATE_NET_CONTROL = 91;
constexpr std::uint32_t UADC_GET_REALTIME_USAGE = 93;
constexpr std::uint32_t UADC_GET_XCONTROL = 94;
constexpr std::uint32_t UADC_SET_XCONTROL = 95;
constexpr std::uint32_t UADC_TRIGGER_DYNAMIC_NET_CONTROL = 96;
constexpr std::uint32_t UADC_REMOVE_FILE_OBJ_2 = 97;
constexpr std::uint32_t UADC_RENAME_FILE_OBJ = 98;
constexpr std::uint32_t UADC_QUERY_AB_SAME_HOST = 99;
constexpr std::uint32_t UADC_WICKET = 100;
constexpr std::uint32_t UADC_TRACE_PERF_ON = 103;
constexpr std::uint32_t UADC_TRACE_PERF_OFF = 104;
constexpr std::uint32_t UADC_SET_OPTION_ON = 105;
constexpr std::uint32_t UADC_SET_OPTION_OFF = 106;
constexpr std::uint32_t UADC_QUERY_FOI = 0x10009;
constexpr std::uint32_t UADC_FOI = 0x1000A;
constexpr std::uint32_t UADC_REQ_SYNC_QUEUE = 0x1000B;
constexpr std::uint32_t UADC_QUERY_IS_A_HOST = 0x1000C;
constexpr std::uint32_t UADC_QUERY_FOI_2 = 0x1000D;
constexpr std::uint32_t UADC_QUERY_FOI_3 = 0x1000E;

// The IPC message that makes every helper read its configuration again.
constexpr std::uint32_t IPC_CMD_RELOAD_CONFIG = 4097;

// Login results of command 71.
constexpr std::uint32_t LOGIN_RESULT_ERROR = 1;
constexpr std::uint32_t LOGIN_RESULT_OK = 3;
constexpr std::uint32_t LOGIN_RESULT_DENIED = 4;
constexpr std::uint32_t LOGIN_RESULT_IP_REFUSED = 5;

// User operations of command 73.
constexpr std::uint32_t USER_OP_CREATE = 2;
constexpr std::uint32_t USER_OP_DELETE = 3;
constexpr std::uint32_t USER_OP_RENAME = 4;
constexpr std::uint32_t USER_OP_SET_PASSWORD = 5;
constexpr std::uint32_t USER_OP_LOGIN_INFO = 6;
constexpr std::uint32_t USER_OP_LIST_USERS = 7;

namespace vorn::twinhand {

// The body's text up to its first NUL byte (all of it without one; empty
// without a body).
std::string buf_to_string(const CBufPtr& body);
// A body of the text's bytes, followed by one NUL byte when with_nul is set.
CBufPtr text_buf(CUtility& utility, const std::string& text, bool with_nul);
// The body's first four bytes as a big-endian u32; throws "bad body data!" when it is shorter.
std::uint32_t body_u32(const CBufPtr& body);

// The operating-system operation a console asks for (the u32 body of its command).
enum class OsOp : std::uint32_t { shutdown = 1, restart = 2, sleep = 3, shutdown_iis = 4 };
// The real-time figure a console asks for (the u32 body of its command).
enum class UsageKind : std::uint32_t {
  cpu = 1,
  memory = 2,
  drives = 3,
  nic_receive_rate = 4,
  nic_send_rate = 5,
  process_cpu = 6,
  process_memory = 7,
};
// "" when the path text may be used on this host; else why not: NUL or a
// control character, a ".." element, or (when it must be absolute) a relative
// path / (when it must be relative) an absolute one.
std::string path_fault(const std::string& path, bool must_be_absolute);
// The path with its links resolved as far as it exists (the rest lexically
// normal); the path itself when it cannot be resolved.
std::wstring canonical_path(const std::wstring& path);

// The record the deployment thread works from.
struct CDeployPolicyTask {
  std::weak_ptr<CNetProactorActionOnAskDataImpl> weak_handler;
  std::shared_ptr<CNetProactorActionOnAskDataImpl> handler;
  std::shared_ptr<CNetLink> link;
  bool from_l_side = false;
  bool wnc_changed = false;
  bool lunc_changed = false;
  bool cfg_changed = false;
  bool tunables_changed = false;
  std::uint32_t cmd = 0;
  bool force = false;
  std::string policy_names;
};

}  // namespace vorn::twinhand
