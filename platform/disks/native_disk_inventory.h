#pragma once

// Answers from a disk's property-list description (the keys the disk
// inventory adapter fills from sysfs, the mount table and libblkid): whether a
// device is the expected image and which file system a device carries. Pure
// functions; refusals are POSIX PlatformErrors, and data that is no property
// list at all is refused as the parser's error.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessarine::TVCNativeDiskInventory {

struct FileSystem {
    std::string type;  // as the description spells it
    std::optional<std::string> uuid;
    std::optional<std::string> mountPoint;

    friend bool operator==(const FileSystem&, const FileSystem&) = default;
};

// The error of data the property-list parser cannot read.
inline constexpr const char* kPropertyListErrorDomain = "tessarine.PropertyList";

// The file system of one device (/dev/loopN or /dev/loopNpM), none when it
// carries none. ESTALE for a description of anything else or a value of the
// wrong type, ENOTSUP for a type not accepted here, EBUSY for a mounted
// device unless allowMounted.
std::optional<FileSystem> fileSystem(std::span<const uint8_t> data, std::string_view device, bool allowMounted);

// Throws unless the description is of the whole, unmounted disk image
// /dev/loopN of exactly `length` bytes (1 to 2^63 - 1) with the expected
// writability: ESTALE for a mismatch, EROFS for the writability, EBUSY for a
// mounted image.
void validateSourceImage(std::span<const uint8_t> data, std::string_view device, uint64_t length, bool writable);

}  // namespace tessarine::TVCNativeDiskInventory
