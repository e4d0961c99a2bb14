#pragma once

#include <cstddef>
#include <cstdint>

namespace tessarine::apfs {

// A B-tree that is one root leaf in one 4096-byte block: the table of
// contents right after the 56-byte node header, keys after it, values
// counted back from the tree information that closes the block.
class RootLeaf {
public:
    static constexpr uint16_t kFlagRoot = 1;
    static constexpr uint16_t kFlagLeaf = 2;
    static constexpr uint16_t kFlagFixed = 4;

    // Checks the table space for `entrySize`-byte table entries (5 when the
    // table does not fit or cannot hold the keys).
    RootLeaf(const uint8_t* node, size_t entrySize);

    static uint16_t flags(const uint8_t* node);
    static uint16_t level(const uint8_t* node);

    uint32_t keyCount() const { return keyCount_; }
    const uint8_t* tableEntry(uint32_t i) const { return node_ + kHeader + tableOffset_ + entrySize_ * i; }
    // Bytes between the table's end and the tree information.
    size_t space() const { return kArea - tableOffset_ - tableLength_; }
    // A key at offset k (k <= space(), space() - k >= length checked by the caller).
    const uint8_t* key(size_t k) const { return node_ + kHeader + tableOffset_ + tableLength_ + k; }
    // A value at offset v from the tree information (v <= space() checked by the caller).
    const uint8_t* value(size_t v) const { return node_ + kHeader + kArea - v; }

private:
    static constexpr size_t kHeader = 56;
    static constexpr size_t kArea = 4000;  // a root's block less its header and tree information

    const uint8_t* node_;
    size_t entrySize_;
    uint32_t keyCount_;
    size_t tableOffset_;
    size_t tableLength_;
};

}  // namespace tessarine::apfs
