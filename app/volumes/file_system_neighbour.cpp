/*
 * Answers with an empty module list and a plain stat call.
 */
#include "app/volumes/file_system_neighbour.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tessarine {

QCoro::Task<std::vector<InstalledFileSystemModule>> UnlistedFileSystem::installedFileSystemModules() { co_return {}; }

bool UnlistedFileSystem::ownsImageFile(std::string path) {
    struct stat status {};
    // A path that stat cannot examine counts as not owned.
    return ::stat(path.c_str(), &status) == 0 && status.st_uid == ::geteuid();
}

}  // namespace tessarine
