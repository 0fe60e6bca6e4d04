#pragma once
// The block of interface pointers that the host's objects carry, filled once
// from the registry after every plug-in has been loaded.
#include <memory>
#include <string>

#include "vorn/global_cls.h"

class CAllSP {
 public:
  std::string translate(const std::string& text) const;

  CGlobalClsPtr registry;
  std::shared_ptr<CUtility> utility;
  std::shared_ptr<CCrypto> crypto;
  std::shared_ptr<CCfg> cfg;
  std::shared_ptr<CLog> log;
  std::shared_ptr<CLocale> locale;
  std::shared_ptr<CTimewheel> timewheel;
  std::shared_ptr<CSsl> ssl;
  std::shared_ptr<CNet> net;
  std::shared_ptr<CBytebargeTransferMgmt> bytebarge;
  std::shared_ptr<CHostfacts> hostfacts;
  std::shared_ptr<CUpdate> update;
  std::shared_ptr<CExit> exit;
  std::shared_ptr<COddjobs> oddjobs;
  std::shared_ptr<CTaskcrewMgmt> taskcrew;
  std::shared_ptr<CWinchore> winchore;
  std::shared_ptr<CLoadgauge> loadgauge;
  std::shared_ptr<CTunables> tunables;
  std::shared_ptr<CKernbridge> kernbridge;
  std::shared_ptr<CPrintvault> printvault;
  std::shared_ptr<CPolicy> policy;
  std::shared_ptr<CDeedbook> deedbook;
  std::shared_ptr<CActionsOnIPC> pipehand;
  std::shared_ptr<CXlever> xlever;
};

// Fills the block; the first empty holder throws its "bad ... init!" text.
void fill_all_sp(CAllSP& block, const CGlobalClsPtr& registry);

// A filled block handed to the start-up settings dump.
class CSystemInfo : public CAllSP {};
std::shared_ptr<CSystemInfo> make_system_info(const CGlobalClsPtr& registry);
