/*
 * Answers HTTP requests in the manner of Google Drive, OneDrive, Box and Yandex Disk from one
 * in-memory list, items_. A request enters through answer(), which checks for a token, takes lock_
 * and passes it to the handler of the provider given at construction; the handler matches method
 * and path, changes items_ and replies in that service's JSON. Uploads in several steps keep their
 * parameters in sessions_ under a number from issued_, which comes back in the upload URL, while
 * received_ gathers chunks. Handlers and their helpers rely on the lock being held; add(), item()
 * and items() take it themselves.
 */
#include "tests/support/cloud/fake_cloud_drive.h"

#include <openssl/evp.h>

#include <httplib.h>

#include <cstdio>
#include <tuple>

namespace tessarine::testing {
namespace {

// Decides the kind in both directions: describe() writes it for a folder, and a create request
// makes a folder when its "mimeType" equals it.
constexpr const char* kDriveFolderType = "application/vnd.google-apps.folder";

// Serves the handlers of the four providers alike, despite its name.
FakeHTTPAnswer driveJSON(int status, const nlohmann::json& body) {
    return FakeHTTPAnswer{status, {{"Content-Type", "application/json"}}, body.dump()};
}

// A long Yandex Disk operation is accepted as the service documents it: 202
// with a Link object (href, method, templated) in the body, no Location.
FakeHTTPAnswer yandexOperationLink(const std::string& operation) {
    return driveJSON(202, {{"href", operation}, {"method", "GET"}, {"templated", false}});
}

// The first item of that name wins. An absent item reads as an empty string, so callers can't tell
// it from one sent empty; the page limits below put "0" in front to get a number either way.
std::string queryItem(const FakeHTTPRequest& request, const std::string& name) {
    for (const auto& [key, value] : request.query) {
        if (key == name) return value;
    }
    return {};
}

// Lowercase hex, two digits a byte, high half first: 0xAF gives 10 and 15, hence "af". The length
// comes from the digest itself, so MD5 yields 32 characters and SHA-1 yields 40.
std::string opensslHex(const EVP_MD* kind, const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, kind, nullptr);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 15];
    }
    return text;
}

// The form Box's Digest header carries after "sha=". A SHA-1 of 20 bytes becomes 28 characters and
// a terminating zero, which fits the 64-byte buffer and lets the result be read as a C string.
std::string opensslBase64SHA1(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    unsigned char text[64] = {};
    EVP_EncodeBlock(text, digest, int(length));
    return reinterpret_cast<const char*>(text);
}

// Reads the clauses of a Drive query that the client sends, in order:
// "'<parent>' in parents", "trashed=false", then an app-property or a name
// clause, joined by " and "; literals carry backslash escapes.
struct DriveQuery {
    std::string parent;
    // Without the clause, trashed items match as well.
    bool untrashedOnly = false;
    // Key and value of the app-property clause. It and `name` stay empty when the query has no
    // such clause, and google() then skips that test; a repeated clause overwrites the earlier
    // one.
    std::optional<std::pair<std::string, std::string>> property;
    std::optional<std::string> name;
};

// A cursor over the query text. It keeps a reference, so the text must outlive the reader;
// readDriveQuery() holds to this by using the reader within its own call.
class DriveQueryReader {
public:
    explicit DriveQueryReader(const std::string& text) : text_(text) {}

    // Moves past `word` if it comes next and otherwise leaves the position alone, so that a caller
    // can try alternatives in turn. At the end of the text the comparison is against an empty rest
    // and fails, without running past the end.
    bool take(const std::string& word) {
        if (text_.compare(at_, word.size(), word) != 0) return false;
        at_ += word.size();
        return true;
    }
    // Reads a quoted literal and drops its escapes: 'it\'s' gives it's. Fails on a missing opening
    // quote, a missing closing quote or a backslash at the very end. A failure after the opening
    // quote leaves the position moved, so the caller must give up the whole query.
    std::optional<std::string> literal() {
        if (!take("'")) return std::nullopt;
        std::string value;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '\'') return value;
            if (c == '\\') {
                if (at_ == text_.size()) return std::nullopt;
                value += text_[at_++];
            } else {
                value += c;
            }
        }
        return std::nullopt;
    }
    bool atEnd() const { return at_ == text_.size(); }

private:
    const std::string& text_;
    size_t at_ = 0;
};

