#include "base/errors/cancellation_error.h"
#include "cloudcore/cloud_json_values.h"
#include "cloudcore/cloud_url.h"
#include "cloudcore/providers/cloud_mutation_frame.h"
#include "cloudcore/providers/standard_cloud_mutation_client.h"

namespace tessarine {
namespace {

// Both providers' long operations are asked after at most every half second,
// 240 times at most.
constexpr double kOperationPause = 0.5;
constexpr int kOperationPolls = 240;

// A string member of an object body ("status" of an operation, "href" of a
// Link), or none for anything else.
std::optional<std::string> bodyMember(const CloudBytes& body, std::string_view key) {
    if (body.empty()) return std::nullopt;
    const nlohmann::json object = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (!object.is_object()) return std::nullopt;
    return cloudJSONStringMember(object, key);
}

}  // namespace

void StandardCloudMutationClient::waitForOneDriveMonitor(const std::string& monitorURL, std::stop_token stop) const {
    // The monitor authorises itself: it gets no token, and is never logged.
    const std::optional<CloudURLOrigin> origin = cloudURLOrigin(monitorURL);
    if (!origin || origin->scheme != "https") throw CloudAccessError::invalidHTTPResponse();
    for (int attempt = 0;; ++attempt) {
        if (stop.stop_requested()) throw CancellationError();
        CloudHTTPRequest request;
        request.url = monitorURL;
        request.timeout = CloudAuthorizedRequester::kRequestTimeout;
        // Done, the monitor answers 303 to the new item: an answer, not a
        // request to make without the token it needs.
        request.followRedirects = false;
        const CloudHTTPResult answer = http_->data(request, stop);
        const std::optional<std::string> status = bodyMember(answer.body, "status");
        if (status == "completed") return;
        if (status == "failed" || status == "deleteFailed")
            throw CloudAccessError::operationFailed("OneDrive could not complete the operation.");
        const int code = answer.response.status;
        if (code == 200 || code == 201 || code == 303) return;
        if (code != 202) throw cloudAccessError(code);
        clock_.sleep(kOperationPause, stop);
        if (attempt == kOperationPolls - 1)
            throw CloudAccessError::operationFailed("OneDrive did not finish the operation in time.");
    }
}

void StandardCloudMutationClient::waitForYandexOperation(const CloudHTTPResult& started, std::stop_token stop) const {
    const CloudHTTPResponse& response = started.response;
    if (response.status == 201) return;
    if (response.status != 202) throw cloudAccessError(response.status);
    // The service names the operation in the answer's body, a Link object;
    // a Location header is the fallback.
    std::optional<std::string> location = bodyMember(started.body, "href");
    if (!location) location = response.header("Location");
    // The token goes only to the Yandex Disk API, wherever an answer points.
    if (!location || !cloudURLOrigin(*location) ||
        cloudURLOrigin(*location) != cloudURLOrigin(endpoints().yandexDiskAPI))
        throw CloudAccessError::invalidHTTPResponse();
    for (int attempt = 0;; ++attempt) {
        if (stop.stop_requested()) throw CancellationError();
        const CloudHTTPResult answer = authorized_->send(*location, "GET", std::nullopt, stop);
        cloudRequireStatus(answer.response, {200});
        const std::optional<std::string> status = cloudJSONStringMember(cloudJSONObjectBody(answer.body), "status");
        if (status == "success") return;
        if (status == "failed")
            throw CloudAccessError::operationFailed("Yandex Disk could not complete the operation.");
        clock_.sleep(kOperationPause, stop);
        if (attempt == kOperationPolls - 1)
            throw CloudAccessError::operationFailed("Yandex Disk did not finish the operation in time.");
    }
}

}  // namespace tessarine
