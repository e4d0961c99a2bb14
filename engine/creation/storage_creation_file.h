#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/creation/storage_creation_ownership.h"

namespace tessarine {

class StorageCreationControl;

// What recognises a file-system object again: device, inode and birth time
// (zeros where the file system keeps none). The size rides along.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t birthSeconds = 0;
    uint32_t birthNanoseconds = 0;
    uint64_t size = 0;
    bool sameObject(const FileIdentity& other) const noexcept {
        return device == other.device && inode == other.inode && birthSeconds == other.birthSeconds &&
               birthNanoseconds == other.birthNanoseconds;
    }
};

// A new storage file written under a private staging directory beside its
// destination (".tessarine-create-<UUID>/data.partial") and made visible under
// the destination name only when complete: by an exclusive rename, a checked
// rename on SMB shares, or a supervised copy on exFAT. Every object it created
// is recognised by identity before it is renamed, copied or removed.
// Throws PlatformError (POSIX), StorageBuildPolicyError,
// StorageCreationPublicationError or CancellationError.
class StorageCreationFile {
public:
    // Constructed: the staging file exists, `descriptor()` is open read-write.
    // A failed construction cleans up after itself.
    StorageCreationFile(const std::string& path, bool allowSMBCheckedRename,
                        std::shared_ptr<StorageCreationOwnership> ownership,
                        std::optional<FileIdentity> expectedParentIdentity, uint64_t plannedSize);
    ~StorageCreationFile();
    StorageCreationFile(const StorageCreationFile&) = delete;
    StorageCreationFile& operator=(const StorageCreationFile&) = delete;

    void publish(StorageCreationControl* control);
    // Closes what is open and removes what was created and not published;
    // answers the decisive clean-up failure. Call once.
    std::exception_ptr discard() noexcept;

    int descriptor() const noexcept { return descriptor_; }
    // The caller takes the descriptor over (it then closes it).
    int releaseDescriptor() noexcept;
    bool published() const noexcept { return published_; }
    bool usesSMBCheckedRename() const noexcept { return usesSMBCheckedRename_; }
    bool usesExFATCopy() const noexcept { return usesExFATCopy_; }
    const std::string& parentPath() const noexcept { return parentPath_; }
    const std::string& destination() const noexcept { return destination_; }
    const std::string& stagingName() const noexcept { return stagingName_; }
    static constexpr const char* temporaryName = "data.partial";

    // Runs after each copied chunk of the exFAT route with the bytes copied so
    // far, the total and the control; may fail the copy (the copy diagnostic's
    // injection, tests).
    std::function<void(uint64_t copied, uint64_t total, StorageCreationControl* control)> copyCheckpoint;

    // The status of an object, as identity; answers 0 or an error number.
    static int identityOf(int fd, FileIdentity& identity) noexcept;
    static int identityAt(int directory, const char* name, bool followLinks, FileIdentity& identity) noexcept;

private:
    void construct(const std::string& path, std::optional<FileIdentity> expectedParentIdentity, uint64_t plannedSize);
    void verifyBeforePublication(FileIdentity& staged) const;
    void renameIntoPlace();
    void copyIntoPlace(StorageCreationControl* control, uint64_t length);

    int parent_ = -1;
    int directory_ = -1;
    int descriptor_ = -1;
    std::string parentPath_;
    std::string destination_;
    std::string stagingName_;
    std::optional<FileIdentity> fileIdentity_, directoryIdentity_, parentIdentity_;
    bool published_ = false;
    bool usesSMBCheckedRename_ = false;
    bool usesExFATCopy_ = false;
    bool allowSMBCheckedRename_ = false;
    std::shared_ptr<StorageCreationOwnership> ownership_;
    int publicationDescriptor_ = -1;
    std::optional<FileIdentity> publicationIdentity_;
    bool discarded_ = false;
};

}  // namespace tessarine
