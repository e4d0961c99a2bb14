#include "cloudcore/providers/dropbox_api_client.h"

#include <strings.h>

#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_json_values.h"
#include "cloudcore/cloud_url.h"

namespace tessarine {
namespace {

std::string dropboxBearer(const std::string& token) { return "Bearer " + token; }

// The builder put the field there; only its value changes.
void replaceDropboxBearer(CloudHTTPRequest& request, const std::string& token) {
    for (auto& [name, value] : request.headers) {
        if (::strcasecmp(name.c_str(), "Authorization") == 0) {
            value = dropboxBearer(token);
            return;
        }
    }
    request.headers.emplace_back("Authorization", dropboxBearer(token));
}

// The nested ".tag"s of a 409 answer's "error", joined by "/": "path/not_found".
std::optional<std::string> dropboxErrorTag(const CloudBytes& body) {
    const nlohmann::json answer = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    const nlohmann::json* error = cloudJSONMember(answer, "error");
    std::optional<std::string> tag;
    for (std::optional<std::string> step; error && (step = cloudJSONStringMember(*error, ".tag"));
         error = cloudJSONMember(*error, *step)) {
        tag = tag ? *tag + "/" + *step : *step;
    }
    return tag;
}

}  // namespace

DropboxAPIClient::DropboxAPIClient(std::string accountID, std::string appKey, std::shared_ptr<CloudTokenSource> tokens,
                                   std::shared_ptr<CloudHTTPExecuting> http, CloudServiceEndpoints endpoints,
                                   CloudClock& clock)
    : accountID_(std::move(accountID)),
      appKey_(std::move(appKey)),
      http_(std::move(http)),
      tokens_(std::move(tokens)),
      endpoints_(std::move(endpoints)),
      clock_(clock) {
    if (accountID_.empty() || appKey_.empty()) throw CloudAccessError::notAuthenticated();
}

CloudTokenSource::Refresh DropboxAPIClient::refreshOperation() const {
    return [appKey = appKey_, endpoints = endpoints_, http = http_, clock = &clock_](const std::string& refreshToken,
                                                                                     std::stop_token stop) {
        return refresh(refreshToken, appKey, endpoints, *http, std::move(stop), *clock);
    };
}

CloudHTTPResult DropboxAPIClient::authorized(const Builder& build, const Transfer& transfer,
                                             const std::stop_token& stop) const {
    const CloudTokenSource::Refresh renew = refreshOperation();
    CloudHTTPRequest request = build(tokens_->accessToken(renew, stop));
    CloudHTTPResult first = transfer(request, stop);
    if (first.response.status != 401) return first;
    replaceDropboxBearer(request, tokens_->accessToken(true, renew, stop));
    return transfer(request, stop);
}

CloudHTTPResult DropboxAPIClient::send(const Builder& build, std::stop_token stop) const {
    return authorized(
        build, [this](const CloudHTTPRequest& request, std::stop_token s) { return http_->data(request, s); }, stop);
}

CloudHTTPResult DropboxAPIClient::sendOnce(const Builder& build, std::stop_token stop) const {
    return authorized(
        build, [this](const CloudHTTPRequest& request, std::stop_token s) { return http_->data(request, false, s); },
        stop);
}

CloudHTTPResult DropboxAPIClient::uploadData(const CloudBytes& body, const CloudProgress& progress,
                                             const Builder& build, std::stop_token stop) const {
    return authorized(
        build,
        [this, &body, &progress](const CloudHTTPRequest& request, std::stop_token s) {
            return http_->upload(request, body, progress, s);
        },
        stop);
}

CloudHTTPResult DropboxAPIClient::uploadFileBody(const std::filesystem::path& file, const CloudProgress& progress,
                                                 const Builder& build, std::stop_token stop) const {
    return authorized(
        build,
        [this, &file, &progress](const CloudHTTPRequest& request, std::stop_token s) {
            return http_->upload(request, file, progress, s);
        },
        stop);
}

CloudHTTPRequest DropboxAPIClient::makeRPCRequest(const std::string& url, const std::string& token,
                                                  const std::string& json) {
    CloudHTTPRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.emplace_back("Authorization", dropboxBearer(token));
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = CloudBytes(json.begin(), json.end());
    request.timeout = kRequestTimeout;
    return request;
}

DropboxAPIClient::RPCAnswer DropboxAPIClient::rpc(const std::string& url, const nlohmann::json& body,
                                                  std::stop_token stop) const {
    const std::string json = body.dump();
    const CloudHTTPResult result =
        send([&url, &json](const std::string& token) { return makeRPCRequest(url, token, json); }, std::move(stop));
    if (result.response.status == 409) throw CloudAccessError::httpStatus(409, dropboxErrorTag(result.body));
    if (result.response.status != 200) throw CloudAccessError::httpStatus(result.response.status);
    nlohmann::json object = cloudJSONBody(result.body);
    if (!object.is_object()) throw CloudAccessError::httpStatus(200);
    return {std::move(object), result.response};
}

DropboxItemPage DropboxAPIClient::listFolder(const std::string& path, const std::optional<std::string>& cursor,
                                             std::stop_token stop) const {
    const RPCAnswer answer = cursor ? rpc(cloudURL(endpoints_.dropboxAPI, "/2/files/list_folder/continue"),
                                          {{"cursor", *cursor}}, std::move(stop))
                                    : rpc(cloudURL(endpoints_.dropboxAPI, "/2/files/list_folder"),
                                          {{"path", path == "/" ? std::string() : path},
                                           {"recursive", false},
                                           {"include_deleted", false},
                                           {"include_non_downloadable_files", false},
                                           {"limit", kListingLimit}},
                                          std::move(stop));
    DropboxItemPage page;
    // Entries that do not read are left out; a malformed page is an empty or last one.
    if (const nlohmann::json* entries = cloudJSONMember(answer.object, "entries"); entries && entries->is_array()) {
        for (const nlohmann::json& entry : *entries) {
            if (std::optional<DropboxItem> item = DropboxItem::parse(entry)) page.items.push_back(std::move(*item));
        }
    }
    const nlohmann::json* hasMore = cloudJSONMember(answer.object, "has_more");
    if (hasMore && hasMore->is_boolean() && hasMore->get<bool>())
        page.cursor = cloudJSONStringMember(answer.object, "cursor");
    return page;
}

DropboxItem DropboxAPIClient::metadata(const std::string& pathOrID, std::stop_token stop) const {
    const RPCAnswer answer =
        rpc(cloudURL(endpoints_.dropboxAPI, "/2/files/get_metadata"), {{"path", pathOrID}}, std::move(stop));
    std::optional<DropboxItem> item = DropboxItem::parse(answer.object);
    if (!item) throw CloudAccessError::httpStatus(answer.response.status);
    return std::move(*item);
}

CloudProviderItemPage DropboxAPIClient::cloudItems(const std::string& folderID,
                                                   const std::optional<std::string>& cursor, std::stop_token stop) {
    const DropboxItemPage page = listFolder(folderID, cursor, std::move(stop));
    CloudProviderItemPage mapped;
    mapped.items.reserve(page.items.size());
    for (const DropboxItem& item : page.items) mapped.items.push_back(item.providerItem());
    mapped.cursor = page.cursor;
    return mapped;
}

CloudBytes DropboxAPIClient::cloudRead(const std::string&, const std::string& revision, uint64_t size, uint64_t offset,
                                       uint64_t length, std::stop_token stop) {
    return readRevision(revision, size, offset, length, std::move(stop));
}

void DropboxAPIClient::cloudDownload(const std::string&, const std::string& revision, uint64_t size,
                                     const std::filesystem::path& destination, const CloudProgress& progress,
                                     const std::optional<CloudRegisterTask>& registerTask, std::stop_token stop) {
    downloadRevision(revision, size, destination, progress, registerTask, std::move(stop));
}

}  // namespace tessarine
