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
    entry.attributes |= le32_to_cpu(inode->flags) & 0xFFFF;
}

void describeEntry(ntfs_volume* vol, MFT_REF reference, NtfsDirectoryEntry& entry) {
    ntfs_inode* inode = ntfs_inode_open(vol, MREF(reference));
    if (!inode) return;
    describeInode(inode, entry);
    ntfs_inode_close(inode);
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
        if (MREF_LE(name->parent_directory) != parent || name->file_name_type == FILE_NAME_DOS) continue;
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
    return rc;
}

ntfs_inode* iNTFS::lookup(const std::string& path) {
    if (!volume) return nullptr;
    if (!remembersPaths()) return ntfs_pathname_to_inode(volume, nullptr, path.c_str());
    if (ntfs_inode* known = references_.open(volume, path)) return known;
    ntfs_inode* inode = ntfs_pathname_to_inode(volume, nullptr, path.c_str());
    if (inode) references_.remember(path, ntfs_inode_reference(inode));
    return inode;
}

iDirectoryObject* iNTFS::findOpen(const char* directory, const char* pattern) {
    std::string path = ntfs_normalise_path(directory);
    if (path == ".") path.clear();
    setCachePriority(volume, ownerVolume(), 1);
    ntfs_inode* inode = lookup(path);
    setCachePriority(volume, ownerVolume(), 0);
    if (!inode) return nullptr;
    return new cNtfsDirectoryObject(path.c_str(), inode, pattern);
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
            describeEntry(volume, reference, entry);
            return true;  // the directory itself
        }
        if ((entry.attributes & kMetadataAttributes) == kMetadataAttributes) continue;
        const char* name = ntfsSearch->getFileName();
        // A name that is not valid UTF-16 cannot be addressed by path; pass over it.
        if (*name == '\0' || !fs_pattern_match(name, ntfsSearch->pattern.c_str())) continue;
        // The inode is read only for entries that match; its flags may still hide the entry.
        describeEntry(volume, reference, entry);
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
    if (!volume) return nullptr;
    std::string parentPath;
    std::string name;
    ntfs_split_parent(ntfs_normalise_path(path), parentPath, name);
    if (name.empty()) return nullptr;
    // The library's own lookup, as openFile uses it: no patterns, its case rule.
    ntfs_inode* parent = lookup(parentPath);
    ntfs_inode* inode = parent ? ntfs_pathname_to_inode(volume, parent, name.c_str()) : nullptr;
    auto* search = new cNtfsDirectoryObject(parentPath.c_str(), nullptr, "");
    bool found = inode && (inode->mft_no >= kFirstUserRecord || inode->mft_no == FILE_root) &&
                 storedName(inode, parent->mft_no, name, search->entry);
    if (found) {
        if (inode->mrec->flags & MFT_RECORD_IS_DIRECTORY) search->entry.attributes |= kFileAttributeDirectory;
        describeInode(inode, search->entry);
        // Listings pass over what these flags hide; so does a lookup.
        found = (search->entry.attributes & kMetadataAttributes) != kMetadataAttributes;
    }
    if (inode) ntfs_inode_close(inode);
    if (parent) ntfs_inode_close(parent);
    if (!found) {
        delete search;
        return nullptr;
    }
    ++openDirectoryCount;
    return search;
}

bool iNTFS::exists(const char* path) {
    const std::string normalised = ntfs_normalise_path(path);
    if (normalised.empty()) return true;
    ntfs_inode* inode = lookup(normalised);
    if (inode) ntfs_inode_close(inode);
    return inode != nullptr;
}

iFileObject* iNTFS::openFile(const char* path, uint32_t flags) {
    if (!volume) return nullptr;
    const std::string normalised = ntfs_normalise_path(path);
    bool create = false;
    if (flags & kOpenCreateNew) {
        if (exists(normalised.c_str())) return nullptr;
        create = true;
    } else if (flags & kOpenCreateAlways) {
        if (exists(normalised.c_str()) && deleteFile(normalised.c_str()) != 0) return nullptr;
        create = true;
    } else if (flags == (kOpenAlways | kOpenWrite)) {
        create = !exists(normalised.c_str());
    }
    if (create && _createFile(volume, normalised) != 0) return nullptr;

    auto* file = new cNtfsFileObject(volume, flags);
    std::string filePath;
    std::string stream;
    ntfs_split_stream(normalised, filePath, stream);
    if (!file->open(lookup(filePath), stream)) {
        closeFile(file);
        return nullptr;
    }
    file->name.appendNarrow(normalised.c_str(), -1);
    file->name.setFromUtf8(file->name.narrow());
    return file;
}

iFileObject* iNTFS::openFoundFile(iDirectoryObject* search, uint32_t flags) {
    if (!search) return nullptr;
    std::string path = search->getCurrentPath();
    if (!path.empty()) path += "\\";
    path += search->getFileName();
    return openFile(path.c_str(), flags);
}

int32_t iNTFS::closeFile(iFileObject* file) {
    if (!file) return -1;
    file->flush();
    const int32_t rc = file->close();
    delete file;
    return rc;
}

int32_t iNTFS::deleteFile(const char* path) {
    const std::string normalised = ntfs_normalise_path(path);
    std::string filePath;
    std::string stream;
    if (ntfs_split_stream(normalised, filePath, stream)) {
        ntfs_inode* inode = lookup(filePath);
        if (!inode) return -1;
        ntfschar* uname = AT_UNNAMED;
        int length = 0;
        if (!stream.empty()) {
            uname = nullptr;
            length = ntfs_mbstoucs(stream.c_str(), &uname);
        }
        const int rc = length < 0 ? -1 : ntfs_attr_remove(inode, AT_DATA, uname, static_cast<u32>(length));
        if (uname != AT_UNNAMED) std::free(uname);
        ntfs_inode_close(inode);
        if (rc == 0) ntfs_mark_device_dirty(volume);
        return rc;
    }
    std::string parentPath;
    std::string name;
    ntfs_split_parent(normalised, parentPath, name);
    ntfs_inode* parent = name.empty() ? nullptr : lookup(parentPath);
    if (!parent) return -1;
    ntfs_inode* inode = ntfs_pathname_to_inode(volume, parent, name.c_str());
    ntfschar* uname = nullptr;
    const int length = inode ? ntfs_mbstoucs(name.c_str(), &uname) : -1;
    if (length <= 0 || length > NTFS_MAX_NAME_LEN) {
        std::free(uname);
        if (inode) ntfs_inode_close(inode);
        ntfs_inode_close(parent);
        return -1;
    }
    const std::string libraryPath = "/" + normalised;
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
    ntfs_inode* inode = lookup(from);
    if (!inode) return -1;
    // A directory never moves inside itself. One with content may take a
    // second name: the library lets its old name go while another remains.
    if (inode->mrec->flags & MFT_RECORD_IS_DIRECTORY) {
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
    rc = deleteFile(from.c_str());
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
