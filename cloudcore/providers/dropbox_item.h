#pragma once

// Dropbox's description of a file or folder, one page of a listing, and the
// signed-in account, as plain values read from the API's JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloudcore/cloud_types.h"

namespace tessarine {

struct DropboxItem {
    std::string id;
    std::string name;
    // "path_display", else the id.
    std::string path;
    bool isFolder = false;
    std::optional<uint64_t> size;
    std::optional<std::string> revision;
    // "content_hash" as the server wrote it.
    std::optional<std::string> checksum;
    // "client_modified", else "server_modified".
    std::optional<CloudDate> modifiedAt;

    // A metadata object with ".tag" "file" or "folder" and a string "id" and
    // "name"; nothing for anything else. Members of another type count as missing.
    static std::optional<DropboxItem> parse(const nlohmann::json& entry);
    // folderID is the path: listings are asked by path. metadataRevision is the revision.
    CloudProviderItem providerItem() const;

    friend bool operator==(const DropboxItem&, const DropboxItem&) = default;
};

struct DropboxItemPage {
    std::vector<DropboxItem> items;
    // Only while more entries follow.
    std::optional<std::string> cursor;
    friend bool operator==(const DropboxItemPage&, const DropboxItemPage&) = default;
};

struct DropboxAccount {
    std::string accountID;
    // "name"."display_name", else the account identifier.
    std::string displayName;
    std::optional<std::string> email;
    friend bool operator==(const DropboxAccount&, const DropboxAccount&) = default;
};

}  // namespace tessarine
