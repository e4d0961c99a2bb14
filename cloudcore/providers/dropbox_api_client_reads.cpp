// Ranged reads and whole-file downloads of one selected revision.

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "base/errors/platform_error.h"
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_content_range.h"
#include "cloudcore/cloud_url.h"
#include "cloudcore/providers/dropbox_api_arg.h"
#include "cloudcore/providers/dropbox_api_client.h"

namespace tessarine {
namespace {

// {"path": "rev:<revision>"}, the prefix never doubled.
std::string dropboxRevisionArgument(const std::string& revision) {
    // For example, "0123" and "rev:0123" both give {"path":"rev:0123"}. Naming a revision and not
    // a path keeps the bytes tied to the version the caller selected, even after the file is
    // replaced.
    return nlohmann::json{{"path", revision.starts_with("rev:") ? revision : "rev:" + revision}}.dump();
}

// Whether a 206 answer covers exactly first..last of a file of that size.
bool dropboxAnswerCoversRange(const std::optional<std::string>& header, uint64_t first, uint64_t last, uint64_t size) {
    // No header means the server did not say which bytes it sent, so the answer cannot be matched
    // to the request.
    if (!header) return false;
    const std::optional<CloudHTTPContentRange> range = CloudHTTPContentRange::parse(*header);
    return range && range->first == first && range->last == last && range->total == size;
}

// Removes the destination unless the download was accepted.
class DropboxDestinationOnFailure {
public:
    explicit DropboxDestinationOnFailure(const std::filesystem::path& destination) : destination_(destination) {}
    ~DropboxDestinationOnFailure() {
        if (!accepted_) {
            // The error_code overload does not throw for a failed removal, which matters because
            // this destructor also runs while another exception is unwinding. A destination that
            // was never created is no error either.
            std::error_code ignored;
            std::filesystem::remove(destination_, ignored);
        }
    }
    // A copy would carry its own accepted_ flag, and its destructor could delete a file the
    // original had accepted.
    DropboxDestinationOnFailure(const DropboxDestinationOnFailure&) = delete;
    DropboxDestinationOnFailure& operator=(const DropboxDestinationOnFailure&) = delete;
    void accept() noexcept { accepted_ = true; }

private:
    // Held by reference, so the path must outlive the guard; in downloadRevision it is the
    // caller's argument.
    const std::filesystem::path& destination_;
    bool accepted_ = false;
};

uint64_t dropboxDownloadedSize(const std::filesystem::path& destination) {
    struct stat facts {};
    // Asks the file system for the size, so the caller compares what really reached the disk and
    // not what the transport reported.
    if (::stat(destination.c_str(), &facts) != 0) throw PlatformError::posix(errno);
    return uint64_t(facts.st_size);
}

}  // namespace

CloudHTTPRequest DropboxAPIClient::makeRangedDownloadRequest(const std::string& token, uint64_t first, uint64_t last,
                                                             const std::string& argument) const {
    CloudHTTPRequest request;
    request.method = "POST";
    request.url = cloudURL(endpoints_.dropboxContent, "/2/files/download");
    request.headers.emplace_back("Authorization", "Bearer " + token);
    // Both ends are inclusive: first 0 and last 99 ask for 100 bytes.
    request.headers.emplace_back("Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
    // A compressed body would have a different length from the range, and the size checks on the
    // answer would fail.
    request.headers.emplace_back("Accept-Encoding", "identity");
    request.headers.emplace_back("Dropbox-API-Arg", dropboxAPIArgHeaderValue(argument));
    request.timeout = kRequestTimeout;
    return request;
}

// Asks for the full range where a plain download would do, because a 206 answer brings a
// Content-Range with the file's total size, which downloadRevision checks. An empty file has no
// last byte and must be handled before this call.
CloudHTTPRequest DropboxAPIClient::makeWholeFileDownloadRequest(const std::string& token, uint64_t last,
                                                                const std::string& argument) const {
    return makeRangedDownloadRequest(token, 0, last, argument);
}

CloudBytes DropboxAPIClient::readRevision(const std::string& revision, uint64_t size, uint64_t offset, uint64_t length,
                                          std::stop_token stop) const {
    // Nothing is requested for an empty read, whatever the offset. The return also keeps length -
    // 1 below from wrapping around.
    if (length == 0) return {};
    // A length beyond the signed 64-bit range cannot come back as one buffer.
    if (length > uint64_t(std::numeric_limits<int64_t>::max()) || offset >= size || length - 1 > size - 1 - offset)
        throw CloudAccessError::invalidRange();
    // The check above subtracts instead of adding, so neither side can overflow, and it tests
    // offset against size before using size - 1 - offset. With size 100 and offset 90, length 10
    // passes as 9 against 9 and gives last 99; length 11 is refused.
    const uint64_t last = offset + (length - 1);
    const std::string argument = dropboxRevisionArgument(revision);
    const CloudHTTPResult result =
        send([&](const std::string& token) { return makeRangedDownloadRequest(token, offset, last, argument); },
             std::move(stop));
    const int status = result.response.status;
    // The request names a revision, so a conflict is reported as that revision no longer being
    // what the server offers.
    if (status == 409) throw CloudAccessError::remoteObjectChanged();
    // Even a 200 is refused: it would mean the range was ignored and the body is the whole file.
    if (status != 206) throw CloudAccessError::httpStatus(status);
    const std::optional<std::string> header = result.response.header("Content-Range");
    // The header and the body are checked separately, since a correct header can still come with a
    // truncated body.
    if (!dropboxAnswerCoversRange(header, offset, last, size) || result.body.size() != length)
        throw CloudAccessError::invalidContentRange(header);
    return result.body;
}

void DropboxAPIClient::downloadRevision(const std::string& revision, uint64_t size,
                                        const std::filesystem::path& destination, const CloudProgress& progress,
                                        const std::optional<CloudRegisterTask>& registerTask,
                                        std::stop_token stop) const {
    // No inclusive range describes zero bytes, and size - 1 would wrap to the largest 64-bit
    // value. The empty file is written locally without a request.
    if (size == 0) {
        writeCloudFileAtomically(destination, {});
        if (progress) progress(0, 0);
        return;
    }
    const std::string argument = dropboxRevisionArgument(revision);
    // Created before the transfer so that each throw from here on, whether from the transport, a
    // status or a size check, leaves no partial or mismatched file at the destination.
    DropboxDestinationOnFailure cleanup(destination);
    const CloudHTTPResult result = authorized(
        [&](const std::string& token) { return makeWholeFileDownloadRequest(token, size - 1, argument); },
        [&](const CloudHTTPRequest& request, std::stop_token s) {
            // The body stays empty because the bytes go straight to the destination; the status
            // and headers are all that is examined afterwards.
            return CloudHTTPResult{{},
                                   registerTask ? http_->download(request, destination, progress, *registerTask, s)
                                                : http_->download(request, destination, progress, s)};
        },
        stop);
    const int status = result.response.status;
    if (status == 409) throw CloudAccessError::remoteObjectChanged();
    if (status != 206) throw CloudAccessError::httpStatus(status);
    const std::optional<std::string> header = result.response.header("Content-Range");
    // The range is compared first, so the disk is consulted only for an answer that claims the
    // whole file.
    if (!dropboxAnswerCoversRange(header, 0, size - 1, size) || dropboxDownloadedSize(destination) != size)
        throw CloudAccessError::invalidContentRange(header);
    // Must stay last: a check placed after it could fail and still leave the file in place.
    cleanup.accept();
}

}  // namespace tessarine
