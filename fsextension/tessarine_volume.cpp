// Construction, the item registry, the volume-wide answers and failure mapping.
#include "fsextension/tessarine_volume.h"

#include <string.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/errors/platform_error.h"
#include "base/memory/wipe_secret.h"
#include "cloudcore/cloud_clock.h"
#include "engine/interface/errors/ntfs_open_failure.h"
#include "engine/interface/errors/storage_error.h"
#include "platform/fskit/fs_log.h"
#include "platform/fskit/mount_options.h"
#include "platform/text/decimal_number.h"

namespace tessarine::fsextension {

using namespace fskit;

std::string TessarineItem::description() const { return "TessarineItem(" + std::to_string(id) + " " + path + ")"; }

std::string childPath(const std::string& parent, const std::string& name) {
    return parent == "/" ? "/" + name : parent + "/" + name;
}

std::string parentPath(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

TessarineVolume::TessarineVolume(VolumeSource source, std::string volumeName, VolumeIdentifier identifier,
                                 bool readOnly, std::optional<VolumeSession::Kind> storageKindHint,
                                 std::shared_ptr<RegistryPort> registry, EngineOpener engine)
    : Volume(identifier, FileName::fromString(volumeName)),
      source_(std::move(source)),
      storageKindHint_(storageKindHint),
      registry_(std::move(registry)),
      engine_(std::move(engine)),
      root_(std::make_shared<TessarineItem>(kRootDirectoryIdentifier, "/", "", ItemType::directory)),
      mountDate_(std::chrono::system_clock::now()),
      readOnly_(readOnly),
      synchronizationWorker_(std::make_unique<SerialQueue>("com.ombrix.tessarinemount.file-volume-sync")) {
    idsByPath_["/"] = kRootDirectoryIdentifier;
    liveItems_[kRootDirectoryIdentifier] = root_;
    log("volume " + volumeName + " created (readOnly: " + (readOnly ? "true" : "false") + ")");
}

TessarineVolume::~TessarineVolume() {
    synchronizationWorker_.reset();
    std::lock_guard lock(stateLock_);
    clearPassword();
}

void TessarineVolume::setLogObserver(std::function<void(const std::string&)> observer) {
    std::lock_guard lock(logObserverLock_);
    logObserver_ = std::move(observer);
}

void TessarineVolume::log(const std::string& line) {
    fsLog(line);
    std::lock_guard lock(logObserverLock_);
    if (logObserver_) logObserver_(line);
}

// Lines that name paths inside the storage reach the file only with the debug switch.
void TessarineVolume::debugLog(const std::string& line) {
    fsDebugLog(line);
    std::lock_guard lock(logObserverLock_);
    if (logObserver_) logObserver_(line);
}

bool TessarineVolume::isReadOnly() const {
    std::lock_guard lock(stateLock_);
    return readOnly_;
}

std::shared_ptr<VolumeSession> TessarineVolume::currentSession() const {
    std::lock_guard lock(stateLock_);
    return session_;
}

uint64_t TessarineVolume::directoryVersion(const std::string& path) const {
    std::lock_guard lock(stateLock_);
    auto found = directoryVersions_.find(path);
    return found == directoryVersions_.end() ? 1 : found->second;
}

void TessarineVolume::applyVolumeOptions(const TaskOptions& options) {
    MountOptions parsed = parseMountOptions(options);
    if (!options.empty()) log("volume options: " + formattedOptionList(redactedMountOptions(options)));
    {
        std::lock_guard lock(stateLock_);
        if (parsed.readOnly) readOnly_ = true;
        auto number = [&](const char* key) -> std::optional<uint32_t> {
            auto found = parsed.values.find(key);
            return found == parsed.values.end() ? std::nullopt : decimalId(found->second);
        };
        ownerUID_ = number("uid");
        ownerGID_ = number("gid");
        if (!password_) {
            if (auto password = registry_->resolveMountPassword(parsed.values)) {
                storePassword(*password);
                wipeInPlace(*password);
            }
        }
    }
    auto volname = parsed.values.find("volname");
    if (volname != parsed.values.end() && !volname->second.empty() && name().string() != volname->second) {
        setName(FileName::fromString(volname->second));
        log("volume renamed to " + volname->second);
    }
}

// Registry. Keys are paths as the storage spells them: names that differ only
// in letter case (NTFS allows both) are two entries and keep two identifiers.
// Callers always build paths from the storage's own spelling, so a lookup in
// another letter case reaches the same key.
//
// A read-only session numbers items by the file system's own numbers, so that
// a directory reached by two paths (a FAT entry pointing at an ancestor) is
// one item to the kernel, and numbers last from one mount to the next. A
// writable session keeps path numbers: its entries move (a FAT file's number
// is its entry's position, which a rename changes) and a number freed by a
// deletion may come back for another item while the kernel still holds the
// first.

ItemIdentifier TessarineVolume::identifierForPath(const std::string& path) const {
    auto found = idsByPath_.find(path);
    return found == idsByPath_.end() ? 0 : found->second;
}

ItemIdentifier TessarineVolume::lastingIdentifier(const VolumeSession& session, const StorageEntry& entry) {
    if (entry.identity == 0 || entry.identity >= kLastingIdentifierBase || !session.isReadOnly()) return 0;
    return kLastingIdentifierBase + entry.identity;
}

ItemIdentifier TessarineVolume::identifierFor(const std::string& path, ItemIdentifier lasting) {
    if (lasting) return lasting;
    auto [at, inserted] = idsByPath_.try_emplace(path, nextRawID_);
    if (!inserted) return at->second;
    ItemIdentifier id = nextRawID_++;
    rememberPathNumber(path, id);
    return id;
}

// Listed but never looked up, or reclaimed, a number would stay forever: the
// oldest such go once enough have been remembered since. A path remembered
// twice keeps its number until its last mention goes.
void TessarineVolume::rememberPathNumber(const std::string& path, ItemIdentifier id) {
    listedPaths_.emplace_back(path, id);
    ++listedMentions_[id];
    while (listedPaths_.size() > kListedPathsKept) {
        auto& [oldPath, oldID] = listedPaths_.front();
        auto mentions = listedMentions_.find(oldID);
        if (--mentions->second == 0) {
            listedMentions_.erase(mentions);
            auto registered = idsByPath_.find(oldPath);
            if (registered != idsByPath_.end() && registered->second == oldID && !liveItems_.count(oldID))
                idsByPath_.erase(registered);
        }
        listedPaths_.pop_front();
    }
}

TessarineItemRef TessarineVolume::itemFor(const std::string& path, const std::string& name, ItemType type,
                                          ItemIdentifier lasting) {
    std::lock_guard lock(stateLock_);
    ItemIdentifier id = identifierFor(path, lasting);
    auto live = liveItems_.find(id);
    if (live != liveItems_.end()) {
        // Another path to an item already served: the same thing on disk,
        // served where it was first reached.
        if (live->second->path != path && lasting) return live->second;
        live->second->path = path;
        live->second->name = name;
        live->second->type = type;
        return live->second;
    }
    auto item = std::make_shared<TessarineItem>(id, path, name, type);
    liveItems_[id] = item;
    idsByPath_[path] = id;
    return item;
}

void TessarineVolume::dropReclaimed(const TessarineItem& item) {
    auto live = liveItems_.find(item.id);
    if (live == liveItems_.end() || live->second.get() != &item) return;
    liveItems_.erase(live);
    // A path number stays for a while: the kernel may look the path up again
    // and must find the same item (cp checks that its source was not
    // replaced). A lasting number comes back from the file system anyway.
    auto registered = idsByPath_.find(item.path);
    if (registered != idsByPath_.end() && registered->second == item.id) {
        if (item.id < kLastingIdentifierBase)
            rememberPathNumber(item.path, item.id);
        else
            idsByPath_.erase(registered);
    }
    if (item.type != ItemType::directory) return;
    directoryVersions_.erase(item.path);
    enumerationSnapshots_.erase(item.path);
    nameIndexes_.erase(item.path);
}

static bool isAtOrBelow(const std::string& key, const std::string& path) {
    if (path == "/") return !key.empty() && key[0] == '/';
    return key == path ||
           (key.size() > path.size() && key.compare(0, path.size(), path) == 0 && key[path.size()] == '/');
}

void TessarineVolume::forgetItems(const std::string& path) {
    for (auto it = idsByPath_.begin(); it != idsByPath_.end();) {
        if (isAtOrBelow(it->first, path)) {
            liveItems_.erase(it->second);
            it = idsByPath_.erase(it);
        } else {
            ++it;
        }
    }
}

void TessarineVolume::moveItems(const std::string& from, const std::string& to, const std::string& newName) {
    std::map<std::string, ItemIdentifier> moved;
    std::vector<std::pair<std::string, ItemIdentifier>> movedKeys;
    for (auto& [key, id] : idsByPath_) {
        if (from != "/" && isAtOrBelow(key, from)) {
            movedKeys.emplace_back(to + key.substr(from.size()), id);
            auto live = liveItems_.find(id);
            if (live != liveItems_.end()) {
                if (key == from) {
                    live->second->path = to;
                    live->second->name = newName;
                } else {
                    live->second->path = to + live->second->path.substr(from.size());
                }
            }
        } else {
            moved[key] = id;
        }
    }
    for (auto& [key, id] : movedKeys) moved[key] = id;
    idsByPath_ = std::move(moved);
}

std::string TessarineVolume::pathOf(const TessarineItem& item) const {
    std::lock_guard lock(stateLock_);
    return item.path;
}

ItemType TessarineVolume::itemTypeOf(const TessarineItem& item) const {
    std::lock_guard lock(stateLock_);
    return item.type;
}

std::shared_ptr<VolumeSession> TessarineVolume::requireSession() const {
    std::lock_guard lock(stateLock_);
    if (!session_) throw PlatformError::posix(ENXIO);
    return session_;
}

// Volume-wide answers.

int64_t TessarineVolume::maximumNameLength() {
    log("query maximumNameLength");
    return 255;
}

bool TessarineVolume::fatTest() const {
    auto session = currentSession();
    if (!session) return false;
    auto type = session->fileSystemType();
    return type == VolumeSession::FileSystemType::fat12 || type == VolumeSession::FileSystemType::fat16 ||
           type == VolumeSession::FileSystemType::fat32;
}

bool TessarineVolume::archiveTest() const {
    if (storageKindHint_ == VolumeSession::Kind::archive) return true;
    auto session = currentSession();
    return session && session->kind() == VolumeSession::Kind::archive;
}

int64_t TessarineVolume::maximumFileSizeInBits() {
    log("query maximumFileSizeInBits");
    return fatTest() ? 32 : 63;
}

uint32_t TessarineVolume::requestedMountOptions() {
    std::lock_guard lock(stateLock_);
    bool readOnly = readOnly_ || (session_ && session_->isReadOnly());
    return readOnly ? kMountOptionReadOnly : 0;
}

StatFSResult TessarineVolume::volumeStatistics() {
    auto session = currentSession();
    log(std::string("query volumeStatistics (session open: ") + (session ? "true" : "false") + ")");
    StatFSResult result;
    result.blockSize = 4096;
    result.ioSize = 1048576;
    // An archive has no free space of its own; its file's size as total and
    // used keeps it in df's default listing, which leaves out size 0.
    if (session && !archiveTest()) {
        uint64_t usable = session->usableSpace();
        uint64_t used = session->usedSpace();
        uint64_t total = usable + used;
        if (total < usable) total = UINT64_MAX;  // cannot arise from a real storage
        result.totalBlocks = total / 4096;
        result.freeBlocks = result.availableBlocks = usable / 4096;
        result.totalFiles = result.freeFiles = 0;
        return result;
    }
    uint64_t size = 0;
    if (auto* block = std::get_if<BlockDeviceSource>(&source_)) {
        size = block->backing->size();
    } else if (auto* path = std::get_if<PathSource>(&source_)) {
        struct stat info {};
        if (::stat(path->path.c_str(), &info) == 0) size = uint64_t(info.st_size);
    } else if (auto* cloud = std::get_if<CloudSource>(&source_)) {
        size = cloud->backing->totalSize();
    }
    result.totalBlocks = size / 4096 + (size % 4096 != 0);
    return result;
}

// Failure mapping.

static CloudMountFailureCode recordCode(const StorageError& error) {
    switch (error.kind()) {
        case StorageError::Kind::invalidPassword:
            return CloudMountFailureCode::invalidPassword;
        case StorageError::Kind::notAStorage:
            return CloudMountFailureCode::notAContainer;
        default:
            return CloudMountFailureCode::fileSystem;
    }
}

FSError TessarineVolume::mapOperationFailure(const Error& error, const std::string& label, const std::string& context) {
    std::string line = label + context + ": ";
    if (auto* storage = dynamic_cast<const StorageError*>(&error)) {
        if (auto* cloud = std::get_if<CloudSource>(&source_)) {
            CloudMountFailureRecord record;
            record.version = 1;
            record.mountID = Uuid(cloud->mountID.bytes);
            record.createdAt = systemCloudClock().now();
            if (auto failure = cloud->backing->failure()) {
                line += storage->description() + "; cloud read: " + *failure;
                record.code = cloud->backing->failureCode().value_or(CloudMountFailureCode::provider);
                record.message = *failure;
            } else {
                line += storage->description();
                record.code = recordCode(*storage);
                record.message = storage->description();
            }
            cloud->backing->storeFailureRecord(record);
        } else {
            line += storage->description();
        }
        debugLog(line);
        return FSError::bridging(storage->posixError());
    }
    line += error.description();
    debugLog(line);
    if (auto* ntfs = dynamic_cast<const NTFSOpenFailure*>(&error)) return FSError::bridging(ntfs->fileSystemError());
    return FSError::bridging(error);
}

}  // namespace tessarine::fsextension
