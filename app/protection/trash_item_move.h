#pragma once

#include <ctime>
#include <string>

#include "app/protection/storage_guard_file_calls.h"

namespace tessarine {

// Moves entry `name` of the held folder `sourceDirectory` (`sourcePath` is
// the file's path, for the record) into a freedesktop.org Trash whose held
// "files" folder is `filesDirectory` at `filesPath`: writes
// info/<item>.trashinfo beside it (created exclusively, under the first item
// name free in both folders), then renames the entry into "files" without
// replacing anything. A failed rename removes the info file again.
// Returns the item's path in "files". Throws a POSIX PlatformError: the
// error of the info file or of the rename; ENOTSUP when the file system
// cannot rename without replacing.
std::string moveIntoTrashFolder(int sourceDirectory, const std::string& name, const std::string& sourcePath,
                                int filesDirectory, const std::string& filesPath, std::time_t deletedAt,
                                const StorageGuardFileCalls& calls = {});

// The info file's text: the original path (relative to the volume's top
// folder for a Trash there), percent-encoded, and the local deletion time.
std::string trashInfoText(const std::string& sourcePath, const std::string& filesPath, std::time_t deletedAt);

}  // namespace tessarine
