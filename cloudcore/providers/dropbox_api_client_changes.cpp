/*
 * Creates, copies, moves and deletes Dropbox items through JSON calls. Each change goes out
 * through change(), and its answer must have status 200; all but the deletion then read the
 * resulting item from it. Move and delete first fetch the item's current metadata and compare
 * revisions, so that lookup has to come before the change. Creation looks at the server afterwards
 * instead, when a conflict is reported.
 */
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_json_values.h"
#include "cloudcore/cloud_url.h"
#include "cloudcore/providers/cloud_mutation_frame.h"
#include "cloudcore/providers/dropbox_api_client.h"

namespace tessarine {
namespace {

// create_folder_v2, copy_v2 and move_v2 wrap the resulting item in "metadata".
CloudProviderItem dropboxResultingItem(const CloudHTTPResult& answer) {
    // The status comes first: an error answer has no "metadata" and would otherwise surface as an
    // invalid response, hiding the real status.
    cloudCheckDropboxStatus(answer.response, {200});
    const nlohmann::json object = cloudJSONBody(answer.body);
    const nlohmann::json* metadata = cloudJSONMember(object, "metadata");
    std::optional<DropboxItem> item =
        metadata && metadata->is_object() ? DropboxItem::parse(*metadata) : std::optional<DropboxItem>();
    if (!item) throw CloudAccessError::invalidHTTPResponse();
    return item->providerItem();
}

// Only files carry a revision the caller can have seen.
bool dropboxGuardsRevision(const CloudItemReference& item) { return item.revision && !item.isFolder; }

}  // namespace

// The body is serialized once, outside the builder, which only adds the token. Both strings are
// captured by reference and live until sendOnce has returned its result.
CloudHTTPResult DropboxAPIClient::change(const char* route, const nlohmann::json& body, std::stop_token stop) const {
    const std::string url = cloudURL(endpoints_.dropboxAPI, route);
    const std::string json = body.dump();
    return sendOnce([&url, &json](const std::string& token) { return makeRPCRequest(url, token, json); },
                    std::move(stop));
}

// Turns one particular failure into an empty result. A 409 whose text starts with "path/not_found"
// means absent; a 409 with another text, another status or another kind of error is rethrown
// unchanged, so an outage is never mistaken for a missing item.
std::optional<DropboxItem> DropboxAPIClient::metadataIfExists(const std::string& pathOrID, std::stop_token stop) const {
    try {
        return metadata(pathOrID, std::move(stop));
    } catch (const CloudAccessError& error) {
        const bool notFound = error.kind() == CloudAccessError::Kind::httpStatus && error.status() == 409 &&
                              error.text() && error.text()->starts_with("path/not_found");
        if (!notFound) throw;
        return std::nullopt;
    }
}

CloudProviderItem DropboxAPIClient::createFolder(const std::string& parentID, const std::string& name,
                                                 const std::string&, std::stop_token stop) {
    const std::string path = dropboxPath(parentID, name);
    // With autorename off, a taken name is answered with 409 and no second folder appears under a
    // changed name. The branch below depends on that.
    const CloudHTTPResult answer = change("/2/files/create_folder_v2", {{"path", path}, {"autorename", false}}, stop);
    if (answer.response.status == 409) {
        // A folder already there is the one asked for: creations repeat safely.
        std::optional<DropboxItem> standing;
        // A failure of this lookup is dropped on purpose: standing stays empty and the original
        // 409 is reported, not the error of the follow-up question.
        try {
            standing = metadata(path, stop);
        } catch (const std::exception&) {
        }
        // A file under that name, or no result, falls through to dropboxResultingItem, which
        // rejects the 409.
        if (standing && standing->isFolder) return standing->providerItem();
    }
    return dropboxResultingItem(answer);
}

CloudProviderItem DropboxAPIClient::copyItem(const CloudItemReference& item, const std::string& destinationParentID,
                                             const std::string& name, CloudConflictPolicy, std::stop_token stop) {
    // Without autorename a name in use fails whatever the policy.
    return dropboxResultingItem(change("/2/files/copy_v2",
                                       {{"from_path", item.id},
                                        {"to_path", dropboxPath(destinationParentID, name)},
                                        {"autorename", false},
                                        {"allow_ownership_transfer", false}},
                                       std::move(stop)));
}

CloudProviderItem DropboxAPIClient::moveItem(const CloudItemReference& item,
                                             const std::optional<std::string>& destinationParentID,
                                             const std::optional<std::string>& newName, std::stop_token stop) {
    // An absent parent or name keeps the item's own, so a plain rename passes only newName and a
    // plain move only the parent.
    const std::string toPath = dropboxPath(destinationParentID.value_or(item.parentID), newName.value_or(item.name));
    if (dropboxGuardsRevision(item)) {
        // This uses metadata and not metadataIfExists, so an item that has vanished fails the move
        // here.
        const DropboxItem current = metadata(item.id, stop);
        if (current.revision != item.revision) throw CloudAccessError::remoteObjectChanged();
    }
    return dropboxResultingItem(change(
        "/2/files/move_v2", {{"from_path", item.id}, {"to_path", toPath}, {"autorename", false}}, std::move(stop)));
}

void DropboxAPIClient::deleteItem(const CloudItemReference& item, std::stop_token stop) {
    // An item that is already gone counts as deleted, which lets a deletion be repeated. Folders
    // and references without a revision are deleted without a comparison.
    const std::optional<DropboxItem> current = metadataIfExists(item.id, stop);
    if (!current) return;
    if (dropboxGuardsRevision(item) && current->revision != item.revision)
        throw CloudAccessError::remoteObjectChanged();
    cloudCheckDropboxStatus(change("/2/files/delete_v2", {{"path", item.id}}, std::move(stop)).response, {200});
}

}  // namespace tessarine
