/*
 * Maps a byte count known only at run time onto the fixed widths that Boost.Endian takes as
 * template arguments. One load and one store template serve both byte orders, and the four public
 * functions merely pick the order. The caller must have that many bytes at p, as no length is
 * checked here.
 */
#pragma once
// Integers of 1 to 8 bytes at unaligned places, in network byte order (every
// record and file header of the product) or little-endian (the driver port).
#include <boost/endian/conversion.hpp>

#include <cstdint>

namespace vorn {

namespace byte_order_detail {
template <boost::endian::order Order>
inline std::uint64_t load(const std::uint8_t* p, int bytes) {
  using boost::endian::endian_load;
  switch (bytes) {
    case 1: return *p;
    case 2: return endian_load<std::uint16_t, 2, Order>(p);
    // Three bytes go into the next wider type with a zero top byte: 01 02 03 reads as 0x010203
    // big-endian, 0x030201 little-endian.
    case 3: return endian_load<std::uint32_t, 3, Order>(p);
    case 4: return endian_load<std::uint32_t, 4, Order>(p);
    case 5: return endian_load<std::uint64_t, 5, Order>(p);
    case 6: return endian_load<std::uint64_t, 6, Order>(p);
    case 7: return endian_load<std::uint64_t, 7, Order>(p);
    case 8: return endian_load<std::uint64_t, 8, Order>(p);
    // Any other width reads nothing, so this 0 looks the same as a stored zero.
    default: return 0;
  }
}

template <boost::endian::order Order>
inline void store(std::uint8_t* p, std::uint64_t v, int bytes) {
  using boost::endian::endian_store;
  switch (bytes) {
    case 1: *p = static_cast<std::uint8_t>(v); break;
    case 2: endian_store<std::uint16_t, 2, Order>(p, static_cast<std::uint16_t>(v)); break;
    // Higher bytes are dropped silently: 0x12345678 in three big-endian bytes becomes 34 56 78.
    case 3: endian_store<std::uint32_t, 3, Order>(p, static_cast<std::uint32_t>(v)); break;
    case 4: endian_store<std::uint32_t, 4, Order>(p, static_cast<std::uint32_t>(v)); break;
    case 5: endian_store<std::uint64_t, 5, Order>(p, v); break;
    case 6: endian_store<std::uint64_t, 6, Order>(p, v); break;
    case 7: endian_store<std::uint64_t, 7, Order>(p, v); break;
    case 8: endian_store<std::uint64_t, 8, Order>(p, v); break;
    // Any other width leaves the destination bytes as they were.
    default: break;
  }
}
}  // namespace byte_order_detail

inline std::uint64_t read_be(const std::uint8_t* p, int bytes) {
  return byte_order_detail::load<boost::endian::order::big>(p, bytes);
}
inline void write_be(std::uint8_t* p, std::uint64_t v, int bytes) {
  byte_order_detail::store<boost::endian::order::big>(p, v, bytes);
}
inline std::uint64_t read_le(const std::uint8_t* p, int bytes) {
  return byte_order_detail::load<boost::endian::order::little>(p, bytes);
}
inline void write_le(std::uint8_t* p, std::uint64_t v, int bytes) {
  byte_order_detail::store<boost::endian::order::little>(p, v, bytes);
}

}  // namespace vorn
