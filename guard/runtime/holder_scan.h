#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "guard/protocol/status_records.h"

namespace tessarine {

// No process other than through O_PATH descriptors has the file open or
// mapped; false when /proc cannot be read. `mountID` (STATX_MNT_ID of the
// file) tells the superblock's device, which is what maps lines show; without
// it the node's own device stands in.
bool fileHoldersAbsent(const StorageGuardNodeID& node, std::optional<uint64_t> mountID = std::nullopt);
// The same for many files in one pass over /proc: for each (node, mount ID),
// whether some process holds it; none when /proc cannot be read.
std::optional<std::vector<bool>> fileHolders(
    const std::vector<std::pair<StorageGuardNodeID, std::optional<uint64_t>>>& files);

// The mount ID of an open file; none where the kernel does not tell.
std::optional<uint64_t> mountIDOf(int fd);

// One line of /proc/PID/maps as far as the scan needs it.
struct ProcessMapsLine {
    std::string_view range;
    uint64_t device = 0;
    uint64_t inode = 0;
};
std::optional<ProcessMapsLine> parseProcessMapsLine(std::string_view line);

// Whether a maps line may map `node`: its inode on the node's device or on
// `superblockDevice`. Any user can serve a FUSE file carrying a victim's
// inode number, so the number alone says nothing.
bool mapsLineMayMap(const ProcessMapsLine& line, const StorageGuardNodeID& node, uint64_t superblockDevice);

}  // namespace tessarine
