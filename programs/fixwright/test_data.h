#pragma once
// Test data: a file of random bytes, and a file's bytes as hexadecimal
// byte literals, sixteen to a line.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "vorn/global_cls.h"

namespace vorn::fixwright {

class CGenerateRandomFile {
 public:
  explicit CGenerateRandomFile(const CGlobalClsPtr& registry);
  void generate(const std::filesystem::path& path, std::uint64_t size);

 private:
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCrypto> unused_;
};

class CBinToHex {
 public:
  // The largest source converted.
  static constexpr std::uint64_t kSourceLimit = 104857600;

  explicit CBinToHex(const CGlobalClsPtr& registry);
  // An empty destination is the source's name with ".txt" appended.
  void convert(const std::filesystem::path& source, std::filesystem::path destination);

 private:
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCrypto> crypto_;
};

}  // namespace vorn::fixwright