// The parent clause must come first; the others may follow in either order. For "'root' in parents
// and trashed=false and name='a'" the result has parent "root", untrashedOnly set, name "a" and no
// property. Whatever it can't read gives nullopt, which google() turns into a 400, so a malformed
// query shows up in the test and doesn't pass as an empty result.
std::optional<DriveQuery> readDriveQuery(const std::string& text) {
    DriveQueryReader reader(text);
    DriveQuery query;
    std::optional<std::string> parent = reader.literal();
    if (!parent || !reader.take(" in parents")) return std::nullopt;
    query.parent = *parent;
    while (reader.take(" and ")) {
        if (reader.take("trashed=false")) {
            query.untrashedOnly = true;
        } else if (reader.take("appProperties has { key=")) {
            std::optional<std::string> key = reader.literal();
            if (!key || !reader.take(" and value=")) return std::nullopt;
            std::optional<std::string> value = reader.literal();
            if (!value || !reader.take(" }")) return std::nullopt;
            query.property = {{*key, *value}};
        } else if (reader.take("name=")) {
            query.name = reader.literal();
            if (!query.name) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    // The loop ends at the first text that isn't " and ", so an " or " or a stray character is
    // left over and caught here.
    if (!reader.atEnd()) return std::nullopt;
    return query;
}

// The segments of the path as sent, each decoded by itself, so that an
// encoded "/" stays inside its segment.
std::vector<std::string> pathSegments(const FakeHTTPRequest& request) {
    // Taken from the raw target, since splitting has to happen before the decoding.
    const std::string path = request.target.substr(0, request.target.find('?'));
    std::vector<std::string> segments;
    // Skips the leading slash. "/a/b" gives "a" and "b"; as the loop still runs when `at` equals
    // the size, "/a/" gives "a" and an empty last segment, and so counts one segment more than
    // "/a".
    size_t at = 1;
    while (at <= path.size()) {
        const size_t end = std::min(path.find('/', at), path.size());
        // `false` keeps a plus sign as it is, since in a path it doesn't stand for a space.
        segments.push_back(httplib::detail::decode_url(path.substr(at, end - at), false));
        at = end + 1;
    }
    return segments;
}

// The root "disk:/" already ends in a slash, other folders don't: "disk:/" and "a" give "disk:/a",
// and that with "b" gives "disk:/a/b". The result serves as the item's id, so a doubled slash
// would make the item impossible to find.
std::string yandexChildPath(const std::string& parent, const std::string& name) {
    return parent.ends_with("/") ? parent + name : parent + "/" + name;
}

}  // namespace

// The callback holds `this`, so the object has to stay at its address while the server can still
// call it.
FakeCloudDrive::FakeCloudDrive(CloudProviderKind provider) : provider_(provider) {
    server_.respond([this](const FakeHTTPRequest& request) { return answer(request); });
    if (provider == CloudProviderKind::oneDrive) {
        // A second server, over TLS, that stands for the address where a OneDrive copy is watched.
        // It replies "completed" to whatever it is asked, because the copy is made before its
        // address is given out. It touches no items and therefore needs no lock.
        monitor_ = std::make_unique<FakeHTTPServer>(FakeHTTPServer::Transport::tls);
        monitor_->respond([](const FakeHTTPRequest&) {
            return FakeHTTPAnswer{200, {{"Content-Type", "application/json"}}, R"({"status":"completed"})"};
        });
    }
}

// Gives nullopt unless the provider is OneDrive, as the monitor server exists for that one alone.
std::optional<std::string> FakeCloudDrive::monitorAuthority() const {
    if (!monitor_) return std::nullopt;
    return monitor_->authorityFile();
}

// Finds trashed items too. The pointer goes into items_, so it mustn't be used after an insert()
// or erase(), and the caller must hold lock_.
FakeDriveItem* FakeCloudDrive::findMutable(const std::string& id) {
    for (FakeDriveItem& item : items_) {
        if (item.id == id) return &item;
    }
    return nullptr;
}

// Removes the entry with this id alone; entries that name it as their parent stay in the list. An
// unknown id changes nothing.
void FakeCloudDrive::erase(const std::string& id) {
    std::erase_if(items_, [&](const FakeDriveItem& item) { return item.id == id; });
}

// The read-only twin of findMutable(), under the same rules: nullptr for an unknown id, and no use
// of the pointer once items_ has changed.
const FakeDriveItem* FakeCloudDrive::find(const std::string& id) const {
    for (const FakeDriveItem& item : items_) {
        if (item.id == id) return &item;
    }
    return nullptr;
}

// Every endpoint leads to the one server, so the handlers tell requests apart by method and path
// and never by host. The values are filled in by position and must follow the order of the
// settings' members.
CloudServiceSettings FakeCloudDrive::settings() const {
    const std::string here = server_.url("");
    CloudServiceSettings settings;
    settings.endpoints = {here, here, here, here, here, here, here, here, here, here, here, here, here, here};
    settings.configuration = {"id", "id", "id", "id", "id", here, here, "scope"};
    return settings;
}

// The parent id of items at the top level. The root gets no entry in items_ by itself, so looking
// this id up finds nothing unless a test has added one.
std::string FakeCloudDrive::rootID() const {
    switch (provider_) {
        case CloudProviderKind::box:
            return "0";
        case CloudProviderKind::yandexDisk:
            return "disk:/";
        default:
            return "root";
    }
}

// The entrance for a test preparing the drive. Handlers call insert() directly, because answer()
// already holds lock_.
std::string FakeCloudDrive::add(FakeDriveItem item) {
    const std::lock_guard guard(lock_);
    return insert(std::move(item));
}

// Inserts, or replaces the item with the same id in its place in the list, and returns the id. An
// empty id asks for a new one: with issued_ at 3 the item becomes "id-4". The counter also numbers
// sessions and operations, so ids may have gaps. Existing pointers and references into items_ may
// be invalid afterwards.
std::string FakeCloudDrive::insert(FakeDriveItem item) {
    // On Yandex Disk the path is the identity, so an id that came with the item is overwritten. A
    // copied or moved item thus gets its new id from the changed parent and name.
    if (provider_ == CloudProviderKind::yandexDisk) item.id = yandexChildPath(item.parent, item.name);
    if (item.id.empty()) item.id = "id-" + std::to_string(++issued_);
    for (FakeDriveItem& existing : items_) {
        if (existing.id == item.id) {
            existing = item;
            return item.id;
        }
    }
    items_.push_back(item);
    return item.id;
}

// Returns a copy made under the lock, so the test can look at it while the server goes on changing
// the list.
std::optional<FakeDriveItem> FakeCloudDrive::item(const std::string& id) const {
    const std::lock_guard guard(lock_);
    for (const FakeDriveItem& item : items_) {
        if (item.id == id) return item;
    }
    return std::nullopt;
}

std::vector<FakeDriveItem> FakeCloudDrive::items() const {
    const std::lock_guard guard(lock_);
    return items_;
}

// Trashed items don't occupy their name. Names are compared byte by byte, so "A" and "a" are two
// names. The handlers use this for their conflict checks, and OneDrive also for listing by name.
const FakeDriveItem* FakeCloudDrive::childNamed(const std::string& parent, const std::string& name) const {
    for (const FakeDriveItem& item : items_) {
        if (item.parent == parent && item.name == name && !item.trashed) return &item;
    }
    return nullptr;
}

// Writes the item with the service's own field names and its own checksum: MD5 for Google Drive
// and Yandex Disk, SHA-1 for OneDrive and Box, each as hex over the stored bytes. Folders carry
// neither size nor checksum. Dropbox has no form here and yields a null value.
nlohmann::json FakeCloudDrive::describe(const FakeDriveItem& item) const {
    const std::string size = std::to_string(item.bytes.size());
    switch (provider_) {
        case CloudProviderKind::googleDrive: {
            // "parents" is an array, though an item here has exactly one parent.
            nlohmann::json json = {{"id", item.id},
                                   {"name", item.name},
                                   {"mimeType", item.isFolder ? kDriveFolderType : "application/octet-stream"},
                                   {"parents", {item.parent}},
                                   {"version", item.version},
                                   {"appProperties", item.appProperties}};
            if (!item.isFolder) {
                // Drive sends a size as a decimal string, so 12 bytes give "12"; the other three
                // services send a number.
                json["size"] = size;
                json["md5Checksum"] = opensslHex(EVP_md5(), item.bytes);
            }
            return json;
        }
        case CloudProviderKind::oneDrive: {
            nlohmann::json json = {{"id", item.id},
                                   {"name", item.name},
                                   {"eTag", item.version},
                                   {"parentReference", {{"id", item.parent}}}};
            // A client tells folder from file by which of the two keys is present; the count is a
            // fixed zero and isn't taken from items_.
            if (item.isFolder) {
                json["folder"] = {{"childCount", 0}};
            } else {
                json["size"] = item.bytes.size();
                json["file"] = {{"hashes", {{"sha1Hash", opensslHex(EVP_sha1(), item.bytes)}}}};
            }
            return json;
        }
        case CloudProviderKind::box: {
            nlohmann::json json = {{"type", item.isFolder ? "folder" : "file"},
                                   {"id", item.id},
                                   {"name", item.name},
                                   {"etag", item.version}};
            if (!item.isFolder) {
                json["size"] = item.bytes.size();
                json["sha1"] = opensslHex(EVP_sha1(), item.bytes);
                // Derived from the version, so it changes whenever the etag does: version "3"
                // gives "v3".
                json["file_version"] = {{"type", "file_version"}, {"id", "v" + item.version}};
            }
            return json;
        }
        case CloudProviderKind::yandexDisk: {
            // The revision is a number here, so the version must be decimal text; std::stoll
            // throws on anything else. The other places that raise a version need the same.
            nlohmann::json json = {{"path", item.id},
                                   {"name", item.name},
                                   {"type", item.isFolder ? "dir" : "file"},
                                   {"revision", std::stoll(item.version)}};
            if (!item.isFolder) {
                json["size"] = item.bytes.size();
                json["md5"] = opensslHex(EVP_md5(), item.bytes);
            }
            return json;
        }
        case CloudProviderKind::dropbox:
            break;
    }
    return {};
}

// Upload URLs of Google Drive, OneDrive and Yandex Disk are let through without a token, as the
// address itself is the permission. "/box-upload/" isn't among them, so Box parts and commits need
// the header. A present token is enough; its value isn't compared. Returns nullopt for a request
// that no handler recognises.
std::optional<FakeHTTPAnswer> FakeCloudDrive::answer(const FakeHTTPRequest& request) {
    const bool target = request.path.starts_with("/upload/session/") || request.path.starts_with("/yandex-upload/") ||
                        request.path.starts_with("/onedrive-upload/");
    if (!target && !request.header("Authorization")) return driveJSON(401, {{"error", "no token"}});
    // Held until the handler has built its answer, so requests are handled one at a time and
    // pointers into items_ stay valid between a handler's own changes.
    const std::lock_guard guard(lock_);
    switch (provider_) {
        case CloudProviderKind::googleDrive:
            return google(request);
        case CloudProviderKind::oneDrive:
            return oneDrive(request);
        case CloudProviderKind::box:
            return box(request);
        case CloudProviderKind::yandexDisk:
            return yandex(request);
        case CloudProviderKind::dropbox:
            break;
    }
    return std::nullopt;
}

// For ids that must exist, such as the one insert() has just returned; it throws instead of giving
// nullptr, which lets the handlers describe the stored item in one expression. The reference lasts
// until items_ changes.
const FakeDriveItem& FakeCloudDrive::stored(const std::string& id) const {
    for (const FakeDriveItem& item : items_) {
        if (item.id == id) return item;
    }
    throw std::out_of_range("no item " + id);
}

// Branches cover listing, reading and patching one item, copying, creating, and the two steps of a
// resumable upload. Missing required JSON fields make at() throw, so no item is created from an
// incomplete body.
std::optional<FakeHTTPAnswer> FakeCloudDrive::google(const FakeHTTPRequest& request) {
    if (request.method == "GET" && request.path == "/drive/v3/files") {
        const std::optional<DriveQuery> query = readDriveQuery(queryItem(request, "q"));
        if (!query) return driveJSON(400, {{"error", "bad q"}});
        // The "0" makes a missing item parse as zero, while "100" becomes "0100" and still reads
        // as 100. With zero the loop below stops at once and the list is empty, so a client has to
        // state its page size.
        const size_t pageSize = std::stoul("0" + queryItem(request, "pageSize"));
        nlohmann::json files = nlohmann::json::array();
        for (const FakeDriveItem& item : items_) {
            // Counts matches and not items looked at, since it compares the size of the result; a
            // page of 2 over five items of which the last two match still returns both.
            if (files.size() == pageSize) break;
            if (item.parent != query->parent || (query->untrashedOnly && item.trashed)) continue;
            if (query->name && item.name != *query->name) continue;
            if (query->property) {
                // The key must be there with exactly this value; an item without the property is
                // passed over.
                const auto found = item.appProperties.find(query->property->first);
                if (found == item.appProperties.end() || found->second != query->property->second) continue;
            }
            files.push_back(describe(item));
        }
        return driveJSON(200, {{"files", files}});
    }
    // "/drive/v3/files/<id>" splits into "drive", "v3", "files" and the id. The list address has
    // three segments and the copy address five, so neither gets in here.
    if (const std::vector<std::string> segments = pathSegments(request);
        segments.size() == 4 && segments[2] == "files" && (request.method == "GET" || request.method == "PATCH")) {
        FakeDriveItem* item = findMutable(segments[3]);
        if (!item) return driveJSON(404, {{"error", {{"code", 404}}}});
        if (request.method == "PATCH") {
            const nlohmann::json body = nlohmann::json::parse(request.body);
            const std::string added = queryItem(request, "addParents");
            const std::string removed = queryItem(request, "removeParents");
            if (!added.empty() || !removed.empty()) {
                // An item has a single parent, so a move must name the current one: for an item in
                // A, addParents=B with removeParents=A moves it to B. Adding alone leaves
                // `removed` empty and is refused, before anything has been changed.
                if (removed != item->parent) return driveJSON(400, {{"error", "not a parent"}});
                item->parent = added;
            }
            if (body.contains("name")) item->name = body["name"];
            if (body.contains("trashed")) item->trashed = body["trashed"];
            // Each accepted PATCH raises the version, "4" to "5", even if its body changes
            // nothing; a GET leaves it alone.
            item->version = std::to_string(std::stoll(item->version) + 1);
        }
        nlohmann::json described = describe(*item);
        // describe() leaves the flag out, so it is added for the answers about a single item.
        described["trashed"] = item->trashed;
        return driveJSON(200, described);
    }
    if (request.method == "POST" && request.path.starts_with("/drive/v3/files/") && request.path.ends_with("/copy")) {
        const std::vector<std::string> segments = pathSegments(request);
        // The address has to split into exactly five segments: "drive", "v3", "files", the id and
        // "copy".
        const FakeDriveItem* source = segments.size() == 5 ? find(segments[3]) : nullptr;
        if (!source) return driveJSON(404, {{"error", {{"code", 404}}}});
        const nlohmann::json body = nlohmann::json::parse(request.body);
        // Copied by value before insert(), which may move the list's storage and leave `source`
        // dangling.
        FakeDriveItem copy = *source;
        // Empty, so that insert() issues a new id and doesn't write over the source.
        copy.id.clear();
        copy.name = body.at("name");
        copy.parent = body.at("parents").at(0);
        // The copy starts without the source's app properties, so a search by property finds the
        // source and not the copy until they are set on it.
        copy.appProperties.clear();
        return driveJSON(200, describe(stored(insert(std::move(copy)))));
    }
    if (request.method == "POST" && request.path == "/drive/v3/files") {
        const nlohmann::json body = nlohmann::json::parse(request.body);
        // Any other MIME type makes an empty file. Missing "appProperties" are taken as none,
        // whereas name, parents and type are required.
        FakeDriveItem folder{.name = body.at("name"),
                             .parent = body.at("parents").at(0),
                             .isFolder = body.at("mimeType") == kDriveFolderType,
                             .appProperties = body.value("appProperties", std::map<std::string, std::string>{})};
        return driveJSON(200, describe(stored(insert(std::move(folder)))));
    }
    if (request.method == "POST" && request.path == "/upload/drive/v3/files") {
        // First step of a resumable upload. The metadata waits in sessions_ until the content
        // arrives at the Location given back; no item exists before that.
        if (queryItem(request, "uploadType") != "resumable" || !request.header("X-Upload-Content-Length"))
            return driveJSON(400, {{"error", "no resumable session"}});
        const std::string number = std::to_string(++issued_);
        sessions_[number] = nlohmann::json::parse(request.body);
        return FakeHTTPAnswer{200, {{"Location", server_.url("/upload/session/" + number)}}, {}};
    }
    if (request.method == "PUT" && request.path.starts_with("/upload/session/")) {
        const auto session = sessions_.find(request.path.substr(std::string("/upload/session/").size()));
        if (session == sessions_.end()) return driveJSON(404, {{"error", "no session"}});
        // Copied out first, because erasing the session destroys it. With the session gone the
        // address works once, and a second PUT gets a 404.
        const nlohmann::json metadata = session->second;
        sessions_.erase(session);
        FakeDriveItem file{.name = metadata.at("name"),
                           .parent = metadata.at("parents").at(0),
                           .bytes = request.body,
                           .appProperties = metadata.value("appProperties", std::map<std::string, std::string>{})};
        // The whole content comes in one PUT, so the item is complete as soon as it is inserted.
        return driveJSON(200, describe(stored(insert(std::move(file)))));
    }
    return std::nullopt;
}

// The order of the branches matters little for the chunk URL, but item addresses are told apart by
// their number of segments: seven for an upload by name, six for "copy" and "children", five for
// the item itself.
std::optional<FakeHTTPAnswer> FakeCloudDrive::oneDrive(const FakeHTTPRequest& request) {
    const std::vector<std::string> segments = pathSegments(request);
    if (request.method == "PUT" && request.path.starts_with("/onedrive-upload/")) return oneDriveChunk(request);
    // /v1.0/me/drive/items/<parent>:/<name>:/content or createUploadSession
    if (segments.size() == 7 && segments[0] == "v1.0" && segments[3] == "items" && segments[4].ends_with(":") &&
        segments[5].ends_with(":")) {
        // Drops the colon that ends the segment: "root:" gives "root".
        const std::string parent = segments[4].substr(0, segments[4].size() - 1);
        const std::string name = segments[5].substr(0, segments[5].size() - 1);
        if (request.method == "PUT" && segments[6] == "content") {
            const std::string behaviour = queryItem(request, "@microsoft.graph.conflictBehavior");
            // "fail" is the one behaviour that refuses a taken name. With another value or none,
            // the old item's id is passed on below and insert() replaces it, so the file keeps its
            // id while its bytes change.
            if (behaviour == "fail" && childNamed(parent, name))
                return driveJSON(409, {{"error", {{"code", "nameAlreadyExists"}}}});
            return driveJSON(
                201,
                describe(stored(insert(
                    {.id = oneDriveReplaced(parent, name), .name = name, .parent = parent, .bytes = request.body}))));
        }
        if (request.method == "POST" && segments[6] == "createUploadSession") {
            const nlohmann::json body = nlohmann::json::parse(request.body);
            const std::string number = std::to_string(++issued_);
            // The parent comes from the address and the name from the body; oneDriveChunk() reads
            // both back once the last byte is there.
            sessions_[number] = {{"parent", parent}, {"name", body.at("item").at("name")}};
            return driveJSON(200, {{"uploadUrl", server_.url("/onedrive-upload/" + number)}});
        }
        return std::nullopt;
    }
    // The copy branch below accepts this same drive id and no other.
    if (request.method == "GET" && request.path == "/v1.0/me/drive") return driveJSON(200, {{"id", "drive-1"}});
    // /v1.0/me/drive/items/<id>/copy: done at once, and a monitor that says so
    if (request.method == "POST" && segments.size() == 6 && segments[3] == "items" && segments[5] == "copy") {
        const FakeDriveItem* source = find(segments[4]);
        if (!source) return driveJSON(404, {{"error", {{"code", "itemNotFound"}}}});
        const nlohmann::json body = nlohmann::json::parse(request.body);
        if (body.at("parentReference").at("driveId") != "drive-1") return driveJSON(400, {{"error", "bad drive"}});
        FakeDriveItem copy = *source;
        // Serves two ends: a non-empty id shows that the name is taken, and with "replace" it
        // makes insert() write over that item. An empty one makes insert() issue a new id, so the
        // source's id is given up in both cases.
        copy.id = oneDriveReplaced(body.at("parentReference").at("id"), body.at("name"));
        if (!copy.id.empty() && queryItem(request, "@microsoft.graph.conflictBehavior") != "replace")
            return driveJSON(409, {{"error", {{"code", "nameAlreadyExists"}}}});
        copy.name = body.at("name");
        copy.parent = body.at("parentReference").at("id");
        insert(std::move(copy));
        // The copy is already in items_, yet the client is sent to the monitor as for a long one.
        // monitor_ is set here, since this handler runs for OneDrive alone and the constructor
        // made it for that provider.
        return FakeHTTPAnswer{202, {{"Location", monitor_->url("/monitor/" + std::to_string(++issued_))}}, {}};
    }
    // /v1.0/me/drive/items/<id>
    if (segments.size() == 5 && segments[0] == "v1.0" && segments[3] == "items" &&
        (request.method == "PATCH" || request.method == "DELETE")) {
        FakeDriveItem* item = findMutable(segments[4]);
        if (!item) return driveJSON(404, {{"error", {{"code", "itemNotFound"}}}});
        // Without the header there is no check; with it, an item changed since the client read its
        // eTag is left untouched, for DELETE as for PATCH.
        if (const std::optional<std::string> tag = request.header("If-Match"); tag && *tag != item->version)
            return driveJSON(412, {{"error", {{"code", "resourceModified"}}}});
        if (request.method == "DELETE") {
            erase(item->id);
            return FakeHTTPAnswer{204};
        }
        const nlohmann::json body = nlohmann::json::parse(request.body);
        if (body.contains("name")) item->name = body["name"];
        if (body.contains("parentReference")) item->parent = body["parentReference"].at("id");
        // A new name or parent raises the version, but a body with nothing except "fileSystemInfo"
        // keeps the eTag the client already has.
        if (body.contains("name") || body.contains("parentReference"))
            item->version = std::to_string(std::stoll(item->version) + 1);
        nlohmann::json described = describe(*item);
        // Sent back as received and not stored, so a later description of the item doesn't contain
        // it.
        if (body.contains("fileSystemInfo")) described["fileSystemInfo"] = body["fileSystemInfo"];
        return driveJSON(200, described);
    }
    // /v1.0/me/drive/items/<parent>/children
    if (segments.size() != 6 || segments[0] != "v1.0" || segments[3] != "items" || segments[5] != "children")
        return std::nullopt;
    const std::string& parent = segments[4];
    if (request.method == "GET") {
        const std::string filter = queryItem(request, "$filter");
        const std::string prefix = "name eq '";
        if (!filter.starts_with(prefix) || !filter.ends_with("'")) return driveJSON(400, {{"error", "bad filter"}});
        std::string name;
        // Cuts the text between the outer quotes: for "name eq 'a'" the size is 11 and the prefix
        // 9, which leaves one character, "a".
        const std::string quoted = filter.substr(prefix.size(), filter.size() - prefix.size() - 1);
        for (size_t i = 0; i < quoted.size(); ++i) {
            // A quote inside the literal is written twice. On the first one `i` steps to the
            // second, which is then appended: it''s gives it's. A single quote, also at the end,
            // is refused, so a client that forgets to double it gets a 400.
            if (quoted[i] == '\'' && (++i == quoted.size() || quoted[i] != '\''))
                return driveJSON(400, {{"error", "bad quote"}});
            name += quoted[i];
        }
        nlohmann::json value = nlohmann::json::array();
        // Holds one item at most, and an unknown name gives an empty array with status 200, not a
        // 404.
        if (const FakeDriveItem* child = childNamed(parent, name)) value.push_back(describe(*child));
        return driveJSON(200, {{"value", value}});
    }
    if (request.method == "POST") {
        const nlohmann::json body = nlohmann::json::parse(request.body);
        if (body.value("@microsoft.graph.conflictBehavior", "") == "fail" && childNamed(parent, body.at("name")))
            return driveJSON(409, {{"error", {{"code", "nameAlreadyExists"}}}});
        return driveJSON(201, describe(stored(insert({.name = body.at("name"), .parent = parent, .isFolder = true}))));
    }
    return std::nullopt;
}

// The id of the item that an upload or copy to this name would replace, or an empty string, which
// insert() takes as the wish for a new id.
std::string FakeCloudDrive::oneDriveReplaced(const std::string& parent, const std::string& name) const {
    const FakeDriveItem* old = childNamed(parent, name);
    return old ? old->id : std::string();
}

// Takes one chunk of an upload session. For ten bytes, "bytes 0-3/10" with four bytes is answered
// 202 and "4-" as the next range; "bytes 4-9/10" then completes the file and is answered 201.
std::optional<FakeHTTPAnswer> FakeCloudDrive::oneDriveChunk(const FakeHTTPRequest& request) {
    const std::string number = request.path.substr(std::string("/onedrive-upload/").size());
    const auto session = sessions_.find(number);
    if (session == sessions_.end()) return driveJSON(404, {{"error", "no session"}});
    // The reverse of the other addresses: the URL stands in for the token, and a client that sends
    // its token along is told so.
    if (request.header("Authorization")) return driveJSON(400, {{"error", "the upload URL takes no token"}});
    // "bytes <first>-<last>/<size>": the next bytes in order, as many as sent.
    std::string& received = received_[number];
    unsigned long long first = 0, last = 0, size = 0;
    const std::string range = request.header("Content-Range").value_or("");
    // A missing header reads as "" and fails the scan. `last < first` is tested before the
    // subtraction, which would wrap around in unsigned numbers. A refused chunk leaves `received`
    // as it was, so the client can send the right one next.
    if (std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &size) != 3 || first != received.size() ||
        last < first || last - first + 1 != request.body.size() || last >= size)
        return driveJSON(416, {{"error", "range out of order"}});
    received += request.body;
    if (received.size() < size)
        return driveJSON(202, {{"nextExpectedRanges", {std::to_string(received.size()) + "-"}}});
    const std::string parent = session->second.at("parent");
    const std::string name = session->second.at("name");
    // Looked up now and not when the session began, so the file replaces whatever bears the name
    // at this moment. The bytes are copied before the entry that `received` refers to is erased.
    FakeDriveItem file{.id = oneDriveReplaced(parent, name), .name = name, .parent = parent, .bytes = received};
    sessions_.erase(session);
    received_.erase(number);
    return driveJSON(201, describe(stored(insert(std::move(file)))));
}

