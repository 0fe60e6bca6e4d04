#pragma once
// The registry implementation, made once per process by the host program.
#include <memory>
#include <string>

#include "vorn/global_cls.h"

class CGlobalClsImp : public global_cls_base<CGlobalClsImp>,
                      public CGlobalCls,
                      public std::enable_shared_from_this<CGlobalClsImp> {
 public:
  void load_plugin(const std::string& short_name) override;

#define VORN_HOLDER_IMPL(k, name, type)                                        \
  std::shared_ptr<type>& get_##name() override { return name##_; }             \
  void set_##name(const std::shared_ptr<type>& value) override { name##_ = value; }
  VORN_REGISTRY_HOLDERS(VORN_HOLDER_IMPL)
#undef VORN_HOLDER_IMPL

  std::wstring& get_program_path() override { return program_path_; }
  std::wstring& get_program_dir() override { return program_dir_; }
  std::string make_plugin_file_name(const std::string& short_name) override;
  std::mutex& get_class_counter_mutex() override { return class_counter_mutex_; }
  ClassCounterMap& get_class_counter_map() override { return class_counter_map_; }
  bool& get_reading_only() override { return reading_only_; }

 private:
  // Holders in declaration order: winchore after foldsafe, native log last.
  std::shared_ptr<CCfg> cfg_;
  std::shared_ptr<CLog> log_;
  std::shared_ptr<CLocale> locale_;
  std::shared_ptr<CUpdate> update_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCrypto> crypto_;
  std::shared_ptr<CSsl> ssl_;
  std::shared_ptr<CTimewheel> timewheel_;
  std::shared_ptr<CNet> net_;
  std::shared_ptr<CBytebargeTransferMgmt> bytebarge_;
  std::shared_ptr<CExit> exit_;
  std::shared_ptr<CSql> sql_;
  std::shared_ptr<COddjobs> oddjobs_;
  std::shared_ptr<CHostfacts> hostfacts_;
  std::shared_ptr<CCompress> compress_;
  std::shared_ptr<CLoadgauge> loadgauge_;
  std::shared_ptr<CTaskcrewMgmt> taskcrew_;
  std::shared_ptr<CIpc> ipc_;
  std::shared_ptr<CDeedbook> deedbook_;
  std::shared_ptr<CTreewatchMgmt> treewatch_;
  std::shared_ptr<CFoldsafeRestore> foldsafe_;
  std::shared_ptr<CWinchore> winchore_;
  std::shared_ptr<CReserved> reserved_;
  std::shared_ptr<CNewsgull> newsgull_;
  std::shared_ptr<CMonitorIllegalExit> illegal_exit_monitor_;
  std::shared_ptr<CMain> main_;
  std::shared_ptr<CTunables> tunables_;
  std::shared_ptr<CKernbridge> kernbridge_;
  std::shared_ptr<CPrintvault> printvault_;
  std::shared_ptr<CPolicy> policy_;
  std::shared_ptr<CDeedhand> deedhand_;
  std::shared_ptr<CActionsOnIPC> pipehand_;
  std::shared_ptr<CXlever> xlever_;
  std::shared_ptr<CNativeLog> native_log_;

  std::wstring program_dir_;
  std::wstring program_path_;
  bool reading_only_ = false;
  std::mutex class_counter_mutex_;
  ClassCounterMap class_counter_map_;
};

std::shared_ptr<CGlobalClsImp> create_global_object();

// Directory of a program path, with a trailing "." component removed.
std::wstring program_dir_of(const std::wstring& program_path);

// The directory modules are looked up in: an empty program directory (a
// program started by a bare name) stands for the running executable's one.
std::wstring resolve_program_dir(const std::wstring& program_dir);

// a / b with one separator (none added when a is empty or already ends in one).
std::wstring join_path(const std::wstring& dir, const std::wstring& name);
