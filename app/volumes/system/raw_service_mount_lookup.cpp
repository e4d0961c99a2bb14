/*
 * Narrows a mount table snapshot to tessarinefs mounts, lets KernelMountTable pick the one for the
 * request, and then tests it against each expectation the query carries. Optional expectations
 * that are absent are skipped, while the descriptor check always runs. The live variant supplies a
 * fresh scan and mount root to the same code.
 */
#include "app/volumes/system/raw_service_mount_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/volumes/system/fs_client.h"
#include "base/errors/platform_error.h"

namespace tessarine {
namespace {

[[noreturn]] void stale() { throw PlatformError::posix(ESTALE); }

}  // namespace

std::optional<StorageURL> lookupRawServiceMountIn(const RawServiceMountQuery& query,
                                                  const std::vector<KernelMountTable::Entry>& snapshot,
                                                  const std::string& mountRoot) {
    std::optional<std::string> expectedPoint;
    if (query.serviceURL) expectedPoint = query.serviceURL->path();
    // Only the extension's own mounts take part.
    std::vector<KernelMountTable::Entry> served;
    for (const auto& candidate : snapshot)
        if (candidate.filesystem == "tessarine") served.push_back(candidate);
    const std::optional<KernelMountTable::Entry> entry =
        KernelMountTable::rawNamespaceMount(expectedPoint, query.requestID, served, mountRoot);
    // A missing mount returns before any check, so a caller can tell "not there" from "there but
    // wrong", which throws.
    if (!entry) return std::nullopt;
    const StorageURL url = StorageURL::fileURL(entry->point);
    verifyFSKitMountDescriptor(*entry, query.readOnly);
    // Both the file system ID and the source must match; the same source mounted anew under
    // another ID is stale.
    if (query.identity &&
        (entry->fileSystemID != query.identity->fileSystemID || entry->source != query.identity->source))
        stale();
    if (query.expectedSource && entry->source != *query.expectedSource) stale();
    if (query.privateMountPoint) {
        // Under sudo the service volume's root is the invoking user's alone.
        const auto user = invokingUser();
        const uid_t owner = user ? user->first : ::getuid();
        struct stat status {};
        // lstat keeps a link from standing in for the folder. The mask includes the set-ID and
        // sticky bits, so 0700 passes while 01700 and 0750 do not.
        if (::lstat(entry->point.c_str(), &status) != 0 || status.st_uid != owner || !S_ISDIR(status.st_mode) ||
            (status.st_mode & 07777) != 0700)
            stale();
    }
    return url;
}

std::optional<StorageURL> lookupRawServiceMount(const RawServiceMountQuery& query) {
    return lookupRawServiceMountIn(query, KernelMountTable::scan(), liveMountRoot());
}

}  // namespace tessarine
