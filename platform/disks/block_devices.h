#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine {

inline constexpr const char* kSysBlockClassPath = "/sys/class/block";

// A block device as sysfs shows it under /sys/class/block/<name>.
struct BlockDeviceEntry {
    std::string name;
    uint64_t device = 0;                   // dev_t of the node, all 64 bits
    bool wholeDisk = false;                // no "partition" attribute
    std::optional<uint64_t> diskSequence;  // "diskseq", where the kernel has it

    friend bool operator==(const BlockDeviceEntry&, const BlockDeviceEntry&) = default;
};

// The entry for a kernel device name, or none when there is no such device or
// the name is not a single path component (empty, ".", "..", or holding "/"
// or a zero byte). Unreadable attributes count as no such device.
std::optional<BlockDeviceEntry> blockDeviceNamed(std::string_view name, const std::string& root = kSysBlockClassPath);

// The disk sequence number of an open block device (BLKGETDISKSEQ), or none
// when the kernel does not tell it or it is 0.
std::optional<uint64_t> diskSequenceOfDescriptor(int fd) noexcept;

}  // namespace tessarine
