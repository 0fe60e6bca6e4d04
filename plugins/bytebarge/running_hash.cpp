/*
 * Computes a digest piece by piece through OpenSSL's EVP interface. A caller gets an object from
 * make(), feeds it in data order with update(), then calls finish() once.
 */
#include "running_hash.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace vorn::bytebarge {

// Members are destroyed in reverse order, so the context goes before the algorithm it was set up
// with.
struct RunningHash::State {
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md{nullptr, &EVP_MD_free};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

RunningHash::RunningHash(std::unique_ptr<State> state) : state_(std::move(state)) {}
RunningHash::~RunningHash() = default;

std::unique_ptr<RunningHash> RunningHash::make(const std::string& algorithm) {
  auto s = std::make_unique<State>();
  s->md.reset(EVP_MD_fetch(nullptr, algorithm.c_str(), nullptr));
  if (!s->md || !s->ctx || EVP_DigestInit_ex2(s->ctx.get(), s->md.get(), nullptr) != 1) return nullptr;
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<RunningHash>(new RunningHash(std::move(s)));
}

void RunningHash::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(state_->ctx.get(), data, size) != 1) throw std::runtime_error("digest update failed");
}

std::vector<std::uint8_t> RunningHash::finish() {
  std::vector<std::uint8_t> md(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), md.data(), &len) != 1) throw std::runtime_error("digest final failed");
  // The buffer starts at the largest digest size and is cut to the length OpenSSL reports, such as
  // 32 bytes for SHA-256.
  md.resize(len);
  return md;
}

}  // namespace vorn::bytebarge
