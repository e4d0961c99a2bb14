/*
 * Picks the cloud volumes out of mount table entries, reads the item attribute of a path and drops
 * a file's cached pages. Failed system calls surface as PlatformError, except the attribute errors
 * that mean there is no item.
 */
#include "app/cloud/domain/cloud_domain_live.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors/platform_error.h"
#include "platform/files/mount_root.h"
#include "platform/files/unique_fd.h"

namespace tessarine {
namespace {

// The kernel's bound on one attribute value.
constexpr size_t kAttributeLimit = 65536;

}  // namespace

std::vector<LegacyCloudNamespaceMount> cloudNamespaceMountsOf(const std::vector<KernelMountTable::Entry>& entries,
                                                              const std::string& domainFolder, uid_t owner) {
    std::vector<LegacyCloudNamespaceMount> mounts;
    for (const KernelMountTable::Entry& entry : entries) {
        if (entry.filesystem != "tessarine" || entry.owner != owner || !liesBelow(entry.point, domainFolder)) continue;
        if (!entry.source.starts_with(kLegacyCloudNamespaceScheme)) continue;
        const std::string identifier = entry.source.substr(kLegacyCloudNamespaceScheme.size());
        // Only the 36-character text form counts as a volume ID; a source with anything else after
        // the scheme is passed over without an error.
        std::optional<Uuid> volumeID = identifier.size() == 36 ? Uuid::parse(identifier) : std::nullopt;
        if (volumeID) mounts.push_back({*volumeID, entry.point});
    }
    return mounts;
}

std::optional<std::string> cloudItemIdentifierAttribute(const std::string& path) {
    std::string value(kAttributeLimit, '\0');
    // The buffer has the full limit, so one call is enough, with no size query beforehand whose
    // answer could be outdated by the read.
    const ssize_t size = ::lgetxattr(path.c_str(), kCloudItemIdentifierAttribute, value.data(), value.size());
    if (size < 0) {
        // A name the volume no longer lists carries no item either.
        if (errno == ENODATA || errno == ENOTSUP || errno == E2BIG || errno == ERANGE || errno == ENOSYS ||
            errno == ENOENT || errno == ENOTDIR)
            return std::nullopt;
        throw PlatformError::posix(errno);
    }
    // Cuts the zero-filled buffer down to the bytes read; without it the identifier would never
    // compare equal to another.
    value.resize(size_t(size));
    return value;
}

void evictCachedContents(const std::string& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) throw PlatformError::posix(errno);
    // posix_fadvise returns its error number and does not set errno. Offset 0 with length 0 covers
    // the whole file.
    if (const int error = ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED)) throw PlatformError::posix(error);
}

}  // namespace tessarine
