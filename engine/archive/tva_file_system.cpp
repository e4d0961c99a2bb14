/*
 * Turns path strings and search handles into calls on the archive's storage object, and keeps the
 * set of files that are open while the archive is writable. A path arrives as UTF-8, is split into
 * parent and name, and the parent is resolved to a cluster in which the unit is then looked up. On
 * a writable archive a handle enters the set when it is opened and leaves it in closeFile; delete
 * and rename consult the set before they touch a record. Delete, rename and directory creation
 * sync the channel after the storage step has succeeded.
 */
#include "engine/archive/tva_file_system.h"

#include <cstring>
#include <vector>

#include "engine/archive/archive_helpers.h"
#include "engine/archive/archive_storage.h"
#include "engine/archive/tva_file_object.h"
#include "engine/archive/tva_result.h"
#include "engine/archive/unit_record.h"
#include "engine/crypto/base/engine_log.h"

namespace {
// kOpenAlways is left out on purpose of the check: on a read-only archive it may still open a file
// that exists, and openFile refuses it once a file would have to be created.
constexpr uint32_t kWriteFlags = kOpenWrite | kOpenCreateNew | kOpenCreateAlways;
constexpr uint32_t kCreateFlags = kOpenAlways | kOpenCreateNew | kOpenCreateAlways;

// Parent and name of a path given as UTF-8; false for text that is not UTF-8.
bool splitPath(const char* path, std::u16string& whole, std::u16string& parent, std::u16string& name) {
    if (!toUnitText(path, whole)) return false;
    splitUnitPath(whole, parent, name);
    return true;
}
}  // namespace

// The name comes from the record and not from the caller's path. Directory a\b and unit c give
// a\b\c; a file in the root has its bare name as key.
std::u16string cTVAFileSystem::fileKey(const std::u16string& directory, const uint8_t* unit) {
    std::u16string key;
    for (const std::u16string& part : unitPathComponents(directory)) key += part + u'\\';
    return key + unitName(unit);
}

// The set is sorted, so any key below the directory starts at the lower bound of the prefix and
// one comparison settles it. The added backslash keeps siblings apart: for a\b, an open a\b\d
// matches but an open a\bc does not.
bool cTVAFileSystem::openAtOrBelow(const std::u16string& key) const {
    if (openFiles_.count(key)) return true;
    const std::u16string below = key + u'\\';
    auto next = openFiles_.lower_bound(below);
    return next != openFiles_.end() && next->compare(0, below.size(), below) == 0;
}

int32_t cTVAFileSystem::unMountFS() { return store_.closeArchive(); }

// A null directory or pattern counts as empty text. The caller owns the returned search and gives
// it back through findClose, which deletes it.
iDirectoryObject* cTVAFileSystem::findOpen(const char* directory, const char* pattern) {
    if (!directory) directory = "";
    std::u16string wide, widePattern;
    uint32_t cluster = 0;
    if (!toUnitText(directory, wide) || !toUnitText(pattern ? pattern : "", widePattern) ||
        store_.getDirectoryCluster(wide, &cluster) != TVA_OK) {
        logged(0, "findOpen", __LINE__);
        return nullptr;
    }
    // Cluster 0 is the root's. A path of more than three bytes that still resolves to it is
    // refused, while an empty or very short one may search the root.
    if (cluster == 0 && std::strlen(directory) > 3) {
        logged(1, "findOpen", __LINE__);
        return nullptr;
    }
    return new cFindFileBlock(directory, std::move(wide), std::move(widePattern), cluster, store_);
}

// The position lives in the search object, so repeated calls go on from the last match.
// TVA_UNIT_FOUND is the success code here; a walk that ends with TVA_OK found nothing more and
// gives false.
bool cTVAFileSystem::findNextFile(iDirectoryObject* search) {
    auto* find = dynamic_cast<cFindFileBlock*>(search);
    if (!find) {
        logged(0, "findNextFile", __LINE__);
        return false;
    }
    if (find->rootQuery()) return true;
    return store_.globalWalkDirectory(*find, find->pattern(), nullptr) == TVA_UNIT_FOUND;
}

void cTVAFileSystem::findClose(iDirectoryObject* search) {
    if (auto* find = dynamic_cast<cFindFileBlock*>(search))
        find->onBlockDone();
    else
        logged(0, "findClose", __LINE__);
    delete search;
}

