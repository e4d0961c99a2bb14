// The Dropbox fake's writes: folders, copies, moves, deletes and uploads.

#include <openssl/evp.h>

#include <memory>
#include <regex>

#include "tests/support/cloud/fake_dropbox.h"
#include "tests/support/cloud/fake_dropbox_answers.h"

namespace tessarine::testing {

// Computes the content hash in one pass: SHA-256 over each block of 4 MiB, then SHA-256 over those
// digests joined together. Only two digest states are kept, so memory use doesn't grow with the
// upload.
class FakeDropboxHasher {
public:
    static constexpr size_t kBlock = 4194304;

    // Cuts the input at block borders whatever the sizes of the calls, so a session sent in pieces
    // hashes like a single upload. After 3 MiB, a call with 2 MiB fills the block with 1 MiB,
    // closes it and starts the next with the rest.
    void update(const char* data, size_t length) {
        while (length > 0) {
            const size_t take = std::min(length, kBlock - filled_);
            EVP_DigestUpdate(block_.get(), data, take);
            filled_ += take;
            data += take;
            length -= take;
            if (filled_ == kBlock) closeBlock();
        }
    }
    // Lowercase hex; the hasher is spent.
    std::string hex() {
        // Closes a last, shorter block: 5 MiB make two digests. Exactly 4 MiB left nothing open,
        // so no empty block is added, and empty content hashes no digests at all.
        if (filled_ > 0) closeBlock();
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(whole_.get(), digest, &length);
        static const char* digits = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            text += digits[digest[i] >> 4];
            text += digits[digest[i] & 15];
        }
        return text;
    }

private:
    using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
    static Context started() {
        Context context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
        return context;
    }
    // Adds the raw digest bytes, not their hex text, to the outer hash. A finished context takes
    // no more data, so it is started anew for the next block.
    void closeBlock() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(block_.get(), digest, &length);
        EVP_DigestUpdate(whole_.get(), digest, length);
        EVP_DigestInit_ex(block_.get(), EVP_sha256(), nullptr);
        filled_ = 0;
    }

    Context whole_ = started();
    Context block_ = started();
    size_t filled_ = 0;
};

namespace {

// Builds Dropbox's nested error. "path" and "not_found" give the summary "path/not_found/" and an
// error tagged "path" whose "path" member is tagged "not_found". The default detail is a JSON
// null, which update() would refuse, hence the test.
FakeHTTPAnswer dropboxTagged(const std::string& first, const std::string& second, nlohmann::json detail = {}) {
    nlohmann::json inner = {{".tag", second}};
    if (!detail.is_null()) inner.update(detail);
    return dropboxError(409, first + "/" + second + "/", {{".tag", first}, {first, inner}});
}

FakeHTTPAnswer dropboxConflict(const std::string& first, bool folder) {
    return dropboxTagged(first, "conflict", {{"conflict", {{".tag", folder ? "folder" : "file"}}}});
}

// Refuses "/" and the empty string too, so the root can never be created or written over.
// dropboxParent and placeDropboxEntry count on the leading slash checked here.
bool wellFormedDropboxPath(const std::string& path) {
    return path.starts_with("/") && !path.ends_with("/") && path.find("//") == std::string::npos;
}

// "/a/b" gives "/a", and "/a" gives "", which is the root's key in folders_.
std::string dropboxParent(const std::string& lowerPath) { return lowerPath.substr(0, lowerPath.rfind('/')); }

// Keeps the three path members in step; locate compares path_display, while remove uses path_lower
// to find the listings below a folder.
void placeDropboxEntry(nlohmann::json& entry, const std::string& display) {
    entry["path_display"] = display;
    entry["path_lower"] = lowerDropboxPath(display);
    entry["name"] = display.substr(display.rfind('/') + 1);
}

// Null when the member is absent or not a string. The pointer leads into the object, so it lives
// no longer than that.
const nlohmann::json* dropboxStringMember(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? &*found : nullptr;
}

}  // namespace

// Takes no lock itself, because each addEntries call does. The path isn't checked: it needs a
// leading slash and no trailing one.
nlohmann::json FakeDropbox::addFolder(const std::string& path) {
    const nlohmann::json entry = {{".tag", "folder"},
                                  {"id", "id:folder" + lowerDropboxPath(path)},
                                  {"name", path.substr(path.rfind('/') + 1)},
                                  {"path_display", path},
                                  {"path_lower", lowerDropboxPath(path)}};
    addEntries(dropboxParent(lowerDropboxPath(path)), {entry});
    // Adds nothing but creates the folder's own listing, without which list_folder answers
    // not_found and writes below it are refused.
    addEntries(lowerDropboxPath(path), {});
    return entry;
}

