#pragma once
// Interface of the self-update plug-in. Callers in other modules reach the
// operations by this order.
#include <string>

#include "vorn/api.h"

class VORN_API CUpdate {
 public:
  virtual ~CUpdate() = default;
  // Replaces the scheduled runs with those of the current configuration.
  virtual void start() = 0;
  // One update run; false exactly when it handed over to the upgrade program,
  // after which the caller must let the product exit.
  virtual bool update(bool forced, bool download_only, bool avdb) = 0;
  // Always empty.
  virtual const std::string& get_cached_string() = 0;
  // Returns at once; the run starts about 3 s later on a thread of its own
  // and asks the product to exit when it handed over.
  virtual void update_async(bool forced, bool download_only, bool avdb) = 0;
  // One GET of url; the body (decompressed when asked) replaces the file at
  // path once it has arrived whole, the earlier content kept as path + ".old".
  virtual bool download(const std::string& url, const std::wstring& path, bool decompress) = 0;
  // A detached PKCS#7 signature of the file by the installation's update CA.
  virtual bool verify_signature(const std::wstring& file, const std::wstring& signature) = 0;
};
