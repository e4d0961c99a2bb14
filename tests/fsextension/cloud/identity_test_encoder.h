#pragma once

// An item identifier encoder for tests: the identity's fields as readable
// JSON (the parent's identifier one string member among them), so that a
// test sees what the volume put in.

#include <nlohmann/json.hpp>

#include <string>

#include "cloudcore/identity/cloud_item_identity.h"

namespace fsextension_test {

inline std::string identityTestJSON(const tessarine::CloudFileProviderItemIdentity& identity) {
    nlohmann::json fields = {
        {"root", identity.kind == tessarine::CloudFileProviderItemIdentity::Kind::providerRoot},
        {"provider", tessarine::cloudProviderRawValue(identity.provider)},
        {"accountID", identity.accountID},
        {"fileID", identity.fileID},
        {"folderID", identity.folderID},
        {"parentIdentifier", identity.parentIdentifier},
        {"name", identity.name},
        {"isFolder", identity.isFolder},
    };
    if (identity.size) fields["size"] = *identity.size;
    if (identity.revision) fields["revision"] = *identity.revision;
    return fields.dump();
}

}  // namespace fsextension_test
