#include "engine/fsdrivers/ntfs/intfs.h"

#include <string.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/contracts/drive_table.h"
#include "engine/fsdrivers/common/pattern_match.h"
#include "engine/fsdrivers/ntfs/ntfs_check.h"
#include "engine/fsdrivers/ntfs/ntfs_create_file.h"
#include "engine/fsdrivers/ntfs/ntfs_directory_object.h"
#include "engine/fsdrivers/ntfs/ntfs_file_object.h"
#include "engine/fsdrivers/ntfs/ntfs_indexed_name.h"
#include "engine/fsdrivers/ntfs/ntfs_paths.h"

namespace {

// NTFS metadata files are the first 16 records, except the root directory.
constexpr uint64_t kFirstUserRecord = 16;
constexpr uint32_t kMetadataAttributes = kFileAttributeHidden | kFileAttributeSystem;
constexpr uint32_t kEntryTaken = 0;
constexpr uint32_t kEndOfDirectory = 1;

// Collects every entry of the walk; the DOS 8.3 alias of a long name is not an
// entry of its own.
int collectEntry(void* target, const ntfschar* name, const int nameLength, const int nameType, const s64,
                 const MFT_REF reference, const unsigned entryType) {
    if (nameType == FILE_NAME_DOS) return 0;
    auto* listed = static_cast<std::vector<NtfsListedEntry>*>(target);
    NtfsListedEntry entry{{}, entryType == NTFS_DT_DIR, reference};
    const int units = std::min<int>(nameLength, static_cast<int>(kNtfsEntryNameUnits));
    try {
        entry.name.resize(size_t(std::max(units, 0)));
        for (int i = 0; i < units; ++i) entry.name[size_t(i)] = char16_t(le16_to_cpu(name[i]));
        listed->push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

// The times, sizes and attributes of an inode, which the library's directory
// callback does not pass on.
void describeInode(ntfs_inode* inode, NtfsDirectoryEntry& entry) {
    entry.creationTime = sle64_to_cpu(inode->creation_time);
    entry.lastAccessTime = sle64_to_cpu(inode->last_access_time);
    entry.lastWriteTime = sle64_to_cpu(inode->last_data_change_time);
    entry.dataSize = static_cast<uint64_t>(std::max<s64>(inode->data_size, 0));
    entry.allocatedSize = static_cast<uint64_t>(std::max<s64>(inode->allocated_size, 0));
    entry.attributes |= le32_to_cpu(ntfsFieldWord(inode->flags)) & 0xFFFF;
}

// What a directory's index says of an entry whose record is damaged.
void describeIndexed(const FILE_NAME_ATTR& copy, NtfsDirectoryEntry& entry) {
    entry.creationTime = static_cast<uint64_t>(std::max<s64>(sle64_to_cpu(copy.creation_time), 0));
    entry.lastAccessTime = static_cast<uint64_t>(std::max<s64>(sle64_to_cpu(copy.last_access_time), 0));
    entry.lastWriteTime = static_cast<uint64_t>(std::max<s64>(sle64_to_cpu(copy.last_data_change_time), 0));
    entry.dataSize = static_cast<uint64_t>(std::max<s64>(sle64_to_cpu(copy.data_size), 0));
    entry.allocatedSize = static_cast<uint64_t>(std::max<s64>(sle64_to_cpu(copy.allocated_size), 0));
    const uint32_t flags = le32_to_cpu(ntfsFieldWord(copy.file_attributes));
    entry.attributes |= flags & 0xFFFF;
    if (flags & le32_to_cpu(FILE_ATTR_I30_INDEX_PRESENT)) entry.attributes |= kFileAttributeDirectory;
}

std::u16string wideName(const uint16_t* name) {
    std::u16string text;
    while (*name) text.push_back(char16_t(*name++));
    return text;
}

// The library's UTF-16 form of a UTF-8 name; empty when it has none.
std::u16string libraryName(const std::string& name) {
    ntfschar* units = nullptr;
    const int length = ntfs_mbstoucs(name.c_str(), &units);
    std::u16string text;
    for (int i = 0; i < length; ++i) text.push_back(char16_t(le16_to_cpu(units[i])));
    std::free(units);
    return text;
}

// The reference under which a directory's index lists `name` (spelled as
// asked, else under the volume's case rule); none when it lists no such name.
bool childReference(ntfs_inode* directory, const std::string& name, MFT_REF& reference) {
    constexpr MFT_REF kNone = static_cast<MFT_REF>(-1);
    ntfschar* units = nullptr;
    const int length = ntfs_mbstoucs(name.c_str(), &units);
    reference = length > 0 && length <= NTFS_MAX_NAME_LEN ? ntfs_inode_lookup_by_name(directory, units, length) : kNone;
    std::free(units);
    return reference != kNone;
}

void setName(const std::u16string& name, NtfsDirectoryEntry& entry) {
    const size_t units = std::min(name.size(), kNtfsEntryNameUnits);
    std::copy_n(name.begin(), units, entry.name);
    entry.name[units] = 0;
}

// The name a directory lists for inode: of its names in that directory (not
// the DOS alias) the one spelled as asked, else the first. False when none.
bool storedName(ntfs_inode* inode, uint64_t parent, const std::string& asked, NtfsDirectoryEntry& entry) {
    ntfschar* wanted = nullptr;
    const int wantedLength = ntfs_mbstoucs(asked.c_str(), &wanted);
    ntfs_attr_search_ctx* context = ntfs_attr_get_search_ctx(inode, nullptr);
    bool found = false;
    while (context && !ntfs_attr_lookup(AT_FILE_NAME, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, context)) {
        const ATTR_RECORD* attribute = context->attr;
        if (attribute->non_resident) continue;
        const auto* name = reinterpret_cast<const FILE_NAME_ATTR*>(reinterpret_cast<const uint8_t*>(attribute) +
                                                                   le16_to_cpu(attribute->value_offset));
        if (MREF_LE(name->parent_directory) != parent || ntfsFieldWord(name->file_name_type) == FILE_NAME_DOS) continue;
        const bool exact = wantedLength == name->file_name_length &&
                           std::memcmp(wanted, name->file_name, size_t(wantedLength) * sizeof(ntfschar)) == 0;
        if (found && !exact) continue;
        const int units = std::min<int>(name->file_name_length, static_cast<int>(kNtfsEntryNameUnits));
        for (int i = 0; i < units; ++i) entry.name[i] = le16_to_cpu(name->file_name[i]);
        entry.name[units] = 0;
        found = true;
        if (exact) break;
    }
    if (context) ntfs_attr_put_search_ctx(context);
    std::free(wanted);
    return found;
}

// Reads the directory in one walk of the library the first time, then hands
// out its next entry: kEntryTaken, kEndOfDirectory or the walk's error, which
// follows the entries read before it.
int32_t readOneEntry(cNtfsDirectoryObject& search, MFT_REF& reference) {
    if (!search.listRead) {
        search.listRead = true;
        s64 walkPosition = 0;
        errno = 0;
        if (ntfs_readdir(search.directory, &walkPosition, &search.listed, collectEntry) != 0)
            search.listError = errno ? errno : EIO;
    }
    if (search.position < 0 || uint64_t(search.position) >= search.listed.size())
        return search.listError ? search.listError : kEndOfDirectory;
    const NtfsListedEntry& listed = search.listed[size_t(search.position++)];
    NtfsDirectoryEntry& entry = search.entry;
    entry = {};
    std::copy(listed.name.begin(), listed.name.end(), entry.name);
    entry.name[listed.name.size()] = 0;
    if (listed.directory) entry.attributes |= kFileAttributeDirectory;
    const uint64_t record = MREF(listed.reference);
    entry.record = record;
    if (record < kFirstUserRecord && record != FILE_root) entry.attributes |= kMetadataAttributes;
    reference = listed.reference;
    return kEntryTaken;
}

bool isDotName(const uint16_t* name, int dots) {
    for (int i = 0; i < dots; ++i) {
        if (name[i] != '.') return false;
    }
    return name[dots] == 0;
}

void setCachePriority(ntfs_volume* vol, iVolume* volume, uint32_t priority) {
    if (vol && vol->dev) setVolumeReadCachePriority(vol->dev, volume, priority);
}

}  // namespace

void ntfs_mark_device_dirty(ntfs_volume* vol) {
    if (vol && vol->dev) vol->dev->d_state |= 1UL << ND_Dirty;
}

iNTFS::iNTFS(iVolume* ownerVolume) { owner = ownerVolume; }

iNTFS::~iNTFS() {
    if (volume) unMountFS();
}

int32_t iNTFS::mountFS() {
    if (volume || !ownerVolume()) return -1;
    const int32_t rc = _mountFS(&volume, ownerVolume(), ownerVolume()->readOnly);
    if (rc == kNtfsMounted && driveIndex < kDriveTableSlots) driveTableSet(driveIndex, ownerVolume());
    return rc;
}

int32_t iNTFS::unMountFS() {
    if (!volume) return -1;
    if (driveIndex < kDriveTableSlots) driveTableSet(driveIndex, nullptr);
    const int32_t rc = _unMountFS(volume);
    volume = nullptr;
    references_.clear();
    damaged_.clear();
    return rc;
}

const char* iNTFS::makePath(cDualString& out, const char* path) {
    const std::string normalised = "/" + ntfs_normalise_path(path);
    if (!out.appendNarrow(normalised.c_str(), -1)) return nullptr;
    out.setFromUtf8(out.narrow());
    return out.narrow();
}

const char* iNTFS::makeChildPath(cDualString& out, const char* directory, const char* name) {
    std::string path = ntfs_normalise_path(directory);
    if (!path.empty()) path += "/";
    path += name ? name : "";
    // A leading "/" keeps the joined path in the form that separates by "/" alone.
    return makePath(out, ("/" + path).c_str());
}

ntfs_inode* iNTFS::lookup(const std::string& path, bool& damaged) {
    damaged = false;
    if (!volume) return nullptr;
    MFT_REF reference = 0;
    if (remembersPaths() && references_.find(path, reference)) return damaged_.open(volume, reference, damaged);
    // Walked here rather than by the library, so that a damaged record on the
    // way is told from a missing name.
    ntfs_inode* inode = ntfs_inode_open(volume, FILE_root);
    for (size_t start = 0; inode && start < path.size();) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string name = path.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        const bool listed = childReference(inode, name, reference);
        ntfs_inode_close(inode);
        inode = listed ? damaged_.open(volume, reference, damaged) : nullptr;
    }
    if (inode && remembersPaths() && !path.empty()) references_.remember(path, ntfs_inode_reference(inode));
    return inode;
}

iDirectoryObject* iNTFS::findOpen(const char* directory, const char* pattern) {
    std::string path = ntfs_normalise_path(directory);
    if (path == ".") path.clear();
    setCachePriority(volume, ownerVolume(), 1);
    bool damaged = false;
    ntfs_inode* inode = lookup(path, damaged);
    setCachePriority(volume, ownerVolume(), 0);
    lastError = damaged ? kFileSystemDiskError : 0;
    if (!inode) return nullptr;
    return new cNtfsDirectoryObject(path.c_str(), inode, pattern);
}

void iNTFS::describeListed(cNtfsDirectoryObject& search, MFT_REF reference) {
    bool damaged = false;
    ntfs_inode* inode = damaged_.open(volume, reference, damaged);
    if (inode) {
        describeInode(inode, search.entry);
        ntfs_inode_close(inode);
        return;
    }
    if (!damaged) return;
    search.entry.attributes |= kFileAttributeDamaged;
    FILE_NAME_ATTR copy{};
    if (ntfs_indexed_file_name(search.directory, wideName(search.entry.name), reference, copy))
        describeIndexed(copy, search.entry);
}

bool iNTFS::findNextFile(iDirectoryObject* search) {
    auto* ntfsSearch = static_cast<cNtfsDirectoryObject*>(search);
    if (!ntfsSearch || !volume) return false;
    for (;;) {
        ntfsSearch->forgetName();
        MFT_REF reference = 0;
        const int32_t rc = readOneEntry(*ntfsSearch, reference);
        if (rc != kEntryTaken) {
            lastError = rc;
            return false;
        }
        NtfsDirectoryEntry& entry = ntfsSearch->entry;
        if (entry.name[0] == 0) return false;
        const bool isDirectory = entry.attributes & kFileAttributeDirectory;
        if (isDirectory && isDotName(entry.name, 2)) continue;
        if (isDirectory && isDotName(entry.name, 1)) {
            if (!ntfsSearch->pattern.empty()) continue;
            entry.name[0] = 0;
            describeListed(*ntfsSearch, reference);
            return true;  // the directory itself
        }
        if ((entry.attributes & kMetadataAttributes) == kMetadataAttributes) continue;
        const char* name = ntfsSearch->getFileName();
        // A name that is not valid UTF-16 cannot be addressed by path; pass over it.
        if (*name == '\0' || !fs_pattern_match(name, ntfsSearch->pattern.c_str())) continue;
        // The inode is read only for entries that match; its flags may still hide the entry.
        describeListed(*ntfsSearch, reference);
        if ((entry.attributes & kMetadataAttributes) == kMetadataAttributes) continue;
        // The entry is likely opened next: by its listed path it needs no walk.
        if (remembersPaths()) {
            const std::string folder = ntfsSearch->getCurrentPath();
            references_.remember(folder.empty() ? name : folder + "/" + name, reference);
        }
        return true;
    }
}

void iNTFS::findClose(iDirectoryObject* search) { delete search; }

iDirectoryObject* iNTFS::findEntry(const char* path) {
    lastError = 0;
    if (!volume) return nullptr;
    std::string parentPath;
    std::string name;
    ntfs_split_parent(ntfs_normalise_path(path), parentPath, name);
    if (name.empty()) return nullptr;
    // The lookup openFile uses: no patterns, the library's case rule.
    bool damaged = false;
    ntfs_inode* parent = lookup(parentPath, damaged);
    MFT_REF reference = 0;
    const bool listed = parent && childReference(parent, name, reference);
    ntfs_inode* inode = listed ? damaged_.open(volume, reference, damaged) : nullptr;
    auto* search = new cNtfsDirectoryObject(parentPath.c_str(), nullptr, "");
    NtfsDirectoryEntry& entry = search->entry;
    bool found = false;
    if (inode) {
        found = (inode->mft_no >= kFirstUserRecord || inode->mft_no == FILE_root) &&
                storedName(inode, parent->mft_no, name, entry);
        if (found) {
            if (ntfsFieldWord(inode->mrec->flags) & MFT_RECORD_IS_DIRECTORY)
                entry.attributes |= kFileAttributeDirectory;
            describeInode(inode, entry);
        }
        ntfs_inode_close(inode);
    } else if (listed && damaged && MREF(reference) >= kFirstUserRecord) {
        // The library's lookup matched the name as spelled, so the index holds that spelling.
        const std::u16string stored = libraryName(name);
        setName(stored, entry);
        FILE_NAME_ATTR copy{};
        if (ntfs_indexed_file_name(parent, stored, reference, copy)) describeIndexed(copy, entry);
        entry.attributes |= kFileAttributeDamaged;
        found = true;
    }
    if (damaged) lastError = kFileSystemDiskError;
    // Listings pass over what these flags hide; so does a lookup.
    found = found && (entry.attributes & kMetadataAttributes) != kMetadataAttributes;
    if (found) entry.record = MREF(reference);
    if (parent) ntfs_inode_close(parent);
    if (!found) {
        delete search;
        return nullptr;
    }
    ++openDirectoryCount;
    return search;
}

bool iNTFS::exists(const std::string& path) {
    if (path.empty()) return true;
    bool damaged = false;
    ntfs_inode* inode = lookup(path, damaged);
    if (inode) ntfs_inode_close(inode);
    return inode != nullptr || damaged;
}

iFileObject* iNTFS::openFile(const char* path, uint32_t flags) {
    lastError = 0;
    if (!volume) return nullptr;
    return openPath(ntfs_normalise_path(path), flags);
}

iFileObject* iNTFS::openPath(const std::string& path, uint32_t flags) {
    bool create = false;
    if (flags & kOpenCreateNew) {
        if (exists(path)) return nullptr;
        create = true;
    } else if (flags & kOpenCreateAlways) {
        if (exists(path) && deletePath(path) != 0) return nullptr;
        create = true;
    } else if (flags == (kOpenAlways | kOpenWrite)) {
        create = !exists(path);
    }
    if (create && _createFile(volume, path) != 0) return nullptr;

    bool damaged = false;
    ntfs_inode* inode = lookup(path, damaged);
    if (damaged) lastError = kFileSystemDiskError;
    auto* file = new cNtfsFileObject(volume, flags);
    if (!file->open(inode)) {
        closeFile(file);
        return nullptr;
    }
    file->name.appendNarrow(path.c_str(), -1);
    file->name.setFromUtf8(file->name.narrow());
    return file;
}

iFileObject* iNTFS::openFoundFile(iDirectoryObject* search, uint32_t flags) {
    if (!search) return nullptr;
    lastError = 0;
    if (!volume) return nullptr;
    std::string path = search->getCurrentPath();
    if (!path.empty()) path += "/";
    return openPath(path + search->getFileName(), flags);
}

int32_t iNTFS::closeFile(iFileObject* file) {
    if (!file) return -1;
    file->flush();
    const int32_t rc = file->close();
    delete file;
    return rc;
}

int32_t iNTFS::deleteFile(const char* path) { return deletePath(ntfs_normalise_path(path)); }

int32_t iNTFS::deletePath(const std::string& path) {
    std::string parentPath;
    std::string name;
    ntfs_split_parent(path, parentPath, name);
    ntfs_inode* parent = name.empty() ? nullptr : lookup(parentPath);
    if (!parent) return -1;
    MFT_REF reference = 0;
    bool damaged = false;  // a damaged entry is not removed
    ntfs_inode* inode = childReference(parent, name, reference) ? damaged_.open(volume, reference, damaged) : nullptr;
    ntfschar* uname = nullptr;
    const int length = inode ? ntfs_mbstoucs(name.c_str(), &uname) : -1;
    if (length <= 0 || length > NTFS_MAX_NAME_LEN) {
        std::free(uname);
        if (inode) ntfs_inode_close(inode);
        ntfs_inode_close(parent);
        return -1;
    }
    const std::string libraryPath = "/" + path;
    const int rc = ntfs_delete(volume, libraryPath.c_str(), inode, parent, uname, static_cast<u8>(length));
    std::free(uname);
    if (rc == 0) ntfs_mark_device_dirty(volume);
    return rc;
}

int32_t iNTFS::createDirectory(const char* path) {
    ntfs_inode* inode = ntfs_create_inode(volume, ntfs_normalise_path(path), S_IFDIR);
    if (!inode) return -1;
    ntfs_inode_close(inode);
    return 0;
}

int32_t iNTFS::setFileTime(const char* path, uint64_t lastWriteTime) {
    ntfs_inode* inode = lookup(ntfs_normalise_path(path));
    if (!inode) return -1;
    inode->last_data_change_time = cpu_to_sle64(lastWriteTime);
    ntfs_inode_mark_dirty(inode);
    ntfs_inode_close(inode);
    ntfs_mark_device_dirty(volume);
    return 0;
}

int32_t iNTFS::rename(const char* oldPath, const char* newPath) {
    const std::string from = ntfs_normalise_path(oldPath);
    const std::string to = ntfs_normalise_path(newPath);
    std::string newParentPath;
    std::string newName;
    ntfs_split_parent(to, newParentPath, newName);
    if (!ntfs_name_can_be_made(newName)) return -1;
    ntfs_inode* inode = lookup(from);
    if (!inode) return -1;
    // A directory never moves inside itself. One with content may take a
    // second name: the library lets its old name go while another remains.
    if (ntfsFieldWord(inode->mrec->flags) & MFT_RECORD_IS_DIRECTORY) {
        bool refused = false;
        std::string prefix;
        for (size_t at = 0; !refused && at != std::string::npos && !newParentPath.empty();) {
            at = newParentPath.find('/', at ? at + 1 : 0);
            prefix = newParentPath.substr(0, at);
            ntfs_inode* step = lookup(prefix);
            refused = step && step->mft_no == inode->mft_no;
            if (step) ntfs_inode_close(step);
        }
        if (refused) {
            ntfs_inode_close(inode);
            return -1;
        }
    }
    ntfs_inode* parent = lookup(newParentPath);
    ntfschar* uname = nullptr;
    const int length = ntfs_mbstoucs(newName.c_str(), &uname);
    int rc = -1;
    if (parent && length > 0 && length <= NTFS_MAX_NAME_LEN) {
        rc = ntfs_link(inode, parent, uname, static_cast<u8>(length));
    }
    std::free(uname);
    if (parent) ntfs_inode_close(parent);
    ntfs_inode_close(inode);
    if (rc != 0) return rc;
    rc = deletePath(from);
    if (rc == 0) ntfs_mark_device_dirty(volume);
    return rc;
}

int32_t iNTFS::getSpace(uint64_t* freeBytes, uint64_t* totalBytes) {
    if (!volume) return -1;
    const int rc = ntfs_volume_get_free_space(volume);
    if (rc != 0) return rc;
    if (freeBytes) *freeBytes = uint64_t{volume->cluster_size} * static_cast<uint64_t>(volume->free_clusters);
    if (totalBytes) *totalBytes = uint64_t{volume->cluster_size} * static_cast<uint64_t>(volume->nr_clusters);
    return 0;
}

int32_t iNTFS::getUsedSpace(uint64_t* used, const char* directory) {
    if (directory && *directory) return iFileSystem::getUsedSpace(used, directory);
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
    const int32_t rc = getSpace(&freeBytes, &totalBytes);
    if (rc == 0 && used) *used = totalBytes - freeBytes;
    return rc;
}
