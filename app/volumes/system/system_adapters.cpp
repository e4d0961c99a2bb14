/*
 * Answers questions about this machine and its mounts from system files and calls: the computer's
 * name, left-over mount folders, the file-system host, and writable mounts backed by SMB shares.
 * The path-only mount functions take a snapshot and pass it to the overload that works on a given
 * table. The SMB check runs in stages: the live table is reduced to module mounts, each writable
 * one is traced to its file, and statfs tells what that file lies on.
 */
#include "app/volumes/system/system_adapters.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <sstream>

#include "app/runtime/mount_texts.h"
#include "app/volumes/smb_write_policy.h"
#include "app/volumes/system/fs_client.h"
#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_url.h"
#include "platform/files/system_files.h"
#include "platform/fskit/fs_log.h"
#include "platform/log/unified_log.h"
#include "platform/thread/main_thread.h"

namespace tessarine {
namespace {

constexpr long kSmb2Magic = 0xFE534D42;
constexpr long kCifsMagic = 0xFF534D42;
constexpr long kSmbMagic = 0x517B;

// The mounts by point and type: the mount IDs that a full scan settles are
// not asked for.
std::vector<KernelMountTable::Entry> snapshotOrEmpty() {
    // A table that cannot be read counts as empty here, so isMountPoint answers false;
    // scanModuleMountsForSMBWrites turns the same failure into an error.
    try {
        return KernelMountTable::parse(*currentMountInfoText());
    } catch (const Error&) {
        return {};
    }
}

// One shell-style value: single quotes literal, double quotes and bare text
// with backslash escapes.
std::string unquoted(std::string_view value) {
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // Single quotes are tested first so that a backslash inside them stays literal: 'a\b'
        // gives a\b, while "a\"b" gives a"b.
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                out += c;
        } else if (c == '\\' && i + 1 < value.size()) {
            out += value[++i];
        } else if (quote == '"' && c == '"') {
            quote = 0;
        } else if (!quote && (c == '"' || c == '\'')) {
            quote = c;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string prettyHostNameOf(std::string_view machineInfo) {
    std::string name;
    std::istringstream lines{std::string(machineInfo)};
    std::string line;
    while (std::getline(lines, line)) {
        std::string_view text = line;
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        // The prefix is 16 characters long, hence the substr below. The loop runs on after a
        // match, so the last assignment wins, and an empty last one clears the name and sends
        // computerName on to the host name.
        if (!text.starts_with("PRETTY_HOSTNAME=")) continue;
        name = unquoted(text.substr(16));
    }
    return name;
}

std::string computerName(const std::string& machineInfoPath) {
    if (const std::optional<std::string> text = readSystemFile(machineInfoPath, SIZE_MAX)) {
        if (std::string pretty = prettyHostNameOf(*text); !pretty.empty()) return pretty;
    }
    // The buffer is zeroed and its last byte withheld from gethostname, so the name is terminated
    // even when it is cut short.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0) return host;
    return "Mac";
}

bool removeEmptyMountDirectory(const std::string& path) { return removeEmptyMountDirectory(path, snapshotOrEmpty()); }

bool removeEmptyMountDirectory(const std::string& path, const std::vector<KernelMountTable::Entry>& snapshot) {
    // A link is not the folder it names: nothing is removed through one.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    // Points are compared as exact strings, and a mount of any file-system type keeps the folder.
    for (const auto& entry : snapshot)
        if (entry.point == path) return false;
    DIR* folder = ::opendir(path.c_str());
    if (!folder) return false;
    // The listing only classifies the entries; ".DS_Store" is deleted after it, so a folder kept
    // for its other content keeps that file too.
    bool dsStore = false, other = false;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (name == ".DS_Store")
            dsStore = true;
        else
            other = true;
    }
    ::closedir(folder);
    if (other) return false;
    if (dsStore) ::unlink((path + "/.DS_Store").c_str());
    // rmdir refuses a folder that is not empty, so an entry created since the listing makes the
    // answer false and nothing more is lost.
    return ::rmdir(path.c_str()) == 0;
}

bool isMountPoint(const std::string& path) { return isMountPoint(path, snapshotOrEmpty()); }

bool isMountPoint(const std::string& path, const std::vector<KernelMountTable::Entry>& snapshot) {
    for (const auto& entry : snapshot)
        if (entry.point == path && entry.filesystem == "tessarine") return true;
    return false;
}

std::vector<std::string> extensionFailures() { return extensionFailureLines(fskit::fsLogFilePath()); }

std::optional<bool> fileSystemExtensionEnabled(const std::optional<std::string>& hostPath, const char* fuseDevice) {
    if (!hostPath) return std::nullopt;
    if (checkFileSystemHost(*hostPath) != 0) return false;
    // The device is opened only to learn whether this process may do so, and closed again at once.
    const int fd = ::open(fuseDevice, O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

void openFileSystemExtensionSettings() {
    const auto host = fileSystemHostPath();
    unifiedLog("com.ombrix.tessarinemount", "fskit-registration", LogLevel::notice,
               host ? "The file-system host is " + *host + "; it needs no switch to be turned on."
                    : std::string("No file-system host tessarinefs is installed."));
}

bool isStorageOnSMBShare(const std::string& path, const StatfsOperation& statfsOperation) {
    struct statfs volume {};
    const int result = statfsOperation ? statfsOperation(path.c_str(), &volume) : ::statfs(path.c_str(), &volume);
    // An injected operation returns the error number itself, whereas statfs returns -1 and leaves
    // the number in errno.
    if (result != 0) throw PlatformError::posix(statfsOperation ? result : errno);
    // Keeping the low 32 bits undoes a sign extension: 0xFFFFFFFFFE534D42 becomes 0xFE534D42 and
    // matches its constant.
    const long type = long(static_cast<unsigned long>(volume.f_type) & 0xFFFFFFFFul);
    return type == kSmb2Magic || type == kCifsMagic || type == kSmbMagic;
}

bool hasWritableSMBModuleMount(const std::vector<MountAccess>& mounts, const std::vector<AttachedImage>& images,
                               const StatfsOperation& statfsOperation) {
    for (const auto& mount : mounts) {
        // Skipped before the file is looked up, so a read-only mount whose file cannot be located
        // does not throw.
        if (mount.readOnly) continue;
        std::optional<std::string> file;
        for (const auto& image : images) {
            // An attached image at the same mount point decides the file, ahead of the mount's own
            // source; the first match is taken.
            if (image.mountPoint != mount.mountPoint) continue;
            file = image.path;
            break;
        }
        if (!file) {
            // Must come before the test for a leading slash: "/dev/loop0" would pass that one too,
            // and statfs would then describe the device folder instead of the storage behind it.
            if (mount.source.starts_with("/dev/"))
                throw SMBAccessPolicyError(SMBAccessPolicyError::Kind::ejectWritableStorages);
            if (!mount.source.empty() && mount.source.front() == '/') {
                file = mount.source;
            } else {
                // What is left must be a file URL, since only that gives a local path to examine.
                auto url = StorageURL::parse(mount.source);
                if (!url || !url->isFileURL())
                    throw SMBAccessPolicyError(SMBAccessPolicyError::Kind::ejectWritableStorages);
                file = url->path();
            }
        }
        // The first hit ends the search, so later mounts are not examined and cannot throw.
        if (isStorageOnSMBShare(*file, statfsOperation)) return true;
    }
    return false;
}

bool scanModuleMountsForSMBWrites(const std::vector<AttachedImage>& images) {
    std::vector<KernelMountTable::Entry> entries;
    try {
        entries = KernelMountTable::scan();
    } catch (const Error&) {
        // An empty list would read as "no writable mount on a share", so the failure is reported
        // instead.
        throw PlatformError::posix(EIO);
    }
    std::vector<MountAccess> mounts;
    for (const auto& entry : entries)
        if (entry.filesystem == "tessarine")
            mounts.push_back({entry.source, entry.point, bool(entry.mountFlags & KernelMountTable::kReadOnly)});
    return hasWritableSMBModuleMount(mounts, images);
}

}  // namespace tessarine
