#pragma once

// The engine's exported C interface: plain values, pointers and records in,
// a small result record out. No engine object crosses it except as an opaque
// handle, and no exception passes it.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "engine/fsdrivers/ntfs/ntfs_open_diagnostic.h"

#ifdef __cplusplus
extern "C" {
#endif

// Result of most functions. Success is {0, 0}; any other domain is a failure.
// Domains: 1 POSIX error number, 2 engine result code, 3 handler capability
// missing, 4 decoded geometry or read target rejected, 5 header rollback
// incomplete, 6 file system refuses writing.
typedef struct TVMTVCResult {
    int32_t domain;
    int32_t code;
} TVMTVCResult;

// One password with its key files, borrowed for one call.
typedef struct TVMTVCBorrowedCredential {
    const uint8_t* password;
    ssize_t length;
    const int32_t* keyFiles;
    ssize_t keyFileCount;
} TVMTVCBorrowedCredential;

typedef struct TVMTVCPrivateKeyFiles {
    const int32_t* privateKeys;
    ssize_t privateKeyCount;
} TVMTVCPrivateKeyFiles;

// read: 0 success, 4 interrupted (call again), another positive value an
// error number, a negative value a failure without one.
// verify: 0 while the source is still the one that was vetted.
typedef int32_t (*TVMTVCReadCallback)(void* context, uint64_t offset, void* buffer, size_t count, size_t* delivered);
typedef int32_t (*TVMTVCVerifyCallback)(void* context);
typedef int32_t (*TVMTVCWriteCallback)(void* context, uint64_t offset, const void* buffer, size_t count,
                                       size_t* written);
typedef int32_t (*TVMTVCSyncCallback)(void* context);

typedef struct TVMTVCReadOnlyIO {
    void* context;
    uint64_t length;
    TVMTVCReadCallback read;
    TVMTVCVerifyCallback verify;
} TVMTVCReadOnlyIO;

typedef struct TVMTVCReadWriteIO {
    void* context;
    uint64_t length;
    TVMTVCReadCallback read;
    TVMTVCVerifyCallback verify;
    TVMTVCWriteCallback write;
    TVMTVCSyncCallback synchronize;
} TVMTVCReadWriteIO;

// Cancellation and identity of one open, owned by the caller for one call.
typedef struct TVMTVCOpenControl {
    void* context;
    int32_t (*shouldCancel)(void* context);  // non-zero: stop; may be absent
    const char* diagnosticID;                // used only when it is a 36-character UUID text
    uint32_t requireUnmarkedReadOnly;        // refuse a foreign in-use mark even read-only
    const char* ownedBusyMark;               // the caller's own in-use mark, or absent
} TVMTVCOpenControl;

typedef struct TVMTVCHiddenCreationInfo {
    uint64_t freeBytes;
    uint64_t maximumSize;
    uint64_t minimumSize;
    uint32_t fatBits;
    uint32_t sectorSize;
} TVMTVCHiddenCreationInfo;

// Geometry of an opened container's decrypted volume.
typedef struct TVMTVCProbeInfo {
    uint64_t size;
    uint64_t offset;
    uint32_t sectorSize;
    uint32_t algorithm;
    uint32_t mode;
    uint32_t hash;
    uint32_t layoutFlag;
    uint32_t busyMarkAvailable;
} TVMTVCProbeInfo;

// Choices for a new container, borrowed for one creation call. The engine
// reads the description and the salt by length only.
typedef struct TVMTVCCreationOptions {
    uint32_t version;  // 1
    uint32_t algorithm;
    uint32_t mode;
    uint32_t hash;
    uint32_t iterations;
    uint32_t encryptHeader;  // 1 enciphers the header itself
    const uint8_t* description;
    size_t descriptionLength;
    const uint8_t* salt;
    size_t saltLength;
} TVMTVCCreationOptions;
// Creation progress: (context, unused text, done, total); non-zero stops.
typedef int32_t (*TVMTVCProgressCallback)(void* context, const char* unused, int32_t done, int32_t total);
typedef struct TVMTVCDisk TVMTVCDisk;
typedef struct TVMTVCHeaderRestore TVMTVCHeaderRestore;

// Engine-wide lock: 0 when taken, 5 when taking it failed (then not held).
int32_t tvm_tvc_sdk_control_lock(void);
void tvm_tvc_sdk_control_unlock(void);

const char* tvm_tvc_diagnostic_failure_class(TVMTVCResult result);
int tvm_tvc_probe_invalid_password(TVMTVCResult result);
const char* tvm_tvc_probe_container_description(int32_t engineCode);
void tvm_tvc_secure_zero(void* buffer, size_t length);

// Source vetting: a plain error number, 0 when accepted.
int tvm_storage_require_local_descriptor(int fd);
int tvm_storage_require_read_descriptor(int fd);
int tvm_storage_require_local_directory(int fd);

// In-use mark.
TVMTVCResult tvm_tvc_busy_name_capacity(int fd, uint32_t* capacity);
// The mark as zero-terminated text; engineStatus 0 with empty text means no mark.
TVMTVCResult tvm_tvc_busy_read(int fd, char* buffer, size_t length, int32_t* engineStatus);
// Writes the mark: zero-terminated text whose length counts the zero, or
// length 0 to clear it, on a read-write descriptor; engineStatus holds the
// engine's answer ({2, it} when negative). The full edition only: the reader
// edition answers {1, EROFS} on any thread and leaves the file alone.
TVMTVCResult tvm_tvc_busy_write(int fd, const uint8_t* text, size_t length, int32_t* engineStatus,
                                const TVMTVCOpenControl* control);

// Operations that change a container.
TVMTVCResult tvm_tvc_add_password_credentials(int fd, const uint8_t* existingPassword, size_t existingLength,
                                              const int32_t* existingKeyFiles, size_t existingKeyFileCount,
                                              const uint8_t* newPassword, size_t newLength, const int32_t* newKeyFiles,
                                              size_t newKeyFileCount, const TVMTVCOpenControl* control);
TVMTVCResult tvm_tvc_add_main_password_protected_certificates(int fd, const TVMTVCBorrowedCredential* main,
                                                              const TVMTVCBorrowedCredential* added,
                                                              const TVMTVCBorrowedCredential* protecting,
                                                              size_t protectingCount,
                                                              const TVMTVCPrivateKeyFiles* protectingKeys,
                                                              const TVMTVCOpenControl* control);
TVMTVCResult tvm_tvc_add_hidden_password_certificates(
    int fd, const TVMTVCBorrowedCredential* main, const TVMTVCBorrowedCredential* hidden,
    const TVMTVCBorrowedCredential* added, const TVMTVCBorrowedCredential* protecting, size_t protectingCount,
    const TVMTVCPrivateKeyFiles* protectingKeys, const TVMTVCOpenControl* control);
TVMTVCResult tvm_tvc_header_restore_prepare(int fd, int backupFd, const uint8_t* password, size_t length,
                                            const int32_t* keyFiles, size_t keyFileCount,
                                            const TVMTVCOpenControl* control, TVMTVCHeaderRestore** handle);
TVMTVCResult tvm_tvc_header_restore_commit(TVMTVCHeaderRestore** handle);
TVMTVCResult tvm_tvc_hidden_create_public_keys(int fd, const TVMTVCBorrowedCredential* main,
                                               const TVMTVCBorrowedCredential* added,
                                               const TVMTVCBorrowedCredential* protecting, size_t protectingCount,
                                               uint64_t size, const uint8_t* random, size_t randomCount,
                                               const TVMTVCReadOnlyIO* image, int scratchFd, const int32_t* publicKeys,
                                               size_t publicKeyCount, const TVMTVCPrivateKeyFiles* protectingKeys,
                                               const TVMTVCOpenControl* control, TVMTVCHiddenCreationInfo* info);
TVMTVCResult tvm_tvc_hidden_creation_info_certificates(
    int fd, const TVMTVCBorrowedCredential* main, const TVMTVCBorrowedCredential* protecting, size_t protectingCount,
    const TVMTVCPrivateKeyFiles* protectingKeys, const TVMTVCOpenControl* control, TVMTVCHiddenCreationInfo* info);
TVMTVCResult tvm_tvc_file_create_public_keys(int stagingFd, uint64_t size, const uint8_t* password, size_t length,
                                             const int32_t* keyFiles, size_t keyFileCount, const int32_t* publicKeys,
                                             size_t publicKeyCount, const TVMTVCCreationOptions* options,
                                             const uint8_t* random, size_t randomCount, void* progressContext,
                                             TVMTVCProgressCallback progress, const TVMTVCOpenControl* control,
                                             int32_t* handle);
TVMTVCResult tvm_tvc_probe_write(TVMTVCDisk* disk, uint64_t offset, const void* source, size_t count, size_t* written);

// Opens a storage file into an engine storage handle (readOnly must not be 0).
// {0, 0} with *handle >= 0 when opened, or with the engine's negative answer
// (-2 wrong password or unresolved credential, -3 file system rejected);
// any other result leaves *handle at -1.
TVMTVCResult tvm_tvc_file_open_key_files(int fd, int32_t readOnly, const uint8_t* password, size_t length,
                                         const int32_t* keyFiles, size_t keyFileCount, const TVMTVCOpenControl* control,
                                         int32_t* handle);
TVMTVCResult tvm_tvc_file_open_private_keys(int fd, int32_t readOnly, const uint8_t* password, size_t length,
                                            const int32_t* keyFiles, size_t keyFileCount, const int32_t* privateKeys,
                                            size_t privateKeyCount, const TVMTVCOpenControl* control, int32_t* handle);

// Opens a container file as a read-only decrypted disk (readOnly must be 1).
// On success the caller owns *disk (freed by tvm_tvc_probe_close) and *info
// holds its geometry.
TVMTVCResult tvm_tvc_disk_open_key_files(int fd, int32_t readOnly, const uint8_t* password, size_t length,
                                         const int32_t* keyFiles, size_t keyFileCount, const TVMTVCOpenControl* control,
                                         TVMTVCDisk** disk, TVMTVCProbeInfo* info);
TVMTVCResult tvm_tvc_disk_open_private_keys(int fd, int32_t readOnly, const uint8_t* password, size_t length,
                                            const int32_t* keyFiles, size_t keyFileCount, const int32_t* privateKeys,
                                            size_t privateKeyCount, int headerBackupFd,
                                            const TVMTVCOpenControl* control, TVMTVCDisk** disk, TVMTVCProbeInfo* info);
// The key block comes from the header backup behind headerBackupFd.
TVMTVCResult tvm_tvc_probe_open_backup(int fd, const uint8_t* password, size_t length, const int32_t* keyFiles,
                                       size_t keyFileCount, int headerBackupFd, const TVMTVCOpenControl* control,
                                       TVMTVCDisk** disk, TVMTVCProbeInfo* info);

// Opens over host callbacks.
TVMTVCResult tvm_tvc_probe_open_io_key_files(const TVMTVCReadOnlyIO* io, const uint8_t* password, size_t length,
                                             const int32_t* keyFiles, size_t keyFileCount,
                                             const TVMTVCOpenControl* control, TVMTVCDisk** disk,
                                             TVMTVCProbeInfo* info);
TVMTVCResult tvm_tvc_probe_open_io_private_keys(const TVMTVCReadOnlyIO* io, const uint8_t* password, size_t length,
                                                const int32_t* keyFiles, size_t keyFileCount,
                                                const int32_t* privateKeys, size_t privateKeyCount, int headerBackupFd,
                                                const TVMTVCOpenControl* control, TVMTVCDisk** disk,
                                                TVMTVCProbeInfo* info);
TVMTVCResult tvm_tvc_probe_open_io_backup(const TVMTVCReadOnlyIO* io, const uint8_t* password, size_t length,
                                          const int32_t* keyFiles, size_t keyFileCount, int headerBackupFd,
                                          const TVMTVCOpenControl* control, TVMTVCDisk** disk, TVMTVCProbeInfo* info);
TVMTVCResult tvm_tvc_disk_open_rw_io_key_files(const TVMTVCReadWriteIO* io, const uint8_t* password, size_t length,
                                               const int32_t* keyFiles, size_t keyFileCount,
                                               const TVMTVCOpenControl* control, TVMTVCDisk** disk,
                                               TVMTVCProbeInfo* info);
TVMTVCResult tvm_tvc_disk_open_rw_io_private_keys(const TVMTVCReadWriteIO* io, const uint8_t* password, size_t length,
                                                  const int32_t* keyFiles, size_t keyFileCount,
                                                  const int32_t* privateKeys, size_t privateKeyCount,
                                                  const TVMTVCOpenControl* control, TVMTVCDisk** disk,
                                                  TVMTVCProbeInfo* info);

// Stream storage over host callbacks (read, write, size, synchronize, truncate).
typedef uint64_t (*TVMStreamRead)(void* context, void* buffer, uint64_t count, uint64_t offset);
typedef uint64_t (*TVMStreamWrite)(void* context, const void* buffer, uint64_t count, uint64_t offset);
typedef uint64_t (*TVMStreamSize)(void* context);
typedef void (*TVMStreamSynchronize)(void* context);
typedef int32_t (*TVMStreamTruncate)(void* context, uint64_t length);  // 0 when truncated
TVMTVCResult tvm_tvc_file_open_callbacks_private_keys(void* context, TVMStreamRead read, TVMStreamWrite write,
                                                      TVMStreamSize size, TVMStreamSynchronize synchronize,
                                                      TVMStreamTruncate truncate, int32_t readOnly,
                                                      const uint8_t* password, size_t length, const int32_t* keyFiles,
                                                      size_t keyFileCount, const int32_t* privateKeys,
                                                      size_t privateKeyCount, const TVMTVCOpenControl* control,
                                                      int32_t* handle);

// Decrypted disk I/O. A read delivers plaintext of the disk's logical bytes,
// re-checking that the container is still the file that was opened; on any
// failure the whole caller's buffer is zeroed. Close frees the disk once no
// read uses it and sets *disk to none.
TVMTVCResult tvm_tvc_probe_read(TVMTVCDisk* disk, uint64_t offset, void* buffer, uint64_t length, uint64_t* count);
TVMTVCResult tvm_tvc_probe_sync(TVMTVCDisk* disk);
TVMTVCResult tvm_tvc_probe_close(TVMTVCDisk** disk);
TVMTVCResult tvm_tvc_probe_initialize_filesystem(TVMTVCDisk* disk, const TVMTVCReadOnlyIO* source,
                                                 const TVMTVCOpenControl* control);

// NTFS inspection and write readiness.
typedef struct TVMNTFSInspection {
    TVMNTFSOpenDiagnostic failure;  // what the mount recorded, or a read failure
    uint64_t bytesRead;
    uint64_t readCount;
    uint64_t writeAttempts;
    int32_t mountStatus;  // -1 mount or root failed, 0 journal clean, else the journal check's answer
    int32_t inspectErrno;
    uint32_t limited;  // 1 when a bound of the inspection refused a read
} TVMNTFSInspection;

// 0 not established, 1 unfinished journal of version 2.0, 2 clean journal of
// version 2.0 that the NTFS library does not write.
int32_t tvm_tvc_ntfs_restart_reason(const uint8_t* buffer, size_t length);
TVMTVCResult tvm_tvc_file_write_readiness(int32_t storageHandle);
TVMTVCResult tvm_tvc_probe_inspect_ntfs(TVMTVCDisk* disk, TVMNTFSInspection* record);

// Header backup, creation metadata and profile names. The callback gets the
// backup bytes once, valid only during the call; non-zero fails the backup.
typedef int32_t (*TVMTVCBackupCallback)(void* context, const uint8_t* bytes, size_t length);
TVMTVCResult tvm_tvc_backup_header_credentials(int fd, const uint8_t* password, size_t length, const int32_t* keyFiles,
                                               size_t keyFileCount, const TVMTVCOpenControl* control, void* context,
                                               TVMTVCBackupCallback callback);
// Plain error numbers, 0 on success.
int32_t tvm_tvc_creation_metadata(void* context,
                                  void (*algorithm)(void* context, int32_t id, const char* name, int32_t modeMask),
                                  void (*hash)(void* context, int32_t id, const char* name, int32_t digestBytes));
int32_t tvm_tvc_profile_name(int32_t algorithm, uint32_t mode, char* destination, size_t capacity);
TVMTVCResult tvm_tvc_header_restore_discard(TVMTVCHeaderRestore** handle);

// Free-space map of a file-system image: the byte ranges, ascending, that the
// image's own allocation structures mark free. The image is read through
// `read` (same answers as TVMTVCReadCallback); `shouldCancel`, when present,
// stops the scan when it answers non-zero.
typedef struct TVMTVCFreeMapSource {
    void* context;
    uint64_t length;
    TVMTVCReadCallback read;
    int32_t (*shouldCancel)(void* context);
} TVMTVCFreeMapSource;

typedef struct TVMTVCFreeExtent {
    uint64_t offset;
    uint64_t length;  // never 0
} TVMTVCFreeExtent;

typedef struct TVMTVCFreeMap {
    TVMTVCFreeExtent* extents;  // owned by the map; null when count is 0
    uint64_t count;
    uint64_t totalBytes;
    uint32_t unitSize;  // cluster or block size; divides every extent length
    uint32_t fatBits;   // 12, 16 or 32 for FAT, else 0
} TVMTVCFreeMap;

// Plain error numbers, 0 on success; on failure the map is left all zero.
// The caller releases the map in every case.
int32_t tvm_tvc_filesystem_free_map(const TVMTVCFreeMapSource* source, TVMTVCFreeMap* map);
int32_t tvm_tvc_apfs_free_map(const TVMTVCFreeMapSource* source, TVMTVCFreeMap* map);
// Wipes and frees the extents and zeroes the map; accepts null and empty maps.
void tvm_tvc_free_map_release(TVMTVCFreeMap* map);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
inline bool operator==(TVMTVCResult a, TVMTVCResult b) { return a.domain == b.domain && a.code == b.code; }
#endif
