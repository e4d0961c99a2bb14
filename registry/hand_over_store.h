#pragma once

// One keychain call per backend lock hold, for the hand-over operations.

#include <optional>
#include <string>
#include <string_view>

#include "platform/keychain/keychain_backend.h"

namespace tessarine::handover {

// The item, or none when it is absent; throws KeychainError otherwise.
std::optional<KeychainData> readItem(std::string_view service, std::string_view account);
// The item's data as text.
inline std::string_view textOf(const KeychainData& data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}
// Throws POSIX EDEADLK on the main thread.
void refuseMainThread();

}  // namespace tessarine::handover
