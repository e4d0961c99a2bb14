/*
 * Answers the requests of two fake servers, one for API calls and one for file content, from
 * in-memory maps that tests fill through the public methods. A request passes checks on its
 * method, bearer token, headers and JSON before the handler for its path reads or changes the maps
 * and builds the answer; nullopt means no route matched. Sign-in runs from the authorize page,
 * which stores a code, through token(), which trades it for tokens, to authorized(), which looks
 * the access token up. One non-recursive mutex guards the maps, and handlers lock it themselves,
 * so they must be called without it.
 */
#include "tests/support/cloud/fake_dropbox.h"

#include "tests/support/cloud/fake_authorize_redirect.h"

#include <algorithm>
#include <cctype>

#include "tests/support/cloud/fake_cloud_provider.h"
#include "tests/support/cloud/fake_dropbox_answers.h"

namespace tessarine::testing {
namespace {

// The first field wins when a name repeats. A missing field reads as an empty string, so callers
// can't tell absent from empty.
std::string dropboxFormField(const FakeHTTPFields& fields, const std::string& name) {
    for (const auto& [key, value] : fields) {
        if (key == name) return value;
    }
    return {};
}

// "bytes=first-last" with first <= last.
std::optional<std::pair<size_t, size_t>> dropboxRange(const std::string& value) {
    // The prefix takes indexes 0 to 5, so the first number starts at 6. In "bytes=4-99" the dash
    // is at 7, giving "4" and "99". Open forms such as "bytes=4-" or "bytes=-5" leave one side
    // empty and yield nullopt.
    if (!value.starts_with("bytes=")) return std::nullopt;
    const size_t dash = value.find('-', 6);
    if (dash == std::string::npos) return std::nullopt;
    const std::string first = value.substr(6, dash - 6);
    const std::string last = value.substr(dash + 1);
    const auto digits = [](const std::string& text) {
        // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so std::stoull
        // can't throw out_of_range. The digit test also turns away signs, spaces and lists of
        // ranges such as "0-1,4-5".
        return !text.empty() && text.size() <= 19 && text.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits(first) || !digits(last) || std::stoull(first) > std::stoull(last)) return std::nullopt;
    return std::pair<size_t, size_t>{std::stoull(first), std::stoull(last)};
}

}  // namespace

FakeDropbox::FakeDropbox() {
    account_ = {
        {"account_id", kAccountID}, {"name", {{"display_name", "Fake Account"}}}, {"email", "fake@example.invalid"}};
    // The handlers capture this, which holds because the class can be neither copied nor moved.
    api_.respond([this](const FakeHTTPRequest& request) { return answerAPI(request); });
    content_.respond([this](const FakeHTTPRequest& request) { return answerContent(request); });
}

CloudServiceSettings FakeDropbox::settings() const {
    CloudServiceSettings settings;
    settings.endpoints.dropboxAPI = api_.url("");
    settings.endpoints.dropboxContent = content_.url("");
    // The web base is the API server too, since answerAPI also serves the sign-in page.
    settings.endpoints.dropboxWeb = api_.url("");
    settings.configuration.dropboxAppKey = kAppKey;
    return settings;
}

void FakeDropbox::addAccessToken(const std::string& token) {
    const std::lock_guard guard(lock_);
    accessTokens_.insert(token);
}

void FakeDropbox::expireAccessToken(const std::string& token) {
    const std::lock_guard guard(lock_);
    accessTokens_.erase(token);
}

void FakeDropbox::addRefreshToken(const std::string& token) {
    const std::lock_guard guard(lock_);
    refreshTokens_.insert(token);
}

void FakeDropbox::issueCode(const std::string& code, const std::string& redirectURI, const std::string& challenge) {
    const std::lock_guard guard(lock_);
    // Issuing the same code again replaces its redirect URI and challenge.
    codes_[code] = {redirectURI, challenge};
}

void FakeDropbox::addEntries(const std::string& folder, const std::vector<nlohmann::json>& entries) {
    const std::lock_guard guard(lock_);
    // operator[] creates the listing even when there are no entries to append; addFolder relies on
    // this to make an empty folder listable.
    std::vector<nlohmann::json>& listed = folders_[folder];
    listed.insert(listed.end(), entries.begin(), entries.end());
}

nlohmann::json FakeDropbox::addFile(const std::string& name, const std::string& revision, std::string bytes) {
    // The entry is built first because its size has to be read before the bytes are moved into the
    // store.
    const nlohmann::json entry = {{".tag", "file"},
                                  {"id", "id:" + revision},
                                  {"name", name},
                                  {"path_display", "/" + name},
                                  {"path_lower", lowerDropboxPath("/" + name)},
                                  {"rev", revision},
                                  {"size", bytes.size()}};
    {
        // The lock must end with this block: addEntries takes the same mutex and would deadlock.
        const std::lock_guard guard(lock_);
        files_[revision] = {std::move(bytes), true};
    }
    addEntries("", {entry});
    return entry;
}

void FakeDropbox::replaceRevision(const std::string& revision, const std::string& newRevision) {
    const std::lock_guard guard(lock_);
    // An unknown revision makes at() throw std::out_of_range. The reference stays valid while the
    // next line inserts, because std::map never moves its elements.
    StoredFile& old = files_.at(revision);
    // Only the store changes here. The folder entry goes on naming the old revision, so a client
    // that downloads by it gets the 409.
    files_[newRevision] = {old.bytes, true};
    old.current = false;
}

std::string FakeDropbox::fileBytes(const std::string& revision) const {
    const std::lock_guard guard(lock_);
    // Bytes stay readable after their revision stops being current; only download() looks at that
    // flag.
    return files_.at(revision).bytes;
}

void FakeDropbox::setAccount(nlohmann::json account) {
    const std::lock_guard guard(lock_);
    account_ = std::move(account);
}

std::vector<nlohmann::json> FakeDropbox::downloadArguments() const {
    const std::lock_guard guard(lock_);
    return downloadArguments_;
}

// Takes the lock, so it must run before a handler does. The scheme is matched with its exact case,
// and the token is what follows the seven characters of "Bearer ".
bool FakeDropbox::authorized(const FakeHTTPRequest& request) const {
    const std::optional<std::string> value = request.header("Authorization");
    if (!value || !value->starts_with("Bearer ")) return false;
    const std::lock_guard guard(lock_);
    return accessTokens_.count(value->substr(7)) == 1;
}

// Needs the lock held by the caller: token() already has it, and locking again here would
// deadlock. The first token is "dropbox-access-1".
std::string FakeDropbox::issueAccessToken() {
    const std::string token = "dropbox-access-" + std::to_string(++issued_);
    accessTokens_.insert(token);
    return token;
}

std::optional<FakeHTTPAnswer> FakeDropbox::answerAPI(const FakeHTTPRequest& request) {
    // Sign-in is a GET without a bearer token, so it has to come before both checks below. The
    // callback goes through issueCode, which locks, so no lock may be held here.
    if (request.method == "GET" && request.path == "/oauth2/authorize")
        return fakeAuthorizeRedirect(request, [this](const std::string& code, const std::string& redirectURI,
                                                     const std::optional<std::string>& challenge) {
            issueCode(code, redirectURI, challenge.value_or(""));
        });
    if (request.method != "POST") return std::nullopt;
    // Comes before the bearer check because a client has no access token until this route gives it
    // one.
    if (request.path == "/oauth2/token") return token(request);
    if (!authorized(request)) return dropboxError(401, "expired_access_token/", {{".tag", "expired_access_token"}});
    if (request.path == "/2/users/get_current_account") {
        // A call without arguments takes no body and no type.
        if (!request.body.empty() || request.header("Content-Type")) return dropboxBadRequest("unexpected body");
        const std::lock_guard guard(lock_);
        return dropboxJSON(200, account_);
    }
    if (request.header("Content-Type") != "application/json") return dropboxBadRequest("Bad Content-Type");
    // With false as the third argument, parse returns a discarded value instead of throwing. That
    // value is not an object, so broken JSON and JSON of another type both end in the same 400.
    const nlohmann::json arguments = nlohmann::json::parse(request.body, nullptr, false);
    if (!arguments.is_object()) return dropboxBadRequest("request body is not a JSON object");
    if (request.path == "/2/files/list_folder" || request.path == "/2/files/list_folder/continue")
        return listing(arguments);
    if (request.path == "/2/files/get_metadata") return metadata(arguments);
    if (request.path == "/2/files/create_folder_v2") return createFolder(arguments);
    if (request.path == "/2/files/copy_v2") return copyOrMove(arguments, false);
    if (request.path == "/2/files/move_v2") return copyOrMove(arguments, true);
    if (request.path == "/2/files/delete_v2") return remove(arguments);
    return std::nullopt;
}

FakeHTTPAnswer FakeDropbox::listing(const nlohmann::json& arguments) {
    std::string folder;
    size_t offset = 0;
    size_t limit = 2000;
    const std::lock_guard guard(lock_);
    // The "cursor" argument, not the path of the request, decides whether this is a first page or
    // a continuation.
    if (arguments.contains("cursor")) {
        const auto known = cursors_.find(arguments.value("cursor", std::string()));
        // A cursor must be the sole argument. An unknown one gets "reset", which tells the client
        // to list from the start.
        if (arguments.size() != 1 || known == cursors_.end()) return dropboxError(409, "reset/", {{".tag", "reset"}});
        std::tie(folder, offset) = known->second;
        // Later pages are smaller than the first. With 2300 entries and no limit given, the pages
        // hold 2000, 200 and 100 entries, and has_more turns false on the last.
        limit = 200;
    } else {
        if (!arguments.contains("path") || !arguments["path"].is_string()) return dropboxBadRequest("no path");
        folder = lowerDropboxPath(arguments["path"].get<std::string>());
        if (arguments.contains("limit") && arguments["limit"].is_number_unsigned())
            limit = arguments["limit"].get<size_t>();
    }
    const auto found = folders_.find(folder);
    if (found == folders_.end()) return dropboxNotFound();
    const std::vector<nlohmann::json>& all = found->second;
    // The sum can't overflow with a huge requested limit, because the offset is 0 whenever the
    // limit comes from the request.
    const size_t end = std::min(all.size(), offset + limit);
    nlohmann::json entries = nlohmann::json::array();
    for (size_t i = offset; i < end; ++i) entries.push_back(all[i]);
    // Cursors are never erased, so the map's size plus one is a fresh name each time, and an old
    // cursor can be replayed to get its page again. Even the last page hands one out; it picks up
    // entries added later.
    const std::string cursor = "cursor-" + std::to_string(cursors_.size() + 1);
    cursors_[cursor] = {folder, end};
    return dropboxJSON(200, {{"entries", entries}, {"cursor", cursor}, {"has_more", end < all.size()}});
}

FakeHTTPAnswer FakeDropbox::metadata(const nlohmann::json& arguments) const {
    if (!arguments.contains("path") || !arguments["path"].is_string()) return dropboxBadRequest("no path");
    const std::string wanted = arguments["path"].get<std::string>();
    // Ids skip the path rules. Other paths need a leading slash and no trailing one, so "Docs" and
    // "/Docs/" are malformed while "/Docs" goes on to the lookup.
    if (!wanted.starts_with("id:") && !wanted.empty() && (!wanted.starts_with("/") || wanted.ends_with("/")))
        return dropboxError(409, "path/malformed_path/", {{".tag", "path"}, {"path", {{".tag", "malformed_path"}}}});
    const std::lock_guard guard(lock_);
    const auto found = locate(wanted);
    if (!found) return dropboxNotFound();
    // at() is used because operator[] could insert and is not available in a const method; locate
    // has just proved that both positions exist.
    return dropboxJSON(200, folders_.at(found->first)[found->second]);
}

std::optional<FakeHTTPAnswer> FakeDropbox::answerContent(const FakeHTTPRequest& request) {
    if (request.method != "POST") return std::nullopt;
    if (!authorized(request)) return dropboxError(401, "expired_access_token/", {{".tag", "expired_access_token"}});
    if (request.path == "/2/files/download") return download(request);
    if (!request.path.starts_with("/2/files/upload")) return std::nullopt;
    const std::optional<std::string> header = request.header("Dropbox-API-Arg");
    // The casts matter where char is signed: bytes from 0x80 up would be negative there and slip
    // past the upper bound.
    if (!header || std::any_of(header->begin(), header->end(), [](char c) {
            return static_cast<unsigned char>(c) > 0x7E || static_cast<unsigned char>(c) < 0x20;
        }))
        return dropboxBadRequest("Dropbox-API-Arg is missing or not ASCII");
    const nlohmann::json arguments = nlohmann::json::parse(*header, nullptr, false);
    if (!arguments.is_object()) return dropboxBadRequest("Dropbox-API-Arg is not a JSON object");
    if (request.header("Content-Type") != "application/octet-stream") return dropboxBadRequest("Bad Content-Type");
    {
        // Recorded before upload() judges the call, so requests that end in a 409 are listed as
        // well. The block frees the mutex, which upload() takes again.
        const std::lock_guard guard(lock_);
        contentArguments_[request.path].push_back(arguments);
    }
    return upload(request.path, arguments, request.body);
}

FakeHTTPAnswer FakeDropbox::download(const FakeHTTPRequest& request) {
    const std::optional<std::string> header = request.header("Dropbox-API-Arg");
    if (!header) return dropboxBadRequest("no Dropbox-API-Arg");
    if (std::any_of(header->begin(), header->end(), [](char c) { return static_cast<unsigned char>(c) > 0x7E; }))
        return dropboxBadRequest("Dropbox-API-Arg is not ASCII");
    const nlohmann::json arguments = nlohmann::json::parse(*header, nullptr, false);
    if (!arguments.is_object() || !arguments.contains("path") || !arguments["path"].is_string())
        return dropboxBadRequest("Dropbox-API-Arg is not a JSON object with a path");
    // The arguments travel in the header, so a download has neither a body nor a type.
    if (request.header("Content-Type") || !request.body.empty()) return dropboxBadRequest("unexpected body");
    const std::string path = arguments["path"].get<std::string>();
    const std::lock_guard guard(lock_);
    // Recorded ahead of the lookup, so downloads answered with 409 or 416 count too.
    downloadArguments_.push_back(arguments);
    // Only "rev:" paths can match. A display path or an id falls through to the same not_found as
    // a stale revision.
    const auto file = path.starts_with("rev:") ? files_.find(path.substr(4)) : files_.end();
    if (file == files_.end() || !file->second.current) return dropboxNotFound();
    const std::string& bytes = file->second.bytes;
    const std::optional<std::string> range = request.header("Range");
    if (!range) return FakeHTTPAnswer{200, {}, bytes};
    const std::optional<std::pair<size_t, size_t>> wanted = dropboxRange(*range);
    // An empty file refuses every range, since 0 >= 0; this also keeps size() - 1 below from
    // wrapping around.
    if (!wanted || wanted->first >= bytes.size())
        return FakeHTTPAnswer{416, {{"Content-Range", "bytes */" + std::to_string(bytes.size())}}, {}};
    // A range past the end is cut to the file. For 10 bytes, "bytes=4-99" gives last = 9, the
    // header "bytes 4-9/10" and 6 bytes.
    const size_t last = std::min(wanted->second, bytes.size() - 1);
    return FakeHTTPAnswer{206,
                          {{"Content-Range", "bytes " + std::to_string(wanted->first) + "-" + std::to_string(last) +
                                                 "/" + std::to_string(bytes.size())}},
                          bytes.substr(wanted->first, last - wanted->first + 1)};
}

FakeHTTPAnswer FakeDropbox::token(const FakeHTTPRequest& request) {
    if (request.header("Content-Type") != "application/x-www-form-urlencoded" || request.header("Authorization"))
        return dropboxBadRequest("Bad token request");
    const FakeHTTPFields form = decodeFakeFormItems(request.body);
    const auto refused = [](const char* error) { return dropboxJSON(400, {{"error", error}}); };
    if (dropboxFormField(form, "client_id") != kAppKey) return refused("invalid_client");
    const std::lock_guard guard(lock_);
    const std::string grant = dropboxFormField(form, "grant_type");
    if (grant == "authorization_code") {
        const auto issued = codes_.find(dropboxFormField(form, "code"));
        if (issued == codes_.end()) return refused("invalid_grant");
        // Copied, because the erase below destroys the stored one.
        const IssuedCode code = issued->second;
        // The code is spent before it is checked, so a wrong redirect URI or verifier uses it up
        // as well.
        codes_.erase(issued);
        if (dropboxFormField(form, "redirect_uri") != code.redirectURI ||
            FakeCloudProvider::s256Challenge(dropboxFormField(form, "code_verifier")) != code.challenge)
            return refused("invalid_grant");
        // Named before issueAccessToken raises the counter, so both tokens of one exchange carry
        // the same number: "dropbox-refresh-1" goes with "dropbox-access-1".
        const std::string refreshToken = "dropbox-refresh-" + std::to_string(issued_ + 1);
        refreshTokens_.insert(refreshToken);
        return dropboxJSON(200, {{"access_token", issueAccessToken()},
                                 {"token_type", "bearer"},
                                 {"expires_in", 14400},
                                 {"refresh_token", refreshToken},
                                 {"account_id", kAccountID},
                                 {"uid", "12345"}});
    }
    if (grant == "refresh_token") {
        if (refreshTokens_.count(dropboxFormField(form, "refresh_token")) == 0) return refused("invalid_grant");
        // Dropbox keeps the refresh token: the answer carries none.
        return dropboxJSON(200,
                           {{"access_token", issueAccessToken()}, {"token_type", "bearer"}, {"expires_in", 14400}});
    }
    return refused("unsupported_grant_type");
}

}  // namespace tessarine::testing
