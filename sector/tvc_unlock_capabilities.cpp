/*
 * Gathers the files of one unlock attempt into a group and flattens the group again into one list.
 * The flattened order is a contract: withCertificateDescriptors() cuts the opened descriptors
 * apart by position alone.
 */
#include "sector/tvc_unlock_capabilities.h"

#include <cerrno>

#include "base/errors/platform_error.h"
#include "platform/thread/main_thread.h"

namespace tessarine {

TVCUnlockCapabilities TVCUnlockCapabilities::fromTransfers(
    std::span<const std::vector<uint8_t>> keyFileTransfers,
    const std::optional<std::vector<uint8_t>>& headerBackupTransfer,
    std::span<const std::vector<uint8_t>> privateKeyTransfers) {
    // Refused with EDEADLK on the main thread, before any transfer is touched.
    if (MainThread::isCurrent()) throw PlatformError::posix(EDEADLK);
    TVCUnlockCapabilities group;
    for (const auto& transfer : keyFileTransfers)
        group.keyFiles.push_back(TVCKeyFileCapability::fromTransferData(transfer));
    if (headerBackupTransfer) group.headerBackup = TVCKeyFileCapability::fromTransferData(*headerBackupTransfer);
    for (const auto& transfer : privateKeyTransfers)
        group.privateKeys.push_back(TVCKeyFileCapability::fromTransferData(transfer));
    return group;
}

std::vector<TVCKeyFileCapability> TVCUnlockCapabilities::ordered() const {
    // Two key files, a backup and one private key give four entries: the keys at 0 and 1, the
    // backup at 2, the private key at 3. Without the backup the private key moves up to 2.
    std::vector<TVCKeyFileCapability> all(keyFiles);
    if (headerBackup) all.push_back(*headerBackup);
    all.insert(all.end(), privateKeys.begin(), privateKeys.end());
    return all;
}

void TVCUnlockCapabilities::refuseWithPrivateKeys() const {
    if (!privateKeys.empty()) throw PlatformError::posix(ENOTSUP);
}

}  // namespace tessarine
