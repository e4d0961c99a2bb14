#pragma once

// A loopback stand-in for Dropbox: the API host (list_folder and /continue
// with cursors and has_more, get_metadata, get_current_account, the OAuth
// token endpoint with PKCE S256 codes and refresh tokens, the sign-in page
// "/oauth2/authorize" of fake_authorize_redirect.h) and the content host
// (/2/files/download by "rev:" with "Range"), and the changes of a small
// drive: create_folder_v2, copy_v2, move_v2, delete_v2, /2/files/upload and
// upload sessions (start, append_v2 checking the cursor's offset, finish with
// the commit), with a new "rev" on every write, Dropbox's 409 error bodies,
// and the content hash of what it stores computed with OpenSSL. Every call but the token's
// needs a live bearer token, else 401; a "Dropbox-API-Arg" that is not pure
// ASCII or not a JSON object is refused with 400. Scripts on api() or
// content() take precedence over all of this.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloudcore/cloud_service_settings.h"
#include "tests/support/cloud/fake_http_server.h"

namespace tessarine::testing {

// Dropbox's content hash over bytes as they arrive.
class FakeDropboxHasher;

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

    // A folder entry (and its empty listing) at that display path.
    nlohmann::json addFolder(const std::string& path);
    // The current entry at a display path (any case) or id, or null.
    nlohmann::json entry(const std::string& pathOrID) const;
    // Uploads keep only the content hash when off (files of gigabytes).
    void keepUploadedBytes(bool keep);
    // The "Dropbox-API-Arg" objects of accepted content requests, by route, in order.
    std::vector<nlohmann::json> contentArguments(const std::string& route) const;

private:
    struct IssuedCode {
        std::string redirectURI;
        std::string challenge;
    };
    struct StoredFile {
        std::string bytes;
        bool current = true;
    };

    struct Session {
        std::string bytes;
        uint64_t offset = 0;
        std::shared_ptr<FakeDropboxHasher> hasher;
    };

    std::optional<FakeHTTPAnswer> answerAPI(const FakeHTTPRequest& request);
    FakeHTTPAnswer createFolder(const nlohmann::json& arguments);
    FakeHTTPAnswer copyOrMove(const nlohmann::json& arguments, bool move);
    FakeHTTPAnswer remove(const nlohmann::json& arguments);
    FakeHTTPAnswer upload(const std::string& route, const nlohmann::json& arguments, const std::string& body);
    FakeHTTPAnswer commit(const nlohmann::json& commit, std::string bytes, const std::string& contentHash,
                          uint64_t size);
    // Under the lock: where the entry of a display path or id stands.
    std::optional<std::pair<std::string, size_t>> locate(const std::string& pathOrID) const;
    std::string nextRevision();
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
    int written_ = 0;
    bool keepUploadedBytes_ = true;
    std::map<std::string, Session> sessions_;
    std::map<std::string, std::vector<nlohmann::json>> contentArguments_;
};

}  // namespace tessarine::testing
