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
#include <vector>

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

// The devices of the whole disk image /dev/loopN that may hold a mountable
// volume, from the disk tool's "list -plist": the disk itself and its
// partitions loopNpM (except EFI ones), and the volumes of APFS containers
// stored only on them; sorted as texts, without duplicates. EINVAL for any
// malformed, ambiguous or foreign entry; EAGAIN when `requireCompleteAPFS`
// and an APFS partition has no container in the listing yet.
std::vector<std::string> candidates(std::span<const uint8_t> data, std::string_view device, bool requireCompleteAPFS);

}  // namespace tessarine::TVCNativeDiskInventory
