// Directories and files inside an opened storage.
#include <cstdlib>
#include <cstring>

#include <string>
#include <utility>
#include <vector>

#include "engine/container/api/same_path.h"
#include "engine/container/api/storage_api.h"
#include "engine/container/api/storage_tables.h"
#include "engine/contracts/detached_read_work.h"
#include "engine/contracts/ifile_system.h"
#include "engine/contracts/istorage.h"
#include "engine/crypto/base/engine_log.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/base/unicode.h"

namespace {

constexpr int32_t kDirEntryBytes = int32_t(sizeof(StorageDirEntry));
// 260 - 1 = 259 bytes, so the last byte of the field stays zero.
constexpr size_t kNameKept = sizeof(StorageDirEntry::name) - 1;

// The storage of a handle when it has a mounted file system, or none.
iStorage* mountedStorage(int32_t handle) {
    // The mask drops the two flag bits, since the table stores the bare number.
    cAppleStorageTabObject* entry = storageTable().find(uint32_t(handle) & kStorageHandleMask);
    return entry && entry->storage->fileSystem ? entry->storage : nullptr;
}

// Writes the name and its length into the record, taking the wide name when the search has one and
// the narrow one otherwise. A name that is missing, cannot be converted or finds no memory becomes
// an empty name with length 0.
void fillName(iDirectoryObject* search, StorageDirEntry* record) {
    const uint16_t* wide = search->getFileNameW();
    size_t length = 0;
    uint8_t* utf8 = nullptr;
    if (wide) {
        size_t units = 0;
        while (wide[units]) ++units;
        // The first call has no buffer and returns the bytes needed; the second, below, fills a
        // buffer of that size.
        const size_t needed = units ? utf16_to_utf8(wide, units, nullptr, 0) : 0;
        if (needed && (utf8 = static_cast<uint8_t*>(std::malloc(needed))))
            length = utf16_to_utf8(wide, units, utf8, needed);
    } else if (const char* narrow = search->getFileName()) {
        length = std::strlen(narrow);
        if (length && (utf8 = static_cast<uint8_t*>(std::malloc(length)))) std::memcpy(utf8, narrow, length);
    }
    // The narrow branch sets length before its allocation. If that fails, the length must go back
    // to 0, or the copy below would read past the end of the "" it falls back to.
    if (!utf8) length = 0;
    // Holds the full length: a name of 300 bytes stores 300 here and 259 bytes in name, which is
    // how a caller can tell that it was cut.
    record->nameLength = uint32_t(length);
    // Clearing the whole field supplies the terminating zero and leaves none of the caller's old
    // buffer contents behind the name.
    std::memset(record->name, 0, sizeof record->name);
    std::memcpy(record->name, utf8 ? reinterpret_cast<const char*>(utf8) : "", length < kNameKept ? length : kNameKept);
    if (utf8) {
        // The temporary copy of the name is wiped before its memory goes back to the heap.
        secure_wipe(utf8, length);
        std::free(utf8);
    }
}

void storage_apple_fillDirEntry(iDirectoryObject* search, StorageDirEntry* record) {
    record->attributes = search->getFileAttributes();
    record->creationTime = search->getCreationTime();
    record->lastAccessTime = search->getLastAccessTime();
    record->lastWriteTime = search->getLastWriteTime();
    record->size = search->getFileSize();
    fillName(search, record);
}

cAppleFileTabObject* findFile(int32_t fileHandle) {
    cAppleFileTabObject* entry = fileTable().find(uint32_t(fileHandle));
    return entry && entry->file ? entry : nullptr;
}

}  // namespace

int32_t storage_apple_createDirectory(int32_t handle, const char* path) {
    iStorage* storage = mountedStorage(handle);
    return storage ? storage->fileSystem->createDirectory(path) : -1;
}

int32_t storage_apple_openDirectory(int32_t handle, const char* path) {
    iStorage* storage = mountedStorage(handle);
    if (!storage) return -1;
    iDirectoryObject* search = findOpenSave(storage->fileSystem, path);
    if (!search) return -1;
    cAppleDirectoryTabObject* entry = directoryTable().attach();
    if (!entry) {
        ENGINE_LOG_ERROR("Directory table is full");
        // Without a table entry no handle could reach the search again, so it has to be closed
        // here.
        storage->fileSystem->findCloseTracked(search);
        return -1;
    }
    entry->storage = storage;
    entry->search = search;
    return int32_t(entry->handle);
}

