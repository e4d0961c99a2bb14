/*
 * Stores a local file at a Dropbox path, in one request up to kUploadChunkBytes and through an
 * upload session above that. The path is looked up first, and a file with the same content already
 * there is returned without sending anything. Both routes use the same commit description and end
 * in storedFile, which reads the answer and also accepts a conflict caused by identical content.
 * One CloudUploadCounts is passed through by reference and is completed only when the resulting
 * item is known.
 */
#include <fcntl.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_json_values.h"
#include "cloudcore/cloud_url.h"
#include "cloudcore/providers/cloud_chunked_upload.h"
#include "cloudcore/providers/cloud_file_digests.h"
#include "cloudcore/providers/cloud_mutation_frame.h"
#include "cloudcore/providers/dropbox_api_arg.h"
#include "cloudcore/providers/dropbox_api_client.h"
#include "platform/files/unique_fd.h"

namespace tessarine {
namespace {

// Describes where and how the file is stored, for the single request and the end of a session
// alike. Each policy other than replace becomes "add" without autorename, so a name taken after
// the first lookup is refused by the server as a conflict, which storedFile then examines.
nlohmann::json dropboxCommit(const std::string& path, CloudConflictPolicy policy,
                             const std::optional<CloudDate>& modified) {
    nlohmann::json commit = {{"path", path},
                             {"mode", {{".tag", policy == CloudConflictPolicy::replace ? "overwrite" : "add"}}},
                             {"autorename", false},
                             {"mute", true},
                             {"strict_conflict", true}};
    if (modified) commit["client_modified"] = cloudDateText(*modified);
    return commit;
}

// A transport report of one chunk, placed at the chunk's offset in the file:
// the count rises with the bytes sent and stays below the size until the
// final answer.
CloudProgress dropboxChunkProgress(CloudUploadCounts& counts, uint64_t offset, uint64_t length, uint64_t size) {
    // counts is captured by reference and must outlive the transfer. With offset 800, length 200
    // and size 1000, 100 of 200 bytes sent raises the count to 900; all 200 would give 1000 but is
    // held at 999.
    return [&counts, offset, length, size](int64_t sent, int64_t expected) {
        // Reports without progress are dropped, and so is a zero size, for which size - 1 would
        // wrap around.
        if (length == 0 || sent < 1 || size == 0) return;
        // A transport that does not know the total reports less than 1; the chunk's own length
        // takes its place so the division below stays valid.
        if (expected < 1) expected = int64_t(std::min<uint64_t>(length, std::numeric_limits<int64_t>::max()));
        // Taking the smaller of the two keeps the share at 1 or below when more bytes are reported
        // than expected.
        const double share = double(std::min(expected, sent)) / double(expected);
        const auto scaled = static_cast<uint64_t>(double(length) * share);
        counts.raise(std::min(offset + scaled, size - 1));
    };
}

}  // namespace

CloudHTTPRequest DropboxAPIClient::makeContentRequest(const char* route, const std::string& token,
                                                      const nlohmann::json& argument) const {
    CloudHTTPRequest request;
    request.method = "POST";
    request.url = cloudURL(endpoints_.dropboxContent, route);
    request.headers.emplace_back("Authorization", "Bearer " + token);
    request.headers.emplace_back("Content-Type", "application/octet-stream");
    // The body of these requests is the file's bytes, so the JSON argument travels in a header.
    // The callers hand the bytes over separately, and this builder never sees them.
    request.headers.emplace_back("Dropbox-API-Arg", dropboxAPIArgHeaderValue(argument.dump()));
    request.timeout = kRequestTimeout;
    return request;
}

std::optional<DropboxItem> DropboxAPIClient::sameContent(const std::optional<DropboxItem>& existing,
                                                         const std::filesystem::path& contents, uint64_t size) const {
    // The cheap comparisons come first because hashing reads the local file: a folder, a different
    // size or a missing hash settles the matter without it. A size the server left out also
    // compares unequal, so doubt leads to an upload.
    if (!existing || existing->isFolder || existing->size != size || !existing->checksum || existing->checksum->empty())
        return std::nullopt;
    // Dropbox writes the hash in lowercase; a server that does not is not wrong.
    if (::strcasecmp(dropboxContentHash(contents).c_str(), existing->checksum->c_str()) != 0) return std::nullopt;
    return existing;
}

// Last step of both upload routes. Unlike the answers to copy and move, a stored file is described
// by the body itself, without a "metadata" wrapper.
CloudProviderItem DropboxAPIClient::storedFile(const CloudHTTPResult& answer, const std::filesystem::path& contents,
                                               const std::string& path, uint64_t size, CloudUploadCounts& counts,
                                               std::stop_token stop) const {
    // When the file at the path is absent or differs, control falls through to the status check,
    // which turns the 409 into an error.
    if (answer.response.status == 409) {
        // The conflict may be this very file, stored by an earlier try.
        if (const std::optional<DropboxItem> same =
                sameContent(metadataIfExists(path, std::move(stop)), contents, size)) {
            counts.complete();
            return same->providerItem();
        }
    }
    cloudCheckDropboxStatus(answer.response, {200});
    const std::optional<DropboxItem> item = DropboxItem::parse(cloudJSONBody(answer.body));
    if (!item) throw CloudAccessError::invalidHTTPResponse();
    // Progress from the chunks stops one byte short of the size, so this is what brings it to the
    // end, once the answer has proved readable.
    counts.complete();
    return item->providerItem();
}

CloudProviderItem DropboxAPIClient::uploadFile(const std::filesystem::path& contents, const std::string& parentID,
                                               const std::string& name, CloudConflictPolicy conflictPolicy,
                                               const std::string&,
                                               const std::optional<CloudDate>& contentModificationDate,
                                               const CloudProgress& progress, std::stop_token stop) {
    const std::string path = dropboxPath(parentID, name);
    // Measured once and used for the comparison, the choice of route and the progress, so these
    // agree even if the file changes meanwhile.
    const uint64_t size = cloudFileSize(contents);
    CloudUploadCounts counts(progress);
    counts.setTotal(size);
    const std::optional<DropboxItem> existing = metadataIfExists(path, stop);
    // Comes before the policy check, so uploading identical content succeeds even under the fail
    // policy and an interrupted upload can be repeated.
    if (const std::optional<DropboxItem> same = sameContent(existing, contents, size)) {
        counts.complete();
        return same->providerItem();
    }
    // Applies to a folder of that name too. Under the other policies the upload goes ahead and the
    // server decides by the commit's mode.
    if (existing && conflictPolicy == CloudConflictPolicy::fail) throw CloudAccessError::filenameCollision();
    // A file of exactly kUploadChunkBytes still goes in one request; the session relies on there
    // being at least one byte beyond its first chunk.
    if (size > kUploadChunkBytes)
        return uploadSession(contents, path, size, conflictPolicy, contentModificationDate, counts, std::move(stop));
    const nlohmann::json commit = dropboxCommit(path, conflictPolicy, contentModificationDate);
    const CloudHTTPResult answer = uploadFileBody(
        contents,
        [&counts, size](int64_t sent, int64_t expected) { reportUploadProgress(sent, expected, counts, size); },
        [this, &commit](const std::string& token) { return makeContentRequest("/2/files/upload", token, commit); },
        stop);
    return storedFile(answer, contents, path, size, counts, std::move(stop));
}

// Sends the first chunk with start, full chunks with append_v2 and the rest with finish. With
// chunk size C, a file of 2.5 C goes as C, C and 0.5 C, and a file of exactly 2 C as C with start
// and C with finish. The size must be greater than C.
CloudProviderItem DropboxAPIClient::uploadSession(const std::filesystem::path& contents, const std::string& path,
                                                  uint64_t size, CloudConflictPolicy conflictPolicy,
                                                  const std::optional<CloudDate>& contentModificationDate,
                                                  CloudUploadCounts& counts, std::stop_token stop) const {
    const UniqueFd fd(::open(contents.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw PlatformError::posix(errno);
    CloudBytes chunk(kUploadChunkBytes);
    // Sends whatever chunk holds at the moment of the call, so it has to be filled and resized
    // first. The offset here only places the progress; the server's offset is in the cursor.
    const auto send = [&](const char* route, const nlohmann::json& argument, uint64_t offset) {
        return uploadData(
            chunk, dropboxChunkProgress(counts, offset, chunk.size(), size),
            [this, route, &argument](const std::string& token) { return makeContentRequest(route, token, argument); },
            stop);
    };
    chunk.resize(cloudReadUpTo(fd.get(), chunk.data(), chunk.size()));
    if (chunk.empty()) throw CloudAccessError::invalidHTTPResponse();
    const CloudHTTPResult started = send("/2/files/upload_session/start", {{"close", false}}, 0);
    cloudCheckDropboxStatus(started.response, {200});
    const std::optional<std::string> session = cloudJSONStringMember(cloudJSONBody(started.body), "session_id");
    if (!session) throw CloudAccessError::invalidHTTPResponse();
    // Counts the bytes actually read and sent, which is what the next cursor must state.
    uint64_t offset = chunk.size();
    counts.raise(offset);
    for (;;) {
        const uint64_t remaining = size - offset;
        // The offset is the number of bytes the session already holds, before the chunk about to
        // be sent.
        const nlohmann::json cursor = {{"session_id", *session}, {"offset", offset}};
        // Equality belongs here: a last full chunk goes out with finish, so no append leaves
        // finish with nothing to carry.
        if (remaining <= kUploadChunkBytes) {
            chunk.resize(remaining);
            // A short read means the file shrank since it was measured. Throwing before finish
            // keeps a truncated file from being committed.
            if (remaining == 0 || cloudReadUpTo(fd.get(), chunk.data(), chunk.size()) != remaining)
                throw CloudAccessError::invalidHTTPResponse();
            const CloudHTTPResult finished = send(
                "/2/files/upload_session/finish",
                {{"cursor", cursor}, {"commit", dropboxCommit(path, conflictPolicy, contentModificationDate)}}, offset);
            return storedFile(finished, contents, path, size, counts, stop);
        }
        // Checked between chunks, so a cancelled upload stops before reading and sending another
        // one.
        if (stop.stop_requested()) throw CancellationError();
        chunk.resize(kUploadChunkBytes);
        if (cloudReadUpTo(fd.get(), chunk.data(), chunk.size()) != kUploadChunkBytes)
            throw CloudAccessError::invalidHTTPResponse();
        const CloudHTTPResult appended =
            send("/2/files/upload_session/append_v2", {{"cursor", cursor}, {"close", false}}, offset);
        cloudCheckDropboxStatus(appended.response, {200});
        // Advances only after the append was accepted, which keeps the cursor in step with the
        // server.
        offset += kUploadChunkBytes;
        counts.raise(offset);
    }
}

}  // namespace tessarine
