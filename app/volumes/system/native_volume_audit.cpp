/*
 * Checks a mount against the kernel's mount table, then lists its root, sorts the names and
 * samples the first regular files, turning each into a JSON record for one text line. The mount
 * check comes first, so no file is opened on a volume that is not the expected one. Every failure
 * leaves by exception, so a returned line means that all steps succeeded. The coroutine at the end
 * runs the same blocking function through runBlockingWork.
 */
#include "app/volumes/system/native_volume_audit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <QString>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "app/runtime/blocking_work.h"
#include "app/volumes/system/kernel_mounts.h"
#include "base/errors/platform_error.h"
#include "base/values/hex.h"
#include "engine/crypto/hashes/sha256.h"
#include "platform/files/volume_facts.h"

namespace tessarine {
namespace {

// These bounds keep an audit short on a large volume: at most 8 files of 65536 bytes each, so
// 524288 bytes read in all.
constexpr size_t kRootEntriesWalked = 64;
constexpr size_t kFilesSampled = 8;
constexpr size_t kBytesRead = 65536;

[[noreturn]] void failAudit(int code) { throw PlatformError::posix(code); }

// The mount that holds `path`, as the kernel's table names it.
KernelMountTable::Entry mountHolding(const std::string& path) {
    struct statfs volume {};
    if (::statfs(path.c_str(), &volume) != 0) failAudit(EIO);
    std::optional<MountEntry> entry = mountEntryHolding(path);
    if (!entry) failAudit(EIO);
    return KernelMountTable::entryOf(*entry);
}

// Names in ascending order of their Unicode scalar values after NFC; the raw
// bytes break ties between names that normalise alike.
void sortByCanonicalName(std::vector<std::string>& names) {
    std::vector<std::pair<QList<uint>, std::string>> keyed;
    keyed.reserve(names.size());
    // The key is built from the name before the pair takes the string over. "é" stored as one code
    // point or as "e" plus an accent gets the same key; the raw bytes then put the second form
    // first (0x65 before 0xC3).
    for (std::string& name : names)
        keyed.emplace_back(
            QString::fromUtf8(name.data(), qsizetype(name.size())).normalized(QString::NormalizationForm_C).toUcs4(),
            std::move(name));
    std::sort(keyed.begin(), keyed.end());
    names.clear();
    for (auto& [key, name] : keyed) names.push_back(std::move(name));
}

std::vector<std::string> rootEntries(const std::string& mountPoint) {
    DIR* folder = ::opendir(mountPoint.c_str());
    if (!folder) failAudit(errno);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared before each
        // call tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (!entry) break;
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // Kept before closedir, which may change errno.
    const int error = errno;
    ::closedir(folder);
    if (error != 0) failAudit(error);
    return names;
}

}  // namespace

std::string auditMountedNativeVolume(const std::string& mountPoint, const std::string& node, bool readOnly) {
    const KernelMountTable::Entry mount = mountHolding(mountPoint);
    const bool mountedReadOnly = (mount.mountFlags & KernelMountTable::kReadOnly) != 0;
    // With nothing mounted at the path, the entry found is that of an enclosing mount, whose point
    // differs, so this fails with ESTALE.
    if (mount.point != mountPoint || mount.source != node || mountedReadOnly != readOnly) failAudit(ESTALE);

    std::vector<std::string> names = rootEntries(mountPoint);
    // Counts the whole listing: a root of 100 entries reports 100 although at most 64 are
    // examined.
    const size_t entryCount = names.size();
    sortByCanonicalName(names);
    nlohmann::json records = nlohmann::json::array();
    uint64_t previewBytes = 0;
    std::vector<uint8_t> buffer(kBytesRead);
    // Folders and links use up the 64 places too. Walking in sorted order keeps the sample
    // independent of the order readdir gives.
    for (size_t index = 0; index < std::min(names.size(), kRootEntriesWalked); ++index) {
        const std::string path = mountPoint + "/" + names[index];
        struct stat facts {};
        if (::lstat(path.c_str(), &facts) != 0) failAudit(EIO);
        if (!S_ISREG(facts.st_mode)) continue;
        // lstat has already passed over links; O_NOFOLLOW makes the open fail if the name has
        // become one since.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) failAudit(errno > 0 ? errno : EIO);
        ssize_t got;
        // One read, repeated only when a signal interrupts it. The digest covers just these bytes,
        // so a file of 100000 bytes has a readBytes of at most 65536.
        do {
            got = ::read(fd, buffer.data(), buffer.size());
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            failAudit(error);
        }
        sha256_state state;
        sha256_init(&state);
        sha256_update(&state, buffer.data(), uint32_t(got));
        uint8_t digest[32];
        sha256_final(&state, digest);
        records.push_back({{"name", names[index]},
                           {"fileBytes", std::to_string(facts.st_size)},
                           {"readBytes", std::to_string(got)},
                           {"sha256", lowerHex(digest)}});
        previewBytes += uint64_t(got);
        if (::close(fd) != 0) failAudit(errno);
        if (records.size() == kFilesSampled) break;
    }
    // Keys come out sorted; a name that is not UTF-8 is an encoding error.
    const std::string files = records.dump();
    return "type=" + mount.filesystem + " node=" + node + " readOnly=" + (readOnly ? "true" : "false") +
           " rootEntries=" + std::to_string(entryCount) + " sampledFiles=" + std::to_string(records.size()) +
           " previewBytes=" + std::to_string(previewBytes) + " files=" + files;
}

QCoro::Task<std::string> auditNativeVolume(std::string mountPoint, std::string node, bool readOnly) {
    // The closure owns both strings, so the work does not depend on the caller's copies.
    auto work = [mountPoint = std::move(mountPoint), node = std::move(node), readOnly] {
        return auditMountedNativeVolume(mountPoint, node, readOnly);
    };
    co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

}  // namespace tessarine