// Takes over the handle: when the same file is open already, the new handle is deleted and null
// returned. A read-only archive keeps no keys, so a file can be open there several times.
cTVAFileObject* cTVAFileSystem::track(cTVAFileObject* file) {
    if (store_.archive.readOnly) return file;
    if (!openFiles_.insert(fileKey(file->directory(), file->unit())).second) {
        ENGINE_LOG_ERROR("The file is open already");
        delete file;
        return nullptr;
    }
    return file;
}

int cTVAFileSystem::openExistingFile(const char* path, cTVAFileObject** file) {
    *file = nullptr;
    std::u16string whole, parent, name;
    // Text that is not UTF-8 answers like a missing file, so openFile has to convert the path
    // again before it creates anything.
    if (!splitPath(path, whole, parent, name)) return TVA_NOT_FOUND;
    if (name.empty()) return TVA_IS_DIRECTORY;  // the root itself
    uint32_t cluster = 0;
    if (int rc = store_.getDirectoryCluster(parent, &cluster)) return rc;
    cSecureBytes unit;
    if (int rc = store_.globalFindUnit(name, &cluster, &unit)) return rc;
    if (isDirectoryUnit(unit.data())) return TVA_IS_DIRECTORY;
    *file = new cTVAFileObject(store_, unit.data(), parent);
    return TVA_OK;
}

// Looks for the file first and creates it only when it is missing and a create flag is set.
// Whatever the flags, a handle is returned only after track has accepted it.
iFileObject* cTVAFileSystem::openFile(const char* path, uint32_t flags) {
    bool readOnly = store_.archive.readOnly;
    if ((flags & kWriteFlags) && readOnly) return nullptr;
    cTVAFileObject* file = nullptr;
    int rc = openExistingFile(path, &file);
    if (rc == TVA_NOT_FOUND) {
        // Only a caller that asked to create gets a new file, and never on a
        // read-only archive.
        if (!(flags & kCreateFlags) || readOnly) return nullptr;
        std::u16string whole;
        if (!toUnitText(path, whole)) return nullptr;
        if ((rc = store_.createEmptyUnit(whole, true, false))) {
            logged(rc, "openFile", __LINE__);
            return nullptr;
        }
        // The new record is looked up again because the handle needs a copy of the record as it
        // was stored.
        if ((rc = openExistingFile(path, &file))) {
            logged(rc, "openFile", __LINE__);
            return nullptr;
        }
        return track(file);
    }
    if (rc) {
        if (rc != TVA_IS_DIRECTORY) logged(rc, "openFile", __LINE__);
        return nullptr;
    }
    if (flags & kOpenCreateNew) {
        // The handle is not tracked yet, so a plain delete is enough; after track it must go
        // through closeFile, or its key would stay behind and block later opens.
        delete file;
        logged(TVA_EXISTS, "openFile", __LINE__);
        return nullptr;
    }
    if (!(file = track(file))) return nullptr;
    file->touchAccessTime();
    // The new handle stands at position 0, so the end of file is set there and the old body is
    // dropped before the caller gets the file.
    if ((flags & kOpenCreateAlways) && file->setEndOfFile() != 0) {
        closeFile(file);
        return nullptr;
    }
    return file;
}

// Opens the unit the search stands on without a path lookup. The flags serve only for the
// read-only check: nothing is created or truncated, and no access time is stamped.
iFileObject* cTVAFileSystem::openFoundFile(iDirectoryObject* search, uint32_t flags) {
    if ((flags & kWriteFlags) && store_.archive.readOnly) return nullptr;
    auto* find = dynamic_cast<cFindFileBlock*>(search);
    const uint8_t* unit = find && !find->rootQuery() ? find->getCurrentUnit() : nullptr;
    if (!unit) {
        logged(TVA_BAD_STATE, "openFoundFile", __LINE__);
        return nullptr;
    }
    return track(new cTVAFileObject(store_, unit, find->cDirectoryBlock::path));
}

