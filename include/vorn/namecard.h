#pragma once
// The older client library: reports the product's display name.
#include <memory>
#include <string>

#include "vorn/api.h"

class VORN_API CNamecard {
 public:
  virtual ~CNamecard() = default;
  virtual bool init() = 0;
  // UTF-8.
  virtual std::string get_product_name() = 0;
};
using CNamecardPtr = std::shared_ptr<CNamecard>;

// The library's export "init": builds an object for the path into *out.
using namecard_init_fn = void (*)(const std::wstring* path, CNamecardPtr* out);