// Handles the parts of a Box upload and its commit, which share one address apart from the ending.
// Parts are recorded as they come, and the file appears in items_ on the commit alone.
std::optional<FakeHTTPAnswer> FakeCloudDrive::boxSession(const FakeHTTPRequest& request) {
    std::string number = request.path.substr(std::string("/box-upload/").size());
    const bool commit = number.ends_with("/commit");
    // "7/commit" becomes "7", the key under which the session was opened.
    if (commit) number.resize(number.size() - std::string("/commit").size());
    const auto session = sessions_.find(number);
    if (session == sessions_.end()) return driveJSON(404, {{"type", "error"}, {"code", "not_found"}});
    std::string& received = received_[number];
    // The size declared when the session was opened; each part must repeat it as its total, and
    // the commit needs exactly as many bytes.
    const uint64_t size = session->second.at("size");
    if (request.method == "PUT" && !commit) {
        unsigned long long first = 0, last = 0, total = 0;
        const std::string range = request.header("Content-Range").value_or("");
        if (std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) != 3 ||
            first != received.size() || last < first || last - first + 1 != request.body.size() || total != size)
            return driveJSON(416, {{"type", "error"}, {"code", "range_not_satisfiable"}});
        // The digest covers this part's bytes alone, and it is checked before they are appended,
        // so a damaged part can be sent again with the same range.
        if (request.header("Digest") != "sha=" + opensslBase64SHA1(request.body))
            return driveJSON(412, {{"type", "error"}, {"code", "sha1_mismatch"}});
        received += request.body;
        // Part ids count from "1" in order of arrival. The same record goes to the client and into
        // the session, where the commit looks for it.
        const nlohmann::json part = {{"part_id", std::to_string(session->second["parts"].size() + 1)},
                                     {"offset", first},
                                     {"size", request.body.size()},
                                     {"sha1", opensslHex(EVP_sha1(), request.body)}};
        session->second["parts"].push_back(part);
        return driveJSON(200, {{"part", part}});
    }
    if (request.method == "POST" && commit) {
        const nlohmann::json body = nlohmann::json::parse(request.body);
        // The client must hand back the part records unchanged and in the order of upload, with a
        // digest over the whole file this time. A refused commit keeps the session and its bytes,
        // so it can be repeated.
        if (received.size() != size || body.at("parts") != session->second.at("parts") ||
            request.header("Digest") != "sha=" + opensslBase64SHA1(received))
            return driveJSON(400, {{"type", "error"}, {"code", "bad_digest"}});
        // Built from the session and the received bytes before both are erased, as the iterator
        // and the reference are invalid after that.
        FakeDriveItem file{
            .name = session->second.at("name"), .parent = session->second.at("parent"), .bytes = received};
        sessions_.erase(session);
        received_.erase(number);
        return driveJSON(201, {{"entries", {describe(stored(insert(std::move(file))))}}});
    }
    return std::nullopt;
}