nlohmann::json FakeDropbox::entry(const std::string& pathOrID) const {
    const std::lock_guard guard(lock_);
    const auto found = locate(pathOrID);
    return found ? folders_.at(found->first)[found->second] : nlohmann::json();
}

void FakeDropbox::keepUploadedBytes(bool keep) {
    const std::lock_guard guard(lock_);
    keepUploadedBytes_ = keep;
}

std::vector<nlohmann::json> FakeDropbox::contentArguments(const std::string& route) const {
    const std::lock_guard guard(lock_);
    const auto found = contentArguments_.find(route);
    return found == contentArguments_.end() ? std::vector<nlohmann::json>() : found->second;
}

// Scans every listing in turn, comparing paths without case and ids exactly. The position found
// holds only until that listing changes, so callers use it under the same lock.
std::optional<std::pair<std::string, size_t>> FakeDropbox::locate(const std::string& pathOrID) const {
    for (const auto& [folder, entries] : folders_) {
        for (size_t i = 0; i < entries.size(); ++i) {
            if (lowerDropboxPath(entries[i].value("path_display", std::string())) == lowerDropboxPath(pathOrID) ||
                entries[i].value("id", std::string()) == pathOrID)
                return std::pair{folder, i};
        }
    }
    return std::nullopt;
}

// Needs the lock. The first write gives "0151001"; the counter also numbers ids and sessions, so
// revisions may skip values.
std::string FakeDropbox::nextRevision() { return "015" + std::to_string(1000 + ++written_); }

FakeHTTPAnswer FakeDropbox::createFolder(const nlohmann::json& arguments) {
    const nlohmann::json* path = dropboxStringMember(arguments, "path");
    if (!path) return dropboxBadRequest("no path");
    if (!wellFormedDropboxPath(*path)) return dropboxTagged("path", "malformed_path");
    const std::lock_guard guard(lock_);
    // An entry of either kind blocks the new folder; the conflict's tag tells which kind is there.
    if (const auto found = locate(*path))
        return dropboxConflict("path", folders_[found->first][found->second].value(".tag", "") == "folder");
    const std::string lower = lowerDropboxPath(*path);
    // Parents aren't created on the way. The root is exempt because its listing may not exist
    // until the first entry is put in it.
    if (!dropboxParent(lower).empty() && folders_.count(dropboxParent(lower)) == 0)
        return dropboxTagged("path", "not_found");
    nlohmann::json entry = {{".tag", "folder"}, {"id", "id:folder-" + std::to_string(++written_)}};
    placeDropboxEntry(entry, *path);
    folders_[dropboxParent(lower)].push_back(entry);
    // Creates the empty listing that makes the folder listable and lets it serve as a parent.
    folders_[lower];
    return dropboxJSON(200, {{"metadata", entry}});
}

