#pragma once
// Interface of the text plug-in.
#include <string>

#include "vorn/api.h"

class VORN_API CLocale {
 public:
  virtual ~CLocale() = default;
  // slot 0: the text in the current language; English passes through.
  virtual std::string locale_get_text(const std::string& text) = 0;
  // op1: called once after the configuration started; nothing to prepare here.
  virtual void locale_start() = 0;
};
