// Lookup, enumeration, creation, removal, rename, links and reclaim.
#include <algorithm>
#include <string_view>

#include "fsextension/name_folding.h"
#include "fsextension/volume_operation.h"

namespace tessarine::fsextension {

using namespace fskit;

namespace {

// Returns the name as text or throws. The limit counts bytes, not characters: 255 bytes pass and
// 256 give ENAMETOOLONG, so a name of 100 three-byte characters is refused at 300.
std::string validatedName(const FileName& name) {
    auto text = name.string();
    if (!text) throwPOSIX(EINVAL);
    if (text->empty() || *text == "." || *text == "..") throwPOSIX(EINVAL);
    if (text->find('/') != std::string::npos || text->find('\0') != std::string::npos) throwPOSIX(EINVAL);
    if (text->size() >= 256) throwPOSIX(ENAMETOOLONG);
    return *text;
}

ItemType typeOf(const StorageEntry& entry) { return entry.isDirectory() ? ItemType::directory : ItemType::file; }

// The names that may not be created directly in the root, folded: the
// volume has no trash, so neither the macOS trash folder nor the freedesktop
// ones (".Trash", ".Trash-<uid>") are made there, and a file manager deletes
// instead of moving into a trash on the volume.
bool isReservedRootName(const std::string& name) {
    // Folding first makes the test independent of case. ".Trash-501" folds to ".trash-501" and its
    // rest "501" is all digits, so it is reserved; ".trash-old" is not, and neither is a bare
    // ".trash-", which is no longer than the prefix.
    const std::string folded = foldedName(name);
    if (folded == ".trashes" || folded == ".trash") return true;
    constexpr std::string_view kUserTrash = ".trash-";
    return folded.size() > kUserTrash.size() && folded.starts_with(kUserTrash) &&
           std::all_of(folded.begin() + kUserTrash.size(), folded.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Drops the least recently used directories of a per-directory cache beyond `limit`.
template <class Cache>
void keepRecent(Cache& cache, size_t limit) {
    // Each round scans the whole cache for the smallest lastUse, which is cheap while callers trim
    // after every insertion. A new element needs its lastUse set before the call, or it may look
    // like the oldest and be evicted at once.
    while (cache.size() > limit)
        cache.erase(std::min_element(cache.begin(), cache.end(),
                                     [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; }));
}

// Files moved aside while a rename replaces them, or while they are open after
// their removal. No listing shows them.
constexpr std::string_view kAsidePrefix = ".tessarine-replaced-";

}  // namespace

// Names that fold alike, such as "Notes" and "NOTES", share a bucket as separate entries. If the
// listing repeats one exact spelling, the later entry replaces the earlier.
TessarineVolume::NameIndex TessarineVolume::indexOf(const std::vector<StorageEntry>& entries, uint64_t version) {
    NameIndex index;
    index.version = version;
    for (auto& entry : entries) {
        auto& bucket = index.byFoldedName[foldedName(entry.name)];
        std::erase_if(bucket, [&](const StorageEntry& e) { return e.name == entry.name; });
        bucket.push_back(entry);
    }
    return index;
}

// Finds an entry by exact spelling first and by folded name second; an empty result means that
// neither the engine nor the index knows the name. It takes stateLock_ itself for short stretches
// and calls the engine outside it, so callers come without the lock.
std::optional<StorageEntry> TessarineVolume::entryNamed(const std::string& name, const std::string& directoryPath) {
    auto session = requireSession();
    // A read-only storage cannot change under a current index, whose entry of
    // the exact spelling is what the engine's stat would answer.
    if (session->isReadOnly()) {
        std::lock_guard lock(stateLock_);
        auto v = directoryVersions_.find(directoryPath);
        // A directory without a recorded change has no map element and counts as version 1. The
        // first directoryChanged makes it 2, so an index built at version 1 no longer matches
        // unless that call updated it too.
        const uint64_t version = v == directoryVersions_.end() ? 1 : v->second;
        auto found = nameIndexes_.find(directoryPath);
        if (found != nameIndexes_.end() && found->second.version == version) {
            found->second.lastUse = ++cacheUses_;
            auto bucket = found->second.byFoldedName.find(foldedName(name));
            if (bucket != found->second.byFoldedName.end())
                for (auto& entry : bucket->second)
                    if (entry.name == name) return entry;
        }
    }
    auto exact = session->stat(childPath(directoryPath, name));
    // The engine may answer with an entry spelled differently. That is not accepted yet, as the
    // index may hold the exact spelling; it stays in `exact` as a fallback.
    if (exact && exact->name == name) return exact;
    uint64_t version;
    std::optional<NameIndex> index;
    {
        std::lock_guard lock(stateLock_);
        auto v = directoryVersions_.find(directoryPath);
        version = v == directoryVersions_.end() ? 1 : v->second;
        auto found = nameIndexes_.find(directoryPath);
        if (found != nameIndexes_.end() && found->second.version == version) {
            found->second.lastUse = ++cacheUses_;
            // Copied so that the bucket search below runs without the lock, while directoryChanged
            // may be editing the cached index.
            index = found->second;
        }
    }
    if (!index) {
        NameIndex built = indexOf(session->list(directoryPath), version);
        std::lock_guard lock(stateLock_);
        built.lastUse = ++cacheUses_;
        nameIndexes_[directoryPath] = built;
        keepRecent(nameIndexes_, kCachedDirectories);
        index = std::move(built);
    }
    auto bucket = index->byFoldedName.find(foldedName(name));
    if (bucket == index->byFoldedName.end() || bucket->second.empty()) return exact;
    for (auto& entry : bucket->second)
        if (entry.name == name) return entry;
    // No entry has the exact spelling: the engine's own match, else the index's.
    if (exact) return exact;
    // Among several spellings that fold alike the last one wins: the last in the listing, or one
    // that directoryChanged appended since.
    return bucket->second.back();
}

// Records one change to a directory: it raises the version, drops the enumeration snapshot and
// edits a cached name index in place, which saves listing the directory again. Callers hold
// stateLock_ and have already made the change in the engine.
void TessarineVolume::directoryChanged(const std::string& directoryPath, const IndexUpdate& update) {
    uint64_t& version = directoryVersions_.try_emplace(directoryPath, 1).first->second;
    ++version;
    // An enumeration under way finds no snapshot at its next call and continues on a fresh
    // listing.
    enumerationSnapshots_.erase(directoryPath);
    auto index = nameIndexes_.find(directoryPath);
    if (index == nameIndexes_.end()) return;
    auto& map = index->second.byFoldedName;
    auto removeName = [&](const std::string& name) {
        auto bucket = map.find(foldedName(name));
        if (bucket == map.end()) return;
        // Matches the exact spelling, so other names in the same bucket survive. Emptied buckets
        // are erased.
        std::erase_if(bucket->second, [&](const StorageEntry& e) { return e.name == name; });
        if (bucket->second.empty()) map.erase(bucket);
    };
    auto insert = [&] {
        if (!update.entry) {
            map.clear();
            return;
        }
        // Inserting a name that is already indexed replaces its entry instead of adding a second
        // one.
        removeName(update.entry->name);
        map[foldedName(update.entry->name)].push_back(*update.entry);
    };
    switch (update.kind) {
        case IndexUpdate::Kind::insert:
            insert();
            break;
        case IndexUpdate::Kind::remove:
            removeName(update.name);
            break;
        case IndexUpdate::Kind::rename:
            // The old spelling goes first. For "notes" to "Notes" both fall into one bucket, which
            // would otherwise keep an entry for a name that is gone.
            removeName(update.oldName);
            insert();
            break;
    }
    // Stamping the edited index with the new version keeps it usable; otherwise the next lookup
    // would discard it and list the directory again.
    index->second.version = version;
}

void TessarineVolume::lookupItem(const FileName& name, const ItemRef& directory, Reply<ItemAndName> reply) {
    auto dir = asTessarineItem(directory);
    if (!dir) return reply.fail(EINVAL);
    std::string dirPath = pathOf(*dir);
    runOperation(*this, reply, "lookup ", name.debugDescription() + " in " + dirPath, [&] {
        std::string text = validatedName(name);
        auto session = requireSession();
        auto entry = entryNamed(text, dirPath);
        if (!entry) throwPOSIX(ENOENT);
        // The file system logged the damage once; every stat of the name comes here.
        if (entry->isDamaged()) return reply.fail(EIO);
        // The item is built from the stored spelling, not the requested one, so a lookup of
        // "NOTES" that reaches "notes" uses the same path as a lookup of "notes".
        auto item =
            itemFor(childPath(dirPath, entry->name), entry->name, typeOf(*entry), lastingIdentifier(*session, *entry));
        reply(ItemAndName{item, FileName::fromString(entry->name)});
    });
}

// Returns the directory's visible entries in a fixed order, with the version that serves as
// verifier. A continued enumeration gets the snapshot its verifier names; a first call, or one
// whose snapshot is gone, lists the directory anew.
std::pair<uint64_t, std::vector<StorageEntry>> TessarineVolume::enumerationEntries(const std::string& directoryPath,
                                                                                   DirectoryCookie cookie,
                                                                                   DirectoryVerifier verifier) {
    if (cookie != kDirectoryCookieInitial) {
        std::lock_guard lock(stateLock_);
        auto found = enumerationSnapshots_.find(directoryPath);
        if (found != enumerationSnapshots_.end() && found->second.version == verifier) {
            found->second.lastUse = ++cacheUses_;
            return {found->second.version, found->second.entries};
        }
    }
    auto entries = requireSession()->list(directoryPath);
    // Removed before cookies are given out, because a cookie is a position in this filtered and
    // sorted list.
    std::erase_if(entries, [](const StorageEntry& entry) { return isAsideName(entry.name); });
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(entries.size());
    // Each name is folded once here, not at every comparison. The index leads back to the entry,
    // which is then moved a single time.
    for (size_t i = 0; i < entries.size(); ++i) keys.emplace_back(foldedName(entries[i].name), i);
    // The sort is stable, so names that fold alike keep the order of the listing.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return foldedNameLess(a.first, b.first); });
    std::vector<StorageEntry> sorted;
    sorted.reserve(entries.size());
    for (auto& [key, i] : keys) sorted.push_back(std::move(entries[i]));
    const bool seedIndex = requireSession()->isReadOnly();
    std::lock_guard lock(stateLock_);
    auto v = directoryVersions_.find(directoryPath);
    uint64_t version = v == directoryVersions_.end() ? 1 : v->second;
    // On a read-only storage the listing also answers the lookups that follow it.
    const uint64_t use = ++cacheUses_;
    if (seedIndex) {
        auto index = nameIndexes_.find(directoryPath);
        // An index that already has the current version is kept, since it would be rebuilt from
        // the same content.
        if (index == nameIndexes_.end() || index->second.version != version) {
            NameIndex& seeded = nameIndexes_[directoryPath] = indexOf(sorted, version);
            seeded.lastUse = use;
            keepRecent(nameIndexes_, kCachedDirectories);
        }
    }
    // The snapshot holds its own copy, which leaves `sorted` free to be moved to the caller.
    enumerationSnapshots_[directoryPath] = Snapshot{version, sorted, use};
    keepRecent(enumerationSnapshots_, kCachedDirectories);
    return {version, std::move(sorted)};
}

// Packs entries from position `cookie` until the packer declines one or the list ends. Each entry
// carries the position after it: if the third of five is packed with cookie 3 and the fourth is
// declined, the next call comes with cookie 3 and starts at index 3, the fourth.
void TessarineVolume::enumerateDirectory(const ItemRef& directory, DirectoryCookie cookie, DirectoryVerifier verifier,
                                         const GetAttributesRequest* attributes, DirectoryEntryPacker& packer,
                                         Reply<DirectoryVerifier> reply) {
    auto dir = asTessarineItem(directory);
    if (!dir) return reply.fail(EINVAL);
    std::string dirPath = pathOf(*dir);
    runOperation(*this, reply, "enumerate ", dirPath, [&] {
        auto session = requireSession();
        auto [version, entries] = enumerationEntries(dirPath, cookie, verifier);
        // A cookie equal to the count is valid and packs nothing. With five entries, 5 is the end
        // and 6 is an error, which also drops the snapshot so that a restart lists afresh.
        if (cookie > entries.size()) {
            debugLog("enumerate " + dirPath + ": cookie " + std::to_string(cookie) + " beyond " +
                     std::to_string(entries.size()) + " entries");
            {
                std::lock_guard lock(stateLock_);
                enumerationSnapshots_.erase(dirPath);
            }
            return reply.fail(FSError::invalidDirectoryCookie());
        }
        for (size_t index = cookie; index < entries.size(); ++index) {
            const StorageEntry& entry = entries[index];
            std::string path = childPath(dirPath, entry.name);
            ItemIdentifier id;
            {
                // Locked per entry, so that a long directory does not hold up other operations for
                // the whole listing.
                std::lock_guard lock(stateLock_);
                id = identifierFor(path, lastingIdentifier(*session, entry));
            }
            ItemType type = typeOf(entry);
            std::optional<ItemAttributes> built;
            // A damaged entry goes without attributes: the kernel asks for
            // them by a lookup, which answers the I/O error.
            if (attributes && !entry.isDamaged()) {
                // A temporary item is enough to compute attributes; unlike a lookup, the listing
                // does not go through itemFor.
                TessarineItem transient(id, path, entry.name, type);
                built = attributesOf(transient, path, type, entry, attributes);
            }
            if (!packer.packEntry(FileName::fromString(entry.name), type, id, index + 1, built ? &*built : nullptr))
                return reply(version);
        }
        {
            // The last entry has been delivered, so the snapshot has served its purpose and its
            // memory is released.
            std::lock_guard lock(stateLock_);
            enumerationSnapshots_.erase(dirPath);
        }
        reply(version);
    });
}

// Creates a file or directory, then reads back the entry so that the item, the index and the reply
// use the spelling the engine stored. Other item types give ENOTSUP.
void TessarineVolume::createItem(const FileName& name, ItemType type, const ItemRef& directory,
                                 const SetAttributesRequest& attributes, Reply<ItemAndName> reply) {
    auto dir = asTessarineItem(directory);
    if (!dir) return reply.fail(EINVAL);
    std::string dirPath = pathOf(*dir);
    runOperation(*this, reply, "create ", name.debugDescription() + " in " + dirPath, [&] {
        std::string text = validatedName(name);
        auto session = requireSession();
        // The reservation covers the root alone; the same names can be created in subdirectories.
        if (dirPath == "/" && isReservedRootName(text)) {
            log("refused to create " + text + " at the root: this volume has no trash");
            throwPOSIX(EPERM);
        }
        // entryNamed also matches folded names, so "Notes" is refused with EEXIST where "notes"
        // exists, even if the engine would take both.
        if (entryNamed(text, dirPath)) throwPOSIX(EEXIST);
        std::string path = childPath(dirPath, text);
        if (type == ItemType::file)
            session->createFile(path);
        else if (type == ItemType::directory)
            session->createDirectory(path);
        else
            throwPOSIX(ENOTSUP);
        auto entry = session->stat(path);
        std::string stored = entry ? entry->name : text;
        auto item = itemFor(childPath(dirPath, stored), stored, type);
        {
            std::lock_guard lock(stateLock_);
            directoryChanged(dirPath, IndexUpdate{IndexUpdate::Kind::insert, {}, stored, entry});
        }
        debugLog("create " + item->path + " type " + std::to_string(int(type)));
        // The item exists by now, so attributes that cannot be applied do not turn the creation
        // into a failure.
        try {
            applyAttributes(attributes, item);
        } catch (const std::exception&) {
        }
        reply(ItemAndName{item, FileName::fromString(stored)});
    });
}

void TessarineVolume::createSymbolicLink(const FileName&, const ItemRef&, const SetAttributesRequest&, const FileName&,
                                         Reply<ItemAndName> reply) {
    reply.fail(ENOTSUP);
}

void TessarineVolume::createLink(const ItemRef&, const FileName&, const ItemRef&, Reply<FileName> reply) {
    reply.fail(ENOTSUP);
}

// typeOf yields just files and directories, so no item here is a symbolic link; EINVAL is what
// POSIX readlink gives for anything else.
void TessarineVolume::readSymbolicLink(const ItemRef&, Reply<FileName> reply) { reply.fail(EINVAL); }

// Removes an item at once, or renames it aside if it is a file that is still open. Engine calls
// run between the locked sections, and the caches are updated after the engine has succeeded.
void TessarineVolume::removeItem(const ItemRef& itemRef, const FileName&, const ItemRef& directory, Reply<> reply) {
    auto item = asTessarineItem(itemRef);
    auto dir = asTessarineItem(directory);
    if (!item || !dir) return reply.fail(EINVAL);
    std::string path = pathOf(*item);
    std::string dirPath = pathOf(*dir);
    runOperation(*this, reply, "remove ", path, [&] {
        auto session = requireSession();
        if (path == "/") throwPOSIX(EPERM);
        ItemType type;
        std::string name;
        bool open;
        {
            std::lock_guard lock(stateLock_);
            type = item->type;
            name = item->name;
            open = type == ItemType::file && item->openCount > 0;
        }
        // Checked before the handle is touched, so a refused removal changes nothing.
        if (type == ItemType::directory && !session->list(path).empty()) throwPOSIX(ENOTEMPTY);
        {
            std::lock_guard lock(stateLock_);
            // If the close throws, the operation ends here with the file still in its place.
            closeHandle(*item);
        }
        // An open file keeps serving its descriptors: it steps aside to the
        // root, out of its directory's way, and goes at its last close.
        std::string asidePath = open ? childPath("/", renameAsideName("/", *session)) : std::string();
        if (open)
            session->rename(path, asidePath);
        else
            session->remove(path);
        {
            std::lock_guard lock(stateLock_);
            forgetItems(path);
            if (open) markMovedAside(item, asidePath);
            // Uses the item's name as captured earlier, because the index removes entries by exact
            // spelling.
            directoryChanged(dirPath, IndexUpdate{IndexUpdate::Kind::remove, {}, name, std::nullopt});
        }
        reply();
    });
}

// A name in `directoryPath` that no entry holds, for a target moved aside
// while a rename replaces it.
std::string TessarineVolume::renameAsideName(const std::string& directoryPath, VolumeSession& session) {
    // The process id separates concurrent processes and the counter separates calls within one. If
    // the counter stood at 4 in process 812, the first try ends in "812-5"; should a leftover hold
    // that name, the next try is "812-6". Takes stateLock_ itself, so it is called without it.
    for (;;) {
        uint64_t counter;
        {
            std::lock_guard lock(stateLock_);
            counter = ++asideCounter_;
        }
        std::string name = std::string(kAsidePrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter);
        if (!session.exists(childPath(directoryPath, name))) return name;
    }
}

bool TessarineVolume::isAsideName(const std::string& name) { return name.starts_with(kAsidePrefix); }

// A writable session starts with none at the root: those there were left by a
// mount that ended before their last close.
void TessarineVolume::removeAsideLeftovers(VolumeSession& session) {
    // A read-only session cannot remove anything, and listings hide these names anyway.
    if (session.isReadOnly()) return;
    // The first engine error ends the sweep and is logged, not thrown, so leftovers do not prevent
    // the session from being used.
    try {
        for (auto& entry : session.list("/")) {
            if (!isAsideName(entry.name)) continue;
            session.remove(childPath("/", entry.name));
            log("removed a file an earlier mount left aside");
        }
    } catch (const Error& error) {
        log("could not remove the files an earlier mount left aside: " + error.description());
    }
}

// Works in stages: find what the new name would replace, move that aside, close the source's
// handle, move the source, then delete or keep the replaced entry and update the items and caches.
// Until the source has moved, a failure puts the replaced entry back.
void TessarineVolume::renameItem(const ItemRef& itemRef, const ItemRef& sourceDirectory, const FileName& sourceName,
                                 const FileName& destinationName, const ItemRef& destinationDirectory,
                                 const ItemRef& overItemRef, Reply<FileName> reply) {
    auto item = asTessarineItem(itemRef);
    auto source = asTessarineItem(sourceDirectory);
    auto destination = asTessarineItem(destinationDirectory);
    // A null reference is valid and means that the caller knows of no item to replace; a reference
    // that is not one of this volume's items gives EINVAL.
    auto over = overItemRef ? asTessarineItem(overItemRef) : nullptr;
    if (!item || !source || !destination || (overItemRef && !over)) return reply.fail(EINVAL);
    std::string from = pathOf(*item);
    std::string sourcePath = pathOf(*source);
    std::string destinationPath = pathOf(*destination);
    runOperation(*this, reply, "rename ", from + " -> " + destinationName.debugDescription(), [&] {
        std::string newName = validatedName(destinationName);
        auto session = requireSession();
        std::string to = childPath(destinationPath, newName);
        ItemType itemType;
        std::string itemName;
        {
            std::lock_guard lock(stateLock_);
            itemType = item->type;
            itemName = item->name;
        }
        // The target: another entry that the new name reaches.
        std::optional<StorageEntry> target;
        // When the paths fold alike, as in "a.txt" to "A.txt", entryNamed could return the source
        // itself and the file would be treated as its own target. That case therefore accepts just
        // an entry stored under exactly the new spelling.
        if (foldedName(from) != foldedName(to)) {
            target = entryNamed(newName, destinationPath);
        } else if (from != to) {
            auto exact = session->stat(to);
            if (exact && exact->name == newName && newName != itemName) target = exact;
        }
        std::string targetPath, asidePath;
        // A replaced file that is open keeps serving its descriptors from the root until its last close.
        bool keepTarget = false;
        if (target) {
            targetPath = childPath(destinationPath, target->name);
            // These checks come before the first rename, so a mismatch of types or a directory
            // with content is refused with nothing moved.
            if (itemType == ItemType::file && target->isDirectory()) throwPOSIX(EISDIR);
            if (itemType == ItemType::directory && !target->isDirectory()) throwPOSIX(ENOTDIR);
            if (target->isDirectory() && !session->list(targetPath).empty()) throwPOSIX(ENOTEMPTY);
            if (over) {
                std::lock_guard lock(stateLock_);
                // Read under the lock before the handle is closed; the count of open descriptors
                // decides whether the replaced file must outlive the rename.
                keepTarget = !target->isDirectory() && over->openCount > 0;
                closeHandle(*over);
            }
            // The target is never destroyed before the move: it steps aside
            // under a hidden name and goes only once the source is in place.
            std::string asideDirectory = keepTarget ? "/" : destinationPath;
            asidePath = childPath(asideDirectory, renameAsideName(asideDirectory, *session));
            session->rename(targetPath, asidePath);
        }
        // Undoes the step aside. An engine error here is logged and not thrown, so the caller
        // still reports the failure that led to it.
        auto restoreTarget = [&] {
            if (!target) return;
            try {
                session->rename(asidePath, targetPath);
            } catch (const Error& error) {
                debugLog("rename: could not restore " + targetPath + ": " + error.description());
            }
        };
        {
            // The target has already stepped aside, so even a failed close of the source's handle
            // must bring it back.
            std::lock_guard lock(stateLock_);
            try {
                closeHandle(*item);
            } catch (...) {
                restoreTarget();
                throw;
            }
        }
        try {
            session->rename(from, to);
        } catch (...) {
            restoreTarget();
            throw;
        }
        // The rename itself has succeeded by now, so a replaced entry that cannot be deleted is
        // logged and does not fail the operation.
        if (target && !keepTarget) {
            try {
                if (target->isDirectory()) {
                    for (auto& child : session->list(asidePath)) session->remove(childPath(asidePath, child.name));
                }
                session->remove(asidePath);
            } catch (const Error& error) {
                debugLog("rename: could not delete the replaced " + asidePath + ": " + error.description());
            }
        }
        // Must precede moveItems: where the target had the new name's exact path, forgetting that
        // path afterwards would hit the item just moved there.
        if (target) {
            std::lock_guard lock(stateLock_);
            forgetItems(targetPath);
            if (keepTarget) markMovedAside(over, asidePath);
        }
        {
            std::lock_guard lock(stateLock_);
            moveItems(from, to, newName);
        }
        // The caller's source name is preferred; the item's own name stands in if that one has no
        // text form.
        std::string oldName = sourceName.string().value_or(itemName);
        auto newEntry = session->stat(to);
        bool sameDirectory = sourcePath == destinationPath;
        {
            std::lock_guard lock(stateLock_);
            if (sameDirectory) {
                directoryChanged(sourcePath, IndexUpdate{IndexUpdate::Kind::rename, oldName, newName, newEntry});
                if (target) directoryChanged(sourcePath, IndexUpdate{IndexUpdate::Kind::remove, {}, target->name, {}});
            } else {
                // Two directories change, so each gets its own version. Replacing a target raises
                // the destination's by two, say from 3 to 5, which is harmless because versions
                // are compared for equality.
                directoryChanged(sourcePath, IndexUpdate{IndexUpdate::Kind::remove, {}, oldName, {}});
                if (target)
                    directoryChanged(destinationPath, IndexUpdate{IndexUpdate::Kind::remove, {}, target->name, {}});
                directoryChanged(destinationPath, IndexUpdate{IndexUpdate::Kind::insert, {}, newName, newEntry});
            }
        }
        reply(FileName::fromString(newName));
    });
}

// Ends the life of an item: closes its handle, writes out metadata that was put off, then drops
// its bookkeeping. The root is exempt and gets an immediate success.
void TessarineVolume::reclaimItem(const ItemRef& itemRef, Reply<> reply) {
    auto item = asTessarineItem(itemRef);
    if (!item) return reply.fail(EINVAL);
    if (item->id == kRootDirectoryIdentifier) return reply();
    runOperation(*this, reply, "reclaim", "", [&] {
        std::exception_ptr closeFailure;
        {
            std::lock_guard lock(stateLock_);
            try {
                // After deactivation session_ is null, so there is no engine session to close the
                // handle with and it is merely released below.
                if (session_ && item->handle) closeHandle(*item);
            } catch (...) {
                // Held back so that the handle, the deferred metadata and the caches are still
                // dealt with; it is rethrown at the end in place of a successful reply.
                closeFailure = std::current_exception();
            }
            item->handle.reset();
        }
        applyDeferredMetadata(item);
        {
            // The kernel has forgotten the item: its number and caches go,
            // unless something took it up again meanwhile.
            std::lock_guard lock(stateLock_);
            // The lock was free while the metadata was applied. A handle opened since then, or
            // metadata still pending, means that the item is in use and must keep its number.
            if (!item->handle && !item->pendingMetadata) dropReclaimed(*item);
        }
        if (closeFailure) std::rethrow_exception(closeFailure);
        reply();
    });
}

}  // namespace tessarine::fsextension
