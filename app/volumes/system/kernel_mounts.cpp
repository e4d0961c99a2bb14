/*
 * Reads the kernel's mount table into entries and answers questions about them. scan joins the
 * mountinfo text with the kernel's unique mount IDs, and the query functions work on the snapshot
 * the caller passes in, so several questions can be put to one consistent view. Ambiguity is not
 * resolved by guessing: a duplicate mount point yields none or throws ESTALE, depending on the
 * function. The last function merges mounted containers into the list of attached images.
 */
#include "app/volumes/system/kernel_mounts.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "app/runtime/mount_texts.h"
#include "base/errors/platform_error.h"
#include "base/values/storage_names.h"
#include "engine/interface/policy/storage_url.h"
#include "platform/files/module_mounts.h"
#include "platform/files/mount_table.h"
#include "platform/files/system_files.h"

namespace tessarine {
namespace {

[[noreturn]] void failMountScan(int code) { throw PlatformError::posix(code); }

std::string lastPathComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives an empty string.
std::string deletingLastPathComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A source's file path: itself when absolute, a file URL's path, else none.
std::optional<std::string> containerPathOf(const std::string& source) {
    if (!source.empty() && source.front() == '/') return source;
    auto url = StorageURL::parse(source);
    if (url && url->isFileURL()) return url->path();
    return std::nullopt;
}

// The kernel's 64-bit mount IDs (Linux 6.8 and later), which are never
// reused; mountinfo's IDs are, and a remount may get the ID the unmounted
// volume had.
constexpr long kStatmount = 457;
constexpr long kListmount = 458;
// A reserved ID that asks listmount to start at the root of the caller's mount namespace.
constexpr uint64_t kListmountRoot = ~uint64_t(0);
// Asks statmount for the basic mount fields, the old and unique IDs among them.
constexpr uint64_t kStatmountBasic = 0x2;

// Passed to both system calls. The parameter field means the wanted fields for statmount, but for
// listmount the last ID already received.
struct MountIDRequest {
    uint32_t size = sizeof(MountIDRequest);
    uint32_t spare = 0;
    uint64_t mountID = 0;
    uint64_t parameter = 0;
};
// The kernel goes by the size field to know the layout, so the struct must be exactly 4 + 4 + 8 +
// 8 bytes without padding.
static_assert(sizeof(MountIDRequest) == 24);

// Filled in by the kernel, so the order and widths of the fields are fixed. The spare words leave
// room for fields this code does not read.
struct MountStatus {
    uint32_t size;
    uint32_t spare1;
    uint64_t mask;
    uint32_t deviceMajor;
    uint32_t deviceMinor;
    uint64_t magic;
    uint32_t flags;
    uint32_t type;
    uint64_t mountID;
    uint64_t parentID;
    uint32_t oldMountID;
    uint32_t oldParentID;
    uint64_t spare[60];
};

// Old ID -> unique ID of every mount of this namespace; empty where the
// kernel has no such IDs.
std::unordered_map<uint32_t, uint64_t> uniqueMountIDs() {
    std::unordered_map<uint32_t, uint64_t> ids;
    std::vector<uint64_t> listed(1024);
    MountIDRequest request;
    request.mountID = kListmountRoot;
    for (;;) {
        const long count = ::syscall(kListmount, &request, listed.data(), listed.size(), 0);
        // Any failure drops what was gathered so far, so an error midway gives an empty map, not a
        // partial one. scan then keeps the mountinfo IDs.
        if (count < 0) return {};
        for (long i = 0; i < count; ++i) {
            MountIDRequest one;
            one.mountID = listed[size_t(i)];
            one.parameter = kStatmountBasic;
            MountStatus status{};
            // A mount may vanish between the listing and this call; it is left out and the others
            // are still read.
            if (::syscall(kStatmount, &one, &status, sizeof status, 0) != 0) continue;
            if (status.mask & kStatmountBasic) ids[status.oldMountID] = status.mountID;
        }
        // A short page is the last one. With 1500 mounts the first call fills 1024 entries and the
        // second returns 476; with exactly 1024, a second call returning 0 ends the loop.
        if (size_t(count) < listed.size()) return ids;
        // Continues after the last ID received.
        request.parameter = listed.back();
    }
}

}  // namespace

void readMountInfoText(const char* path, std::string& text) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) failMountScan(errno);
    const bool read = readToEnd(fd, text);
    // Kept before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (!read) failMountScan(error);
}

std::shared_ptr<const std::string> currentMountInfoText() {
    MountTableText table = currentMountTable();
    if (!table.text) failMountScan(errno);
    return std::move(table.text);
}