int32_t storage_apple_readDirectory(int32_t directoryHandle, void* buffer, int32_t length) {
    return storage_apple_readDirectoryIdentities(directoryHandle, buffer, length, nullptr);
}

int32_t storage_apple_readDirectoryIdentities(int32_t directoryHandle, void* buffer, int32_t length,
                                              uint64_t* identities) {
    cAppleDirectoryTabObject* entry = directoryTable().find(uint32_t(directoryHandle));
    if (!entry || !entry->search) return -1;
    // Counts whole records: a length of 1000 holds 3 of them, 900 bytes, and the rest is left
    // untouched. A length below 300, negative ones included, gives 0 bytes.
    const int32_t capacity = length / kDirEntryBytes;
    if (capacity < 1 || !buffer) return 0;
    auto* records = static_cast<StorageDirEntry*>(buffer);
    int32_t filled = 0;
    // Room is tested before the search moves on. In the other order a full buffer would swallow an
    // entry, and the next call, which continues from here, would miss it.
    while (filled < capacity && entry->storage->fileSystem->findNextFile(entry->search)) {
        // Must come before the next line, which raises filled: identity and record share one
        // index.
        if (identities) identities[filled] = entry->search->getItemIdentity();
        storage_apple_fillDirEntry(entry->search, &records[filled++]);
    }
    // 0 means that the listing has ended, or that not even one record fits; -1 is kept for an
    // unknown handle.
    return filled * kDirEntryBytes;
}

int32_t storage_apple_closeDirectory(int32_t directoryHandle) {
    cAppleDirectoryTabObject* entry = directoryTable().find(uint32_t(directoryHandle));
    if (!entry || !entry->search) return -1;
    // The table's clear releases the search, and the handle is retired with it.
    directoryTable().dettach(entry->handle);
    return 0;
}

int32_t storage_apple_getFileStat(int32_t handle, const char* path, StorageDirEntry* record) {
    return storage_apple_getFileStatIdentity(handle, path, record, nullptr);
}

int32_t storage_apple_getFileStatIdentity(int32_t handle, const char* path, StorageDirEntry* record,
                                          uint64_t* identity) {
    // Set before the first return, so a failed call leaves 0 here and not an old value.
    if (identity) *identity = 0;
    iStorage* storage = mountedStorage(handle);
    if (!storage) return -1;
    iFileSystem* fileSystem = storage->fileSystem;
    // A path names one entry exactly; a trailing separator names a directory.
    std::string wanted = path ? path : "";
    // A path with a '/' separates by '/' alone: a backslash in it belongs to a name
    // (NTFS allows one), as the file systems read such paths.
    const char* separators = wanted.find('/') == std::string::npos ? "/\\" : "/";
    bool directoryOnly = false;
    // "docs/" becomes "docs" and must then be a directory. The separator set was chosen before the
    // loop and stays fixed: "x\/" loses its "/" but keeps the backslash, which belongs to the
    // name.
    while (!wanted.empty() && std::strchr(separators, wanted.back())) {
        wanted.pop_back();
        directoryOnly = true;
    }
    // True for a null or empty path as well as for "/" and "//", which the loop has emptied.
    // Identity is still 0 for them.
    if (wanted.find_first_not_of(separators) == std::string::npos) {
        // The root has no entry of its own: a directory without times or name.
        if (record) {
            std::memset(record, 0, sizeof *record);
            record->attributes = kFileAttributeDirectory;
        }
        return 0;
    }
    iDirectoryObject* search = fileSystem->findEntry(wanted.c_str());
    if (!search) return -1;
    // A file asked for with a trailing separator counts as missing: "readme.txt/" answers -1 even
    // when readme.txt exists, and record keeps its old contents.
    const bool found = !directoryOnly || search->isDirectory();
    if (record && found) storage_apple_fillDirEntry(search, record);
    if (identity && found) *identity = search->getItemIdentity();
    // Record and identity are read from the search object, so it is closed after both, on a match
    // and on a mismatch alike.
    fileSystem->findCloseTracked(search);
    return found ? 0 : -1;
}

