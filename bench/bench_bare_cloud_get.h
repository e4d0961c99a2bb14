#pragma once

// The bare libcurl side of the cloud benchmarks: a GET on one easy handle,
// and where each standard provider's fake serves a file's bytes to it.

#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloudcore/cloud_types.h"
#include "cloudcore/cloud_url.h"

namespace tessarine::bench {

// One easy handle for all of its GETs, so that it keeps its connection as the client does.
class BareGet {
public:
    BareGet() : easy_(curl_easy_init()) {
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &appendBody);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
    }
    ~BareGet() { curl_easy_cleanup(easy_); }
    BareGet(const BareGet&) = delete;
    BareGet& operator=(const BareGet&) = delete;

    // The body of a GET with those header lines, and its status.
    std::pair<long, std::string> get(const std::string& url, const std::vector<std::string>& lines) {
        curl_slist* list = nullptr;
        for (const std::string& line : lines) list = curl_slist_append(list, line.c_str());
        body_.clear();
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);
        long status = 0;
        if (curl_easy_perform(easy_) == CURLE_OK) curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(list);
        return {status, body_};
    }

private:
    static size_t appendBody(char* data, size_t, size_t count, void* body) {
        static_cast<std::string*>(body)->append(data, count);
        return count;
    }

    CURL* easy_;
    std::string body_;
};

// Where a bare GET takes the bytes of `fileID` from on the fake at `base`,
// and the header lines it needs there; OneDrive and Yandex Disk hand out a
// download link first, fetched through `bare`. Empty when no link came.
inline std::pair<std::string, std::vector<std::string>> standardBareSource(CloudProviderKind provider,
                                                                           const std::string& fileID,
                                                                           const std::string& base, BareGet& bare) {
    const std::string segment = cloudPathSegment(fileID);
    switch (provider) {
        case CloudProviderKind::googleDrive:
            return {base + "/drive/v3/files/" + segment + "?alt=media", {"Authorization: Bearer OLD"}};
        case CloudProviderKind::box:
            return {base + "/2.0/files/" + segment + "/content?version=r1", {"Authorization: Bearer OLD"}};
        default:
            break;
    }
    const bool oneDrive = provider == CloudProviderKind::oneDrive;
    const std::string linkURL = oneDrive
                                    ? base + "/v1.0/me/drive/items/" + segment + "?$select=@microsoft.graph.downloadUrl"
                                    : cloudURL(base, "/v1/disk/resources/download", {{"path", fileID}});
    const auto [status, body] =
        bare.get(linkURL, {oneDrive ? "Authorization: Bearer OLD" : "Authorization: OAuth OLD"});
    const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    const char* key = oneDrive ? "@microsoft.graph.downloadUrl" : "href";
    if (status != 200 || !answer.is_object() || !answer.contains(key)) return {"", {}};
    return {answer[key].get<std::string>(), {}};
}

}  // namespace tessarine::bench
