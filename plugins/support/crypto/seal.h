#pragma once
// Streams sealed with the installation's data key (sealed_stream.md).
#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>

#include "vorn/crypto.h"

namespace vorn::crypto {

using DataKey = std::array<std::uint8_t, 32>;

// The key file: exactly 32 bytes. Throws, naming the file, when it is
// missing or has another size.
DataKey read_data_key(const std::filesystem::path& key_file);

std::shared_ptr<CSealWriter> make_seal_writer(std::ostream& out, const DataKey& key);
std::shared_ptr<CSealReader> make_seal_reader(std::istream& in, const DataKey& key);

// The first bytes of a sealed stream.
bool starts_sealed(const std::uint8_t* data, std::size_t size);

}  // namespace vorn::crypto
