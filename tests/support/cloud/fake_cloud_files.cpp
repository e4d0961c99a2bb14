// The files of FakeCloudProvider: metadata, ranged content and download links.

#include <httplib.h>

#include <algorithm>

#include "cloudcore/cloud_url.h"
#include "tests/support/cloud/fake_cloud_provider.h"

namespace tessarine::testing {
namespace {

// Serves the files of the fake drive: their metadata, their bytes, and the links or redirects that
// lead to the bytes. fileAnswer() maps each provider's route to metadata(), content() or
// issueLink(), while downloadLinkAnswer() checks a link's signature and then hands over to the
// same content(). Both return no value for a path that isn't theirs, so the caller can try its
// next route. One non-recursive mutex guards the shared maps, so methods that lock must be called
// with it free, but signedDownloadURL() with it held.
FakeHTTPAnswer fileJSONAnswer(int status, const nlohmann::json& body) {
    return FakeHTTPAnswer{status, {{"Content-Type", "application/json"}}, body.dump()};
}

// Takes the first of repeated names. No value means the name is absent, which differs from present
// but empty.
std::optional<std::string> queryItem(const FakeHTTPRequest& request, const std::string& name) {
    for (const auto& [key, value] : request.query) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// The decoded segment after `prefix` of the raw path when the rest is exactly `suffix`.
std::optional<std::string> identifierBetween(const FakeHTTPRequest& request, const std::string& prefix,
                                             const std::string& suffix) {
    // Works on the raw target, so a slash encoded in an id ("%2F") isn't taken for a separator.
    const std::string raw = request.target.substr(0, request.target.find('?'));
    // The size test rejects an empty segment and keeps the subtraction below from wrapping.
    // "/2.0/files/42/content" between "/2.0/files/" and "/content" gives "42".
    if (!raw.starts_with(prefix) || !raw.ends_with(suffix) || raw.size() <= prefix.size() + suffix.size())
        return std::nullopt;
    const std::string segment = raw.substr(prefix.size(), raw.size() - prefix.size() - suffix.size());
    // A further slash means a deeper route: OneDrive's ".../items/7/children" is refused here and
    // so reaches the listing.
    if (segment.find('/') != std::string::npos) return std::nullopt;
    return httplib::detail::decode_url(segment, false);
}

// dump() would put quotes around a string, so a string is taken as it is, while the number 7
// becomes "7".
std::string revisionText(const nlohmann::json& revision) {
    return revision.is_string() ? revision.get<std::string>() : revision.dump();
}

}  // namespace

// Replaces a file of the same id completely, with its pending change and leftover scripted
// answers. An answer under way keeps the old bytes through its shared pointer.
void FakeCloudProvider::addFile(const std::string& id, File file) {
    std::lock_guard guard(lock_);
    files_[id] = StoredFile{std::make_shared<const std::string>(std::move(file.content)),
                            std::move(file.revision),
                            std::move(file.size),
                            std::nullopt,
                            {}};
}

// The file must exist, as at() throws for an unknown id. One change can be pending: a second call
// before the metadata is read replaces the first.
void FakeCloudProvider::changeFileAfterMetadata(const std::string& id, File next) {
    std::lock_guard guard(lock_);
    files_.at(id).next = std::move(next);
}

void FakeCloudProvider::scriptContent(const std::string& id, std::vector<FakeHTTPAnswer> answers) {
    std::lock_guard guard(lock_);
    // Reversed so that content() can take the next answer from the back: A, B is kept as B, A and
    // served A first.
    std::reverse(answers.begin(), answers.end());
    files_.at(id).scriptedContent = std::move(answers);
}

// The counters behind the signatures keep running, so a later link doesn't get the signature of an
// expired one.
void FakeCloudProvider::expireDownloadLinks() {
    std::lock_guard guard(lock_);
    links_.clear();
}

std::string FakeCloudProvider::downloadPath(const std::string& id) const { return "/download/" + id; }

void FakeCloudProvider::beforeLinkFetch(std::function<void(size_t)> hook) {
    std::lock_guard guard(lock_);
    beforeLinkFetch_ = std::move(hook);
}

void FakeCloudProvider::setFileAnswerDelay(std::chrono::milliseconds delay) {
    std::lock_guard guard(lock_);
    fileAnswerDelay_ = delay;
}

// Overwrites the delay the answer carries, also that of a scripted one and also with zero.
FakeHTTPAnswer FakeCloudProvider::delayed(FakeHTTPAnswer answer) const {
    answer.delayBeforeFirstByte = fileAnswerDelay_;
    return answer;
}

std::optional<FakeHTTPAnswer> FakeCloudProvider::downloadLinkAnswer(const FakeHTTPRequest& request) {
    const std::optional<std::string> id = identifierBetween(request, "/download/", "");
    if (!id) return std::nullopt;
    {
        // This scope must end before content(), which takes the same lock.
        std::lock_guard guard(lock_);
        const auto link = links_.find(queryItem(request, "sig").value_or(""));
        // A signature is tied to its file: one issued for "a" gets 403 on the route of "b". A
        // fetch doesn't use it up.
        if (link == links_.end() || link->second != *id) return delayed(fileJSONAnswer(403, {{"error", "expired"}}));
    }
    return content(*id, request);
}

std::optional<FakeHTTPAnswer> FakeCloudProvider::fileAnswer(const FakeHTTPRequest& request) {
    switch (provider_) {
        case CloudProviderKind::googleDrive: {
            const std::optional<std::string> id = identifierBetween(request, "/drive/v3/files/", "");
            if (!id) return std::nullopt;
            if (queryItem(request, "alt") == "media") return content(*id, request);
            return metadata(*id);
        }
        case CloudProviderKind::oneDrive: {
            const std::optional<std::string> id = identifierBetween(request, "/v1.0/me/drive/items/", "");
            if (!id) return std::nullopt;
            if (queryItem(request, "$select") == "@microsoft.graph.downloadUrl")
                return issueLink(*id, "@microsoft.graph.downloadUrl");
            return metadata(*id);
        }
        case CloudProviderKind::box: {
            const std::optional<std::string> id = identifierBetween(request, "/2.0/files/", "/content");
            if (!id) return std::nullopt;
            std::unique_lock guard(lock_);
            const auto file = files_.find(*id);
            // A request without "version" gets 404 too, since no value is unequal to any text.
            if (file == files_.end() || queryItem(request, "version") != revisionText(file->second.revision))
                return delayed(fileJSONAnswer(404, {{"type", "error"}, {"code", "not_found"}}));
            // Box answers with a redirect to its download host.
            const std::string link = signedDownloadURL(*id, "redirect-" + std::to_string(++redirects_));
            guard.unlock();
            return delayed(FakeHTTPAnswer(302, {{"Location", link}}));
        }
        case CloudProviderKind::yandexDisk: {
            const std::string path = queryItem(request, "path").value_or("");
            if (request.path == "/v1/disk/resources/download") return issueLink(path, "href");
            if (request.path != "/v1/disk/resources") return std::nullopt;
            {
                std::lock_guard guard(lock_);
                if (files_.count(path) == 0) return std::nullopt;  // a folder: the listing's
            }
            return metadata(path);
        }
        case CloudProviderKind::dropbox:
            break;
    }
    return std::nullopt;
}

FakeHTTPAnswer FakeCloudProvider::metadata(const std::string& id) {
    std::lock_guard guard(lock_);
    const auto found = files_.find(id);
    if (found == files_.end()) return delayed(fileJSONAnswer(404, {{"error", "not found"}}));
    StoredFile& file = found->second;
    nlohmann::json size = file.size.value_or(nlohmann::json(file.content->size()));
    // Replaces only a size derived from the content: 5 bytes give "5" for Google Drive and 5
    // elsewhere. A size the test gave goes out unchanged, even if it disagrees with the content.
    if (!file.size && provider_ == CloudProviderKind::googleDrive) size = std::to_string(file.content->size());
    const char* key = provider_ == CloudProviderKind::googleDrive ? "version"
                      : provider_ == CloudProviderKind::oneDrive  ? "eTag"
                                                                  : "revision";
    // Built before the swap below, so it describes the old file, while a content request that
    // follows gets the new bytes.
    const FakeHTTPAnswer answer = delayed(fileJSONAnswer(200, {{"size", size}, {key, file.revision}}));
    if (file.next) {
        File next = std::move(*file.next);
        // The new state has no pending change, so the swap happens once; scripted content answers
        // carry over.
        file = StoredFile{std::make_shared<const std::string>(std::move(next.content)), std::move(next.revision),
                          std::move(next.size), std::nullopt, std::move(file.scriptedContent)};
    }
    return answer;
}

FakeHTTPAnswer FakeCloudProvider::content(const std::string& id, const FakeHTTPRequest& request) {
    std::shared_ptr<const std::string> bytes;
    {
        std::lock_guard guard(lock_);
        const auto found = files_.find(id);
        if (found == files_.end()) return delayed(fileJSONAnswer(404, {{"error", "not found"}}));
        std::vector<FakeHTTPAnswer>& scripted = found->second.scriptedContent;
        // A scripted answer is used up by one request, whatever range that asks for.
        if (!scripted.empty()) {
            FakeHTTPAnswer answer = std::move(scripted.back());
            scripted.pop_back();
            return delayed(std::move(answer));
        }
        bytes = found->second.content;
    }
    // The library cuts the range out of the whole body; the status is ours to give.
    FakeHTTPAnswer answer(request.header("Range") ? 206 : 200);
    answer.sharedBody = std::move(bytes);
    return delayed(std::move(answer));
}

FakeHTTPAnswer FakeCloudProvider::issueLink(const std::string& id, const char* key) {
    std::function<void(size_t)> hook;
    size_t number = 0;
    {
        std::lock_guard guard(lock_);
        // Counts fetches for unknown ids too. The number is fixed before the hook runs, so
        // concurrent fetches get different signatures.
        number = ++linkFetches_;
        hook = beforeLinkFetch_;
    }
    // Runs a copy without the lock, so the hook may call methods of this object that lock. If it
    // expires the links, the one being fetched survives, as it is registered afterwards.
    if (hook) hook(number);
    std::lock_guard guard(lock_);
    if (files_.count(id) == 0) return delayed(fileJSONAnswer(404, {{"error", "not found"}}));
    return delayed(fileJSONAnswer(200, {{key, signedDownloadURL(id, "sig-" + std::to_string(number))}}));
}

// A link on the download host, which is another host than the API's: the
// link authorizes itself, and a client sends it no token.
std::string FakeCloudProvider::signedDownloadURL(const std::string& id, const std::string& signature) {
    // Keeps the plain id, while the URL carries it as a path segment; downloadLinkAnswer() decodes
    // that segment before comparing.
    links_[signature] = id;
    return server_.otherHostURL(downloadPath(cloudPathSegment(id))) + "?sig=" + signature;
}

}  // namespace tessarine::testing
