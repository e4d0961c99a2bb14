/*
 * Tries the container's credentials by opening a session on it and closing it again. The password
 * is copied into bytes that can be wiped, the key descriptors are obtained for the length of a
 * callback, and the session runs inside it.
 */
#include "app/volumes/preflight_storage_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "app/volumes/local_mount_support.h"
#include "base/errors/platform_error.h"
#include "base/memory/wipe_secret.h"
#include "engine/session/storage_session.h"
#include "sector/tvc_unlock_capabilities.h"

namespace tessarine {

void preflightStorageFile(const StorageURL&, const std::string& path, const std::string& password,
                          const std::vector<TVCKeyFileCapability>& keyFiles,
                          const std::vector<TVCKeyFileCapability>& privateKeys, bool readOnly) {
    // The URL's access is the capability layer's bookmark: always granted here.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // Because of O_NOFOLLOW, a final symbolic link ends here with ELOOP.
    if (descriptor < 0) throw PlatformError::posix(errno);

    std::vector<uint8_t> passwordBytes(password.begin(), password.end());
    std::exception_ptr kept;
    try {
        const TVCUnlockCapabilities capabilities{keyFiles, std::nullopt, privateKeys};
        capabilities.withCertificateDescriptors(
            [&](std::span<const int32_t> keys, std::optional<int32_t>, std::span<const int32_t> certificates) {
                StorageSession::KeyCredentials credentials;
                credentials.password = std::span<const uint8_t>(passwordBytes);
                credentials.keyFileDescriptors.assign(keys.begin(), keys.end());
                credentials.privateKeyDescriptors.assign(certificates.begin(), certificates.end());
                StorageSession session(descriptor, credentials, true);
                // A failed check or close is followed by one more close, whose
                // outcome is dropped: the first error is the one to report.
                try {
                    // The write check works on the open session, so it has to come before the
                    // close; a read-only mount skips it.
                    if (!readOnly) session.checkWritableFileSystem();
                    session.close();
                } catch (...) {
                    try {
                        session.close();
                    } catch (...) {
                    }
                    throw;
                }
            });
    } catch (...) {
        // Any error is held back here so that the wipe and the descriptor's close below run on
        // success and failure alike, before it is thrown on.
        kept = std::current_exception();
    }
    wipeInPlace(passwordBytes);
    ::close(descriptor);
    if (kept) std::rethrow_exception(kept);
}

}  // namespace tessarine
