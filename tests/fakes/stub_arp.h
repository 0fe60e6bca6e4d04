/*
 * Stands in for CARP where a test sets an operation's contents by hand. The setters for the
 * process and object paths keep a wide and a UTF-8 form in step, so the getters return references
 * to either without converting. make_remove, the two rename calls and the setters for IPv6
 * address, desired access and desired options leave the record unchanged. Numbers start at zero,
 * strings and pointers empty, and the setters need no particular order.
 */
#pragma once
// A plain in-memory operation record: every setter stores, every getter hands
// the field back; no decoding, no locking, no text form.
#include <memory>
#include <string>

#include "vorn/arp.h"
#include "vorn/text.h"

namespace vorn::testing {

class StubArp : public CARP {
 public:
  virtual ~StubArp() = default;
  // A reference to the holder itself, so a caller can replace the context through it without
  // set_context; get_data and get_aux_object work the same way.
  CProcessContextPtr& get_context() override { return context_; }
  const std::wstring& get_src_process_w() override { return src_w_; }
  const std::wstring& get_obj_path_w() override { return path_w_; }
  const std::wstring& get_obj_path_new_w() override { return path_new_w_; }
  std::shared_ptr<CBuf>& get_data() override { return data_; }
  const std::string& get_obj_path() override { return path_; }
  const std::string& get_obj_path_new() override { return path_new_; }
  const std::string& get_src_process() override { return src_; }
  std::shared_ptr<void>& get_aux_object() override { return aux_; }
  std::uint16_t get_socket_port() override { return port_; }
  std::uint8_t get_socket_is_ipv6() override { return is_ipv6_; }
  std::uint32_t get_socket_ipv4() override { return ipv4_; }
  // Hands the caller's own argument back untouched: the record holds no IPv6 address, as
  // set_socket_ipv6 drops its bytes.
  std::shared_ptr<CBuf>& get_socket_ipv6(std::shared_ptr<CBuf>& out) override { return out; }
  std::uint8_t get_proc_flag() override { return proc_flag_; }
  std::uint64_t get_pid() override { return pid_; }
  std::uint64_t get_ppid() override { return ppid_; }
  std::uint64_t get_creator_pid() override { return creator_pid_; }
  std::uint64_t get_creator_tid() override { return creator_tid_; }
  std::int32_t get_exit_code() override { return exit_code_; }
  std::int32_t get_exit_signal() override { return exit_signal_; }
  // No setter here writes fop_, so this stays 0 unless a derived class changes the field; set_sfop
  // stores into sfop_ instead.
  std::uint32_t get_fop() override { return fop_; }
  std::uint8_t get_is_dir() override { return is_dir_; }
  std::uint32_t get_pos() override { return pos_; }
  std::uint32_t get_source() override { return source_; }
  void make_remove() override {}
  void rename_to_remove() override {}
  void rename_to_create() override {}
  bool is_read() override { return false; }
  std::string fop_text(std::uint32_t fop) override { return std::to_string(fop); }
  std::string to_text() override { return path_; }
  // rfind from position 0 is a prefix test, and the added slash keeps it to whole path components:
  // with dir "/data", "/data/x" matches, while "/database" and "/data" itself do not. A dir that
  // already ends in a slash would need two in the path.
  bool obj_path_is_under(const std::wstring& dir) override { return path_w_.rfind(dir + L"/", 0) == 0; }
  // The mirror of obj_path_is_under. With no object path set the prefix is just "/", so every
  // absolute path matches.
  bool obj_path_is_parent_of(const std::wstring& p) override { return p.rfind(path_w_ + L"/", 0) == 0; }
  const std::string& get_correct_hash() override { return correct_hash_; }
  void set_correct_hash(const std::string& hash) override { correct_hash_ = hash; }
  // Goes through set_obj_path so that the UTF-8 form follows too.
  void set_obj_path_dir(const std::wstring& p, std::uint8_t d) override {
    set_obj_path(p);
    is_dir_ = d;
  }
  void set_context(const CProcessContextPtr& c) override { context_ = c; }
  void set_src_process(const std::wstring& p) override {
    src_w_ = p;
    src_ = vorn::to_utf8(p);
  }
  // Both forms must change together: to_text and get_obj_path read the UTF-8 one, the two
  // directory tests the wide one.
  void set_obj_path(const std::wstring& p) override {
    path_w_ = p;
    path_ = vorn::to_utf8(p);
  }
  void set_obj_path_new(const std::wstring& p) override {
    path_new_w_ = p;
    path_new_ = vorn::to_utf8(p);
  }
  void set_sfop(std::uint32_t code) override { sfop_ = code; }
  void set_pos(std::uint32_t p) override { pos_ = p; }
  void set_source(std::uint32_t s) override { source_ = s; }
  void set_data(const std::shared_ptr<CBuf>& d) override { data_ = d; }
  void set_is_dir(std::uint8_t d) override { is_dir_ = d; }
  void set_aux_object(const std::shared_ptr<void>& o) override { aux_ = o; }
  void set_socket_port(std::uint16_t p) override { port_ = p; }
  void set_socket_is_ipv6(std::uint8_t v) override { is_ipv6_ = v; }
  void set_socket_ipv4(std::uint32_t a) override { ipv4_ = a; }
  void set_socket_ipv6(const std::uint8_t*, std::uint32_t) override {}
  void set_proc_flag(std::uint8_t f) override { proc_flag_ = f; }
  void set_pid(std::uint64_t p) override { pid_ = p; }
  void set_ppid(std::uint64_t p) override { ppid_ = p; }
  void set_creator_pid(std::uint64_t p) override { creator_pid_ = p; }
  void set_creator_tid(std::uint64_t t) override { creator_tid_ = t; }
  void set_exit_code(std::int32_t c) override { exit_code_ = c; }
  void set_exit_signal(std::int32_t s) override { exit_signal_ = s; }
  void set_desired_access(std::uint32_t) override {}
  void set_desired_options(std::uint32_t) override {}
  std::string duration_text() override { return {}; }

  // Not part of the CARP overrides, so a test needs the StubArp type to read back what set_sfop
  // stored.
  std::uint32_t sfop() const { return sfop_; }

 protected:
  CProcessContextPtr context_;
  std::wstring src_w_, path_w_, path_new_w_;
  std::string src_, path_, path_new_, correct_hash_;
  std::shared_ptr<CBuf> data_;
  std::shared_ptr<void> aux_;
  std::uint16_t port_ = 0;
  std::uint8_t is_ipv6_ = 0, proc_flag_ = 0, is_dir_ = 0;
  std::uint32_t ipv4_ = 0, fop_ = 0, pos_ = 0, source_ = 0, sfop_ = 0;
  std::uint64_t pid_ = 0, ppid_ = 0, creator_pid_ = 0, creator_tid_ = 0;
  std::int32_t exit_code_ = 0, exit_signal_ = 0;
};

}  // namespace vorn::testing