// Branches cover the simple upload, upload sessions, changing, deleting and copying items, listing
// a folder and creating one. Names are unique within a folder in the simple upload, copy and
// create branches, which answer 409 for a taken one.
std::optional<FakeHTTPAnswer> FakeCloudDrive::box(const FakeHTTPRequest& request) {
    const std::vector<std::string> segments = pathSegments(request);
    if (request.method == "POST" && request.path == "/api/2.0/files/content") {
        const FakeHTTPPart* attributes = nullptr;
        const FakeHTTPPart* file = nullptr;
        for (const FakeHTTPPart& part : request.parts) {
            // A part counts when both name and content type fit, so a file sent under another type
            // is treated as missing and leads to the 400 below.
            if (part.name == "attributes" && part.contentType == "application/json") attributes = &part;
            if (part.name == "file" && part.contentType == "application/octet-stream") file = &part;
        }
        if (!attributes || !file) return driveJSON(400, {{"type", "error"}, {"code", "bad_request"}});
        const nlohmann::json json = nlohmann::json::parse(attributes->content);
        const std::string parent = json.at("parent").at("id");
        if (childNamed(parent, json.at("name")))
            return driveJSON(409, {{"type", "error"}, {"code", "item_name_in_use"}});
        FakeDriveItem item{.name = json.at("name"), .parent = parent, .bytes = file->content};
        return driveJSON(201, {{"entries", {describe(stored(insert(std::move(item))))}}});
    }
    if (request.method == "POST" && request.path == "/api/2.0/files/upload_sessions") {
        const nlohmann::json body = nlohmann::json::parse(request.body);
        const std::string number = std::to_string(++issued_);
        // Name, parent and size stay here for the commit; "parts" starts as an empty array so that
        // the first comparison and the first part id have something to count.
        sessions_[number] = {{"parent", body.at("folder_id")},
                             {"name", body.at("file_name")},
                             {"size", body.at("file_size")},
                             {"parts", nlohmann::json::array()}};
        const std::string at = "/box-upload/" + number;
        return driveJSON(
            201, {{"id", number},
                  {"part_size", kFakeBoxPartSize},
                  {"session_endpoints", {{"upload_part", server_.url(at)}, {"commit", server_.url(at + "/commit")}}}});
    }
    if (request.path.starts_with("/box-upload/")) return boxSession(request);
    if ((request.method == "PUT" || request.method == "DELETE") && segments.size() == 3 &&
        (segments[1] == "files" || segments[1] == "folders")) {
        FakeDriveItem* item = findMutable(segments[2]);
        // The kind in the address must fit the item: a folder's id under "files" is as unknown as
        // a wrong id.
        if (!item || item->isFolder != (segments[1] == "folders"))
            return driveJSON(404, {{"type", "error"}, {"code", "not_found"}});
        // Checked before both deletion and change, so an outdated etag alters nothing; a request
        // without the header goes ahead.
        if (const std::optional<std::string> tag = request.header("If-Match"); tag && *tag != item->version)
            return driveJSON(412, {{"type", "error"}, {"code", "precondition_failed"}});
        if (request.method == "DELETE") {
            erase(item->id);
            return FakeHTTPAnswer{204};
        }
        const nlohmann::json body = nlohmann::json::parse(request.body);
        if (body.contains("name")) item->name = body["name"];
        if (body.contains("parent")) item->parent = body["parent"].at("id");
        // Raised for each accepted PUT, so an etag from before it no longer passes the check
        // above.
        item->version = std::to_string(std::stoll(item->version) + 1);
        return driveJSON(200, describe(*item));
    }
    if (request.method == "POST" && segments.size() == 4 && segments[3] == "copy" &&
        (segments[1] == "files" || segments[1] == "folders")) {
        const FakeDriveItem* source = find(segments[2]);
        if (!source || source->isFolder != (segments[1] == "folders"))
            return driveJSON(404, {{"type", "error"}, {"code", "not_found"}});
        const nlohmann::json body = nlohmann::json::parse(request.body);
        const std::string parent = body.at("parent").at("id");
        if (childNamed(parent, body.at("name")))
            return driveJSON(409, {{"type", "error"}, {"code", "item_name_in_use"}});
        // A copy by value, since insert() may move the list's storage; the cleared id makes it a
        // new item beside the source.
        FakeDriveItem copy = *source;
        copy.id.clear();
        copy.name = body.at("name");
        copy.parent = parent;
        return driveJSON(201, describe(stored(insert(std::move(copy)))));
    }
    if (request.method == "GET" && segments.size() == 4 && segments[1] == "folders" && segments[3] == "items") {
        // As with Drive's page size, a missing limit reads as zero and gives an empty list.
        const size_t limit = std::stoul("0" + queryItem(request, "limit"));
        nlohmann::json entries = nlohmann::json::array();
        for (const FakeDriveItem& item : items_) {
            // A page ends at the limit or at 1000 entries, whichever is smaller: a limit of 5000
            // stops at 1000. Trashed items don't count towards it.
            if (entries.size() == std::min<size_t>(limit, 1000)) break;
            if (item.parent == segments[2] && !item.trashed) entries.push_back(describe(item));
        }
        return driveJSON(200, {{"entries", entries}, {"limit", limit}, {"offset", 0}});
    }
    if (request.method == "POST" && request.path == "/2.0/folders") {
        const nlohmann::json body = nlohmann::json::parse(request.body);
        const std::string parent = body.at("parent").at("id");
        if (childNamed(parent, body.at("name")))
            return driveJSON(409, {{"type", "error"}, {"code", "item_name_in_use"}});
        return driveJSON(201, describe(stored(insert({.name = body.at("name"), .parent = parent, .isFolder = true}))));
    }
    return std::nullopt;
}

