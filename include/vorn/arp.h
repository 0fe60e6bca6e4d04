#pragma once
// The operation record: one attempted or observed operation on a monitored
// object. Records are made only by the deedbook factory and are owned through
// the shared pointer it hands out, which is why the interface has no public
// destructor.
#include <cstdint>
#include <memory>
#include <string>

#include "vorn/api.h"
#include "vorn/process_context.h"

class CBuf;

// Producers of a record (source).
constexpr std::uint32_t ARP_SRC_NOT_DEFINED = 0;
constexpr std::uint32_t ARP_SRC_KERNEL_DRIVER = 1;
constexpr std::uint32_t ARP_SRC_DIR_MONITOR = 2;
constexpr std::uint32_t ARP_SRC_SIMULATE_SUB_OBJ_REMOVE = 3;
constexpr std::uint32_t ARP_SRC_SCAN_DIR_AO_OBJ = 4;
constexpr std::uint32_t ARP_SRC_SCAN_DIR_PATCH_LOST = 5;
constexpr std::uint32_t ARP_SRC_FIX_DIFFERENT = 6;
constexpr std::uint32_t ARP_SRC_FIX_RENAME = 7;
constexpr std::uint32_t ARP_SRC_ZRP_IN_WEB = 8;
constexpr std::uint32_t ARP_SRC_TEMPLATE = 9;
constexpr std::uint32_t ARP_SRC_SIMULATE_CS_OP = 10;

// How the event was seen (pos).
constexpr std::uint32_t ARP_POS_PRE = 1;
constexpr std::uint32_t ARP_POS_POST = 2;
constexpr std::uint32_t ARP_POS_RING3 = 3;

// Operation kinds (fop).
constexpr std::uint32_t ARP_FOP_UNDEFINED = 0;
constexpr std::uint32_t ARP_FOP_CREATE = 1;
constexpr std::uint32_t ARP_FOP_OPEN_NOT_FOUND = 2;
constexpr std::uint32_t ARP_FOP_READ = 3;
constexpr std::uint32_t ARP_FOP_WRITE_CONTENT = 4;
constexpr std::uint32_t ARP_FOP_WRITE_ATTRIB = 5;
constexpr std::uint32_t ARP_FOP_WRITE_SECURITY_ATTRIB = 6;
constexpr std::uint32_t ARP_FOP_RENAME = 7;
constexpr std::uint32_t ARP_FOP_REMOVE = 8;
constexpr std::uint32_t ARP_FOP_HACK_MASTER_DRIVER = 9;
constexpr std::uint32_t ARP_FOP_HACK_MASTER_PROCESS = 10;
constexpr std::uint32_t ARP_FOP_HACK_MASTER_THREAD = 11;
constexpr std::uint32_t ARP_FOP_HACK_MASTER_REGISTRY = 12;
constexpr std::uint32_t ARP_FOP_SYSTEM_SHUTDOWN_OR_RESTART = 13;
constexpr std::uint32_t ARP_FOP_SYSTEM_SHUTDOWN = 14;
constexpr std::uint32_t ARP_FOP_SYSTEM_RESTART = 15;
constexpr std::uint32_t ARP_FOP_SYSTEM_HALT = 16;
constexpr std::uint32_t ARP_FOP_SYSTEM_POWER_OFF = 17;
constexpr std::uint32_t ARP_FOP_PARENT_RENAME = 18;
constexpr std::uint32_t ARP_FOP_PARENT_REMOVE = 19;
constexpr std::uint32_t ARP_FOP_SOCKET_LISTEN = 20;
constexpr std::uint32_t ARP_FOP_PROCESS_MONITOR = 21;
constexpr std::uint32_t ARP_FOP_CHANGE_DRIVE_LETTER = 22;

