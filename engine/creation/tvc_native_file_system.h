#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessarine {

// The file systems a new container can carry besides the engine's own
// FAT/exFAT formatting; the raw value is the case name.
enum class TVCNativeFileSystem {
    automatic,
    fat,
    exfat,
    hfsPlus,
    journaledHFSPlus,
    hfsX,
    journaledHFSX,
    apfs,
    caseSensitiveAPFS,
};

struct TVCNativeFileSystems {
    static constexpr TVCNativeFileSystem allCases[] = {
        TVCNativeFileSystem::automatic,
        TVCNativeFileSystem::fat,
        TVCNativeFileSystem::exfat,
        TVCNativeFileSystem::hfsPlus,
        TVCNativeFileSystem::journaledHFSPlus,
        TVCNativeFileSystem::hfsX,
        TVCNativeFileSystem::journaledHFSX,
        TVCNativeFileSystem::apfs,
        TVCNativeFileSystem::caseSensitiveAPFS,
    };
    static std::string_view rawValue(TVCNativeFileSystem fileSystem) noexcept;
    static std::optional<TVCNativeFileSystem> fromRaw(std::string_view raw) noexcept;
    // The name shown to the user.
    static std::string_view title(TVCNativeFileSystem fileSystem) noexcept;
    // The formatter's personality name; none for automatic.
    static std::optional<std::string_view> diskutilPersonality(TVCNativeFileSystem fileSystem) noexcept;
    // Whether a file system of that many bytes can be made (multiples of 512 only).
    static bool supports(TVCNativeFileSystem fileSystem, uint64_t size) noexcept;
};

}  // namespace tessarine
