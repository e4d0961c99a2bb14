#pragma once

#include <cstdint>
#include <span>

#include "engine/interface/policy/storage_build_policy_error.h"
#include "engine/interface/policy/storage_url.h"
#include "platform/edition/edition.h"

namespace tessarine {

// The one place that says which edition this build is and what follows from
// it. The vetting gates work only in the localReader edition and refuse the
// main thread there (POSIX EDEADLK); failures are thrown as
// StorageBuildPolicyError or as a POSIX PlatformError.
class StorageBuildPolicy {
public:
    using Edition = tessarine::Edition;

    // Fixed at link time; read once.
    static Edition edition() noexcept;

    static constexpr bool readOnlyMountsOnly(Edition e) noexcept { return e == Edition::localReader; }
    static constexpr bool allowsSMBStorageAccess(Edition e) noexcept { return e == Edition::full; }
    static constexpr bool allowsContainerMutations(Edition e) noexcept { return e == Edition::full; }
    static constexpr bool allowsSourceFileActions(Edition) noexcept { return true; }
    static constexpr bool effectiveReadOnly(Edition e, bool requested) noexcept {
        return requested || e == Edition::localReader;
    }

    static bool readOnlyMountsOnly() noexcept { return readOnlyMountsOnly(edition()); }
    static bool allowsSMBStorageAccess() noexcept { return allowsSMBStorageAccess(edition()); }
    static bool allowsContainerMutations() noexcept { return allowsContainerMutations(edition()); }
    static bool effectiveReadOnly(bool requested) noexcept { return effectiveReadOnly(edition(), requested); }

    // Fails with readOnlyEdition in the localReader edition; any thread.
    static void requireContainerMutation();
    static void requireLocalDescriptor(int fd);
    static void requireReadDescriptor(int fd);
    static void requireLocalURL(const StorageURL& url);
    static void requireLocalFileURL(const StorageURL& url);
    static void requireLocalDirectoryURL(const StorageURL& url);

    // Writes a header backup (".kbb", any case) into a new 0600 file on a local
    // volume, never over an existing file or through a symbolic link, and
    // flushes it. Checks run in both editions; the folder vetting only in
    // localReader.
    static void writeNewLocalBackup(std::span<const uint8_t> bytes, const StorageURL& destination);
};

}  // namespace tessarine
