#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// Words of a fixed byte order at any address (memcpy, so unaligned bytes are
// fine). Each compiles to one load or store, with a byte swap where the
// machine's order differs.

namespace byte_order_detail {

inline uint16_t swap(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t swap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t swap(uint64_t v) { return __builtin_bswap64(v); }

template <typename T, std::endian Order>
inline T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return Order == std::endian::native ? v : swap(v);
}

template <typename T, std::endian Order>
inline void store(uint8_t* p, T v) {
    if (Order != std::endian::native) v = swap(v);
    std::memcpy(p, &v, sizeof v);
}

}  // namespace byte_order_detail

inline uint16_t load_le16(const uint8_t* p) { return byte_order_detail::load<uint16_t, std::endian::little>(p); }
inline uint32_t load_le32(const uint8_t* p) { return byte_order_detail::load<uint32_t, std::endian::little>(p); }
inline uint64_t load_le64(const uint8_t* p) { return byte_order_detail::load<uint64_t, std::endian::little>(p); }
inline uint16_t load_be16(const uint8_t* p) { return byte_order_detail::load<uint16_t, std::endian::big>(p); }
inline uint32_t load_be32(const uint8_t* p) { return byte_order_detail::load<uint32_t, std::endian::big>(p); }
inline uint64_t load_be64(const uint8_t* p) { return byte_order_detail::load<uint64_t, std::endian::big>(p); }

inline void store_le16(uint8_t* p, uint16_t v) { byte_order_detail::store<uint16_t, std::endian::little>(p, v); }
inline void store_le32(uint8_t* p, uint32_t v) { byte_order_detail::store<uint32_t, std::endian::little>(p, v); }
inline void store_le64(uint8_t* p, uint64_t v) { byte_order_detail::store<uint64_t, std::endian::little>(p, v); }
inline void store_be16(uint8_t* p, uint16_t v) { byte_order_detail::store<uint16_t, std::endian::big>(p, v); }
inline void store_be32(uint8_t* p, uint32_t v) { byte_order_detail::store<uint32_t, std::endian::big>(p, v); }
inline void store_be64(uint8_t* p, uint64_t v) { byte_order_detail::store<uint64_t, std::endian::big>(p, v); }
