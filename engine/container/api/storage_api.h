#pragma once

#include <cstdint>
#include <memory>

#include "engine/container/channels/host_io.h"
#include "engine/contracts/progress_actor.h"

class cPwdGet;
class iDetachedReadWork;
class iStorage;

// The handle-based interface of the engine. Storage handles carry two flags
// above the 23-bit number: bit 24 when the password opened a hidden part,
// bit 23 when the file is shorter than its data area (the storage is then
// read-only); every call takes a flagged handle like the bare number.
// Negative results are errors: -1 failure or unknown handle; -2 wrong
// password, storage with open objects, or unrecognised storage; -3 no usable
// file system; -4 the data area of a new storage could not be written.
// Calls must be serialised by the caller.

// One directory entry as handed to callers (300 bytes, little-endian).
#pragma pack(push, 1)
struct StorageDirEntry {
    uint32_t attributes;
    uint64_t creationTime;  // 100 ns ticks since 1601-01-01
    uint64_t lastAccessTime;
    uint64_t lastWriteTime;
    uint64_t size;
    uint32_t nameLength;  // of the whole UTF-8 name, also when cut below
    char name[260];       // UTF-8, at most 259 bytes kept, zero-terminated
};
#pragma pack(pop)
static_assert(sizeof(StorageDirEntry) == 300);

int32_t storage_apple_open(int fd, const char* password, uint8_t readOnly, const StorageProgressCallbacks* progress);
int32_t storage_apple_openWithGetter(int fd, cPwdGet* getter, uint8_t readOnly,
                                     const StorageProgressCallbacks* progress);
int32_t storage_apple_openFd(int fd, const char* password, uint8_t readOnly, const StorageProgressCallbacks* progress,
                             cPwdGet* getter);
int32_t storage_apple_openCallbacks(void* context, HostReadFunc read, HostWriteFunc write, HostSizeFunc size,
                                    HostFlushFunc flush, HostTruncateFunc truncate, const char* password,
                                    uint8_t readOnly, const StorageProgressCallbacks* progress);
int32_t openCallbacksWithGetter(void* context, HostReadFunc read, HostWriteFunc write, HostSizeFunc size,
                                HostFlushFunc flush, HostTruncateFunc truncate, const char* password, uint8_t readOnly,
                                const StorageProgressCallbacks* progress, cPwdGet* getter);
int32_t storage_apple_create(int fd, const char* password, const uint8_t* seed, int32_t seedLength, uint64_t size,
                             const StorageProgressCallbacks* progress);
int32_t storage_apple_createFd(int fd, const char* password, const uint8_t* seed, int32_t seedLength, uint64_t size,
                               const StorageProgressCallbacks* progress, cPwdGet* parameters);
// -1 for an unknown storage and -2 while searches or files are open (nothing
// is closed); otherwise the storage is released, and a nonzero answer is the
// failure of its file system's final save (-3 for one the other codes would hide).
int32_t storage_apple_close(int32_t handle);
// The storage-table entry's object slot, or none.
iStorage** storage_apple_findStorage(int32_t handle);
int32_t storage_apple_getOpenedStorageType(int32_t handle);
int32_t storage_apple_getStorageType(int fd);
int32_t storage_apple_getStorageTypeCallback(void* context, HostReadFunc read, HostSizeFunc size);
int32_t storage_apple_getFileSystemType(int32_t handle);
int64_t storage_apple_getSpace(int32_t handle);
int64_t storage_apple_getUsedSpace(int32_t handle);

int32_t storage_apple_changePassword(int fd, const char* oldPassword, const char* newPassword);
int32_t storage_apple_addPassword(int fd, const char* existingPassword, const char* newPassword);
int32_t storage_apple_removePassword(int fd, const char* password);
int32_t storage_apple_readBusiedName(int fd, char* buffer, int32_t length);

int32_t storage_apple_createDirectory(int32_t handle, const char* path);
int32_t storage_apple_openDirectory(int32_t handle, const char* path);
// Fills as many 300-byte records as fit; the bytes filled.
int32_t storage_apple_readDirectory(int32_t directoryHandle, void* buffer, int32_t length);
// As readDirectory; identities (when given) receives each filled record's
// item identity, one number per record, 0 where the file system has none.
int32_t storage_apple_readDirectoryIdentities(int32_t directoryHandle, void* buffer, int32_t length,
                                              uint64_t* identities);
int32_t storage_apple_closeDirectory(int32_t directoryHandle);
int32_t storage_apple_openFile(int32_t handle, const char* path, uint32_t flags);
// Reads and writes work at the file's position; offset moves only inside buffer.
int32_t storage_apple_readFile(int32_t fileHandle, void* buffer, int32_t offset, uint32_t count);
int32_t storage_apple_writeFile(int32_t fileHandle, const void* buffer, int32_t offset, uint32_t count);
// The part of the file's next read of count bytes that may run without the
// caller's locks (see iDetachedReadWork); none for an unknown handle.
std::unique_ptr<iDetachedReadWork> storage_apple_detachReadWork(int32_t fileHandle, uint32_t count);
// Gives work back to the file it came from; dropped for an unknown handle.
void storage_apple_adoptReadWork(int32_t fileHandle, std::unique_ptr<iDetachedReadWork> work);
// The file's whole next read of count bytes as work that gives its bytes
// without the caller's locks (see iFileObject::detachRead); none for an
// unknown handle.
std::unique_ptr<iDetachedReadWork> storage_apple_detachRead(int32_t fileHandle, uint32_t count);
int64_t storage_apple_seekFile(int32_t fileHandle, int64_t offset, int32_t whence);
int32_t storage_apple_closeFile(int32_t fileHandle);
// Moves the file's end to `size` (at most its current size): 0 or a negative code.
int32_t storage_apple_setEndOfFile(int32_t fileHandle, uint64_t size);
// Closes every file and directory search still open in a storage; answers
// how many were closed, or -1 for an unknown storage.
int32_t storage_apple_closeOpenObjects(int32_t handle);
// Refused (-1) while the file is open in the storage under any spelling its
// file system takes for the same path.
int32_t storage_apple_deleteFile(int32_t handle, const char* path);
int32_t storage_apple_getFileStat(int32_t handle, const char* path, StorageDirEntry* entry);
// As getFileStat; identity (when given) receives the entry's item identity,
// 0 for the root and where the file system has none.
int32_t storage_apple_getFileStatIdentity(int32_t handle, const char* path, StorageDirEntry* entry, uint64_t* identity);
// Applies the record's attributes and times: 0, -1 when the file does not open
// or a value is refused, else the close's failure.
int32_t storage_apple_setFileStat(int32_t handle, const char* path, const StorageDirEntry* entry);
int32_t storage_apple_rename(int32_t handle, const char* oldPath, const char* newPath);
