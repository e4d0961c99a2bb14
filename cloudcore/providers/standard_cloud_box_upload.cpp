/*
 * Creates a new file on Box, in one multipart request below kBoxSessionThreshold and in an upload
 * session from there on. An existing child of the same name ends the work early, as success when
 * its content matches and as a collision otherwise. A session is created, filled part by part and
 * committed with the list of part descriptions and the digest of the whole file, both gathered
 * while the parts are sent. Progress is completed only after the resulting item has been read and
 * compared with the local size.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "base/values/base64.h"
#include "cloudcore/cloud_json_values.h"
#include "cloudcore/cloud_url.h"
#include "cloudcore/providers/cloud_chunked_upload.h"
#include "cloudcore/providers/cloud_file_digests.h"
#include "cloudcore/providers/cloud_mutation_frame.h"
#include "cloudcore/providers/cloud_upload_progress.h"
#include "cloudcore/providers/standard_cloud_mutation_client.h"
#include "engine/crypto/hashes/sha1.h"
#include "platform/files/unique_fd.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

// From this size on a file goes through an upload session.
constexpr uint64_t kBoxSessionThreshold = 20971520;
// Bounds the polling in pollBoxUploadCommit. Since each wait lies between 0.1 and 30 seconds, the
// waits together take from 6 seconds to 30 minutes.
constexpr int kBoxCommitAttempts = 60;
constexpr const char* kBoxReplaceRefusal = "Replacing Box files is not supported by this creation path.";
constexpr const char* kBoxCommitTimeout = "Box did not commit the upload in time.";
constexpr const char* kBoxFileFields = "id,name,type,size,etag,file_version,sha1,content_modified_at,modified_at";

// Running SHA-1 over any number of pieces. base64() finishes the state, so it is called once,
// after the last add.
class BoxSHA1 {
public:
    BoxSHA1() { sha1_init(&state_); }
    void add(const uint8_t* bytes, size_t count) {
        // The engine's hash takes 32-bit lengths.
        while (count > 0) {
            // Steps of at most 2^30 bytes fit the 32-bit length: 2.5 * 2^30 bytes are hashed as
            // 2^30, 2^30 and 2^29, with the same digest as in one go.
            const auto step = uint32_t(std::min<size_t>(count, 1u << 30));
            sha1_update(&state_, bytes, step);
            bytes += step;
            count -= step;
        }
    }
    std::string base64() {
        uint8_t digest[20];
        sha1_final(&state_, digest);
        // Encodes the 20 raw bytes, not their hex text, which is the form the Digest header
        // carries.
        return base64Encode(digest);
    }

private:
    sha1_state state_{};
};

std::string boxPartDigest(const CloudBytes& part) {
    BoxSHA1 digest;
    digest.add(part.data(), part.size());
    return digest.base64();
}

// "Retry-After" in seconds, 1 when absent or no number, within 0.1 to 30.
double boxCommitWait(const std::optional<std::string>& retryAfter) {
    double seconds = 1;
    if (retryAfter && !retryAfter->empty()) {
        char* end = nullptr;
        const double parsed = std::strtod(retryAfter->c_str(), &end);
        // The whole text must be a number, so "5s" or an HTTP date keeps the default of 1. The
        // finite test stops "nan" and "inf", which strtod accepts, from reaching the clamp. "0"
        // becomes 0.1 and "120" becomes 30.
        if (end == retryAfter->c_str() + retryAfter->size() && std::isfinite(parsed)) seconds = parsed;
    }
    return std::clamp(seconds, 0.1, 30.0);
}

// The first of the "entries", which must all be objects.
CloudProviderItem boxFirstEntry(const CloudBytes& body) {
    const nlohmann::json object = cloudJSONObjectBody(body);
    const nlohmann::json* entries = cloudJSONMember(object, "entries");
    if (!entries || !entries->is_array() || entries->empty()) throw CloudAccessError::invalidHTTPResponse();
    // One entry of another type makes the whole answer invalid, even though only the first is
    // used.
    for (const nlohmann::json& entry : *entries) {
        if (!entry.is_object()) throw CloudAccessError::invalidHTTPResponse();
    }
    return StandardCloudMutationClient::boxItem(entries->front());
}

// The whole file, which must still hold `size` bytes (one more is asked for
// to see a file that grew).
CloudBytes fileBytes(const std::filesystem::path& file, uint64_t size) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw PlatformError::posix(errno);
    // With size 10 the buffer holds 11 bytes: a file that grew fills 11, one that shrank fills
    // fewer than 10, and both are refused below.
    CloudBytes bytes(size + 1);
    size_t filled = 0;
    // A read may return fewer bytes than asked or be interrupted by a signal, so it goes on until
    // the buffer is full or the file ends.
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw PlatformError::posix(errno);
        if (got == 0) break;
        filled += size_t(got);
    }
    if (filled != size) throw CloudAccessError::invalidHTTPResponse();
    bytes.resize(size);
    return bytes;
}

void append(CloudBytes& into, const std::string& text) { into.insert(into.end(), text.begin(), text.end()); }

}  // namespace

CloudProviderItem StandardCloudMutationClient::uploadBoxFile(const std::filesystem::path& contents, uint64_t size,
                                                             const std::string& parentID, const std::string& name,
                                                             CloudConflictPolicy conflictPolicy,
                                                             const std::optional<CloudDate>& contentModificationDate,
                                                             CloudUploadCounts& counts, std::stop_token stop) const {
    // Refused before any request, so a replacement never gets as far as the lookup or the upload.
    if (conflictPolicy == CloudConflictPolicy::replace) throw CloudAccessError::operationFailed(kBoxReplaceRefusal);
    if (const std::optional<CloudProviderItem> existing = findBoxChild(parentID, name, stop)) {
        // The local file is hashed only when the type and size already agree and the server gave a
        // checksum, because hashing reads all of it.
        if (!existing->isFolder && existing->size == size && existing->checksum && !existing->checksum->empty() &&
            cloudEqualsIgnoringCase(cloudSHA1Hex(contents), *existing->checksum)) {
            counts.complete();
            return *existing;
        }
        // Reached for a folder of that name and for different content, under each policy that got
        // past the refusal above.
        throw CloudAccessError::filenameCollision();
    }
    // A file of exactly 20971520 bytes takes the session; one of 20971519 is still sent in a
    // single request.
    if (size >= kBoxSessionThreshold)
        return uploadBoxFileInSession(contents, size, parentID, name, contentModificationDate, counts, std::move(stop));

    // The whole file is held in memory, and copied once more into the body; the threshold is what
    // bounds this.
    const CloudBytes file = fileBytes(contents, size);
    // The boundary must not occur in the file's bytes, or the body would be cut there; a fresh
    // random one makes that practically impossible.
    const std::string boundary = "tvm-" + randomUuid().text();
    // The real name travels in this JSON, where dump() escapes quotes and other special
    // characters, so the form's own filename can be the constant "file". The attributes stand
    // before the file because Box reads them first.
    nlohmann::json attributes = {{"name", name}, {"parent", {{"id", cloudProviderFolder(provider_, parentID)}}}};
    if (contentModificationDate) attributes["content_modified_at"] = cloudDateText(*contentModificationDate);
    CloudBytes body;
    append(body, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"attributes\"\r\n" +
                     "Content-Type: application/json\r\n\r\n" + attributes.dump() + "\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"file\"\r\n" +
                     "Content-Type: application/octet-stream\r\n\r\n");
    body.insert(body.end(), file.begin(), file.end());
    // The two trailing dashes mark the end of the form; without them the body is incomplete.
    append(body, "\r\n--" + boundary + "--\r\n");

    const std::string url = cloudURL(endpoints().boxUpload, "/api/2.0/files/content", {{"fields", kBoxFileFields}});
    // The header has to name the same boundary as the body built above. It and the address are
    // captured by value, so the builder does not depend on these locals.
    const CloudAuthorizedRequester::Builder build = [this, url, boundary](const std::string& token) {
        CloudHTTPRequest request = CloudAuthorizedRequester::authorizedRequest(url, token, provider_);
        request.method = "POST";
        request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
        return request;
    };
    const CloudProgress report = [&counts, size](int64_t sent, int64_t expected) {
        reportUploadProgress(sent, expected, counts, size);
    };
    const CloudHTTPResult answer = authorized_->uploadData(body, report, build, std::move(stop));
    cloudRequireStatus(answer.response, {201});
    // The item goes through cloudSameSizeAs with the local size before progress is completed.
    CloudProviderItem item = cloudSameSizeAs(boxFirstEntry(answer.body), size);
    counts.complete();
    return item;
}

CloudProviderItem StandardCloudMutationClient::uploadBoxFileInSession(
    const std::filesystem::path& contents, uint64_t size, const std::string& parentID, const std::string& name,
    const std::optional<CloudDate>& contentModificationDate, CloudUploadCounts& counts, std::stop_token stop) const {
    const nlohmann::json create = {
        {"folder_id", cloudProviderFolder(provider_, parentID)}, {"file_size", size}, {"file_name", name}};
    const CloudHTTPResult created =
        authorized_->sendJSON(cloudURL(endpoints().boxUpload, "/api/2.0/files/upload_sessions"), "POST", std::nullopt,
                              cloudJSONBytes(create), stop);
    cloudRequireStatus(created.response, {201});
    const nlohmann::json session = cloudJSONObjectBody(created.body);
    // This local hides the member function of the same name, which is why the origin check below
    // writes this->endpoints().
    const nlohmann::json* endpoints = cloudJSONObjectMember(session, "session_endpoints");
    const std::optional<std::string> partURL =
        endpoints ? cloudJSONStringMember(*endpoints, "upload_part") : std::nullopt;
    const std::optional<std::string> commitURL = endpoints ? cloudJSONStringMember(*endpoints, "commit") : std::nullopt;
    const std::optional<uint64_t> partSize = cloudJSONUInt64Value(cloudJSONMember(session, "part_size"));
    // The server chooses the part size, and zero would never get through the file, so it is
    // refused together with missing addresses.
    if (!partURL || !commitURL || !partSize || *partSize == 0) throw CloudAccessError::invalidHTTPResponse();
    // The token goes only to Box's own hosts, whatever an answer points at.
    for (const std::string& url : {*partURL, *commitURL}) {
        // Both addresses are checked before the first part leaves, and one whose origin cannot be
        // read is refused like a foreign one.
        const std::optional<CloudURLOrigin> origin = cloudURLOrigin(url);
        if (!origin || (origin != cloudURLOrigin(this->endpoints().boxUpload) &&
                        origin != cloudURLOrigin(this->endpoints().boxAPI)))
            throw CloudAccessError::invalidHTTPResponse();
    }

    // Collects the digest of the whole file while the parts go by, which saves reading it again.
    // The result depends on order, so each part has to pass through sendPart once and in file
    // order.
    BoxSHA1 whole;
    nlohmann::json parts = nlohmann::json::array();
    const CloudChunkSender sendPart = [&](const CloudBytes& part, uint64_t start, uint64_t end) {
        whole.add(part.data(), part.size());
        const std::string digest = boxPartDigest(part);
        // end is exclusive, the header's last byte inclusive. For the bytes from 16777216 up to
        // the end of a 20971520-byte file this reads "bytes 16777216-20971519/20971520".
        const std::string range =
            "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/" + std::to_string(size);
        // range and digest are copied and belong to this part alone; partURL is the same for all
        // parts and is captured by reference.
        const CloudAuthorizedRequester::Builder build = [this, &partURL, range, digest](const std::string& token) {
            CloudHTTPRequest request = CloudAuthorizedRequester::authorizedRequest(*partURL, token, provider_);
            request.method = "PUT";
            request.headers.emplace_back("Content-Range", range);
            request.headers.emplace_back("Digest", "sha=" + digest);
            return request;
        };
        const CloudProgress report = [&counts, start, &part, size](int64_t sent, int64_t expected) {
            reportChunkUploadProgress(sent, expected, counts, start, part.size(), size);
        };
        CloudHTTPResult answer = authorized_->uploadData(part, report, build, stop);
        // Only a 200 is expected to describe the part. Other answers are returned unread, so an
        // error body is not parsed as a description.
        if (answer.response.status == 200) {
            const nlohmann::json described = cloudJSONObjectBody(answer.body);
            const nlohmann::json* object = cloudJSONObjectMember(described, "part");
            if (!object) throw CloudAccessError::invalidHTTPResponse();
            // Kept exactly as Box wrote it, because the commit has to list the parts in this form.
            parts.push_back(*object);
        }
        return answer;
    };
    // Must finish before the commit is built: only then do parts and whole cover the entire file.
    cloudSendFileInChunks(contents, size, *partSize, counts, sendPart, stop, {{200}, {200}});

    nlohmann::json commit = {{"parts", parts}};
    if (contentModificationDate)
        commit["attributes"] = {{"content_modified_at", cloudDateText(*contentModificationDate)}};
    // The digest is finished here, once, and the same text and body serve each attempt of the
    // polling.
    const CloudBytes committed = pollBoxUploadCommit(*commitURL, cloudJSONBytes(commit), whole.base64(), stop);
    CloudProviderItem item = cloudSameSizeAs(boxFirstEntry(committed), size);
    counts.complete();
    return item;
}

// Repeats the same commit until Box has assembled the file: 201 returns the body, 202 means not
// yet, and another status is thrown as an error at once.
CloudBytes StandardCloudMutationClient::pollBoxUploadCommit(const std::string& commitURL, const CloudBytes& body,
                                                            const std::string& digest, std::stop_token stop) const {
    for (int attempt = 0;; ++attempt) {
        if (stop.stop_requested()) throw CancellationError();
        const CloudHTTPResult answer = authorized_->commitBoxUploadSession(commitURL, digest, body, stop);
        if (answer.response.status == 201) return answer.body;
        if (answer.response.status != 202) throw cloudAccessError(answer.response.status);
        // The server's hint sets the pace, within the limits of boxCommitWait. The stop token is
        // passed along so the wait can take notice of a cancellation.
        clock_.sleep(boxCommitWait(answer.response.header("Retry-After")), stop);
        // attempt runs from 0 to 59, which makes 60 commits. The test follows the wait, so the
        // last 202 is also waited out before the timeout is reported.
        if (attempt == kBoxCommitAttempts - 1) throw CloudAccessError::operationFailed(kBoxCommitTimeout);
    }
}

}  // namespace tessarine