std::string readMountInfoText(const char* path) {
    std::string text;
    readMountInfoText(path, text);
    return text;
}

// Takes the mount by value so that its strings can be moved into the entry. The noexec option is
// what stands for kDoNotBrowse here, the flag verifyFSKitMountDescriptor insists on.
KernelMountTable::Entry KernelMountTable::entryOf(MountEntry mount) {
    Entry entry;
    if (mount.fileSystemType.starts_with("fuse"))
        if (const std::optional<uid_t> owner = fuseMountOwner(mount)) entry.owner = *owner;
    if (mount.readOnly()) entry.mountFlags |= kReadOnly;
    if (mount.hasMountOption("noexec")) entry.mountFlags |= kDoNotBrowse;
    entry.deviceIdentifier = makedev(mount.major, mount.minor);
    // Widened through uint32_t to avoid sign extension, so that scan can narrow it again and use
    // it as the key to the unique IDs.
    entry.fileSystemID = uint64_t(uint32_t(mount.mountID));
    entry.point = std::move(mount.mountPoint);
    entry.source = std::move(mount.source);
    entry.filesystem = isModuleMount(mount) ? "tessarine" : std::move(mount.fileSystemType);
    return entry;
}

std::vector<KernelMountTable::Entry> KernelMountTable::parse(std::string_view mountInfo) {
    std::vector<Entry> entries;
    // One entry per newline, plus one for a last line without it, capped so that a huge text does
    // not reserve more than the limit.
    entries.reserve(std::min<size_t>(size_t(std::count(mountInfo.begin(), mountInfo.end(), '\n')) + 1, kMaxEntries));
    forEachMountInfoLine(mountInfo, [&](std::optional<MountEntry> mount) {
        if (!mount) return;
        // Too many mounts is an error, not a cut-off list, because a caller would take a missing
        // entry for an absent mount.
        if (entries.size() >= kMaxEntries) failMountScan(EOVERFLOW);
        entries.push_back(entryOf(std::move(*mount)));
    });
    return entries;
}

bool KernelMountTable::hasUniqueMountIDs() { return !uniqueMountIDs().empty(); }

// Takes a snapshot whose text and unique IDs describe the same table, trying up to kAttempts times
// and throwing EAGAIN if the table keeps changing.
std::vector<KernelMountTable::Entry> KernelMountTable::scan() {
    // The unique IDs are asked for while the table stays the same (no change
    // reported around them): then they name the same mounts as the text.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const MountTableText before = currentMountTable();
        if (!before.text) failMountScan(errno);
        const auto unique = uniqueMountIDs();
        const MountTableText after = currentMountTable();
        if (!after.text) failMountScan(errno);
        if (after.generation != before.generation) continue;
        auto entries = parse(*before.text);
        // An empty table is treated as a failed read, so callers do not conclude that everything
        // has been unmounted.
        if (entries.empty()) failMountScan(EIO);
        // An entry without a unique ID keeps its 32-bit mountinfo ID, as do all entries on a
        // kernel without the newer calls.
        for (auto& entry : entries)
            if (auto found = unique.find(uint32_t(entry.fileSystemID)); found != unique.end())
                entry.fileSystemID = found->second;
        return entries;
    }
    failMountScan(EAGAIN);
}

// Finds the device mounted at a point, or none when the point is absent, listed twice, has device
// 0 or does not match. With a source, that must be equal; without one, the mount must be a
// tessarine mount.
std::optional<uint64_t> KernelMountTable::deviceIdentifier(const std::string& point,
                                                           const std::optional<std::string>& source,
                                                           const std::vector<Entry>& snapshot) {
    if (point.empty()) return std::nullopt;
    const Entry* found = nullptr;
    for (const auto& entry : snapshot) {
        if (entry.point != point) continue;
        if (found) return std::nullopt;
        found = &entry;
    }
    if (!found || found->deviceIdentifier == 0) return std::nullopt;
    const bool matches = source ? found->source == *source : found->filesystem == "tessarine";
    if (!matches) return std::nullopt;
    return found->deviceIdentifier;
}

// Accepts only a direct child of the mount root that is named for this request. Under root "/m",
// "/m/Tessarine RAW x/<id>" has the right prefix and last component, but its parent is not "/m",
// so it is refused.
bool parseRawNamespaceMountPath(const std::string& path, const Uuid& requestID, const std::string& mountRoot) {
    return path.starts_with(mountRoot + "/Tessarine RAW ") &&
           lastPathComponent(path).find(requestID.text()) != std::string::npos && normalizePath(path) == path &&
           deletingLastPathComponent(path) == mountRoot;
}

