/*
 * Serves the password operations with static calls on two engine classes and keeps no state.
 * Ordinary volumes go through StorageSession, while additions that involve hidden or protected
 * credentials go through TVCHiddenCreationInfo. Each call blocks until the engine is done, and a
 * failure leaves as whatever the engine throws.
 */
#include "app/ui/storagekeys/live_storage_password_engine.h"

#include "engine/creation/tvc_hidden_creation_info.h"
#include "engine/session/storage_session.h"

namespace tessarine {

std::optional<std::string> LiveStoragePasswordEngine::busiedName(const std::string& path) const {
    return StorageSession::busiedName(path);
}

void LiveStoragePasswordEngine::changePassword(const std::string& path, const std::string& current,
                                               const std::string& added) const {
    // Takes a path and no cancellation, unlike the additions below, which work on a descriptor the
    // caller has opened.
    StorageSession::changePassword(path, current, added);
}

void LiveStoragePasswordEngine::addPassword(int fd, std::span<const uint8_t> current,
                                            std::span<const int32_t> currentKeyFiles, std::span<const uint8_t> added,
                                            std::span<const int32_t> addedKeyFiles,
                                            const TVCSectorOpenCancellation* cancellation) const {
    // The key files arrive as spans, which own nothing; the braces copy each range into a
    // container for the session call. An empty span gives an empty container.
    StorageSession::addPassword(fd, current, {currentKeyFiles.begin(), currentKeyFiles.end()}, added,
                                {addedKeyFiles.begin(), addedKeyFiles.end()}, cancellation);
}

void LiveStoragePasswordEngine::addHiddenPassword(int fd, const TVCCredential& main, const TVCCredential& hidden,
                                                  const TVCCredential& added, std::span<const TVCCredential> protecting,
                                                  const TVCSectorOpenCancellation* cancellation) const {
    TVCHiddenCreationInfo::addPassword(fd, main, hidden, added, protecting, cancellation);
}

void LiveStoragePasswordEngine::addMainPassword(int fd, const TVCCredential& main, const TVCCredential& added,
                                                std::span<const TVCCredential> protecting,
                                                const TVCSectorOpenCancellation* cancellation) const {
    // Differs from addHiddenPassword in having no `hidden` credential: `added` is for the main
    // part here, and `protecting` goes along in both.
    TVCHiddenCreationInfo::addMainPassword(fd, main, added, protecting, cancellation);
}

}  // namespace tessarine