// Detail codes (sfop); set_sfop derives fop and is_dir from them.
constexpr std::uint32_t ARP_OP_REMOVE = 0x1000;
constexpr std::uint32_t ARP_OP_CREATE = 0x1001;
constexpr std::uint32_t ARP_OP_SOCKET_LISTEN = 0x1002;
constexpr std::uint32_t ARP_OP_TPL_REMOVE = 0x2000;
constexpr std::uint32_t ARP_OP_TPL_CREATE = 0x2001;
constexpr std::uint32_t ARP_OP_TPL_READ = 0x2002;
constexpr std::uint32_t ARP_OP_TPL_WRITE = 0x2003;
constexpr std::uint32_t ARP_OP_TPL_REMOVE_2 = 0x2004;
constexpr std::uint32_t ARP_OP_TPL_RENAME = 0x2005;
constexpr std::uint32_t ARP_OP_DM_ADDED = 0x3000;
constexpr std::uint32_t ARP_OP_DM_REMOVED = 0x3001;
constexpr std::uint32_t ARP_OP_DM_MODIFIED = 0x3002;
constexpr std::uint32_t ARP_OP_DM_RENAMED = 0x3003;
constexpr std::uint32_t ARP_OP_KD_OPEN_WRITE = 0x4000;
constexpr std::uint32_t ARP_OP_KD_OPEN_WRITE_RF = 0x4001;
constexpr std::uint32_t ARP_OP_KD_OPEN_READ = 0x4002;
constexpr std::uint32_t ARP_OP_KD_OPEN_READ_RF = 0x4003;
constexpr std::uint32_t ARP_OP_KD_NEW_FILE = 0x4004;
constexpr std::uint32_t ARP_OP_KD_READ = 0x4005;
constexpr std::uint32_t ARP_OP_KD_WRITE = 0x4006;
constexpr std::uint32_t ARP_OP_KD_SET_BASIC_INFO = 0x4007;
constexpr std::uint32_t ARP_OP_KD_DELETE = 0x4008;
constexpr std::uint32_t ARP_OP_KD_DELETE_RF = 0x4009;
constexpr std::uint32_t ARP_OP_KD_SET_END_OF_FILE = 0x400A;
constexpr std::uint32_t ARP_OP_KD_SET_LINK = 0x400B;
constexpr std::uint32_t ARP_OP_KD_RENAME = 0x400C;
constexpr std::uint32_t ARP_OP_KD_SET_VALID_DATA_LENGTH = 0x400D;
constexpr std::uint32_t ARP_OP_KD_SET_EA = 0x400E;
constexpr std::uint32_t ARP_OP_KD_FSCTL = 0x400F;
constexpr std::uint32_t ARP_OP_KD_SET_SECURITY = 0x4010;
constexpr std::uint32_t ARP_OP_KD_CLEANUP = 0x4011;
constexpr std::uint32_t ARP_OP_KD_UNLOAD = 0x4012;
constexpr std::uint32_t ARP_OP_KD_PROCESS_HANDLE = 0x4013;
constexpr std::uint32_t ARP_OP_KD_THREAD_HANDLE = 0x4014;
constexpr std::uint32_t ARP_OP_KD_REGISTRY = 0x4015;
constexpr std::uint32_t ARP_OP_KD_NEW_FILE_ALT = 0x4016;
constexpr std::uint32_t ARP_OP_KD_RENAME_DEST = 0x4017;
constexpr std::uint32_t ARP_OP_KD_PROCESS_CREATE = 0x4018;
constexpr std::uint32_t ARP_OP_KD_PROCESS_EXIT = 0x4019;
constexpr std::uint32_t ARP_OP_KD_POST_0E = 0x401A;
constexpr std::uint32_t ARP_OP_KD_VOLUME_DISMOUNT = 0x401B;
constexpr std::uint32_t ARP_OP_KD_OPEN_DELETE_RF = 0x401C;
constexpr std::uint32_t ARP_OP_KD_OPEN_DELETE = 0x401D;
constexpr std::uint32_t ARP_OP_KD_DRIVE_LETTER = 0x401E;

// Desired access and options that were not given.
constexpr std::uint32_t ARP_NOT_GIVEN = 0xFFFFFFFFu;

