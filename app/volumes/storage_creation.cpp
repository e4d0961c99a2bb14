/*
 * Checks that a folder has room for a new storage, then has the engine create it. The space check
 * draws on statvfs, stat and the file system's type name, with sums and products that stop at the
 * largest 64-bit value instead of wrapping. Creation goes to one of three engine calls, chosen by
 * the file system asked for and by whether an advanced request came with it. Key files and
 * certificates reach the engine as read-only descriptors handed to nested callbacks. Everything
 * runs synchronously, and failures leave as exceptions.
 */
#include "app/volumes/storage_creation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <span>

#include "app/volumes/mount_error.h"
#include "base/errors/platform_error.h"
#include "engine/session/storage_session.h"
#include "platform/files/file_system_type_name.h"
#include "sector/tvc_sector_image_writer.h"

namespace tessarine {
namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kContainerFloor = 10 * kMiB;
constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();

// The test comes before the sum, because an unsigned sum would wrap to a small number: with b =
// 10, an a above kLargest - 10 gives kLargest.
uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > kLargest - b ? kLargest : a + b; }

// The b != 0 test guards the division; a zero factor takes the plain product, 0.
uint64_t saturatingMultiply(uint64_t a, uint64_t b) { return b != 0 && a > kLargest / b ? kLargest : a * b; }

[[noreturn]] void throwErrno() { throw PlatformError::posix(PlatformError::knownPosixCode(errno)); }

std::shared_ptr<StorageCreationOwnership> freshOwner(const CreationOwnerFactory& makeOwner) {
    return makeOwner ? makeOwner() : nullptr;
}

}  // namespace

CreationSpace creationSpace(const StorageURL& destination, uint64_t sizeInBytes) {
    std::string parent = destination.deletingLastPathComponent().path();
    // statvfs and open fail with ENOENT on an empty path.
    if (parent.empty()) parent = "/";

    struct statvfs volume {};
    if (::statvfs(parent.c_str(), &volume) != 0) throwErrno();
    // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 2560 blocks of 4096
    // bytes give 10485760, exactly 10 MiB.
    const uint64_t free = saturatingMultiply(volume.f_bavail, volume.f_frsize);

    uint64_t existing = 0;
    struct stat item {};
    // A failing stat is not an error here, since a new destination normally does not exist yet; it
    // just adds nothing.
    if (::stat(destination.path().c_str(), &item) == 0 && item.st_size > 0) existing = uint64_t(item.st_size);

    CreationSpace space;
    space.available = saturatingAdd(free, existing);
    // A request for 5 MiB counts as 10485760 bytes, and as 20971520 after the exFAT doubling
    // below; size 0 counts as 1048576, or 2097152 on exFAT.
    space.required = sizeInBytes == 0 ? kMiB : std::max(sizeInBytes, kContainerFloor);

    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throwErrno();
    std::string typeName;
    int failure = fileSystemTypeName(fd, typeName);
    ::close(fd);
    // The code comes from the return value, so the close above cannot disturb it as it could
    // errno.
    if (failure != 0) throw PlatformError::posix(PlatformError::knownPosixCode(failure));
    // A new storage on exFAT is published by copying it.
    if (typeName == "exfat") space.required = saturatingMultiply(space.required, 2);
    return space;
}

void performStorageCreation(const StorageURL& destination, uint64_t sizeInBytes, TVCNativeFileSystem fileSystem,
                            const std::optional<TVCAdvancedCreationRequest>& request, const std::string& password,
                            StorageCreationControl* control, bool allowSMBCheckedRename,
                            const CreationOwnerFactory& makeOwner) {
    const CreationSpace space = creationSpace(destination, sizeInBytes);
    if (space.available < space.required) {
        throw StorageCreationError::insufficientSpace(space.required, space.available);
    }

    const std::string& path = destination.path();
    if (fileSystem == TVCNativeFileSystem::automatic && !request) {
        StorageSession::create(path, password, sizeInBytes, control, allowSMBCheckedRename, freshOwner(makeOwner))
            ->close();
        return;
    }
    static const std::vector<TVCKeyFileCapability> none;
    const std::vector<TVCKeyFileCapability>& keyFiles = request ? request->keyFiles : none;
    const std::vector<TVCKeyFileCapability>& certificates = request ? request->publicCertificates : none;
    TVCKeyFileCapability::withReadOnlyDescriptors(keyFiles, [&](std::span<const int32_t> keyDescriptors) {
        TVCKeyFileCapability::withReadOnlyDescriptors(certificates, [&](std::span<const int32_t> publicDescriptors) {
            const std::vector<int32_t> keys(keyDescriptors.begin(), keyDescriptors.end());
            const std::vector<int32_t> publicKeys(publicDescriptors.begin(), publicDescriptors.end());
            if (fileSystem != TVCNativeFileSystem::automatic) {
                StorageSession::createFormatted(path, password, sizeInBytes, fileSystem,
                                                request ? &request->options : nullptr, keys, publicKeys, control,
                                                allowSMBCheckedRename, freshOwner(makeOwner), TVCSectorImageWriter());
                return;
            }
            std::span<const uint8_t> passwordBytes(reinterpret_cast<const uint8_t*>(password.data()), password.size());
            // The early return took the automatic case without a request, so request is set
            // whenever this line dereferences it.
            StorageSession::create(path, passwordBytes, sizeInBytes, request->options, keys, publicKeys, control,
                                   allowSMBCheckedRename, freshOwner(makeOwner))
                ->close();
        });
    });
}

}  // namespace tessarine