// Copies or moves one entry and, for a folder, all the listings below it. The source may be an id;
// the target must be a free path whose parent exists. Every check comes before the first change,
// so a refused call leaves the drive as it was.
FakeHTTPAnswer FakeDropbox::copyOrMove(const nlohmann::json& arguments, bool move) {
    const nlohmann::json* from = dropboxStringMember(arguments, "from_path");
    const nlohmann::json* to = dropboxStringMember(arguments, "to_path");
    if (!from || !to) return dropboxBadRequest("no from_path or to_path");
    if (!wellFormedDropboxPath(*to)) return dropboxTagged("to", "malformed_path");
    const std::lock_guard guard(lock_);
    const auto source = locate(*from);
    if (!source) return dropboxTagged("from_lookup", "not_found");
    if (const auto found = locate(*to))
        return dropboxConflict("to", folders_[found->first][found->second].value(".tag", "") == "folder");
    const std::string toLower = lowerDropboxPath(*to);
    if (!dropboxParent(toLower).empty() && folders_.count(dropboxParent(toLower)) == 0)
        return dropboxTagged("to", "not_found");
    // A copy, because the changes to the listings below would invalidate a reference.
    const nlohmann::json original = folders_[source->first][source->second];
    const std::string fromDisplay = original["path_display"];
    const std::string fromLower = lowerDropboxPath(fromDisplay);
    // Every write gives files a new revision; a copy also gives new ids.
    const auto rewrite = [&](nlohmann::json entry, const std::string& display) {
        placeDropboxEntry(entry, display);
        // Moved entries keep their ids.
        if (!move) entry["id"] = "id:copy-" + std::to_string(++written_);
        if (entry.value(".tag", "") == "file") {
            const std::string old = entry["rev"];
            const std::string revision = nextRevision();
            // The bytes are stored a second time under the new revision. After a copy both
            // revisions can be downloaded; after a move only the new one can.
            files_[revision] = {files_[old].bytes, true};
            if (move) files_[old].current = false;
            entry["rev"] = revision;
        }
        return entry;
    };
    // Must happen while the index from locate still holds, before any listing changes.
    if (move) folders_[source->first].erase(folders_[source->first].begin() + long(source->second));
    const nlohmann::json placed = rewrite(original, to->get<std::string>());
    folders_[dropboxParent(toLower)].push_back(placed);
    if (original.value(".tag", "") == "folder") {
        // New listings wait here until the loop ends; put into folders_ at once, they could be
        // visited by the same loop and copied again.
        std::map<std::string, std::vector<nlohmann::json>> moved;
        for (auto folder = folders_.begin(); folder != folders_.end();) {
            // The added slash keeps siblings out: "/docs/sub" belongs to "/docs", but "/docs2"
            // doesn't.
            if (folder->first != fromLower && !folder->first.starts_with(fromLower + "/")) {
                ++folder;
                continue;
            }
            // Swaps the prefix and keeps the rest. From "/Docs" to "/Archive/Docs", the key
            // "/docs/sub" loses 5 characters and becomes "/archive/docs/sub"; the children's
            // display paths change the same way with their case kept. An empty folder gets its
            // listing here too.
            std::vector<nlohmann::json>& entries = moved[toLower + folder->first.substr(fromLower.size())];
            for (const nlohmann::json& child : folder->second) {
                const std::string display = child["path_display"];
                entries.push_back(rewrite(child, to->get<std::string>() + display.substr(fromDisplay.size())));
            }
            // erase returns the next listing, so the loop must not advance again after a move.
            folder = move ? folders_.erase(folder) : std::next(folder);
        }
        for (auto& [folder, entries] : moved) folders_[folder] = std::move(entries);
    }
    return dropboxJSON(200, {{"metadata", placed}});
}

FakeHTTPAnswer FakeDropbox::remove(const nlohmann::json& arguments) {
    const nlohmann::json* path = dropboxStringMember(arguments, "path");
    if (!path) return dropboxBadRequest("no path");
    const std::lock_guard guard(lock_);
    const auto found = locate(*path);
    if (!found) return dropboxTagged("path_lookup", "not_found");
    // Copied before the erase, since both the steps below and the answer still need it.
    const nlohmann::json removed = folders_[found->first][found->second];
    folders_[found->first].erase(folders_[found->first].begin() + long(found->second));
    const std::string lower = removed["path_lower"];
    // Drops the listing of a removed folder and those of its subfolders. A file's path has no
    // listing, so nothing matches then.
    for (auto folder = folders_.begin(); folder != folders_.end();) {
        if (folder->first == lower || folder->first.starts_with(lower + "/")) {
            folder = folders_.erase(folder);
        } else {
            ++folder;
        }
    }
    // Only files carry a "rev"; its bytes stay stored, but a download by it now answers 409.
    if (removed.contains("rev")) files_[removed["rev"].get<std::string>()].current = false;
    return dropboxJSON(200, {{"metadata", removed}});
}

