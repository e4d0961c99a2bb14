#pragma once

// A loopback stand-in for one standard provider (Google Drive, OneDrive, Box
// or Yandex Disk): its token endpoint (codes the test issues with a PKCE
// challenge, checked with S256 against the verifier; refresh tokens), its
// account endpoint, and the children of the folders of a small in-memory
// drive with the provider's own paging. Every request but the token's needs
// a live token in the provider's Authorization form, else it answers 401.
// Files of the drive answer their metadata, their content by range (Google
// Drive, Box) and, for OneDrive and Yandex Disk, download links to an
// unauthenticated route of this fake whose signatures can be expired.
// Scripts on server() take precedence over all of this.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloudcore/cloud_service_settings.h"
#include "tests/support/cloud/fake_http_server.h"

namespace tessarine::testing {

class FakeCloudProvider {
public:
    explicit FakeCloudProvider(CloudProviderKind provider);
    FakeCloudProvider(const FakeCloudProvider&) = delete;
    FakeCloudProvider& operator=(const FakeCloudProvider&) = delete;

    CloudProviderKind provider() const noexcept { return provider_; }
    FakeHTTPServer& server() noexcept { return server_; }
    std::vector<FakeHTTPRequest> requests() const { return server_.requests(); }
    // "http://127.0.0.1:<port>"
    std::string base() const { return server_.url(""); }
    // Every base and token proxy on this fake, the client identifier it expects.
    CloudServiceSettings settings() const;
    static constexpr const char* kClientID = "fake-client-id";

    // The token endpoint's path and the account and listing paths of the provider.
    std::string tokenPath() const;
    std::string accountPath() const;
    // Where the browser signs in; a GET there issues a code (fake_authorize_redirect.h).
    std::string authorizePath() const;

    // A code good for one exchange with that redirect URI; with a challenge
    // the exchange must bring the verifier whose S256 digest it is.
    void issueCode(const std::string& code, const std::string& redirectURI,
                   const std::optional<std::string>& challenge);
    void addRefreshToken(const std::string& token);
    void addAccessToken(const std::string& token);
    // Later requests with it are answered 401.
    void expireAccessToken(const std::string& token);

    // Appends children, in the provider's JSON, to a folder (created when new).
    void addChildren(const std::string& folderID, const std::vector<nlohmann::json>& children);
    // The folder lists these children from now on.
    void replaceChildren(const std::string& folderID, const std::vector<nlohmann::json>& children);
    // A child as the provider describes it; for Yandex Disk the id is the path.
    nlohmann::json child(const std::string& id, const std::string& name, bool isFolder) const;
    // Where OneDrive's "@odata.nextLink" points (this fake by default).
    void setNextLinkBase(const std::string& base);
    // The account endpoint's answer.
    void setAccount(nlohmann::json account);
    // Merged into every token answer from now on; a null removes the field
    // ("scope" as Google grants it, "expires_in": null for a token without expiry).
    void setTokenAnswerFields(nlohmann::json fields);

    // base64url without padding of the SHA-256 of the verifier (OpenSSL).
    static std::string s256Challenge(const std::string& verifier);

    // A file as the metadata describes it: the revision in the provider's
    // field ("version", "eTag", "revision") as given, so a number stays a
    // number; "size" the content's length when none is given (a decimal
    // string for Google Drive, as Google sends it). Box serves the content
    // only to a "version" query equal to the revision's text.
    struct File {
        std::string content;
        nlohmann::json revision;
        std::optional<nlohmann::json> size = std::nullopt;
    };
    void addFile(const std::string& id, File file);
    // After the next metadata answer of the file, it becomes `next`.
    void changeFileAfterMetadata(const std::string& id, File next);
    // The next requests for the file's bytes (Google Drive's and Box's content
    // routes, download links) get these answers in turn, then the fake's own.
    void scriptContent(const std::string& id, std::vector<FakeHTTPAnswer> answers);
    // Download links issued so far answer 403 from now on.
    void expireDownloadLinks();
    // The route of the download links of a file (its requests carry "sig").
    std::string downloadPath(const std::string& id) const;
    // Called on the server's thread with the number of each download-link
    // fetch (1, 2, ...) before it is answered; it may block.
    void beforeLinkFetch(std::function<void(size_t)> hook);
    // Waited before the first byte of every answer about files.
    void setFileAnswerDelay(std::chrono::milliseconds delay);

private:
    struct StoredFile {
        std::shared_ptr<const std::string> content;
        nlohmann::json revision;
        std::optional<nlohmann::json> size;
        std::optional<File> next;
        std::vector<FakeHTTPAnswer> scriptedContent;  // next answer last
    };
    std::optional<FakeHTTPAnswer> fileAnswer(const FakeHTTPRequest& request);
    std::optional<FakeHTTPAnswer> downloadLinkAnswer(const FakeHTTPRequest& request);
    FakeHTTPAnswer metadata(const std::string& id);
    FakeHTTPAnswer content(const std::string& id, const FakeHTTPRequest& request);
    FakeHTTPAnswer issueLink(const std::string& id, const char* key);
    // A signed link for the file on the download host (the lock held).
    std::string signedDownloadURL(const std::string& id, const std::string& signature);
    FakeHTTPAnswer delayed(FakeHTTPAnswer answer) const;

    struct IssuedCode {
        std::string redirectURI;
        std::optional<std::string> challenge;
    };

    std::optional<FakeHTTPAnswer> answer(const FakeHTTPRequest& request);
    FakeHTTPAnswer token(const FakeHTTPRequest& request);
    FakeHTTPAnswer tokens(bool withRefreshToken);
    bool authorized(const FakeHTTPRequest& request) const;
    std::optional<FakeHTTPAnswer> listing(const FakeHTTPRequest& request) const;

    const CloudProviderKind provider_;
    FakeHTTPServer server_;
    mutable std::mutex lock_;
    std::map<std::string, IssuedCode> codes_;
    std::set<std::string> refreshTokens_;
    std::set<std::string> accessTokens_;
    std::map<std::string, std::vector<nlohmann::json>> children_;
    std::optional<std::string> nextLinkBase_;
    nlohmann::json account_;
    nlohmann::json tokenAnswerFields_ = nlohmann::json::object();
    int issued_ = 0;
    std::map<std::string, StoredFile> files_;
    std::map<std::string, std::string> links_;  // signature -> file
    size_t linkFetches_ = 0;
    size_t redirects_ = 0;  // Box's redirects to its download host
    std::function<void(size_t)> beforeLinkFetch_;
    std::chrono::milliseconds fileAnswerDelay_{0};
};

}  // namespace tessarine::testing