class VORN_API CARP {
 public:
  // Getters hand out the record's own fields; they do not lock.
  virtual CProcessContextPtr& get_context() = 0;
  virtual const std::wstring& get_src_process_w() = 0;
  virtual const std::wstring& get_obj_path_w() = 0;
  virtual const std::wstring& get_obj_path_new_w() = 0;
  virtual std::shared_ptr<CBuf>& get_data() = 0;
  virtual const std::string& get_obj_path() = 0;
  virtual const std::string& get_obj_path_new() = 0;
  virtual const std::string& get_src_process() = 0;
  virtual std::shared_ptr<void>& get_aux_object() = 0;
  virtual std::uint16_t get_socket_port() = 0;
  virtual std::uint8_t get_socket_is_ipv6() = 0;
  virtual std::uint32_t get_socket_ipv4() = 0;
  // Fills out with a copy of the 16 address bytes and returns it.
  virtual std::shared_ptr<CBuf>& get_socket_ipv6(std::shared_ptr<CBuf>& out) = 0;
  virtual std::uint8_t get_proc_flag() = 0;
  virtual std::uint64_t get_pid() = 0;
  virtual std::uint64_t get_ppid() = 0;
  virtual std::uint64_t get_creator_pid() = 0;
  virtual std::uint64_t get_creator_tid() = 0;
  virtual std::int32_t get_exit_code() = 0;
  virtual std::int32_t get_exit_signal() = 0;
  virtual std::uint32_t get_fop() = 0;
  virtual std::uint8_t get_is_dir() = 0;
  virtual std::uint32_t get_pos() = 0;
  virtual std::uint32_t get_source() = 0;

  virtual void make_remove() = 0;
  virtual void rename_to_remove() = 0;
  virtual void rename_to_create() = 0;
  virtual bool is_read() = 0;
  virtual std::string fop_text(std::uint32_t fop) = 0;
  virtual std::string to_text() = 0;
  virtual bool obj_path_is_under(const std::wstring& dir) = 0;
  virtual bool obj_path_is_parent_of(const std::wstring& path) = 0;
  virtual const std::string& get_correct_hash() = 0;
  virtual void set_correct_hash(const std::string& hash) = 0;
  virtual void set_obj_path_dir(const std::wstring& path, std::uint8_t is_dir) = 0;
  virtual void set_context(const CProcessContextPtr& context) = 0;
  virtual void set_src_process(const std::wstring& path) = 0;
  virtual void set_obj_path(const std::wstring& path) = 0;
  virtual void set_obj_path_new(const std::wstring& path) = 0;
  virtual void set_sfop(std::uint32_t code) = 0;

  // Plain stores: no lock, and the cached text form is kept.
  virtual void set_pos(std::uint32_t pos) = 0;
  virtual void set_source(std::uint32_t source) = 0;
  virtual void set_data(const std::shared_ptr<CBuf>& data) = 0;
  virtual void set_is_dir(std::uint8_t is_dir) = 0;
  virtual void set_aux_object(const std::shared_ptr<void>& object) = 0;
  virtual void set_socket_port(std::uint16_t port) = 0;
  virtual void set_socket_is_ipv6(std::uint8_t is_ipv6) = 0;
  virtual void set_socket_ipv4(std::uint32_t address) = 0;
  virtual void set_socket_ipv6(const std::uint8_t* bytes, std::uint32_t length) = 0;
  virtual void set_proc_flag(std::uint8_t flag) = 0;
  virtual void set_pid(std::uint64_t pid) = 0;
  virtual void set_ppid(std::uint64_t ppid) = 0;
  virtual void set_creator_pid(std::uint64_t pid) = 0;
  virtual void set_creator_tid(std::uint64_t tid) = 0;
  virtual void set_exit_code(std::int32_t code) = 0;
  virtual void set_exit_signal(std::int32_t signal) = 0;
  virtual void set_desired_access(std::uint32_t access) = 0;
  virtual void set_desired_options(std::uint32_t options) = 0;
  virtual std::string duration_text() = 0;

  // set_sfop for a caller that already knows whether obj_path names a
  // directory now (what util_is_directory would answer): codes that would ask
  // it take is_dir instead; every other code behaves as with set_sfop.
  virtual void set_sfop_known_dir(std::uint32_t code, std::uint8_t /*is_dir*/) { set_sfop(code); }
  // The judgement of this read rested on nothing but the file's name, its
  // content as the HDB knows it and the rules: the driver may keep it while
  // the file stays unchanged.
  virtual void set_verdict_keepable(bool /*keepable*/) {}
  virtual bool get_verdict_keepable() { return false; }
  // Kept, and every open of the file passes while it stays unchanged: its
  // writes are let through and checked once done (Timing-Sync), so the
  // driver need not hold its opens at all until the file changes.
  virtual void set_every_open_passes(bool /*passes*/) {}
  virtual bool get_every_open_passes() { return false; }

 protected:
  ~CARP() = default;
};
using CARPPtr = std::shared_ptr<CARP>;
