#pragma once

// The command-line eject of a storage mounted through the file-system
// module: open the storage behind the mount, unmount it, verify that nothing
// serves the file any more and clear this computer's in-use mark, and close
// the storage file in every outcome.

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/interface/policy/storage_url.h"
#include "engine/interface/sources/storage_source_access.h"
#include "platform/files/volume_facts.h"

namespace tessarine {

struct CLIStorageEject {
    // One mount of the module: its mount point, its source as the table shows
    // it, and the two words of its file system's identifier (the device
    // numbers of the FUSE connection).
    struct NativeMount {
        std::string point;
        std::string source;
        int32_t id0 = 0;
        int32_t id1 = 0;
        friend bool operator==(const NativeMount&, const NativeMount&) = default;
    };
    using DeviceMap = std::map<std::string, std::string>;
    using MarkTest = std::function<bool(std::string_view mark)>;
    // The module's mounts right now; throws when the table cannot be read.
    using MountScan = std::function<std::vector<NativeMount>()>;
    // Unmounts the volume at the URL and waits until its host is gone.
    using Unmount = std::function<QCoro::Task<void>(StorageURL mountPoint)>;

    // The fuse.tessarine entries of /proc/self/mountinfo.
    static std::vector<MountEntry> moduleMountEntries();
    static std::vector<NativeMount> fskitMounts();

    // The storage file behind a source: a "/dev/" source through the device
    // map (EIO when it is not there), an absolute path as it is, a file URL's
    // path; none for any other source.
    static std::optional<std::string> sourcePath(const std::string& source, const DeviceMap& devices);

    // The open storage file behind one module mount. A source that no longer
    // leads to a file (a folder above it renamed since the mount) leaves the
    // backing without a descriptor: the mount still ejects, and no mark is
    // cleared.
    class Backing {
    public:
        // EINVAL when no module mount is at the point, EIO for an unknown
        // device, EACCES when the file cannot be opened, EBUSY when it is no
        // regular file or the mount changed between the two scans. Blocking.
        Backing(const std::string& mountPoint, const DeviceMap& devices, const MountScan& scan);
        ~Backing();
        Backing(const Backing&) = delete;
        Backing& operator=(const Backing&) = delete;

        // Closes the descriptor once; later calls do nothing.
        void closeDescriptor();

        int descriptor() const noexcept { return descriptor_; }
        const StorageSourceAccess::Identity& identity() const noexcept { return identity_; }
        const NativeMount& mount() const noexcept { return mount_; }

    private:
        int descriptor_ = -1;
        StorageSourceAccess::Identity identity_;
        NativeMount mount_;
    };

    // After the unmount: EBUSY while the mount (or another mount of the same
    // file) is still there, EIO when the open file changed, a mount's source
    // cannot be checked or the mark stays. Clears the mark when the test
    // accepts it as this computer's. Nothing in the localReader edition, and
    // nothing past the first check for a backing without a file. Blocking.
    static void clearOwnInUseMark(const Backing& backing, const DeviceMap& devices, const MarkTest& isOwnMark,
                                  const MountScan& scan);

    // The whole sequence; reports the first error of the backing, the
    // unmount or the verification. The storage file is closed in every
    // outcome after it was opened.
    static QCoro::Task<> run(std::string mountPoint, DeviceMap devices, MarkTest isOwnMark, Unmount unmount,
                             MountScan scan = fskitMounts);
};

}  // namespace tessarine
