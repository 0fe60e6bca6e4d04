#pragma once
// Reading a whole file in large chunks, for digests and signatures of big files.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vorn::crypto {

// Hands fn successive chunks of the file's bytes; throws std::runtime_error
// naming the file when it cannot be opened or read, or is not a regular file.
// The file is opened without following a final link and without blocking,
// and its kind is checked on that descriptor.
void read_file_chunks(const std::string& path,
                      const std::function<void(const std::uint8_t*, std::size_t)>& fn);
// The same for an open descriptor, read from offset 0; name is for messages.
void read_fd_chunks(int fd, const std::string& name,
                    const std::function<void(const std::uint8_t*, std::size_t)>& fn);
// The same for a descriptor the caller has found a regular file of size bytes
// (a file that grew since is still read to its end).
void read_regular_fd_chunks(int fd, std::uint64_t size, const std::string& name,
                            const std::function<void(const std::uint8_t*, std::size_t)>& fn);

}  // namespace vorn::crypto
