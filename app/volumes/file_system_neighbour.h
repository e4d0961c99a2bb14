#pragma once

#include <QCoro/QCoroTask>

#include <string>
#include <vector>

namespace tessarine {

// One file-system module as the module listing shows it.
struct InstalledFileSystemModule {
    std::string bundleIdentifier;
    bool enabled = false;
};

// The file system as the volume manager asks it: which file-system modules
// are installed, and who owns the file behind an attached image.
class FileSystemNeighbour {
public:
    template <class T>
    using Task = QCoro::Task<T>;

    virtual ~FileSystemNeighbour() = default;

    // The installed file-system modules; throws when the listing fails.
    virtual Task<std::vector<InstalledFileSystemModule>> installedFileSystemModules() = 0;
    // Blocking: whether this user owns the file behind an attached image.
    virtual bool ownsImageFile(std::string path) = 0;
};

// A manager given none: no module is listed, and a file is this user's when
// its owner is the effective user.
class UnlistedFileSystem : public FileSystemNeighbour {
public:
    Task<std::vector<InstalledFileSystemModule>> installedFileSystemModules() override;
    bool ownsImageFile(std::string path) override;
};

}  // namespace tessarine
