#pragma once
// The operation record: one operation on a protected object.
#include <cstdint>
#include <memory>
#include <string>

#include "vorn/api.h"

class VORN_API CARP {
 public:
  virtual ~CARP() = default;
  virtual void set_obj_path(const std::wstring& path) = 0;
  virtual void set_obj_path_new(const std::wstring& path) = 0;
  virtual void set_sfop(std::uint32_t code) = 0;
  virtual void set_pos(std::uint32_t pos) = 0;
  virtual void set_source(std::uint32_t source) = 0;
  virtual std::uint8_t get_is_dir() = 0;
  virtual const std::string& get_correct_hash() = 0;

  // --- template records of a monitor policy ---
  virtual void set_obj_path_dir(const std::wstring& path, std::uint8_t is_dir) = 0;
};
using CARPPtr = std::shared_ptr<CARP>;
