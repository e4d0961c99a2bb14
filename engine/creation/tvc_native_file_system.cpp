/*
 * Answers questions about the file systems a container can carry: their stored name, title,
 * formatter personality and permitted sizes. One switch holds the texts, and the lookups read from
 * it in both directions, so a raw value written by rawValue is found again by fromRaw. A second
 * switch holds the size rules. No state is kept. A new enumerator needs an entry in both switches
 * and in allCases, or fromRaw won't find it.
 */
#include "engine/creation/tvc_native_file_system.h"

namespace tessarine {
namespace {

constexpr uint64_t kMiB = 1 << 20;
// 2^63 - 2^31 bytes, which is 9223372034707292160.
constexpr uint64_t kLargestHfsOrApfs = (uint64_t(1) << 63) - (uint64_t(1) << 31);

struct Facts {
    std::string_view raw;
    std::string_view personality;  // empty: none
    std::string_view title;
};

Facts factsOf(TVCNativeFileSystem fileSystem) noexcept {
    switch (fileSystem) {
        case TVCNativeFileSystem::automatic:
            return {"automatic", "", "Automatic (FAT/exFAT)"};
        case TVCNativeFileSystem::fat:
            return {"fat", "MS-DOS", "MS-DOS (FAT)"};
        case TVCNativeFileSystem::exfat:
            return {"exfat", "ExFAT", "ExFAT"};
        case TVCNativeFileSystem::hfsPlus:
            return {"hfsPlus", "HFS+", "Mac OS Extended"};
        case TVCNativeFileSystem::journaledHFSPlus:
            return {"journaledHFSPlus", "Journaled HFS+", "Mac OS Extended (Journaled)"};
        case TVCNativeFileSystem::hfsX:
            return {"hfsX", "Case-sensitive HFS+", "Mac OS Extended (Case-sensitive)"};
        case TVCNativeFileSystem::journaledHFSX:
            return {"journaledHFSX", "Case-sensitive Journaled HFS+", "Mac OS Extended (Case-sensitive, Journaled)"};
        case TVCNativeFileSystem::apfs:
            return {"apfs", "APFS", "APFS"};
        case TVCNativeFileSystem::caseSensitiveAPFS:
            return {"caseSensitiveAPFS", "Case-sensitive APFS", "APFS (Case-sensitive)"};
    }
    // Reached only by a value outside the enumerators, for instance one cast from an integer.
    return {"", "", ""};
}

}  // namespace

std::string_view TVCNativeFileSystems::rawValue(TVCNativeFileSystem fileSystem) noexcept {
    return factsOf(fileSystem).raw;
}

std::string_view TVCNativeFileSystems::title(TVCNativeFileSystem fileSystem) noexcept {
    return factsOf(fileSystem).title;
}

std::optional<TVCNativeFileSystem> TVCNativeFileSystems::fromRaw(std::string_view raw) noexcept {
    // The match is exact and case-sensitive: "hfsPlus" is found, "HFSPlus" gives nullopt.
    for (TVCNativeFileSystem fileSystem : allCases)
        if (factsOf(fileSystem).raw == raw) return fileSystem;
    return std::nullopt;
}

std::optional<std::string_view> TVCNativeFileSystems::diskutilPersonality(TVCNativeFileSystem fileSystem) noexcept {
    std::string_view personality = factsOf(fileSystem).personality;
    // runCreation takes nullopt as the sign to skip the temporary image.
    if (personality.empty()) return std::nullopt;
    return personality;
}

bool TVCNativeFileSystems::supports(TVCNativeFileSystem fileSystem, uint64_t size) noexcept {
    if (size % 512 != 0) return false;
    switch (fileSystem) {
        case TVCNativeFileSystem::automatic:
            // Sizes from 15 MiB to 17 MiB are refused, both ends included: 16 MiB fails, 17 MiB +
            // 512 bytes passes.
            return size >= 10 * kMiB && (size < 15 * kMiB || size > 17 * kMiB);
        case TVCNativeFileSystem::fat:
            return size >= 32768 && size <= (uint64_t(1) << 43);
        case TVCNativeFileSystem::exfat:
            return size >= kMiB && size <= (uint64_t(1) << 57);
        case TVCNativeFileSystem::hfsPlus:
            return size >= 512 * 1024 && size <= kLargestHfsOrApfs;
        case TVCNativeFileSystem::journaledHFSPlus:
        case TVCNativeFileSystem::journaledHFSX:
            return size >= 9 * kMiB && size <= kLargestHfsOrApfs;
        case TVCNativeFileSystem::hfsX:
            return size >= 4 * kMiB && size <= kLargestHfsOrApfs;
        case TVCNativeFileSystem::apfs:
        case TVCNativeFileSystem::caseSensitiveAPFS:
            // APFS needs whole 4096-byte blocks on top of the 512-byte rule, so 8 MiB + 512 bytes
            // passes the first check and fails here.
            return size >= 8 * kMiB && size <= kLargestHfsOrApfs && size % 4096 == 0;
    }
    return false;
}

}  // namespace tessarine
