#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/tool_output.h"
#include "app/volumes/volume_types.h"
#include "base/values/uuid.h"
#include "platform/files/volume_facts.h"

namespace tessarine {

// Snapshots of the kernel's mount table (/proc/self/mountinfo) and the
// queries the volume manager and the native pipeline run over one snapshot.
struct KernelMountTable {
    struct Entry {
        std::string point;
        std::string source;
        // The type as mountinfo names it, except that the module's own
        // "fuse.tessarine" reads "tessarine".
        std::string filesystem;
        // makedev(major, minor) of the mounted file system.
        uint64_t deviceIdentifier = 0;
        // FUSE's user_id=, else 0.
        uint32_t owner = 0;
        uint32_t mountFlags = 0;
        // FUSE leaves f_fsid zero: the kernel's 64-bit mount ID where it has
        // one (Linux 6.8 and later; never reused), else mountinfo's mount ID
        // (parse() always gives that one; it may be reused after an unmount).
        uint64_t fileSystemID = 0;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    static constexpr uint32_t kReadOnly = 0x1;
    // "nobrowse" is noexec,nosuid,nodev on Linux; noexec stands for it.
    static constexpr uint32_t kDoNotBrowse = 0x100000;
    static constexpr size_t kMaxEntries = 990520;
    static constexpr int kAttempts = 3;

    // The whole table, read until two reads agree (EAGAIN after 3 attempts).
    // Throws PlatformError: EIO for an empty table, EOVERFLOW past kMaxEntries,
    // the read's errno.
    static std::vector<Entry> scan();
    // The entries of one mountinfo text, in order; lines that are not
    // mountinfo lines are skipped. Throws EOVERFLOW past kMaxEntries.
    static std::vector<Entry> parse(std::string_view mountInfo);
    static Entry entryOf(MountEntry mount);
    // Whether this kernel gives mounts IDs that are never reused.
    static bool hasUniqueMountIDs();

    // The device of the one mount at exactly `point`: with `source`, when
    // the entry's source is it; without, when it is a module mount.
    static std::optional<uint64_t> deviceIdentifier(const std::string& point, const std::optional<std::string>& source,
                                                    const std::vector<Entry>& snapshot);
    // The raw namespace mount of a native session: "<mountRoot>/Tessarine RAW
    // <UUID>". Throws ESTALE for an expected point of another form and for
    // two matches.
    static std::optional<Entry> rawNamespaceMount(const std::optional<std::string>& expectedPoint,
                                                  const Uuid& requestID, const std::vector<Entry>& snapshot,
                                                  const std::string& mountRoot);
    static bool liesOnMounts(std::optional<uint64_t> device, const std::string& path,
                             const std::vector<Entry>& entries);
    // False when nothing is mounted at the volume's point, true when exactly
    // its device and type are; throws ESTALE otherwise.
    static bool volumePresent(const NativeTVCVolume& volume, const std::vector<Entry>& snapshot);
};

// Whether `path` and `requestID` name a raw namespace mount point: directly
// below `mountRoot`, named "Tessarine RAW " and the identifier's text, in
// normal form.
bool parseRawNamespaceMountPath(const std::string& path, const Uuid& requestID, const std::string& mountRoot);

// Throws ESTALE unless the entry is a module mount, not for browsing, and
// read-only exactly when `readOnly`.
void verifyFSKitMountDescriptor(const KernelMountTable::Entry& entry, bool readOnly);

// The attached images, then one record per module mount of a ".tvc" file.
std::vector<AttachedImage> combineExistingTVCMounts(const std::vector<AttachedImage>& images,
                                                    const std::vector<ExistingFSKitMount>& mounts,
                                                    const std::string& mountRoot);

// The mountinfo text, read whole (throws the read's errno); the second form
// reads into `text`, reusing its room.
std::string readMountInfoText(const char* path);
void readMountInfoText(const char* path, std::string& text);

// This process's mount table as last read (see currentMountTable); throws
// when it cannot be read.
std::shared_ptr<const std::string> currentMountInfoText();

}  // namespace tessarine
