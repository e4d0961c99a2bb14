#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/contracts/detached_read_work.h"
#include "engine/interface/sources/storage_stream_backing.h"
#include "engine/interface/values/storage_entry.h"
#include "engine/session/session_lock.h"
#include "engine/session/shared_turns.h"

namespace tessarine {

class ContainerImageWriter;
class TVCSectorOpenCancellation;
class TVCReadWriteSource;
class StorageCreationControl;
class StorageCreationOwnership;
class TVCStorageCreationOptions;
struct ExFATCopyDiagnostic;
enum class TVCNativeFileSystem;

// An engine file handle inside an open storage.
struct StorageFileHandle {
    int32_t raw = -1;
    friend bool operator==(StorageFileHandle, StorageFileHandle) = default;
};

// One opened TVC container or TVA archive: the engine storage handle and
// whatever must live as long as it (a stream backing, a descriptor the session
// opened itself). Every engine call runs under the session's lock, then the
// engine-wide lock. Constructors throw the open's error and leave nothing open.
class StorageSession {
public:
    enum class Kind { container, archive };

    enum class FileSystemType : int32_t { tvArchive = 0, ntfs = 1, fat12 = 2, fat16 = 3, fat32 = 4, exFAT = 5 };
    static std::optional<FileSystemType> fileSystemTypeFromRaw(int32_t raw) noexcept;
    static uint64_t maximumFileSize(FileSystemType type) noexcept;

    struct ProbeResult {
        int32_t code = -1;
        bool isRecognized() const noexcept { return code >= 0; }
        bool isArchive() const noexcept { return code == 0x10000; }
        bool hasEncryptedHeader() const noexcept { return code == 0xFFFF; }
        friend bool operator==(ProbeResult, ProbeResult) = default;
    };

    // Raw-byte credentials of the key opens; the descriptors stay the caller's
    // and are only read during the open.
    struct KeyCredentials {
        std::optional<std::span<const uint8_t>> password;
        std::vector<int32_t> keyFileDescriptors;
        std::vector<int32_t> privateKeyDescriptors;
        // Hidden-part protection is not offered by a session: any count refuses.
        size_t protectionCredentialCount = 0;
    };

    static ProbeResult probe(const std::string& path);
    static ProbeResult probe(int fileDescriptor);
    static ProbeResult probe(const std::shared_ptr<StorageStreamBacking>& stream);

    // Text-password opens.
    StorageSession(const std::string& path, std::string_view password, bool readOnly);
    StorageSession(int fileDescriptor, std::string_view password, bool readOnly);
    StorageSession(std::shared_ptr<StorageStreamBacking> stream, std::string_view password, bool readOnly);
    // Key opens (refuse the main thread).
    StorageSession(int fileDescriptor, const KeyCredentials& credentials, bool readOnly);
    StorageSession(const std::string& path, const KeyCredentials& credentials, bool readOnly);
    StorageSession(std::shared_ptr<StorageStreamBacking> stream, const KeyCredentials& credentials, bool readOnly);
    // A session over a protected source is never made: always throws.
    [[noreturn]] static void openProtectedSource(const TVCReadWriteSource& source, const KeyCredentials& credentials,
                                                 const TVCSectorOpenCancellation* cancellation);

    // A new storage file, staged and published under path once it reopens
    // (defined in tessarine_creation). Size 0 makes an archive, any other a
    // container; the options variant makes containers only and refuses the
    // main thread. A text password holding U+0000 is refused (EINVAL).
    static std::unique_ptr<StorageSession> create(const std::string& path, std::string_view password,
                                                  uint64_t sizeInBytes, StorageCreationControl* control,
                                                  bool allowSMBCheckedRename,
                                                  std::shared_ptr<StorageCreationOwnership> exfatOwnership);
    static std::unique_ptr<StorageSession> create(const std::string& path, std::span<const uint8_t> password,
                                                  uint64_t sizeInBytes, const TVCStorageCreationOptions& options,
                                                  const std::vector<int32_t>& keyFileDescriptors,
                                                  const std::vector<int32_t>& publicKeyDescriptors,
                                                  StorageCreationControl* control, bool allowSMBCheckedRename,
                                                  std::shared_ptr<StorageCreationOwnership> exfatOwnership);
    // A new container carrying an empty native file system, which
    // `imageWriter` copies in; options may be absent (then no key files or
    // public keys). Refuses the main thread.
    static void createFormatted(const std::string& path, std::string_view password, uint64_t sizeInBytes,
                                TVCNativeFileSystem fileSystem, const TVCStorageCreationOptions* options,
                                const std::vector<int32_t>& keyFileDescriptors,
                                const std::vector<int32_t>& publicKeyDescriptors, StorageCreationControl* control,
                                bool allowSMBCheckedRename, std::shared_ptr<StorageCreationOwnership> exfatOwnership,
                                const ContainerImageWriter& imageWriter);

    // Retires the engine handle, the stream and the owned descriptor; on the
    // main thread the engine work goes to the utility queue.
    ~StorageSession();
    StorageSession(const StorageSession&) = delete;
    StorageSession& operator=(const StorageSession&) = delete;

    bool isOpen() const;
    bool isReadOnly() const noexcept { return isReadOnly_; }
    std::optional<Kind> kind() const;
    std::optional<FileSystemType> fileSystemType() const;
    uint64_t usableSpace() const;
    uint64_t usedSpace() const;
    void checkWritableFileSystem() const;
    void close();

