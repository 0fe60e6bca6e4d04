#pragma once
// The one implementation of the operation record; reached by other modules
// only through CARP and the factory.
#include <array>
#include <atomic>
#include <mutex>

#include "vorn/arp.h"
#include "vorn/cfg.h"
#include "vorn/global_cls.h"
#include "vorn/locale.h"
#include "vorn/utility.h"

class CARPImpl final : public CARP {
 public:
  // own_defaults: the product's executable as source process and the
  // configuration's context; otherwise a fresh context from utility.
  CARPImpl(const CGlobalClsPtr& registry, bool own_defaults);
  ~CARPImpl() = default;

  CProcessContextPtr& get_context() override { return context_; }
  const std::wstring& get_src_process_w() override { return src_process_w_; }
  const std::wstring& get_obj_path_w() override { return obj_path_w_; }
  const std::wstring& get_obj_path_new_w() override { return obj_path_new_w_; }
  std::shared_ptr<CBuf>& get_data() override { return data_; }
  const std::string& get_obj_path() override { return obj_path_; }
  const std::string& get_obj_path_new() override { return obj_path_new_; }
  const std::string& get_src_process() override { return src_process_; }
  std::shared_ptr<void>& get_aux_object() override { return aux_object_; }
  std::uint16_t get_socket_port() override { return socket_port_; }
  std::uint8_t get_socket_is_ipv6() override { return socket_is_ipv6_; }
  std::uint32_t get_socket_ipv4() override { return socket_ipv4_; }
  std::shared_ptr<CBuf>& get_socket_ipv6(std::shared_ptr<CBuf>& out) override;
  std::uint8_t get_proc_flag() override { return proc_flag_; }
  std::uint64_t get_pid() override { return pid_; }
  std::uint64_t get_ppid() override { return ppid_; }
  std::uint64_t get_creator_pid() override { return creator_pid_; }
  std::uint64_t get_creator_tid() override { return creator_tid_; }
  std::int32_t get_exit_code() override { return exit_code_; }
  std::int32_t get_exit_signal() override { return exit_signal_; }
  std::uint32_t get_fop() override { return fop_; }
  std::uint8_t get_is_dir() override { return is_dir_; }
  std::uint32_t get_pos() override { return pos_; }
  std::uint32_t get_source() override { return source_; }

  void make_remove() override;
  void rename_to_remove() override;
  void rename_to_create() override;
  bool is_read() override;
  std::string fop_text(std::uint32_t fop) override;
  std::string to_text() override;
  bool obj_path_is_under(const std::wstring& dir) override;
  bool obj_path_is_parent_of(const std::wstring& path) override;
  const std::string& get_correct_hash() override { return correct_hash_; }
  void set_correct_hash(const std::string& hash) override;
  void set_verdict_keepable(bool keepable) override { verdict_keepable_ = keepable; }
  bool get_verdict_keepable() override { return verdict_keepable_; }
  void set_every_open_passes(bool passes) override { every_open_passes_ = passes; }
  bool get_every_open_passes() override { return every_open_passes_; }
  void set_obj_path_dir(const std::wstring& path, std::uint8_t is_dir) override;
  void set_context(const CProcessContextPtr& context) override;
  void set_src_process(const std::wstring& path) override;
  void set_obj_path(const std::wstring& path) override;
  void set_obj_path_new(const std::wstring& path) override;
  void set_sfop(std::uint32_t code) override;

  void set_pos(std::uint32_t pos) override { pos_ = pos; }
  void set_source(std::uint32_t source) override { source_ = source; }
  void set_data(const std::shared_ptr<CBuf>& data) override { data_ = data; }
  void set_is_dir(std::uint8_t is_dir) override { is_dir_ = is_dir; }
  void set_aux_object(const std::shared_ptr<void>& object) override { aux_object_ = object; }
  void set_socket_port(std::uint16_t port) override { socket_port_ = port; }
  void set_socket_is_ipv6(std::uint8_t is_ipv6) override { socket_is_ipv6_ = is_ipv6; }
  void set_socket_ipv4(std::uint32_t address) override { socket_ipv4_ = address; }
  void set_socket_ipv6(const std::uint8_t* bytes, std::uint32_t length) override;
  void set_proc_flag(std::uint8_t flag) override { proc_flag_ = flag; }
  void set_pid(std::uint64_t pid) override { pid_ = pid; }
  void set_ppid(std::uint64_t ppid) override { ppid_ = ppid; }
  void set_creator_pid(std::uint64_t pid) override { creator_pid_ = pid; }
  void set_creator_tid(std::uint64_t tid) override { creator_tid_ = tid; }
  void set_exit_code(std::int32_t code) override { exit_code_ = code; }
  void set_exit_signal(std::int32_t signal) override { exit_signal_ = signal; }
  void set_desired_access(std::uint32_t access) override { desired_access_ = access; }
  void set_desired_options(std::uint32_t options) override { desired_options_ = options; }
  std::string duration_text() override;
  void set_sfop_known_dir(std::uint32_t code, std::uint8_t is_dir) override;

 private:
  std::string tr(const char* text) { return locale_->locale_get_text(text); }
  std::string source_text(std::uint32_t source);
  std::string build_text();
  std::string process_part();
  std::string socket_address_text();
  void decode_sfop(std::uint32_t code, const std::uint8_t* known_dir);
  void settle_is_dir(int rule, const std::uint8_t* known_dir);

  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCfg> cfg_;
  std::shared_ptr<CLocale> locale_;
  CProcessContextPtr context_;
  std::wstring obj_path_w_;
  std::wstring obj_path_new_w_;
  std::wstring src_process_w_;
  // Scalars are read without the lock by design; atomics keep those reads defined.
  std::atomic<std::uint32_t> fop_{0};
  std::atomic<std::uint8_t> is_dir_{0};
  std::atomic<std::uint32_t> sfop_{0};
  std::atomic<std::uint32_t> pos_{0};
  std::atomic<std::uint32_t> source_{0};
  std::string obj_path_;
  std::string obj_path_new_;
  std::string src_process_;
  std::string correct_hash_;
  bool verdict_keepable_ = false;
  bool every_open_passes_ = false;
  std::recursive_mutex mutex_;
  std::string text_;
  std::shared_ptr<CBuf> data_;
  std::shared_ptr<void> aux_object_;
  std::atomic<std::uint16_t> socket_port_{0};
  std::atomic<std::uint8_t> socket_is_ipv6_{0};
  std::atomic<std::uint32_t> socket_ipv4_{0};
  std::array<std::uint8_t, 16> socket_ipv6_{};
  std::atomic<std::uint8_t> proc_flag_{0};
  std::atomic<std::uint64_t> pid_{0};
  std::atomic<std::uint64_t> ppid_{0};
  std::atomic<std::uint64_t> creator_pid_{0};
  std::atomic<std::uint64_t> creator_tid_{0};
  std::atomic<std::int32_t> exit_code_{0};
  std::atomic<std::int32_t> exit_signal_{0};
  std::atomic<std::uint32_t> desired_access_{ARP_NOT_GIVEN};
  std::atomic<std::uint32_t> desired_options_{ARP_NOT_GIVEN};
  bool duration_on_ = false;
  std::shared_ptr<CStopwatch> stopwatch_;
};
