#pragma once

// The identity of one item the cloud file-manager domain lists, as its item
// identifier carries it, and that identity's JSON form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloudcore/cloud_types.h"

namespace tessarine {

struct CloudFileProviderItemIdentity {
    enum class Kind {
        // The top item standing for one connected provider account.
        providerRoot,
        // A file or folder stored at the provider.
        remoteItem
    };

    Kind kind = Kind::remoteItem;
    CloudProviderKind provider = CloudProviderKind::googleDrive;
    std::string accountID;
    std::string fileID;
    // Recorded by the domain's extension; not interpreted here.
    std::string folderID;
    // The item identifier of the container that lists this item.
    std::string parentIdentifier;
    std::string name;
    bool isFolder = false;
    std::optional<uint64_t> size = std::nullopt;
    std::optional<std::string> revision = std::nullopt;
    std::optional<std::string> metadataRevision = std::nullopt;
    std::optional<std::string> checksum = std::nullopt;
    std::optional<CloudDate> modifiedAt = std::nullopt;
    friend bool operator==(const CloudFileProviderItemIdentity&, const CloudFileProviderItemIdentity&) = default;
};

// One JSON object whose members are named as the fields; optional fields
// without a value are left out, as is a date that is not finite. Text that is
// not UTF-8 is written with U+FFFD in place of each bad sequence.
std::string cloudItemIdentityJSON(const CloudFileProviderItemIdentity& identity);

// None unless the text is one JSON object with every required member of its
// JSON type, `kind` and `provider` one of their raw values and `size` an
// integer of 0 to 2^64 - 1. Optional members may be null; members of other
// names are ignored.
std::optional<CloudFileProviderItemIdentity> parseCloudItemIdentityJSON(std::string_view json);

}  // namespace tessarine
