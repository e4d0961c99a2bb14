#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tessarine::ntfs {

// What one $LogFile restart page says about the journal.
struct RestartPageSummary {
    uint32_t systemPageSize;
    uint16_t majorVersion;
    uint16_t minorVersion;
    bool clean;
};

// Parses the restart page at `page` with `available` bytes readable there.
// Every field is hostile: none when any offset, length or fixup fails.
std::optional<RestartPageSummary> parseRestartPage(const uint8_t* page, size_t available);

}  // namespace tessarine::ntfs
