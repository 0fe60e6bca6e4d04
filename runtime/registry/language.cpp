/*
 * Translates text through the registry's locale, which is looked up on use and then kept. Until a
 * locale is published, text comes back untranslated and the next call looks again.
 */
#include "vorn/language.h"

#include <stdexcept>

#include "vorn/locale.h"

CLanguage::CLanguage(const CGlobalClsPtr& registry) {
  if (!registry) throw std::runtime_error("[cl]Bad global class!");
  registry_ = registry;
}

CLanguage::~CLanguage() = default;

std::string CLanguage::translate(const std::string& text) {
  if (bound_.load(std::memory_order_acquire)) return locale_->locale_get_text(text);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!locale_) locale_ = registry_->get_locale();
  if (!locale_) return text;
  // Set after locale_: the release pairs with the acquire above, so a thread that sees true can
  // use locale_ without the mutex.
  bound_.store(true, std::memory_order_release);
  return locale_->locale_get_text(text);
}
