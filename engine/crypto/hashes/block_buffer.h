#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The buffering shared by the Merkle-Damgard cores: bytes collect in a block
// buffer, and every run of whole blocks goes to the compression in one call
// (so the accelerated compressions see as many blocks as possible at once).
// `count` is the number of message bytes taken so far.
template <size_t BlockSize, typename Compress>
void block_buffer_update(uint8_t* buffer, uint64_t& count, const uint8_t* data, size_t length, Compress compress) {
    if (!length) return;
    size_t used = static_cast<size_t>(count % BlockSize);
    count += length;
    if (used) {
        size_t take = BlockSize - used < length ? BlockSize - used : length;
        std::memcpy(buffer + used, data, take);
        data += take;
        length -= take;
        if (used + take < BlockSize) return;
        compress(buffer, size_t{1});
    }
    if (length >= BlockSize) {
        compress(data, length / BlockSize);
        data += length - length % BlockSize;
        length %= BlockSize;
    }
    if (length) std::memcpy(buffer, data, length);
}

// Final padding: 0x80, zeros, then the message length in bits written by
// `storeLength` into the last `LengthBytes` bytes of the block.
template <size_t BlockSize, size_t LengthBytes, typename Compress, typename StoreLength>
void block_buffer_pad(uint8_t* buffer, uint64_t count, Compress compress, StoreLength storeLength) {
    size_t used = static_cast<size_t>(count % BlockSize);
    buffer[used++] = 0x80;
    if (used > BlockSize - LengthBytes) {
        std::memset(buffer + used, 0, BlockSize - used);
        compress(buffer, size_t{1});
        used = 0;
    }
    std::memset(buffer + used, 0, BlockSize - LengthBytes - used);
    storeLength(buffer + BlockSize - LengthBytes);
    compress(buffer, size_t{1});
}