    // File operations by path inside the storage.
    void synchronizeGuardedWrites() const;
    std::optional<StorageEntry> stat(const std::string& path) const;
    bool exists(const std::string& path) const;
    std::vector<StorageEntry> list(const std::string& directory) const;
    void createDirectory(const std::string& path);
    void createFile(const std::string& path);
    void truncateFile(const std::string& path);
    void remove(const std::string& path);  // "delete"
    void rename(const std::string& source, const std::string& destination);
    void setStat(const std::string& path, const StorageEntry& entry);
    StorageFileHandle openFile(const std::string& path, bool writable);
    void closeFile(StorageFileHandle file);
    uint64_t fileSize(StorageFileHandle file) const;
    // Sets the end of an open writable file at `size`, no larger than its size:
    // the bytes before it stay in place.
    void resizeFile(StorageFileHandle file, uint64_t size);
    int64_t read(StorageFileHandle file, uint64_t offset, void* buffer, int64_t length) const;
    // The first read of a file by its path, in one turn of the session: a
    // file of fewer than kOneTurnRead bytes whose read reaches its end is
    // opened, read and closed again (`count`); another is opened for the
    // reads to come (`opened`) and not read. A small file then costs one
    // turn, not an open, a read and a close waiting for a turn each; a larger
    // one is read as before (an archive's large clusters without the locks).
    struct FirstRead {
        int64_t count = 0;
        std::optional<StorageFileHandle> opened;
    };
    static constexpr int64_t kOneTurnRead = 64 * 1024;
    FirstRead readFirst(const std::string& path, uint64_t offset, void* buffer, int64_t length);
    int64_t write(StorageFileHandle file, uint64_t offset, const void* buffer, int64_t length);
    std::vector<uint8_t> readFile(const std::string& path);
    void writeFile(const std::string& path, std::span<const uint8_t> bytes);

    // Password changes by path (full edition). Text passwords holding U+0000 are refused.
    static void changePassword(const std::string& path, std::string_view oldPassword, std::string_view newPassword);
    static void addPassword(const std::string& path, std::string_view existing, std::string_view newPassword);
    static void removePassword(const std::string& path, std::string_view password);
    static void addPassword(int fileDescriptor, std::optional<std::span<const uint8_t>> existing,
                            const std::vector<int32_t>& existingKeyFileDescriptors,
                            std::optional<std::span<const uint8_t>> newPassword,
                            const std::vector<int32_t>& newKeyFileDescriptors,
                            const TVCSectorOpenCancellation* cancellation);
    // The container's key block. The bytes are a secret: callers wipe them
    // (TVCSectorErase) once they are written out.
    static std::vector<uint8_t> keyBlockBackup(int fileDescriptor, std::optional<std::span<const uint8_t>> password,
                                               const std::vector<int32_t>& keyFileDescriptors,
                                               const TVCSectorOpenCancellation* cancellation);

    // The in-use mark.
    static std::optional<std::string> busiedName(int fileDescriptor);
    static std::optional<std::string> busiedName(const std::string& path);
    static std::string normalizedBusiedName(int fileDescriptor, std::string_view proposed);
    static std::string normalizedBusiedName(const std::string& path, std::string_view proposed);
    static void setBusiedName(int fileDescriptor, const std::optional<std::string>& mark);
    static void setBusiedName(const std::string& path, const std::optional<std::string>& mark);
    // The longest prefix of whole grapheme clusters within capacity UTF-16 units.
    static std::string fittedBusiedName(std::string_view proposed, uint32_t capacity);
    // The mark in a read buffer: up to the first NUL, repaired, control characters trimmed.
    static std::optional<std::string> markText(std::string_view buffer);

    // The engine's sink for a header backup: 0 taken, 22 invalid, 17 a second delivery.
    struct Output {
        std::vector<uint8_t> bytes;
    };
    static int32_t backupWriteCallback(void* context, const uint8_t* bytes, size_t length);

private:
    // The copy diagnostic's creation builds its sessions as creation does.
    friend struct ExFATCopyDiagnostic;

    struct OpenState {
        int32_t handle = -1;
        std::shared_ptr<StreamBackingBox> streamBox;
        std::optional<int> ownedDescriptor;
        bool readOnly = true;
    };
    explicit StorageSession(OpenState state);

    // Writes a range of an archive file as whole 512 KiB chunk rewrites.
    static int64_t writeArchiveRange(int32_t file, uint64_t offset, const uint8_t* bytes, int64_t length,
                                     uint64_t currentSize);

    // Runs body under the session's lock and the engine-wide lock; the
    // second as a file read, which lets other calls go first.
    template <class Body>
    decltype(auto) framed(Body&& body) const;
    template <class Body>
    decltype(auto) framedRead(Body&& body) const;
    // readFirst within the session's turn. With detached, a read the engine
    // can hand out gives its work instead of reading, and counts as a
    // detached read until readDetached has run it.
    FirstRead readFirstInTurn(const std::string& path, uint64_t offset, void* buffer, int64_t length,
                              std::unique_ptr<iDetachedReadWork>* detached);
    // Runs a first read's work without the locks and copies its bytes; false
    // when it has none.
    bool readDetached(iDetachedReadWork& work, void* buffer, uint64_t count);
    void requireHandle() const;
    void requireWritable() const;
    // A file handle this open session gave out and has not closed (EBADF
    // otherwise): engine handles are process-wide numbers.
    void requireOwnFile(StorageFileHandle file) const;

    mutable SessionLock lock_;
    // The one-turn first reads, served a batch to a turn of lock_.
    SharedTurns firstReads_;
    // Reads' decodes running without the locks: the storage is not closed
    // under them.
    mutable std::atomic<int> detachedRuns_{0};
    int32_t handle_ = -1;
    std::shared_ptr<StreamBackingBox> streamBox_;
    std::optional<int> ownedDescriptor_;
    std::unordered_set<int32_t> openFiles_;
    const bool isReadOnly_;
};

}  // namespace tessarine