int32_t storage_apple_setFileStat(int32_t handle, const char* path, const StorageDirEntry* record) {
    iStorage* storage = mountedStorage(handle);
    if (!storage || !record) return -1;
    // This file gets no handle and is closed before the call returns. openFile pairs with
    // closeFile, as openFileTracked does with closeFileTracked; the pairs must not be mixed.
    iFileObject* file = storage->fileSystem->openFile(path, kOpenWrite | 0x08);
    if (!file) {
        ENGINE_LOG_ERROR("Error in opening file");
        return -1;
    }
    // The record is packed, which puts creationTime at offset 4 and the later times at 12 and 20.
    // setInfo takes pointers, so it gets aligned local copies instead of addresses inside the
    // record.
    const uint32_t attributes = record->attributes;
    const uint64_t creation = record->creationTime;
    const uint64_t access = record->lastAccessTime;
    const uint64_t write = record->lastWriteTime;
    const bool applied = file->setInfo(&attributes, &creation, &access, &write);
    // Closed even when the values were refused. In that case the answer is -1 and the close's own
    // result is dropped.
    const int32_t closed = storage->fileSystem->closeFile(file);
    if (!applied) {
        ENGINE_LOG_ERROR("Error in setting file information");
        return -1;
    }
    return closed;
}

int32_t storage_apple_openFile(int32_t handle, const char* path, uint32_t flags) {
    iStorage* storage = mountedStorage(handle);
    if (!storage) return -1;
    // Both creating modes imply writing, so a caller need not pass kOpenWrite with them.
    if (flags & (kOpenCreateNew | kOpenCreateAlways)) flags |= kOpenWrite;
    iFileObject* file = storage->fileSystem->openFileTracked(path, flags);
    if (!file) return -1;
    cAppleFileTabObject* entry = fileTable().attach();
    // The caller's string may be gone after this call, while storage_apple_deleteFile compares
    // against the path for as long as the file is open.
    char* pathCopy = path ? strdup(path) : nullptr;
    // Two failures meet here: no free entry, or no memory for the path copy. No handle will be
    // handed out in either case, so the file is closed again; free accepts a null copy.
    if (!entry || (path && !pathCopy)) {
        ENGINE_LOG_ERROR("File table is full");
        std::free(pathCopy);
        storage->fileSystem->closeFileTracked(file);
        return -1;
    }
    entry->storage = storage;
    entry->file = file;
    entry->path = pathCopy;
    return int32_t(entry->handle);
}

int32_t storage_apple_readFile(int32_t fileHandle, void* buffer, int32_t offset, uint32_t count) {
    cAppleFileTabObject* entry = findFile(fileHandle);
    if (!entry || !buffer || offset < 0) return -1;
    int32_t got = 0;
    entry->file->read(static_cast<uint8_t*>(buffer) + offset, count, &got);
    // A read that yields no bytes answers -1, just as a failed one does; 0 is never returned.
    return got > 0 ? got : -1;
}

std::unique_ptr<iDetachedReadWork> storage_apple_detachReadWork(int32_t fileHandle, uint32_t count) {
    cAppleFileTabObject* entry = findFile(fileHandle);
    return entry ? entry->file->detachReadWork(count) : nullptr;
}

void storage_apple_adoptReadWork(int32_t fileHandle, std::unique_ptr<iDetachedReadWork> work) {
    if (cAppleFileTabObject* entry = findFile(fileHandle)) entry->file->adoptReadWork(std::move(work));
}

std::unique_ptr<iDetachedReadWork> storage_apple_detachRead(int32_t fileHandle, uint32_t count) {
    cAppleFileTabObject* entry = findFile(fileHandle);
    return entry ? entry->file->detachRead(count) : nullptr;
}

