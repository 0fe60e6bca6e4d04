#pragma once
// The digest of a received file, fed with each block as it is written in
// order, so that the finished file need not be read again to be checked.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorn::bytebarge {

class RunningHash {
 public:
  // For the algorithm by its OpenSSL name (what the crypto plug-in names it);
  // null when OpenSSL has no such digest, and the file is hashed afterwards.
  static std::unique_ptr<RunningHash> make(const std::string& algorithm);
  ~RunningHash();
  void update(const void* data, std::size_t size);
  // The digest's bytes (the crypto plug-in makes its text).
  std::vector<std::uint8_t> finish();

 private:
  struct State;
  explicit RunningHash(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vorn::bytebarge
