#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/protocol/status_records.h"
#include "platform/files/storage_protection_means.h"

namespace tessarine {

// `resources`: the service ran out of descriptors or memory, which says
// nothing about the file; the other errors are about the file.
enum class StorageGuardCaptureError { unavailable, changed, excessiveAncestry, resources };

// A storage file held open with every directory above it, so that the
// identities recorded stay those of what the path names. Immutable once built;
// closes its descriptors when the last reference goes.
class StorageGuardCapturedStorage {
public:
    static constexpr size_t kMaximumAncestors = 256;

    // Captures `path`; on failure sets `error` and returns nothing (every
    // descriptor opened so far is closed). `user` is whose lease the capture
    // serves, if any (journaled with a flag set on it).
    static std::shared_ptr<const StorageGuardCapturedStorage> capture(const std::string& path, bool localReader,
                                                                      StorageGuardCaptureError& error,
                                                                      std::optional<uint32_t> user = std::nullopt);
    ~StorageGuardCapturedStorage();
    StorageGuardCapturedStorage(const StorageGuardCapturedStorage&) = delete;
    StorageGuardCapturedStorage& operator=(const StorageGuardCapturedStorage&) = delete;

    // Both the held descriptor and the path still name the captured node.
    bool isIntact() const;
    // A new capture of the same file under its current path.
    std::shared_ptr<const StorageGuardCapturedStorage> recaptured(StorageGuardCaptureError& error) const;
    // The held file's owner and link count now; none when it cannot be examined.
    struct Standing {
        uint32_t owner = 0;
        uint64_t links = 0;
    };
    std::optional<Standing> standing() const;

    std::string path;
    StorageGuardNodeID node;
    std::vector<StorageGuardNodeID> ancestors;
    // The file's own descriptor (O_PATH) first, then one per ancestor.
    std::vector<int> descriptors;
    bool localReader = false;
    std::optional<uint32_t> user;
    // The file system's type name and whether it is read-only at the mount or
    // superblock (the mount the file lies on, not a bind mount of the file).
    std::string fileSystemType;
    bool readOnlyFileSystem = false;
    // How a reader-protected lease keeps the file unchanged.
    StorageProtectionMeans means = StorageProtectionMeans::immutableFlag;

private:
    StorageGuardCapturedStorage() = default;
};

// Why a storage at `path` cannot be captured for a reader-protected lease,
// for the log: the file system type, or an error number.
std::string describeUnprotectable(const std::string& path);

// The path the kernel reports for an open descriptor; none for a deleted file.
std::optional<std::string> descriptorPath(int fd);

bool isValidEntryName(std::string_view name) noexcept;
// A valid entry name with a storage extension (hasStorageExtension).
bool isStorageFileName(std::string_view name) noexcept;
std::optional<std::vector<std::string>> absolutePathComponents(std::string_view path);
// A valid entry name that is neither "." nor "..".
bool isPlainEntryName(std::string_view name) noexcept;

// The path-string rules of paths as clients send them: trailing slashes are
// ignored ("/a/b/" ends in "b"), the parent of "/a" is "/", and "/" stays "/".
std::string lastPathComponent(std::string_view path);
std::string deletingLastPathComponent(std::string_view path);
// `path` with one "/" between it and `name`.
std::string appendingPathComponent(std::string_view path, std::string_view name);
// EMFILE, ENFILE, ENOMEM: the examining process ran short, the file may be fine.
bool isResourceShortage(int error) noexcept;

// Whether a rename from `source` into `destinationDirectory` moves the file
// into user `uid`'s Trash (freedesktop.org layout): the destination ends in
// .local/share/Trash/files, .Trash/<uid>/files or .Trash-<uid>/files, and no
// folder on the source's way is a Trash. Only ordinary users' ids count
// (UID_MIN of /etc/login.defs, else 1000, to 2147483646).
bool isTrashDestination(const std::optional<std::string>& source,
                        const std::optional<std::string>& destinationDirectory, uint32_t uid);

}  // namespace tessarine
