#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/errors/error.h"
#include "cloudcore/records/cloud_mount_records.h"
#include "engine/crypto/base/secure_bytes.h"
#include "engine/interface/sources/storage_stream_backing.h"
#include "fsextension/raw/block_device_backing.h"
#include "fsextension/registry_port.h"
#include "fsextension/volume_session.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/fskit/volume.h"

namespace tessarine::fsextension {

// One file or directory of the storage, known by its path inside it.
class TessarineItem final : public fskit::Item {
public:
    TessarineItem(fskit::ItemIdentifier id, std::string path, std::string name, fskit::ItemType type)
        : id(id), path(std::move(path)), name(std::move(name)), type(type) {}
    // "TessarineItem(<id> <path>)".
    std::string description() const;

    const fskit::ItemIdentifier id;
    // The fields below change only under the volume's state lock.
    std::string path;
    std::string name;
    fskit::ItemType type;
    // The engine handle the item's opens share; the volume may close it while
    // no call uses it and reopens it by the item's current path.
    std::optional<StorageFileHandle> handle;
    bool handleWritable = false;
    int64_t openCount = 0;
    // Whether one of the current opens may write: a reopened handle is writable then.
    bool openedWritable = false;
    // Calls using the handle now, and handles closed under them, which the
    // last of those calls closes.
    int64_t handleUses = 0;
    std::vector<StorageFileHandle> retiredHandles;
    uint64_t handleLastUse = 0;
    // Removed or replaced while open: the item lives on under a hidden name at
    // the root until its last close.
    bool unlinked = false;
    std::optional<StorageEntry> pendingMetadata;
};
using TessarineItemRef = std::shared_ptr<TessarineItem>;

// What the volume needs of a cloud storage's byte-range reader: its last read
// failure and where failure records go. The engine reads the storage through
// the backing's stream (cloudEngineStream).
class CloudReadBacking {
public:
    virtual ~CloudReadBacking() = default;
    // The localized description of the last read failure, and its code.
    virtual std::optional<std::string> failure() const = 0;
    virtual std::optional<CloudMountFailureCode> failureCode() const = 0;
    virtual uint64_t totalSize() const = 0;
    virtual void close() = 0;
    // Stores the mount's record, replacing an earlier one; errors are dropped.
    virtual void storeFailureRecord(const CloudMountFailureRecord& record) = 0;
    // Deletes the mount's descriptor, failure record and mount token.
    virtual void deleteMountRecords() = 0;
};

// The engine's stream of a cloud backing: the backing itself, which is one;
// throws POSIX ENOTSUP for a backing that is none.
std::shared_ptr<StorageStreamBacking> cloudEngineStream(const std::shared_ptr<CloudReadBacking>& backing);

// A plain block device in the full edition; the engine reads and writes it
// through the backing's aligned block transfers.
struct BlockDeviceSource {
    std::shared_ptr<BlockDeviceBacking> backing;
};
struct PathSource {
    std::string path;
};
struct CloudSource {
    std::shared_ptr<CloudReadBacking> backing;
    fskit::FSUuid mountID;
};
using VolumeSource = std::variant<BlockDeviceSource, PathSource, CloudSource>;

// One open of the engine session as the volume asks for it: the storage by
// path (full edition) or as a stream, and the credentials. The password and
// the descriptors are borrowed for the call only.
struct EngineOpenRequest {
    std::optional<std::string> path;
    std::shared_ptr<StorageStreamBacking> stream;
    // A cloud storage's byte-range reader, always opened read-only through its
    // stream (the reader edition refuses it).
    std::shared_ptr<CloudReadBacking> cloud;
    std::span<const uint8_t> password;
    // Raw password bytes with key files and private keys, instead of a text password.
    bool keyOpen = false;
    std::vector<int32_t> keyFileDescriptors;
    std::vector<int32_t> privateKeyDescriptors;
    bool readOnly = true;
};
// Opens the session (throws the engine's errors). The engine's own opener is
// the default; tests give fakes.
using EngineOpener = std::function<std::shared_ptr<VolumeSession>(const EngineOpenRequest&)>;
EngineOpener storageSessionOpener();

// A volume that serves one opened storage through the file-system layer.
class TessarineVolume final : public fskit::Volume,
                              public fskit::VolumeReadWriteOperations,
                              public fskit::VolumeOpenCloseOperations {
public:
    static constexpr uint64_t kZeroChunk = 1048576;
    static constexpr uint64_t kInMemoryShrinkLimit = 67108864;
    // Items of a read-only session that the file system numbers are this plus
    // the file system's number; numbers handed out by path stay below it.
    static constexpr fskit::ItemIdentifier kLastingIdentifierBase = fskit::ItemIdentifier(1) << 62;
    // Path numbers no live item holds (handed out by listings, or left by
    // reclaimed items) that the registry remembers, so that a later lookup of
    // the path answers the same number.
    static constexpr size_t kListedPathsKept = 4096;
    // Directories whose listing snapshot and name index are kept.
    static constexpr size_t kCachedDirectories = 128;
    // Engine handles the volume keeps open at most: the engine's tables hold
    // 100 files for the whole process, its own callers included.
    static constexpr size_t kMaxEngineHandles = 48;

    TessarineVolume(VolumeSource source, std::string volumeName, fskit::VolumeIdentifier identifier, bool readOnly,
                    std::optional<VolumeSession::Kind> storageKindHint, std::shared_ptr<RegistryPort> registry,
                    EngineOpener engine = storageSessionOpener());
    ~TessarineVolume() override;

    // Every log line of the volume also goes here.
    void setLogObserver(std::function<void(const std::string&)> observer);
    bool isReadOnly() const;
    const VolumeSource& source() const { return source_; }
    // Closes the open files and the engine session; the first failure.
    // What a close does with a cloud mount's records (descriptor, failure
    // record, token).
    enum class CloudRecords {
        remove,
        // Kept when no session was opened: the host unloads a volume whose
        // mount failed at once, before the application has read the failure
        // record that tells it why.
        keepUnlessOpened,
    };
    std::shared_ptr<const Error> closeFilesAndEngineSession(CloudRecords records = CloudRecords::remove);
    std::shared_ptr<VolumeSession> currentSession() const;
    const TessarineItemRef& rootItem() const { return root_; }
    uint64_t directoryVersion(const std::string& path) const;
    void applyVolumeOptions(const fskit::TaskOptions& options);

    // Path configuration, statistics.
    int64_t maximumNameLength() override;
    int64_t maximumFileSizeInBits() override;
    fskit::StatFSResult volumeStatistics() override;
    uint32_t requestedMountOptions() override;

    // Lifecycle.
    void activate(const fskit::TaskOptions& options, fskit::Reply<fskit::ItemRef> reply) override;
    void mount(const fskit::TaskOptions& options, fskit::Reply<> reply) override;
    void unmount(fskit::Reply<> reply) override;
    void deactivate(const fskit::TaskOptions& options, fskit::Reply<> reply) override;
    void synchronize(fskit::SyncFlags flags, fskit::Reply<> reply) override;

    // Attributes.
    void getAttributes(const fskit::GetAttributesRequest& request, const fskit::ItemRef& item,
                       fskit::Reply<fskit::ItemAttributes> reply) override;
    void setAttributes(const fskit::SetAttributesRequest& request, const fskit::ItemRef& item,
                       fskit::Reply<fskit::ItemAttributes> reply) override;

    // Namespace.
    void lookupItem(const fskit::FileName& name, const fskit::ItemRef& directory,
                    fskit::Reply<fskit::ItemAndName> reply) override;
    void reclaimItem(const fskit::ItemRef& item, fskit::Reply<> reply) override;
    void readSymbolicLink(const fskit::ItemRef& item, fskit::Reply<fskit::FileName> reply) override;
    void createItem(const fskit::FileName& name, fskit::ItemType type, const fskit::ItemRef& directory,
                    const fskit::SetAttributesRequest& attributes, fskit::Reply<fskit::ItemAndName> reply) override;
    void createSymbolicLink(const fskit::FileName& name, const fskit::ItemRef& directory,
                            const fskit::SetAttributesRequest& attributes, const fskit::FileName& contents,
                            fskit::Reply<fskit::ItemAndName> reply) override;
    void createLink(const fskit::ItemRef& item, const fskit::FileName& name, const fskit::ItemRef& directory,
                    fskit::Reply<fskit::FileName> reply) override;
    void removeItem(const fskit::ItemRef& item, const fskit::FileName& name, const fskit::ItemRef& directory,
                    fskit::Reply<> reply) override;
    void renameItem(const fskit::ItemRef& item, const fskit::ItemRef& sourceDirectory,
                    const fskit::FileName& sourceName, const fskit::FileName& destinationName,
                    const fskit::ItemRef& destinationDirectory, const fskit::ItemRef& overItem,
                    fskit::Reply<fskit::FileName> reply) override;
    void enumerateDirectory(const fskit::ItemRef& directory, fskit::DirectoryCookie cookie,
                            fskit::DirectoryVerifier verifier, const fskit::GetAttributesRequest* attributes,
                            fskit::DirectoryEntryPacker& packer, fskit::Reply<fskit::DirectoryVerifier> reply) override;

    // File I/O.
    void read(const fskit::ItemRef& item, off_t offset, size_t length, fskit::MutableFileDataBuffer& buffer,
              fskit::Reply<size_t> reply) override;
    void write(std::span<const uint8_t> contents, const fskit::ItemRef& item, off_t offset,
               fskit::Reply<size_t> reply) override;
    void openItem(const fskit::ItemRef& item, fskit::OpenModes modes, fskit::Reply<> reply) override;
    void closeItem(const fskit::ItemRef& item, fskit::OpenModes keptModes, fskit::Reply<> reply) override;
    // A read of a file nobody opened takes an engine handle and keeps it
    // among the idle ones (read-only volumes; see withFileHandle).
    bool readsWithoutOpens() override { return true; }

    // The error the layer receives for a failure of an operation, logged
    // with the operation's label and context; cloud volumes also leave a
    // failure record for engine errors.
    fskit::FSError mapOperationFailure(const Error& error, const std::string& label, const std::string& context);

private:
    friend struct TessarineVolumeAccess;  // tests read the state below through it

    struct Snapshot {
        uint64_t version = 0;
        std::vector<StorageEntry> entries;
        uint64_t lastUse = 0;
    };
    struct NameIndex {
        uint64_t version = 0;
        uint64_t lastUse = 0;
        // Entries by folded name; names that differ only in letter case share a key.
        std::map<std::string, std::vector<StorageEntry>> byFoldedName;
    };
    struct IndexUpdate {
        enum class Kind { insert, remove, rename } kind;
        std::string oldName;
        std::string name;
        std::optional<StorageEntry> entry;
    };
    struct HandleHold;

    void log(const std::string& line);
    void debugLog(const std::string& line);

    // Registry (state lock held unless noted).
    // The identifier the registry holds for a path (its live item's, or the
    // number a listing handed out); 0 when it holds none.
    fskit::ItemIdentifier identifierForPath(const std::string& path) const;
    // The entry's lasting identifier on a read-only session; 0 where it has
    // none or where the session may move entries (no lock needed).
    static fskit::ItemIdentifier lastingIdentifier(const VolumeSession& session, const StorageEntry& entry);
    // `lasting` when nonzero, else the path's number (a new one when it has none).
    fskit::ItemIdentifier identifierFor(const std::string& path, fskit::ItemIdentifier lasting);
    // The live item of the identifier, or a new one; a lasting identifier
    // reached by another path answers the item of the path first met.
    TessarineItemRef itemFor(const std::string& path, const std::string& name, fskit::ItemType type,
                             fskit::ItemIdentifier lasting = 0);  // takes the lock
    // Drops a reclaimed item and its directory's caches; its path number is
    // remembered as a listed one.
    void dropReclaimed(const TessarineItem& item);
    void rememberPathNumber(const std::string& path, fskit::ItemIdentifier id);
    void forgetItems(const std::string& path);
    void moveItems(const std::string& from, const std::string& to, const std::string& newName);
    std::string pathOf(const TessarineItem& item) const;          // takes the lock
    fskit::ItemType itemTypeOf(const TessarineItem& item) const;  // takes the lock

    bool fatTest() const;
    bool archiveTest() const;
    std::shared_ptr<VolumeSession> requireSession() const;  // takes the lock; throws ENXIO

    // Namespace helpers.
    static NameIndex indexOf(const std::vector<StorageEntry>& entries, uint64_t version);
    std::optional<StorageEntry> entryNamed(const std::string& name, const std::string& directoryPath);
    void directoryChanged(const std::string& directoryPath, const IndexUpdate& update);
    std::pair<uint64_t, std::vector<StorageEntry>> enumerationEntries(const std::string& directoryPath,
                                                                      fskit::DirectoryCookie cookie,
                                                                      fskit::DirectoryVerifier verifier);
    std::string renameAsideName(const std::string& directoryPath, VolumeSession& session);
    static bool isAsideName(const std::string& name);

    // Attributes.
    fskit::ItemAttributes attributesOf(const TessarineItem& item, const std::string& path, fskit::ItemType type,
                                       const std::optional<StorageEntry>& entry,
                                       const fskit::GetAttributesRequest* request);
    fskit::ItemAttributes currentAttributes(const TessarineItemRef& item, const fskit::GetAttributesRequest* request);
    void applyAttributes(const fskit::SetAttributesRequest& request, const TessarineItemRef& item);

    // File I/O helpers (lock held unless noted).
    // The item's handle for one call, opened when it has none; counts a use
    // that releaseHandle ends.
    StorageFileHandle acquireHandle(const TessarineItemRef& item, VolumeSession& session, bool writable);
    void releaseHandle(TessarineItem& item);
    // Closes the least recently used idle handles until one more fits; ENFILE
    // when all are in calls. Given closeLater, it leaves them there for the
    // caller to close without the lock, and answers false for ENFILE.
    bool makeHandleRoom(std::vector<StorageFileHandle>* closeLater = nullptr);
    // Keeps a handle opened without the lock for the item's next calls; what
    // is left to close goes to closeLater.
    void keepReadHandle(const TessarineItemRef& item, StorageFileHandle opened,
                        std::vector<StorageFileHandle>& closeLater);
    // A read of an item with no handle on a read-only volume, in one turn of
    // the engine when the read ends the file; none when it is to go through
    // the item's handle (which it may have kept for it). Takes the lock.
    std::optional<int64_t> readWithoutHandle(const TessarineItemRef& item, uint64_t offset, void* buffer,
                                             int64_t length);
    template <class Body>
    auto withFileHandle(const TessarineItemRef& item, bool writable, Body&& body);  // takes the lock
    uint64_t liveSize(const TessarineItemRef& item);                                // takes the lock
    void resize(const TessarineItemRef& item, uint64_t from, uint64_t to);          // takes the lock
    // Takes the item's handle from it and from the holders; the caller closes or retires it.
    StorageFileHandle detachHandle(TessarineItem& item);
    void closeHandle(TessarineItem& item);  // throws the close failure
    void closeEngineHandle(StorageFileHandle handle);
    void noteCloseFailure(const Error& error);
    void applyDeferredMetadata(const TessarineItemRef& item);  // takes the lock
    // Closes every handle, ends every open and deletes the items moved aside.
    void closeEveryHandle();
    // An open item whose file now lies under a hidden name, until its last close.
    void markMovedAside(const TessarineItemRef& item, const std::string& asidePath);
    void deleteMovedAside(const TessarineItemRef& item);  // takes the lock
    // Hidden names left by a mount that ended before its last close.
    void removeAsideLeftovers(VolumeSession& session);

    // Lifecycle helpers.
    void openEngineSession();  // lock held
    std::shared_ptr<VolumeSession> openWithPassword(std::span<const uint8_t> password);
    std::shared_ptr<VolumeSession> openWithEnvelope(const ContainerRegistration& registration);
    // The storage by path or as the block device's stream; a cloud source
    // has no such opening (ENOTSUP).
    std::shared_ptr<VolumeSession> openSource(EngineOpenRequest& request);
    // Ends the block source's bootstrap phase once the engine has opened the
    // storage, so that later writes are flushed by synchronisation.
    void finishBlockBootstrap();  // lock held
    // Synchronises a block device source; its failure, if any. Nothing for other sources.
    std::shared_ptr<const Error> synchronizeBlockDevice();
    std::optional<ContainerRegistration> readRegistration();
    // Runs body with a verified read-only descriptor of the storage file (reader edition).
    std::shared_ptr<VolumeSession> openReaderFileSource(const std::string& path,
                                                        const std::function<std::shared_ptr<VolumeSession>(int)>& body);
    void storePassword(std::string_view password);     // lock held
    void clearPassword();                              // lock held
    std::shared_ptr<const Error> closeAllOpenFiles();  // lock held
    std::shared_ptr<const Error> closeEngineSession(std::shared_ptr<const Error> earlier,
                                                    CloudRecords records = CloudRecords::remove);  // lock held

    const VolumeSource source_;
    const std::optional<VolumeSession::Kind> storageKindHint_;
    const std::shared_ptr<RegistryPort> registry_;
    const EngineOpener engine_;
    const TessarineItemRef root_;
    const std::chrono::system_clock::time_point mountDate_;

    mutable std::mutex stateLock_;
    std::shared_ptr<VolumeSession> session_;
    std::shared_ptr<const Error> fileCloseFailure_;
    // A password waiting for the engine session, in wiped memory; null for none.
    std::unique_ptr<cSecureBytes> password_;
    bool passwordFromRegistration_ = false;
    bool readOnly_;
    // The user the mount serves when it was made for someone else ("uid=" and
    // "gid=" options, as under sudo): items are theirs and closed to others.
    std::optional<uint32_t> ownerUID_;
    std::optional<uint32_t> ownerGID_;
    // The path of every live item, and of recently listed entries, to its
    // identifier; a path drops out when the kernel forgets its item.
    std::map<std::string, fskit::ItemIdentifier> idsByPath_;
    std::unordered_map<fskit::ItemIdentifier, TessarineItemRef> liveItems_;
    // Path numbers only grow, so none is ever given to a second path.
    uint64_t nextRawID_ = 16;
    // Listed and reclaimed paths in the order they were remembered (at most kListedPathsKept).
    std::deque<std::pair<std::string, fskit::ItemIdentifier>> listedPaths_;
    // How often each number is in listedPaths_.
    std::unordered_map<fskit::ItemIdentifier, unsigned> listedMentions_;
    // Kept while the directory's item lives; the snapshots and indexes of the
    // kCachedDirectories directories used last.
    std::map<std::string, uint64_t> directoryVersions_;
    std::map<std::string, Snapshot> enumerationSnapshots_;
    std::map<std::string, NameIndex> nameIndexes_;
    uint64_t cacheUses_ = 0;
    uint64_t asideCounter_ = 0;
    // Items whose engine handle is open, and the clock of their last uses.
    std::vector<TessarineItemRef> handleHolders_;
    uint64_t handleClock_ = 0;
    // Open items moved aside by a removal or a replacing rename.
    std::vector<TessarineItemRef> movedAside_;

    std::mutex logObserverLock_;
    std::function<void(const std::string&)> logObserver_;

    std::unique_ptr<SerialQueue> synchronizationWorker_;
};

// Paths inside a storage.
std::string childPath(const std::string& parent, const std::string& name);
std::string parentPath(const std::string& path);

}  // namespace tessarine::fsextension
