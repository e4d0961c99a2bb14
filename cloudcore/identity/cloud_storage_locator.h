#pragma once

// From a cloud item to the storage it holds: the locator every cloud mount
// starts from, and the storage's stable identifier, under which its saved
// password is kept and by which it is recognised across launches.

#include <optional>

#include "base/values/uuid.h"
#include "cloudcore/cloud_types.h"
#include "cloudcore/identity/cloud_item_identity.h"

namespace tessarine {

// A locator only for a remote file with a size and a non-empty revision whose
// name ends in ".tvc" or ".tva" (any case); none for anything else.
std::optional<CloudObjectLocator> storageLocator(const CloudFileProviderItemIdentity& identity);

// The first 16 bytes of the SHA-256 of "provider U+001F accountID U+001F
// fileID" in UTF-8, with the version 5 and RFC 4122 variant bits set. The
// name, size and revision do not enter: a rename or a new revision keeps it.
Uuid cloudStorageIdentifier(const CloudObjectLocator& locator);

}  // namespace tessarine
