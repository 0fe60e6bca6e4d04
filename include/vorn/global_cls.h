#pragma once
// The process-wide registry: loads plug-ins by short name and keeps one
// holder per interface of the system.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "vorn/api.h"

class CUtility;
class CCfg;
class CLog;
class CLocale;
class CUpdate;
class CCrypto;
class CSsl;
class CTimewheel;
class CNet;
class CBytebargeTransferMgmt;
class CExit;
class CSql;
class COddjobs;
class CHostfacts;
class CCompress;
class CLoadgauge;
class CTaskcrewMgmt;
class CWinchore;
class CIpc;
class CDeedbook;
class CTreewatchMgmt;
class CFoldsafeRestore;
class CReserved;
class CNewsgull;
class CNativeLog;
class CMonitorIllegalExit;
class CMain;
class CTunables;
class CKernbridge;
class CPrintvault;
class CPolicy;
class CDeedhand;
class CActionsOnIPC;
class CXlever;
class CNetProactorActionOnAskData;

#define VORN_HOLDER(k, name, type)                                  \
  virtual std::shared_ptr<type>& get_##name() = 0;                  \
  virtual void set_##name(const std::shared_ptr<type>& value) = 0;

// The holders in getter order; the number is the getter's slot (setter = +35).
#define VORN_REGISTRY_HOLDERS(X)              \
  X(1, cfg, CCfg)                             \
  X(2, log, CLog)                             \
  X(3, locale, CLocale)                       \
  X(4, update, CUpdate)                       \
  X(5, utility, CUtility)                     \
  X(6, crypto, CCrypto)                       \
  X(8, ssl, CSsl)                             \
  X(9, timewheel, CTimewheel)                 \
  X(10, net, CNet)                            \
  X(11, bytebarge, CBytebargeTransferMgmt)    \
  X(12, exit, CExit)                          \
  X(13, sql, CSql)                            \
  X(14, oddjobs, COddjobs)                    \
  X(15, hostfacts, CHostfacts)                \
  X(16, compress, CCompress)                  \
  X(17, loadgauge, CLoadgauge)                \
  X(18, taskcrew, CTaskcrewMgmt)              \
  X(19, winchore, CWinchore)                  \
  X(20, ipc, CIpc)                            \
  X(21, deedbook, CDeedbook)                  \
  X(22, treewatch, CTreewatchMgmt)            \
  X(23, foldsafe, CFoldsafeRestore)           \
  X(24, reserved, CReserved)                  \
  X(25, newsgull, CNewsgull)                  \
  X(26, native_log, CNativeLog)               \
  X(27, illegal_exit_monitor, CMonitorIllegalExit) \
  X(28, main, CMain)                          \
  X(29, tunables, CTunables)                  \
  X(30, kernbridge, CKernbridge)              \
  X(31, printvault, CPrintvault)              \
  X(32, policy, CPolicy)                      \
  X(33, deedhand, CDeedhand)                  \
  X(34, pipehand, CActionsOnIPC)              \
  X(35, xlever, CXlever)

class VORN_API CGlobalCls {
 public:
  using ClassCounterMap = std::map<std::string, std::int64_t>;

  virtual ~CGlobalCls() = default;

  // Loads "<program dir>/<short name>.so" and calls its init; throws
  // std::runtime_error("[<short name>]" + reason) on any failure.
  virtual void load_plugin(const std::string& short_name) = 0;

  VORN_REGISTRY_HOLDERS(VORN_HOLDER)

  virtual std::wstring& get_program_path() = 0;
  virtual std::wstring& get_program_dir() = 0;
  virtual std::string make_plugin_file_name(const std::string& short_name) = 0;
  virtual std::mutex& get_class_counter_mutex() = 0;
  virtual ClassCounterMap& get_class_counter_map() = 0;
  // Set by a reading of the configuration alone, beside a running product
  // (vornservice check): the plug-ins read as for a start and write nothing.
  virtual bool& get_reading_only() = 0;
};

#undef VORN_HOLDER

using CGlobalClsPtr = std::shared_ptr<CGlobalCls>;

// Entry-point shapes of the modules.
using plugin_init_fn = void (*)(const CGlobalClsPtr*);
using aoad_init_fn = void (*)(const CGlobalClsPtr*, std::shared_ptr<CNetProactorActionOnAskData>*);
using host_init_fn = void (*)(const std::wstring*, CGlobalClsPtr*);

// One process-wide instance of an implementation class, per class and module.
template <class T>
class global_cls_base {
 public:
  template <class... Args>
  static std::shared_ptr<T> create_instance(Args&&... args) {
    instance_ = std::make_shared<T>(std::forward<Args>(args)...);
    return instance_;
  }
  static std::shared_ptr<T>& instance() { return instance_; }

 private:
  static inline std::shared_ptr<T> instance_;
};

// The one-argument init every publishing plug-in implements: build the
// implementation once per process and publish it through its setter.
#define VORN_PLUGIN_INIT(ImplClass, Interface, setter)                       \
  VORN_EXPORT void init(const CGlobalClsPtr* registry) {                    \
    if (global_cls_base<ImplClass>::instance()) return;                      \
    auto obj = global_cls_base<ImplClass>::create_instance(*registry);       \
    (*registry)->setter(std::static_pointer_cast<Interface>(obj));           \
  }

namespace vorn {
// A holder a plug-in cannot do without: its interface, or a runtime error
// with the refusal text ("bad utility init!" and the like).
template <class T>
std::shared_ptr<T> required(const std::shared_ptr<T>& holder, const char* refusal) {
  if (!holder) throw std::runtime_error(refusal);
  return holder;
}
}  // namespace vorn
