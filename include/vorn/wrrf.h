#pragma once
// The restore request: the payload with which host A asks host B for a good
// copy of one object (restore_request_format.md beside its codec). Made by
// CTunables::create_wrrf; the codec keeps no state of its own.
#include <cstdint>
#include <memory>
#include <string>

#include "vorn/api.h"
#include "vorn/utility.h"

// Hash-algorithm ids from this value on are refused by the readers.
constexpr std::uint32_t WRRF_BAD_HASH_ALGORITHM = 9;

class VORN_API CWRRF {
 public:
  virtual CBufPtr& to_buffer(CBufPtr& out, std::uint32_t hash_algorithm, const std::string& wanted_hash,
                             const std::string& obj_path) = 0;
  // The readers refuse (std::runtime_error) a buffer shorter than its header,
  // or than the lengths it announces.
  virtual bool is_from_windows(const CBufPtr& buf) = 0;
  virtual std::uint32_t get_hash_algorithm(const CBufPtr& buf) = 0;
  virtual std::string& get_wanted_hash(std::string& out, const CBufPtr& buf) = 0;
  // The object's path relative to the policy's directory, in this platform's
  // form; refused when absolute, rooted, holding a ".." element or NUL.
  virtual std::string& get_obj_path(std::string& out, const CBufPtr& buf) = 0;

  // --- confinement of the requested object
  // The requested object's full path under policy_dir; refused when it would
  // lie outside it, as written or through a link among its parent directories.
  virtual std::wstring get_obj_full_path(const std::wstring& policy_dir, const CBufPtr& buf) = 0;
  // The same, giving also the relative path read on the way (get_obj_path).
  virtual std::wstring get_obj_full_path(const std::wstring& policy_dir, const CBufPtr& buf,
                                         std::string& relative) = 0;

 protected:
  ~CWRRF() = default;
};
