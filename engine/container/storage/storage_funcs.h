#pragma once

#include <cstdint>

class cProgressActor;
class iChannel;
class iStorage;
class iUserQuery;

// Storage type codes of the probes.
constexpr int kStorageTypeArchive = 0x10000;
constexpr int kStorageTypeLegacyContainer = 0;
constexpr int kStorageTypeContainer = 1;
constexpr int kStorageTypeDamagedContainer = 0xFFFF;
constexpr int kStorageTypeUnknown = -2;

// Opens the storage on the main channel: an archive when the channel holds an
// archive signature (and the archive does not answer 7), else a container.
// On success *storage owns nothing of the channels or the progress object.
int storage_openStorage(iStorage** storage, iChannel* mainChannel, iChannel* secondChannel, iUserQuery* userQuery,
                        cProgressActor* progress, const char* password, uint8_t readOnly, uint32_t* flags);
int storage_getStorageType(iChannel* channel);
// A container when size is non-zero, else an archive; the new file system's
// volume is writable.
int storage_createStorage(iStorage** storage, iChannel* mainChannel, iChannel* secondChannel, iUserQuery* userQuery,
                          cProgressActor* progress, const char* password, const uint8_t* seed, int32_t seedLength,
                          uint64_t size);

int storage_changePassword(iChannel* channel, const char* oldPassword, const char* newPassword);
int storage_addPassword(iChannel* channel, const char* existingPassword, const char* newPassword);
int storage_removePassword(iChannel* channel, const char* password);
int storage_getBusiedName(iChannel* channel, char* buffer, int32_t length);

// True when the storage's volume takes no writes (a container opened
// read-only or cut short of its data area).
bool storage_isReadOnly(iStorage* storage);

// Unmounts and destroys the storage, then the progress object and the
// channels it was given. A file system whose save-unmount fails stays for the
// storage's destruction to release; the unmount's result is answered.
int32_t storage_releaseStorageEntry(iStorage* storage);
