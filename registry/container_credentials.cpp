#include "registry/container_credentials.h"

#include <string.h>

#include <cerrno>

#include "base/errors/platform_error.h"
#include "base/memory/wipe_secret.h"
#include "platform/edition/edition.h"
#include "platform/text/utf8_repair.h"
#include "registry/credential_envelope.h"
#include "registry/hand_over_services.h"
#include "registry/hand_over_store.h"

namespace tessarine {
namespace {

void removeItem(std::string_view service, std::string_view account) {
    KeychainBackend::shared().perform([&](KeychainItems& items) { items.remove(service, account); });
}

}  // namespace

std::optional<std::string> resolveMountPassword(const std::map<std::string, std::string>& options,
                                                const std::function<void(std::string_view)>& log) {
    const bool plainPassword = options.contains("password") || options.contains("pass");
    if (buildEdition() == Edition::localReader) {
        // Without a token the hand-over's registration serves, as on every
        // healthy mount: only a password in the options is worth a line.
        if (plainPassword) log("Reader requires the protected host credential handoff");
        if (plainPassword || !options.contains("token")) return std::nullopt;
    } else {
        if (options.empty()) return std::nullopt;
        if (plainPassword) {
            log("password passed as a plain mount option is refused: " + PlatformError::posix(EINVAL).description());
            return std::nullopt;
        }
    }
    const auto token = options.find("token");
    if (token == options.end()) return std::nullopt;
    auto password = readMountToken(token->second);
    if (password) return std::move(password).value();
    log("token not found in keychain: " + password.error().description());
    return std::nullopt;
}

KeychainResult<std::string> readMountToken(std::string_view token) {
    auto taken = KeychainBackend::shared().perform([&](KeychainItems& items) {
        return items.consume(handover::kMountTokenService, token, [](const KeychainData&) { return true; });
    });
    if (!taken) return taken.error();
    KeychainData& data = taken.value();
    std::string password = repairUtf8(handover::textOf(data));
    if (!data.empty()) wipeInPlace(data);
    return password;
}

std::optional<ContainerRegistration> loadContainerRegistration(const Uuid& storageIdentifier) {
    const auto data = handover::readItem(handover::kContainerService, storageIdentifier.text());
    if (!data) return std::nullopt;
    return ContainerRegistration::decode(handover::textOf(*data));
}

KeychainData loadContainerFileCredentials(const Uuid& storageIdentifier, const ContainerRegistration& registration) {
    handover::refuseMainThread();
    if (registration.credentialVersion != 1 || !registration.password.empty() || !registration.credentialToken ||
        !Uuid::parse(*registration.credentialToken))
        throw PlatformError::posix(ESTALE);
    std::optional<ContainerRegistration> stored;
    try {
        stored = loadContainerRegistration(storageIdentifier);
    } catch (const RecordDecodingError&) {
        throw PlatformError::posix(ESTALE);
    }
    if (!stored || !(*stored == registration)) throw PlatformError::posix(ESTALE);

    auto taken = KeychainBackend::shared().perform([&](KeychainItems& items) {
        return items.consume(
            handover::kFileCredentialService, *registration.credentialToken,
            [](const KeychainData& data) { return SectorProbeCredentialEnvelope::isValidFileCredential(data); });
    });
    if (!taken) throw taken.error();
    return std::move(taken).value();
}

void removeContainerRegistration(const Uuid& storageIdentifier) {
    const std::string account = storageIdentifier.text();
    removeItem(handover::kReaderFileSourceService, account);
    std::optional<ContainerRegistration> registration;
    try {
        registration = loadContainerRegistration(storageIdentifier);
    } catch (...) {
        // An unreadable registration is removed all the same.
    }
    removeItem(handover::kContainerService, account);
    if (registration && registration->credentialToken)
        removeItem(handover::kFileCredentialService, *registration->credentialToken);
}

}  // namespace tessarine
