#include "cloudcore/providers/cloud_mutation_frame.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>

#include "cloudcore/cloud_json_values.h"

namespace tessarine {
namespace {

bool isAccepted(int status, std::initializer_list<int> accepted) {
    return std::find(accepted.begin(), accepted.end(), status) != accepted.end();
}

std::string withoutOuterSlashes(const std::string& text) {
    const size_t first = text.find_first_not_of('/');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of('/') - first + 1);
}

}  // namespace

CloudAccessError cloudAccessError(int status) {
    switch (status) {
        case 401:
            return CloudAccessError::notAuthenticated();
        case 403:
            return CloudAccessError::permissionDenied();
        case 404:
            return CloudAccessError::noSuchItem();
        case 409:
            return CloudAccessError::filenameCollision();
        case 412:
            return CloudAccessError::remoteObjectChanged();
        default:
            return CloudAccessError::httpStatus(status);
    }
}

void cloudRequireStatus(const CloudHTTPResponse& response, std::initializer_list<int> accepted) {
    if (!isAccepted(response.status, accepted)) throw cloudAccessError(response.status);
}

void cloudCheckDropboxStatus(const CloudHTTPResponse& response, std::initializer_list<int> accepted) {
    if (isAccepted(response.status, accepted)) return;
    if (response.status == 412) throw CloudAccessError::httpStatus(412);
    throw cloudAccessError(response.status);
}

nlohmann::json cloudJSONObjectBody(const CloudBytes& body) {
    nlohmann::json json = cloudJSONBody(body);
    if (!json.is_object()) throw CloudAccessError::invalidHTTPResponse();
    return json;
}

std::string cloudProviderFolder(CloudProviderKind provider, const std::string& identifier) {
    if (!isCloudRoot(identifier)) return identifier;
    switch (provider) {
        case CloudProviderKind::googleDrive:
        case CloudProviderKind::oneDrive:
            return "root";
        case CloudProviderKind::box:
            return "0";
        case CloudProviderKind::yandexDisk:
            return "disk:/";
        case CloudProviderKind::dropbox:
            break;
    }
    return {};
}

std::string yandexDiskPath(const std::string& parentID, const std::string& name) {
    std::string base = isCloudRoot(parentID) ? "disk:/" : withoutOuterSlashes(parentID);
    if (!base.ends_with(":/")) base += '/';
    return base + name;
}

std::string dropboxPath(const std::string& parentID, const std::string& name) {
    std::string path;
    for (const std::string& component : {isCloudRoot(parentID) ? std::string() : withoutOuterSlashes(parentID), name}) {
        if (!component.empty()) path += "/" + component;
    }
    return path.empty() ? "/" : path;
}

std::string cloudDateText(CloudDate date) {
    const auto seconds = static_cast<std::time_t>(std::floor(date + kCloudReferenceDateOffset));
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

CloudBytes cloudJSONBytes(const nlohmann::json& json) {
    const std::string text = json.dump();
    return CloudBytes(text.begin(), text.end());
}

bool cloudEqualsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

CloudProviderItem cloudSameSizeAs(CloudProviderItem item, uint64_t size) {
    if (item.size && *item.size != size) throw CloudAccessError::invalidHTTPResponse();
    return item;
}

}  // namespace tessarine
