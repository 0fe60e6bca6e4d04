#pragma once
// The commands the tool carries out through the plug-ins directly: digests,
// packages, signatures, the key-password test, Base64, the wicket trigger,
// the driver stop and the copy of a file object's security.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "frame.h"

namespace vorn::fixwright {

// The eight digest ids of the crypto plug-in with their printed labels.
struct DigestId {
  std::uint32_t id;
  const char* option;
  const char* label;
};
const std::vector<DigestId>& digest_ids();

// A secret given on the command line: "?" asks for it without echo,
// "file:<path>" takes the first line of a file, "fd:<n>" the first line from
// a descriptor, "pass:<text>" and any other text are the secret itself (with
// a warning that other users can see a command line).
std::string secret_value(CUtility& utility, const std::string& value, const std::string& prompt);

class CToolActions {
 public:
  explicit CToolActions(const CGlobalClsPtr& registry);

  void digests(const std::filesystem::path& file, const std::vector<DigestId>& ids);
  void compress(const std::filesystem::path& source);
  void decompress(const std::filesystem::path& source);
  void sign(const std::filesystem::path& target, const std::filesystem::path& cert,
            const std::filesystem::path& key, const std::string& password_value);
  void verify(const std::filesystem::path& target, const std::filesystem::path& signer_cert,
              const std::filesystem::path& root_ca);
  void test_private_key(const std::filesystem::path& key);
  void base64_encode(const std::string& value, bool is_file, const std::filesystem::path& file);
  void base64_decode(const std::string& value, bool is_file, const std::filesystem::path& file);
  void trigger_wicket(const std::filesystem::path& root, const std::string& password_value);
  void stop_driver(const std::string& name);
  void copy_security(const std::string& source_value, const std::filesystem::path& source_path, bool source_is_text,
                     const std::filesystem::path& destination, bool protect);

 private:
  CGlobalClsPtr registry_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCrypto> crypto_;
  std::shared_ptr<CWinchore> winchore_;
};

}  // namespace vorn::fixwright
