/*
 * Reads one metadata object from Dropbox's JSON into plain values, and hands those on in the form
 * shared by the providers. Only the tag, id and name are required; other members that are missing
 * or of the wrong type leave their field empty.
 */
#include "cloudcore/providers/dropbox_item.h"

#include "cloudcore/cloud_json_values.h"

namespace tessarine {

std::optional<DropboxItem> DropboxItem::parse(const nlohmann::json& entry) {
    const std::optional<std::string> tag = cloudJSONStringMember(entry, ".tag");
    std::optional<std::string> id = cloudJSONStringMember(entry, "id");
    std::optional<std::string> name = cloudJSONStringMember(entry, "name");
    if (!tag || (*tag != "file" && *tag != "folder") || !id || !name) return std::nullopt;
    DropboxItem item;
    // Has to run before the next line moves the id away, because the id stands in for a missing
    // path.
    item.path = cloudJSONStringMember(entry, "path_display").value_or(*id);
    item.id = std::move(*id);
    item.name = std::move(*name);
    item.isFolder = *tag == "folder";
    if (const nlohmann::json* size = cloudJSONMember(entry, "size"); size && size->is_number())
        item.size = cloudJSONUInt64Value(size);
    item.revision = cloudJSONStringMember(entry, "rev");
    item.checksum = cloudJSONStringMember(entry, "content_hash");
    // A client date that does not read leaves the date absent; it does not
    // fall back to the server's.
    const nlohmann::json* modified = cloudJSONMember(entry, "client_modified");
    if (!modified || !modified->is_string()) modified = cloudJSONMember(entry, "server_modified");
    if (modified && modified->is_string()) item.modifiedAt = cloudISO8601Date(modified);
    return item;
}

CloudProviderItem DropboxItem::providerItem() const {
    // Filled by position: path serves as the folder identifier, and revision appears twice, the
    // second time as the metadata revision.
    return {id, name, path, isFolder, size, revision, revision, checksum, modifiedAt};
}

}  // namespace tessarine
