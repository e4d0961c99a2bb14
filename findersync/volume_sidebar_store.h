#pragma once

#include <optional>

#include "findersync/volume_sidebar_snapshot.h"

namespace tessarine {

// The folder both sides share (0700, this user's, under the runtime
// directory) and the file in it that holds the snapshot (0600). A new
// snapshot is renamed over the file: readers watching the folder see the
// move and read the old file or the new one whole.
inline constexpr const char* kVolumeSidebarSuite = "group.com.ombrix.tessarinemount.fileprovider";
inline constexpr const char* kVolumeSidebarStateName = "VolumeSidebarState-v1";

// The stored snapshot when the folder opens, the file reads and decodes and
// the snapshot is valid; none otherwise. Logs nothing.
std::optional<VolumeSidebarSnapshot> readVolumeSidebarSnapshot();

// Validates, encodes and stores `snapshot` through to the disk. An invalid
// snapshot or a folder that cannot be opened throws PlatformError
// (NSCocoaErrorDomain, 513) and changes nothing; an encoding error is thrown
// as it comes; a failed write throws its POSIX error and leaves the stored
// file as it was.
void writeVolumeSidebarSnapshot(const VolumeSidebarSnapshot& snapshot);

}  // namespace tessarine
