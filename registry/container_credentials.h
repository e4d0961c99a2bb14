#pragma once

// The credentials of a storage that the extension opens with a storage
// session of its own: mount-option tokens, one-time mount tokens and the
// container registration with its file-credential envelope.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/values/uuid.h"
#include "platform/keychain/keychain_items.h"
#include "registry/hand_over_records.h"

namespace tessarine {

// The password named by the mount options' "token", or none. A password in
// the options themselves ("password", "pass") is refused in every edition,
// since mount options are readable by every local user. A refusal and a spent
// token are told to `log` (the caller's log, which sits above this layer),
// never with a value. Never fails.
std::optional<std::string> resolveMountPassword(const std::map<std::string, std::string>& options,
                                                const std::function<void(std::string_view)>& log);

// Takes the mount-token item in one step, so that one token yields its
// password once. The value's bytes as UTF-8 (ill-formed sequences become
// U+FFFD), or the store's error (itemNotFound when missing). Never throws.
KeychainResult<std::string> readMountToken(std::string_view token);

// The container registration stored for a storage, or none when absent.
// Throws KeychainError for another store failure and RecordDecodingError.
std::optional<ContainerRegistration> loadContainerRegistration(const Uuid& storageIdentifier);

// Takes the kind-3 credential envelope of a file-credential registration.
// Throws POSIX EDEADLK on the main thread, ESTALE when the registration is not
// of that form or no longer the stored one (nothing is touched then), and
// KeychainError itemNotFound for a missing or refused envelope, which stays.
KeychainData loadContainerFileCredentials(const Uuid& storageIdentifier, const ContainerRegistration& registration);

// Removes a storage's reader file source, container registration and its
// file-credential item. Never fails.
void removeContainerRegistration(const Uuid& storageIdentifier);

}  // namespace tessarine
