/*
 * Imitates a provider's sign-in, account and folder listing over HTTP. The server passes each
 * request to answer(), which tries the token endpoint, the sign-in page and the signed links
 * first, then demands a live access token before files, account and listing. A code from
 * issueCode() is traded in token() for tokens that tokens() records, and authorized() later looks
 * the access token up in that record. Tests change the same state from their own thread, so one
 * mutex guards it; tokens() expects it held, while the other methods that need it lock it
 * themselves.
 */
#include "tests/support/cloud/fake_cloud_provider.h"

#include "tests/support/cloud/fake_authorize_redirect.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <httplib.h>

namespace tessarine::testing {
namespace {

FakeHTTPAnswer jsonAnswer(int status, const nlohmann::json& body) {
    return FakeHTTPAnswer{status, {{"Content-Type", "application/json"}}, body.dump()};
}

// Gives an empty text for an absent name as well as for an empty value; hasField() tells the two
// apart. The first of repeated names wins.
std::string field(const FakeHTTPFields& fields, const std::string& name) {
    for (const auto& [key, value] : fields) {
        if (key == name) return value;
    }
    return {};
}

bool hasField(const FakeHTTPFields& fields, const std::string& name) {
    for (const auto& [key, value] : fields) {
        if (key == name) return true;
    }
    return false;
}

// Falls back on an absent, empty or non-decimal value, so "-5" and "1x" give the fallback rather
// than an exception or a partly read number.
size_t numberField(const FakeHTTPFields& fields, const std::string& name, size_t fallback) {
    const std::string text = field(fields, name);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return fallback;
    return std::stoul(text);
}

// The segments of a raw path, still encoded.
std::vector<std::string> rawSegments(const std::string& path) {
    std::vector<std::string> segments;
    // Starts behind the leading slash: "/2.0/folders/0/items" gives four segments. A trailing
    // slash adds an empty one, so "/a/" gives "a" and "", which makes the count tests in listing()
    // fail for such a path.
    size_t at = 1;
    while (at <= path.size()) {
        const size_t end = std::min(path.find('/', at), path.size());
        segments.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return segments;
}

// The folder of a Drive query "'<literal>' in parents and trashed=false".
std::optional<std::string> driveQueryParent(const std::string& query) {
    // Begins with the quote that closes the literal, so the literal is what lies between the first
    // character and this suffix. The size test below asks for one character more, since the
    // opening and the closing quote must not be the same one.
    const std::string suffix = "' in parents and trashed=false";
    if (query.size() < 1 + suffix.size() || query.front() != '\'' || !query.ends_with(suffix)) return std::nullopt;
    const std::string literal = query.substr(1, query.size() - 1 - suffix.size());
    std::string parent;
    for (size_t i = 0; i < literal.size(); ++i) {
        // A bare quote would have ended the literal early, so the query is malformed.
        if (literal[i] == '\'') return std::nullopt;
        if (literal[i] == '\\') {
            // A backslash takes the next character as it is: "it\'s" becomes "it's". With nothing
            // after it, the backslash would have escaped the closing quote, so the query is
            // refused.
            if (++i == literal.size()) return std::nullopt;
        }
        parent += literal[i];
    }
    return parent;
}

}  // namespace

// The handler keeps a pointer to this object, which therefore has to stay where it is; the class
// can't be copied.
FakeCloudProvider::FakeCloudProvider(CloudProviderKind provider) : provider_(provider) {
    server_.respond([this](const FakeHTTPRequest& request) { return answer(request); });
}

CloudServiceSettings FakeCloudProvider::settings() const {
    const std::string here = base();
    CloudServiceSettings settings;
    // Both lists fill their members by position, so a member added or moved in the settings has to
    // be matched here. Each endpoint is this one server, and the paths alone tell the services
    // apart.
    settings.endpoints = {here, here, here, here, here, here, here, here, here, here, here, here, here, here};
    settings.configuration = {kClientID, kClientID, kClientID, kClientID,
                              kClientID, here,      here,      "Files.Read offline_access"};
    return settings;
}

std::string FakeCloudProvider::tokenPath() const {
    return provider_ == CloudProviderKind::oneDrive ? "/common/oauth2/v2.0/token" : "/token";
}

// Replaces the fields set before rather than adding to them; an empty object restores the plain
// answer.
void FakeCloudProvider::setTokenAnswerFields(nlohmann::json fields) {
    std::lock_guard guard(lock_);
    tokenAnswerFields_ = std::move(fields);
}

std::string FakeCloudProvider::authorizePath() const {
    switch (provider_) {
        case CloudProviderKind::oneDrive:
            return "/common/oauth2/v2.0/authorize";
        case CloudProviderKind::box:
            return "/api/oauth2/authorize";
        case CloudProviderKind::yandexDisk:
            return "/authorize";
        case CloudProviderKind::googleDrive:
        case CloudProviderKind::dropbox:
            break;
    }
    return "/o/oauth2/v2/auth";
}

std::string FakeCloudProvider::accountPath() const {
    switch (provider_) {
        case CloudProviderKind::googleDrive:
            return "/drive/v3/about";
        case CloudProviderKind::oneDrive:
            return "/v1.0/me/drive";
        case CloudProviderKind::box:
            return "/2.0/users/me";
        case CloudProviderKind::yandexDisk:
            return "/v1/disk";
        case CloudProviderKind::dropbox:
            break;
    }
    return "/";
}

// Issuing the same code again overwrites its redirect URI and challenge, and makes a used code
// good once more.
void FakeCloudProvider::issueCode(const std::string& code, const std::string& redirectURI,
                                  const std::optional<std::string>& challenge) {
    std::lock_guard guard(lock_);
    codes_[code] = {redirectURI, challenge};
}

void FakeCloudProvider::addRefreshToken(const std::string& token) {
    std::lock_guard guard(lock_);
    refreshTokens_.insert(token);
}

void FakeCloudProvider::addAccessToken(const std::string& token) {
    std::lock_guard guard(lock_);
    accessTokens_.insert(token);
}

// Refresh tokens are kept apart and stay good, so a client can answer the 401 by refreshing. An
// unknown token is ignored.
void FakeCloudProvider::expireAccessToken(const std::string& token) {
    std::lock_guard guard(lock_);
    accessTokens_.erase(token);
}

void FakeCloudProvider::addChildren(const std::string& folderID, const std::vector<nlohmann::json>& children) {
    std::lock_guard guard(lock_);
    // Creates the folder even when no children are given, which turns its listing from a 404 into
    // an empty page.
    std::vector<nlohmann::json>& folder = children_[folderID];
    folder.insert(folder.end(), children.begin(), children.end());
}

void FakeCloudProvider::replaceChildren(const std::string& folderID, const std::vector<nlohmann::json>& children) {
    std::lock_guard guard(lock_);
    children_[folderID] = children;
}

// Builds the description without storing it; addChildren() or replaceChildren() puts it in a
// folder.
nlohmann::json FakeCloudProvider::child(const std::string& id, const std::string& name, bool isFolder) const {
    switch (provider_) {
        case CloudProviderKind::googleDrive:
            return {{"id", id},
                    {"name", name},
                    {"mimeType", isFolder ? "application/vnd.google-apps.folder" : "application/octet-stream"}};
        case CloudProviderKind::oneDrive:
            // OneDrive has no type field: the presence of "folder" or "file" tells the kind.
            return isFolder ? nlohmann::json{{"id", id}, {"name", name}, {"folder", {{"childCount", 0}}}}
                            : nlohmann::json{{"id", id}, {"name", name}, {"file", nlohmann::json::object()}};
        case CloudProviderKind::box:
            return {{"type", isFolder ? "folder" : "file"}, {"id", id}, {"name", name}};
        case CloudProviderKind::yandexDisk:
            return {{"path", id}, {"name", name}, {"type", isFolder ? "dir" : "file"}};
        case CloudProviderKind::dropbox:
            break;
    }
    return nlohmann::json::object();
}

void FakeCloudProvider::setNextLinkBase(const std::string& base) {
    std::lock_guard guard(lock_);
    nextLinkBase_ = base;
}

void FakeCloudProvider::setAccount(nlohmann::json account) {
    std::lock_guard guard(lock_);
    account_ = std::move(account);
}

std::string FakeCloudProvider::s256Challenge(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    // The 32 digest bytes become 44 base64 characters and a terminating zero, which fit in 64.
    unsigned char encoded[64] = {};
    const int length = EVP_EncodeBlock(encoded, digest, sizeof digest);
    std::string text(reinterpret_cast<const char*>(encoded), size_t(length));
    // Turns the standard alphabet into the URL one. Without the single "=" that 32 bytes leave at
    // the end, the challenge has 43 characters.
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

std::optional<FakeHTTPAnswer> FakeCloudProvider::answer(const FakeHTTPRequest& request) {
    // Comes before the authorization test, as a client asks for its first token without having
    // one.
    if (request.method == "POST" && request.path == tokenPath()) return token(request);
    // No value leaves the request to the server; the routes below are read with GET.
    if (request.method != "GET") return std::nullopt;
    if (request.path == authorizePath())
        return fakeAuthorizeRedirect(
            request, [this](const std::string& code, const std::string& redirectURI,
                            const std::optional<std::string>& challenge) { issueCode(code, redirectURI, challenge); });
    // Must come before the authorization test: a link is fetched without a token and proves itself
    // by its signature.
    if (std::optional<FakeHTTPAnswer> link = downloadLinkAnswer(request)) return link;
    // From here on a request without a live token gets 401, even for a path that doesn't exist.
    if (!authorized(request)) return jsonAnswer(401, {{"error", "invalid_token"}});
    // Files go before the listing because Yandex Disk uses one path for both; fileAnswer() passes
    // folders on.
    if (std::optional<FakeHTTPAnswer> file = fileAnswer(request)) return file;
    if (request.path == accountPath()) {
        std::lock_guard guard(lock_);
        return jsonAnswer(200, account_);
    }
    return listing(request);
}

// Needs the lock held, as token() does. Both tokens of an answer share a serial: the first call
// gives "access-1" and, if asked, "refresh-1".
FakeHTTPAnswer FakeCloudProvider::tokens(bool withRefreshToken) {
    const std::string serial = std::to_string(++issued_);
    nlohmann::json answer = {{"access_token", "access-" + serial}, {"token_type", "Bearer"}, {"expires_in", 3600}};
    accessTokens_.insert("access-" + serial);
    if (withRefreshToken) {
        answer["refresh_token"] = "refresh-" + serial;
        refreshTokens_.insert("refresh-" + serial);
    }
    // Changes the answer, not the record above: an "access_token" set here is sent to the client,
    // but is accepted only if addAccessToken() registered it.
    for (const auto& [key, value] : tokenAnswerFields_.items()) {
        if (value.is_null()) {
            answer.erase(key);
        } else {
            answer[key] = value;
        }
    }
    return jsonAnswer(200, answer);
}

FakeHTTPAnswer FakeCloudProvider::token(const FakeHTTPRequest& request) {
    // Compares the whole header value, so one with a charset parameter is refused as well.
    if (request.header("Content-Type") != "application/x-www-form-urlencoded")
        return jsonAnswer(400, {{"error", "invalid_request"}});
    const FakeHTTPFields form = decodeFakeFormItems(request.body);
    const auto refused = [](const char* error) { return jsonAnswer(400, {{"error", error}}); };
    // The one refusal with 401; the others in this method are 400.
    if (field(form, "client_id") != kClientID) return jsonAnswer(401, {{"error", "invalid_client"}});
    std::lock_guard guard(lock_);
    const std::string grant = field(form, "grant_type");
    if (grant == "authorization_code") {
        const auto issued = codes_.find(field(form, "code"));
        if (issued == codes_.end()) return refused("invalid_grant");
        // Copied because the erase below ends the stored entry. Erasing before the checks means
        // that a failed exchange uses up the code too, and a retry with the right verifier gets
        // "invalid_grant".
        const IssuedCode code = issued->second;
        codes_.erase(issued);
        if (field(form, "redirect_uri") != code.redirectURI) return refused("invalid_grant");
        // A code issued without a challenge needs no verifier, and one sent anyway is ignored.
        // With a challenge, a missing verifier is refused without computing a digest.
        if (code.challenge &&
            (!hasField(form, "code_verifier") || s256Challenge(field(form, "code_verifier")) != *code.challenge))
            return refused("invalid_grant");
        return tokens(true);
    }
    if (grant == "refresh_token") {
        const auto known = refreshTokens_.find(field(form, "refresh_token"));
        if (known == refreshTokens_.end()) return refused("invalid_grant");
        // Box and Microsoft rotate refresh tokens; Google and Yandex keep theirs.
        const bool rotates = provider_ == CloudProviderKind::box || provider_ == CloudProviderKind::oneDrive;
        // With rotation the old token fails on its second use and the answer brings a new one.
        // Without it the token stays good and the answer has no "refresh_token", unless the test's
        // fields add one, so the client must keep its own.
        if (rotates) refreshTokens_.erase(known);
        return tokens(rotates);
    }
    return refused("unsupported_grant_type");
}

bool FakeCloudProvider::authorized(const FakeHTTPRequest& request) const {
    // The trailing space is part of the scheme, so what follows is the bare token. The comparison
    // is case-sensitive, and a Yandex Disk token sent as "Bearer" is refused.
    const std::string scheme = provider_ == CloudProviderKind::yandexDisk ? "OAuth " : "Bearer ";
    const std::optional<std::string> value = request.header("Authorization");
    if (!value || !value->starts_with(scheme)) return false;
    std::lock_guard guard(lock_);
    return accessTokens_.count(value->substr(scheme.size())) == 1;
}

// Works in two steps around one shared cut: the first switch reads folder, offset and limit from
// the provider's own route and parameters, the second wraps the page in the provider's own form. A
// path that is no listing gives no value.
std::optional<FakeHTTPAnswer> FakeCloudProvider::listing(const FakeHTTPRequest& request) const {
    std::string folder;
    size_t offset = 0;
    size_t limit = 0;
    const std::string rawPath = request.target.substr(0, request.target.find('?'));
    const std::vector<std::string> segments = rawSegments(rawPath);
    switch (provider_) {
        case CloudProviderKind::googleDrive: {
            if (request.path != "/drive/v3/files") return std::nullopt;
            const std::optional<std::string> parent = driveQueryParent(field(request.query, "q"));
            if (!parent) return jsonAnswer(400, {{"error", "invalid q"}});
            folder = *parent;
            const std::string page = field(request.query, "pageToken");
            // Tells an absent token, which means the first page, from an empty one, which is
            // refused. "page-100" continues at child 100, the form that the answer below hands
            // out.
            if (hasField(request.query, "pageToken")) {
                if (!page.starts_with("page-")) return jsonAnswer(400, {{"error", "invalid pageToken"}});
                offset = std::stoul(page.substr(5));
            }
            limit = numberField(request.query, "pageSize", 100);
            break;
        }
        case CloudProviderKind::oneDrive:
            // The count is tested first, as it makes the indexes valid: v1.0, me, drive, items,
            // the id, children. Splitting the raw path keeps an id with an encoded slash in one
            // segment, and the id is decoded only afterwards.
            if (segments.size() != 6 || rawPath.rfind("/v1.0/me/drive/items/", 0) != 0 || segments[5] != "children")
                return std::nullopt;
            folder = httplib::detail::decode_url(segments[4], false);
            // The token is simply the offset of the next child, as written into the next link
            // below.
            offset = numberField(request.query, "$skiptoken", 0);
            limit = numberField(request.query, "$top", 200);
            break;
        case CloudProviderKind::box:
            if (segments.size() != 4 || segments[0] != "2.0" || segments[1] != "folders" || segments[3] != "items")
                return std::nullopt;
            folder = httplib::detail::decode_url(segments[2], false);
            offset = numberField(request.query, "offset", 0);
            limit = numberField(request.query, "limit", 100);
            break;
        case CloudProviderKind::yandexDisk:
            if (request.path != "/v1/disk/resources") return std::nullopt;
            folder = field(request.query, "path");
            offset = numberField(request.query, "offset", 0);
            limit = numberField(request.query, "limit", 20);
            break;
        case CloudProviderKind::dropbox:
            return std::nullopt;
    }
    // Held to the end, because the page is cut from a reference into the map.
    std::lock_guard guard(lock_);
    const auto found = children_.find(folder);
    // A folder is known once children were set for it, even an empty list; others are not found.
    if (found == children_.end()) return jsonAnswer(404, {{"error", "not found"}});
    const std::vector<nlohmann::json>& all = found->second;
    // With 250 children, offset 200 and limit 100 the end is 250: the page has 50 and is the last.
    // An offset past the end gives an empty page, also without a successor.
    const size_t end = std::min(all.size(), offset + limit);
    nlohmann::json page = nlohmann::json::array();
    for (size_t i = offset; i < end; ++i) page.push_back(all[i]);
    // A page that ends exactly at the last child is the last one, so no empty page follows.
    const bool more = end < all.size();
    switch (provider_) {
        case CloudProviderKind::googleDrive: {
            nlohmann::json answer = {{"files", page}};
            if (more) answer["nextPageToken"] = "page-" + std::to_string(end);
            return jsonAnswer(200, answer);
        }
        case CloudProviderKind::oneDrive: {
            nlohmann::json answer = {{"value", page}};
            // The link repeats the folder's segment still encoded, so it needs no new encoding,
            // and carries the page size along, so a client that follows it as given keeps the same
            // limit.
            if (more)
                answer["@odata.nextLink"] = nextLinkBase_.value_or(base()) + "/v1.0/me/drive/items/" + segments[4] +
                                            "/children?$top=" + std::to_string(limit) +
                                            "&$skiptoken=" + std::to_string(end);
            return jsonAnswer(200, answer);
        }
        case CloudProviderKind::box:
            // Box and Yandex Disk send no link or token: the client computes the next offset and
            // compares it with the total.
            return jsonAnswer(200,
                              {{"entries", page}, {"total_count", all.size()}, {"offset", offset}, {"limit", limit}});
        // Reached for Yandex Disk alone, as Dropbox has returned in the first switch.
        default:
            return jsonAnswer(
                200, {{"path", folder},
                      {"type", "dir"},
                      {"_embedded", {{"items", page}, {"total", all.size()}, {"offset", offset}, {"limit", limit}}}});
    }
}

}  // namespace tessarine::testing