// Holds the lock to the end, so commit runs under it and must not lock.
FakeHTTPAnswer FakeDropbox::upload(const std::string& route, const nlohmann::json& arguments, const std::string& body) {
    const std::lock_guard guard(lock_);
    if (route == "/2/files/upload") {
        FakeDropboxHasher hasher;
        hasher.update(body.data(), body.size());
        // The hash and size come from the whole body even when its bytes aren't kept.
        return commit(arguments, keepUploadedBytes_ ? body : std::string(), hasher.hex(), body.size());
    }
    if (route == "/2/files/upload_session/start") {
        if (arguments != nlohmann::json{{"close", false}}) return dropboxBadRequest("bad start argument");
        const std::string id = "session-" + std::to_string(++written_);
        Session& session = sessions_[id];
        // A shared_ptr carries its own deleter, so sessions can be destroyed where the hasher is
        // only declared, as in fake_dropbox.cpp.
        session.hasher = std::make_shared<FakeDropboxHasher>();
        session.hasher->update(body.data(), body.size());
        if (keepUploadedBytes_) session.bytes = body;
        // Counted apart from the bytes, which stay empty when they aren't kept.
        session.offset = body.size();
        return dropboxJSON(200, {{"session_id", id}});
    }
    const bool finish = route == "/2/files/upload_session/finish";
    if (!finish && route != "/2/files/upload_session/append_v2") return dropboxBadRequest("no such route");
    const auto cursor = arguments.find("cursor");
    if (cursor == arguments.end() || !cursor->is_object() || !dropboxStringMember(*cursor, "session_id") ||
        !cursor->contains("offset") || !(*cursor)["offset"].is_number_unsigned())
        return dropboxBadRequest("bad cursor");
    // Finish needs a "commit"; append needs "close" to be false, and leaving it out counts as true
    // and is refused.
    if (finish ? !arguments.contains("commit") : arguments.value("close", true) != false)
        return dropboxBadRequest("bad session argument");
    const auto known = sessions_.find((*cursor)["session_id"].get<std::string>());
    if (known == sessions_.end()) return dropboxTagged("lookup_failed", "not_found");
    Session& session = known->second;
    // After a start with 5 bytes, only offset 5 is accepted. Another one gets a 409 naming 5 as
    // correct_offset and adds nothing, so the client can go on from there.
    if ((*cursor)["offset"].get<uint64_t>() != session.offset)
        return dropboxTagged("lookup_failed", "incorrect_offset", {{"correct_offset", session.offset}});
    session.hasher->update(body.data(), body.size());
    if (keepUploadedBytes_) session.bytes += body;
    session.offset += body.size();
    if (!finish) return dropboxJSON(200, nullptr);
    // Taken out before the erase, which leaves the session reference dangling. The session is gone
    // even if the commit is then refused.
    const Session done = std::move(session);
    sessions_.erase(known);
    return commit(arguments["commit"], done.bytes, done.hasher->hex(), done.offset);
}

// Writes the uploaded content as a file entry; the caller holds the lock. All refusals come before
// nextRevision, so a refused commit changes neither the listings nor the stored files.
FakeHTTPAnswer FakeDropbox::commit(const nlohmann::json& commit, std::string bytes, const std::string& contentHash,
                                   uint64_t size) {
    const nlohmann::json* path = dropboxStringMember(commit, "path");
    const auto mode = commit.find("mode");
    if (!path || mode == commit.end() || !mode->is_object() || !dropboxStringMember(*mode, ".tag"))
        return dropboxBadRequest("bad commit");
    const std::string tag = (*mode)[".tag"];
    if (tag != "add" && tag != "overwrite") return dropboxBadRequest("bad mode");
    const nlohmann::json* modified = dropboxStringMember(commit, "client_modified");
    static const std::regex dropboxDate(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    if (commit.contains("client_modified") &&
        (!modified || !std::regex_match(modified->get<std::string>(), dropboxDate)))
        return dropboxBadRequest("bad client_modified");
    if (!wellFormedDropboxPath(*path)) return dropboxTagged("path", "malformed_path");
    const std::string lower = lowerDropboxPath(*path);
    if (!dropboxParent(lower).empty() && folders_.count(dropboxParent(lower)) == 0)
        return dropboxTagged("path", "not_found");
    const auto found = locate(*path);
    nlohmann::json* existing = found ? &folders_[found->first][found->second] : nullptr;
    // "add" gives way to any entry at the path, while "overwrite" replaces a file but never a
    // folder.
    if (existing && (tag == "add" || existing->value(".tag", "") == "folder"))
        return dropboxConflict("path", existing->value(".tag", "") == "folder");
    // Raises the counter that the new file's id uses next, so as the first write a file gets
    // revision "0151001" and the id "id:file-1".
    const std::string revision = nextRevision();
    if (!existing) {
        folders_[dropboxParent(lower)].push_back({{".tag", "file"}, {"id", "id:file-" + std::to_string(written_)}});
        // Fetched after the push_back, which may have moved the listing's entries.
        existing = &folders_[dropboxParent(lower)].back();
        placeDropboxEntry(*existing, *path);
    } else {
        // An overwritten file keeps its id and the case of its path; only its old revision goes
        // stale.
        files_[(*existing)["rev"].get<std::string>()].current = false;
    }
    files_[revision] = {std::move(bytes), true};
    (*existing)["rev"] = revision;
    (*existing)["size"] = size;
    (*existing)["content_hash"] = contentHash;
    (*existing)["server_modified"] = "2024-01-01T00:00:00Z";
    if (modified) (*existing)["client_modified"] = *modified;
    return dropboxJSON(200, *existing);
}

}  // namespace tessarine::testing