std::optional<KernelMountTable::Entry> KernelMountTable::rawNamespaceMount(
    const std::optional<std::string>& expectedPoint, const Uuid& requestID, const std::vector<Entry>& snapshot,
    const std::string& mountRoot) {
    // An expected point that does not fit the request is an error even if nothing is mounted
    // there.
    if (expectedPoint && !parseRawNamespaceMountPath(*expectedPoint, requestID, mountRoot)) failMountScan(ESTALE);
    std::optional<Entry> match;
    for (const auto& entry : snapshot) {
        const bool matches = expectedPoint ? entry.point == *expectedPoint
                                           : parseRawNamespaceMountPath(entry.point, requestID, mountRoot);
        if (!matches) continue;
        // Two mounts for one request leave no way to tell which is meant, so neither is returned.
        if (match) failMountScan(ESTALE);
        match = entry;
    }
    return match;
}

// True when the device is that of an entry, or the path is an entry's mount point or lies below
// it. An unknown or zero device is not compared, which leaves the decision to the path.
bool KernelMountTable::liesOnMounts(std::optional<uint64_t> device, const std::string& path,
                                    const std::vector<Entry>& entries) {
    const std::string q = normalizePath(path);
    for (const auto& entry : entries) {
        if (device && *device != 0 && *device == entry.deviceIdentifier) return true;
        const std::string p = normalizePath(entry.point);
        if (p.empty()) continue;
        if (p == q) return true;
        // The slash keeps "/mnt/ab" from counting as below "/mnt/a". The root already ends in one,
        // and a second would match nothing.
        const std::string prefix = p == "/" ? p : p + "/";
        if (q.starts_with(prefix)) return true;
    }
    return false;
}

// Has three outcomes: false when nothing is mounted at the point, true when this volume is, and
// ESTALE when something else is there or the point is listed twice.
bool KernelMountTable::volumePresent(const NativeTVCVolume& volume, const std::vector<Entry>& snapshot) {
    const Entry* found = nullptr;
    for (const auto& entry : snapshot) {
        if (entry.point != volume.mountURL.path()) continue;
        if (found) failMountScan(ESTALE);
        found = &entry;
    }
    if (!found) return false;
    if (found->source == volume.device && found->filesystem == volume.filesystem) return true;
    failMountScan(ESTALE);
}

void verifyFSKitMountDescriptor(const KernelMountTable::Entry& entry, bool readOnly) {
    const bool ok = entry.filesystem == "tessarine" && (entry.mountFlags & KernelMountTable::kDoNotBrowse) &&
                    bool(entry.mountFlags & KernelMountTable::kReadOnly) == readOnly;
    if (!ok) failMountScan(ESTALE);
}

// Returns the images unchanged, followed by one record for each mount whose source is a container
// file. Mounts with another source are skipped.
std::vector<AttachedImage> combineExistingTVCMounts(const std::vector<AttachedImage>& images,
                                                    const std::vector<ExistingFSKitMount>& mounts,
                                                    const std::string& mountRoot) {
    std::vector<AttachedImage> out = images;
    const std::string rawPrefix = mountRoot + "/Tessarine RAW ";
    for (const auto& mount : mounts) {
        auto container = containerPathOf(mount.source);
        if (!container || !hasContainerExtension(*container)) continue;
        // A raw mount exposes its volume as disk.raw, which may itself be attached as an image.
        // For a mount at "/m/Tessarine RAW 1", an image with path "/m/Tessarine RAW 1/disk.raw"
        // belongs to it.
        const std::string rawImage = mount.mountPoint + "/disk.raw";
        const AttachedImage* image = nullptr;
        for (const auto& candidate : images) {
            if (candidate.path == rawImage) {
                image = &candidate;
                break;
            }
        }
        AttachedImage record;
        record.path = *container;
        if (image) {
            // The record then names the container but carries the image's device and mount point,
            // since that is where the volume's files appear.
            record.device = image->device;
            record.mountPoint = image->mountPoint;
            record.readOnly = image->readOnly;
        } else {
            // A raw mount without an attached image holds only the raw disk, so its own directory
            // is not reported as the volume's mount point.
            if (!mount.mountPoint.starts_with(rawPrefix)) record.mountPoint = mount.mountPoint;
            record.readOnly = mount.readOnly;
        }
        out.push_back(std::move(record));
    }
    return out;
}

}  // namespace tessarine