int32_t storage_apple_writeFile(int32_t fileHandle, const void* buffer, int32_t offset, uint32_t count) {
    cAppleFileTabObject* entry = findFile(fileHandle);
    if (!entry || !buffer) {
        ENGINE_LOG_ERROR("Assertion! Object is NULL");
        return -1;
    }
    if (offset < 0) return -1;
    int32_t written = 0;
    entry->file->write(static_cast<const uint8_t*>(buffer) + offset, count, &written);
    // May be less than count after a partial write, so callers have to compare. No bytes written
    // answers -1.
    return written > 0 ? written : -1;
}

int64_t storage_apple_seekFile(int32_t fileHandle, int64_t offset, int32_t whence) {
    cAppleFileTabObject* entry = findFile(fileHandle);
    return entry ? entry->file->seek(offset, whence) : -1;
}

int32_t storage_apple_setEndOfFile(int32_t fileHandle, uint64_t size) {
    cAppleFileTabObject* entry = findFile(fileHandle);
    if (!entry) return -1;
    // A larger size would turn negative in the cast to seek's signed offset.
    if (size > uint64_t(INT64_MAX)) return -22;
    // setEndOfFile takes no size and works at the file's position, so the position is moved first
    // and stays changed for the caller's next read or write.
    int64_t position = entry->file->seek(int64_t(size), 0);
    if (position < 0) return int32_t(position);
    // A seek that stops short must not set the end: if 500 is asked for and the position comes
    // back as 100, the file would otherwise be cut at 100.
    if (uint64_t(position) != size) return -22;
    return entry->file->setEndOfFile();
}

int32_t storage_apple_closeFile(int32_t fileHandle) {
    cAppleFileTabObject* entry = findFile(fileHandle);
    if (!entry) return -1;
    // A failed flush or close is the caller's to know; the handle is gone either way.
    fileTable().dettach(entry->handle);
    // Read straight after dettach, before the release of another file can replace it.
    return fileTable().lastClose;
}

int32_t storage_apple_closeOpenObjects(int32_t handle) {
    iStorage* storage = mountedStorage(handle);
    if (!storage) return -1;
    // Handles are gathered first and released after both walks, because dettach changes the
    // entries that forEach is visiting.
    std::vector<uint32_t> files;
    std::vector<uint32_t> directories;
    fileTable().forEach([&](const cAppleFileTabObject& entry) {
        if (entry.file && entry.storage == storage) files.push_back(entry.handle);
    });
    directoryTable().forEach([&](const cAppleDirectoryTabObject& entry) {
        if (entry.search && entry.storage == storage) directories.push_back(entry.handle);
    });
    // The result of a single close is not passed on. Two files and one search answer 3, whether or
    // not a flush failed.
    for (uint32_t file : files) fileTable().dettach(file);
    for (uint32_t directory : directories) directoryTable().dettach(directory);
    return int32_t(files.size() + directories.size());
}

int32_t storage_apple_deleteFile(int32_t handle, const char* path) {
    iStorage* storage = mountedStorage(handle);
    if (!storage) return -1;
    // The archive compares names exactly; FAT, exFAT and NTFS ignore case.
    const bool caseSensitive = storage->fileSystem->getFileSystemType() == kFileSystemArchive;
    int32_t openHandle = -1;
    // The walk cannot stop early, so the openHandle < 0 test keeps the first match and skips the
    // comparison for the rest.
    fileTable().forEach([&](const cAppleFileTabObject& entry) {
        if (openHandle < 0 && entry.file && entry.storage == storage &&
            storage_samePath(entry.path ? entry.path : "", path ? path : "", caseSensitive))
            openHandle = int32_t(entry.handle);
    });
    if (openHandle >= 0) {
        ENGINE_LOG_ERROR("Error in deleting file '%s', file is opened (%d)", path ? path : "", int(openHandle));
        return -1;
    }
    return storage->fileSystem->deleteFile(path);
}

int32_t storage_apple_rename(int32_t handle, const char* oldPath, const char* newPath) {
    iStorage* storage = mountedStorage(handle);
    // Both paths are taken within this one storage, so a rename cannot move anything to another.
    return storage ? storage->fileSystem->rename(oldPath, newPath) : -1;
}