// Items are addressed by path, which is also their id, so looking up `path` answers whether the
// target is taken. Work on folders is done at once but reported as an operation to poll, while
// files are answered directly.
std::optional<FakeHTTPAnswer> FakeCloudDrive::yandex(const FakeHTTPRequest& request) {
    const std::string path = queryItem(request, "path");
    const auto at = [&](const std::string& id) -> const FakeDriveItem* {
        for (const FakeDriveItem& item : items_) {
            if (item.id == id) return &item;
        }
        return nullptr;
    };
    // The parent path and the name of a child path.
    const auto split = [](const std::string& child) {
        // "disk:/a/b" gives "disk:/a" and "b". "disk:/a" gives "disk:" at first, to which the
        // slash is restored so that it equals the root id. An empty path has no slash and gives
        // two empty strings, so requests without a "path" pass through here without harm.
        const size_t slash = child.rfind('/');
        const std::string parent = child.substr(0, slash);
        return std::pair{parent.ends_with(":") ? parent + "/" : parent, child.substr(slash + 1)};
    };
    // Worked out for every request, though only some branches use it. The root is compared by its
    // id because it need not have an entry in items_; another parent must exist and be a folder.
    const bool parentExists = [&] {
        const std::string parent = split(path).first;
        return parent == "disk:/" || (at(parent) && at(parent)->isFolder);
    }();
    if (request.path == "/v1/disk/resources" && request.method == "GET") {
        if (const FakeDriveItem* item = at(path)) return driveJSON(200, describe(*item));
        return driveJSON(404, {{"error", "DiskNotFoundError"}});
    }
    if (request.path == "/v1/disk/resources" && request.method == "PUT") {
        // A missing parent and a taken path get the same answer, so folders have to be created
        // from the top down.
        if (at(path) || !parentExists) return driveJSON(409, {{"error", "DiskPathPointsToExistentDirectoryError"}});
        const auto [parent, name] = split(path);
        insert({.name = name, .parent = parent, .isFolder = true});
        return driveJSON(201, {{"href", server_.url("/v1/disk/resources")}, {"method", "GET"}, {"templated", false}});
    }
    if (request.path == "/v1/disk/resources/copy" && request.method == "POST") {
        const FakeDriveItem* source = at(queryItem(request, "from"));
        if (!source) return driveJSON(404, {{"error", "DiskNotFoundError"}});
        if (!parentExists || (at(path) && queryItem(request, "overwrite") != "true"))
            return driveJSON(409, {{"error", "DiskResourceAlreadyExistsError"}});
        FakeDriveItem copy = *source;
        // insert() derives the new id from these two, so the source's id in the copy needs no
        // clearing. With "overwrite" the item at the target path has that same id and is replaced.
        std::tie(copy.parent, copy.name) = split(path);
        // Read before the item is moved away.
        const bool folder = copy.isFolder;
        insert(std::move(copy));
        // Folders take a while: an operation to ask about.
        if (!folder) return driveJSON(201, {{"href", server_.url("/v1/disk/resources")}});
        const std::string operation = server_.url("/v1/disk/operations/" + std::to_string(++issued_));
        return yandexOperationLink(operation);
    }
    if (request.path == "/v1/disk/resources/move" && request.method == "POST") {
        const FakeDriveItem* source = at(queryItem(request, "from"));
        if (!source) return driveJSON(404, {{"error", "DiskNotFoundError"}});
        // An occupied target is refused, with no way to overwrite it; moving an item onto its own
        // path is allowed.
        if (!parentExists || (at(path) && path != source->id))
            return driveJSON(409, {{"error", "DiskResourceAlreadyExistsError"}});
        // Taken by value because the erase() that follows makes `source` invalid.
        FakeDriveItem moved = *source;
        // The id changes with the path, so insert() wouldn't replace the old entry and the item
        // would stand in both places.
        erase(moved.id);
        std::tie(moved.parent, moved.name) = split(path);
        moved.version = std::to_string(std::stoll(moved.version) + 1);
        const bool folder = moved.isFolder;
        insert(std::move(moved));
        if (!folder) return driveJSON(201, {{"href", server_.url("/v1/disk/resources")}});
        const std::string operation = server_.url("/v1/disk/operations/" + std::to_string(++issued_));
        return yandexOperationLink(operation);
    }
    if (request.path == "/v1/disk/resources" && request.method == "DELETE") {
        const FakeDriveItem* item = at(path);
        if (!item) return driveJSON(404, {{"error", "DiskNotFoundError"}});
        // Remembered first, as `item` points into the list and is invalid once the entry is
        // erased.
        const bool folder = item->isFolder;
        erase(path);
        if (!folder) return FakeHTTPAnswer{204};
        const std::string operation = server_.url("/v1/disk/operations/" + std::to_string(++issued_));
        return yandexOperationLink(operation);
    }
    // Whatever the number, the operation has succeeded, because the work was finished before its
    // link was given out.
    if (request.path.starts_with("/v1/disk/operations/") && request.method == "GET")
        return driveJSON(200, {{"status", "success"}});
    if (request.path == "/v1/disk/resources/upload" && request.method == "GET") {
        if (!parentExists) return driveJSON(409, {{"error", "DiskPathDoesntExistsError"}});
        // The "overwrite" item counts here, when the link is requested; the upload itself doesn't
        // ask again and replaces what it finds.
        if (at(path) && queryItem(request, "overwrite") != "true")
            return driveJSON(409, {{"error", "DiskResourceAlreadyExistsError"}});
        const std::string number = std::to_string(++issued_);
        // The session is just the target path, stored as a JSON string; the other providers store
        // an object.
        sessions_[number] = path;
        return driveJSON(200,
                         {{"href", server_.url("/yandex-upload/" + number)}, {"method", "PUT"}, {"templated", false}});
    }
    if (request.path.starts_with("/yandex-upload/") && request.method == "PUT") {
        const auto session = sessions_.find(request.path.substr(std::string("/yandex-upload/").size()));
        if (session == sessions_.end()) return driveJSON(404, {{"error", "no link"}});
        // Copies both strings out of the session, so it can be erased before they are used; a link
        // takes one upload.
        const auto [parent, name] = split(session->second.get<std::string>());
        sessions_.erase(session);
        const FakeDriveItem* old = at(yandexChildPath(parent, name));
        // An overwritten file goes on counting, "3" to "4", and a new one starts at "1". The
        // revision thus tells a client that the content behind the same path has changed.
        const std::string version = old ? std::to_string(std::stoll(old->version) + 1) : "1";
        insert({.name = name, .parent = parent, .bytes = request.body, .version = version});
        return FakeHTTPAnswer{201, {}, {}};
    }
    return std::nullopt;
}

}  // namespace tessarine::testing