int32_t cTVAFileSystem::closeFile(iFileObject* file) {
    auto* object = dynamic_cast<cTVAFileObject*>(file);
    if (!object) return ENGINE_ERROR(TVA_BAD_STATE);
    // The key is built before the object is deleted, since it is made from the object's own
    // directory and record. Key and object go even when flush or close fails, and that error is
    // returned.
    std::u16string key = fileKey(object->directory(), object->unit());
    int rc = object->flush();
    if (rc)
        logged(rc, "closeFile", __LINE__);
    else if ((rc = object->close()))
        logged(rc, "closeFile", __LINE__);
    openFiles_.erase(key);
    delete object;
    return rc;
}

int32_t cTVAFileSystem::deleteFile(const char* path) {
    if (store_.archive.readOnly) return TVA_READ_ONLY;
    std::u16string whole, parent, name;
    if (!splitPath(path, whole, parent, name)) return TVA_NOT_FOUND;
    uint32_t cluster = 0;
    if (int rc = store_.getDirectoryCluster(parent, &cluster)) return rc;
    {
        cSecureBytes unit;
        // The lookup moves its cluster argument on to the block that holds the unit. It works on a
        // copy so that removeUnit still starts at the directory's first cluster.
        uint32_t at = cluster;
        if (!name.empty() && store_.globalFindUnit(name, &at, &unit) == TVA_OK &&
            openFiles_.count(fileKey(parent, unit.data())))
            return ENGINE_ERROR(TVA_BAD_STATE);  // its clusters are in use by an open handle
    }
    int rc = store_.removeUnit(cluster, name, true);
    if (rc == TVA_OK) store_.archive.channel->sync();
    return rc;
}

int32_t cTVAFileSystem::createDirectory(const char* path) {
    if (store_.archive.readOnly) return TVA_READ_ONLY;
    cTVAFileObject* file = nullptr;
    int rc = openExistingFile(path, &file);
    // The lookup serves as an existence test. For a directory no handle was made, and deleting
    // null does nothing.
    if (rc == TVA_OK || rc == TVA_IS_DIRECTORY) {
        delete file;
        return ENGINE_ERROR(TVA_EXISTS);
    }
    std::u16string whole;
    if (!toUnitText(path, whole)) return TVA_INVALID_NAME;
    if ((rc = store_.createEmptyUnit(whole, false, true))) {
        logged(rc, "createDirectory", __LINE__);
        return rc;
    }
    store_.archive.channel->sync();
    return TVA_OK;
}

int32_t cTVAFileSystem::setFileTime(const char* path, uint64_t lastWriteTime) {
    if (store_.archive.readOnly) return TVA_READ_ONLY;
    iFileObject* file = openFile(path, kOpenRead | kOpenWrite);
    if (!file) return ENGINE_ERROR(TVA_NOT_FOUND);
    int rc = file->setLastWriteTime(lastWriteTime);
    closeFile(file);
    return rc;
}

int32_t cTVAFileSystem::rename(const char* oldPath, const char* newPath) {
    if (store_.archive.readOnly) return TVA_READ_ONLY;
    std::u16string oldWhole, oldParent, oldName, newWhole, newParent, newName;
    if (!splitPath(oldPath, oldWhole, oldParent, oldName) || !splitPath(newPath, newWhole, newParent, newName))
        return TVA_INVALID_NAME;
    {
        cSecureBytes unit;
        uint32_t at = 0;
        // A directory can be renamed too, so files open anywhere below it block the rename as
        // well. When the lookup fails, moveItem meets the same condition and reports it.
        if (!oldName.empty() && store_.getDirectoryCluster(oldParent, &at) == TVA_OK &&
            store_.globalFindUnit(oldName, &at, &unit) == TVA_OK && openAtOrBelow(fileKey(oldParent, unit.data())))
            return ENGINE_ERROR(TVA_BAD_STATE);  // an open file would keep writing to its old path
    }
    int rc = store_.moveItem(newParent, oldParent, oldName, &newName, true);
    if (rc == TVA_OK) store_.archive.channel->sync();
    return rc;
}

int32_t cTVAFileSystem::getSpace(uint64_t* freeBytes, uint64_t*) {
    if (freeBytes) *freeBytes = static_cast<uint64_t>(store_.archive.channel->freeSpace());
    return 0;
}

uint64_t cTVAFileSystem::walkEntryBound() {
    return uint64_t(store_.archive.table.size()) * (kTvaMaxClusterBytes / tva_unit::kMinLength);
}
