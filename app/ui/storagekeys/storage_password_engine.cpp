/*
 * Binds the password operations to static calls of StorageSession and TVCHiddenCreationInfo. The
 * in-use question and a password change go by path, while the adds work on a descriptor that the
 * caller opened. Adds that name or protect a hidden part go to TVCHiddenCreationInfo, a plain add
 * to StorageSession. The bindings keep no state and catch nothing, so a failure of the engine
 * reaches the caller as it was thrown.
 */
#include "app/ui/storagekeys/storage_password_engine.h"

#include "engine/creation/tvc_hidden_creation_info.h"
#include "engine/session/storage_session.h"

namespace tessarine {

StoragePasswordEngine StoragePasswordEngine::live() {
    StoragePasswordEngine engine;
    engine.busiedName = [](const std::string& path) { return StorageSession::busiedName(path); };
    engine.changePassword = [](const std::string& path, const std::string& current, const std::string& added) {
        StorageSession::changePassword(path, current, added);
    };
    // The key file descriptors are copied into the call's own lists, but the passwords go on as
    // views, so their strings must stay unchanged until the call returns.
    engine.addPassword = [](int fd, std::span<const uint8_t> current, std::span<const int32_t> currentKeyFiles,
                            std::span<const uint8_t> added, std::span<const int32_t> addedKeyFiles,
                            const TVCSectorOpenCancellation* cancellation) {
        StorageSession::addPassword(fd, current, {currentKeyFiles.begin(), currentKeyFiles.end()}, added,
                                    {addedKeyFiles.begin(), addedKeyFiles.end()}, cancellation);
    };
    engine.addHiddenPassword = [](int fd, const TVCCredential& main, const TVCCredential& hidden,
                                  const TVCCredential& added, std::span<const TVCCredential> protecting,
                                  const TVCSectorOpenCancellation* cancellation) {
        TVCHiddenCreationInfo::addPassword(fd, main, hidden, added, protecting, cancellation);
    };
    engine.addMainPassword = [](int fd, const TVCCredential& main, const TVCCredential& added,
                                std::span<const TVCCredential> protecting,
                                const TVCSectorOpenCancellation* cancellation) {
        TVCHiddenCreationInfo::addMainPassword(fd, main, added, protecting, cancellation);
    };
    return engine;
}

}  // namespace tessarine
