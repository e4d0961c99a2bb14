#pragma once

#include "app/volumes/file_system_neighbour.h"

namespace tessarine {

// The windowed application's file system: the file-system host as the module
// listing finds it installed, and this user's files as a manager given none
// knows them.
class ListedFileSystem final : public UnlistedFileSystem {
public:
    Task<std::vector<InstalledFileSystemModule>> installedFileSystemModules() override;
};

}  // namespace tessarine
