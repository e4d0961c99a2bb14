#pragma once

// A loopback stand-in for Dropbox: the API host (list_folder and /continue
// with cursors and has_more, get_metadata, get_current_account, the OAuth
// token endpoint with PKCE S256 codes and refresh tokens, the sign-in page
// "/oauth2/authorize" of fake_authorize_redirect.h) and the content
// host (/2/files/download by "rev:" with "Range"). Every call but the token's
// needs a live bearer token, else 401; a "Dropbox-API-Arg" that is not pure
// ASCII or not a JSON object is refused with 400. Scripts on api() or
// content() take precedence over all of this.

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

class FakeDropbox {
public:
    static constexpr const char* kAppKey = "fake-dropbox-app-key";
    static constexpr const char* kAccountID = "dbid:fake-account";

    FakeDropbox();
    FakeDropbox(const FakeDropbox&) = delete;
    FakeDropbox& operator=(const FakeDropbox&) = delete;

    FakeHTTPServer& api() noexcept { return api_; }
    FakeHTTPServer& content() noexcept { return content_; }
    // Both hosts' bases and this fake's app key.
    CloudServiceSettings settings() const;

    void addAccessToken(const std::string& token);
    // Later requests with it are answered 401.
    void expireAccessToken(const std::string& token);
    void addRefreshToken(const std::string& token);
    // A code good for one exchange with that redirect URI and the verifier
    // whose S256 digest the challenge is.
    void issueCode(const std::string& code, const std::string& redirectURI, const std::string& challenge);

    // Appends metadata objects to a folder's listing (by its lower-case path,
    // "" for the root); get_metadata finds them by "path_display" or "id".
    void addEntries(const std::string& folder, const std::vector<nlohmann::json>& entries);
    // A file entry of the root with that content, current at `revision`.
    nlohmann::json addFile(const std::string& name, const std::string& revision, std::string bytes);
    // The file's content moves to a new revision; the old one answers 409.
    void replaceRevision(const std::string& revision, const std::string& newRevision);
    // The bytes stored under a revision.
    std::string fileBytes(const std::string& revision) const;
    // get_current_account's answer.
    void setAccount(nlohmann::json account);

    // The "Dropbox-API-Arg" objects of accepted downloads, in order.
    std::vector<nlohmann::json> downloadArguments() const;

private:
    struct IssuedCode {
        std::string redirectURI;
        std::string challenge;
    };
    struct StoredFile {
        std::string bytes;
        bool current = true;
    };

    std::optional<FakeHTTPAnswer> answerAPI(const FakeHTTPRequest& request);
    std::optional<FakeHTTPAnswer> answerContent(const FakeHTTPRequest& request);
    FakeHTTPAnswer token(const FakeHTTPRequest& request);
    FakeHTTPAnswer listing(const nlohmann::json& arguments);
    FakeHTTPAnswer metadata(const nlohmann::json& arguments) const;
    FakeHTTPAnswer download(const FakeHTTPRequest& request);
    bool authorized(const FakeHTTPRequest& request) const;
    std::string issueAccessToken();

    FakeHTTPServer api_;
    FakeHTTPServer content_;
    mutable std::mutex lock_;
    std::set<std::string> accessTokens_;
    std::set<std::string> refreshTokens_;
    std::map<std::string, IssuedCode> codes_;
    std::map<std::string, std::vector<nlohmann::json>> folders_;
    // cursor → folder and offset
    std::map<std::string, std::pair<std::string, size_t>> cursors_;
    std::map<std::string, StoredFile> files_;
    std::vector<nlohmann::json> downloadArguments_;
    nlohmann::json account_;
    int issued_ = 0;
};

}  // namespace tessarine::testing
