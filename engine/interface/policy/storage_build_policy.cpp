/*
 * Holds storage access to what the build's edition allows. The vetting gates return at once
 * outside localReader; inside it they refuse the main thread, ask the platform and engine checks,
 * and turn error codes into exceptions. The file and folder gates vet the path first, then open it
 * and vet the descriptor, so the final answer concerns the object really opened.
 * writeNewLocalBackup combines the same gates with checks of its own that hold in both editions.
 */
#include "engine/interface/policy/storage_build_policy.h"

#include <fcntl.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>

#include "base/errors/platform_error.h"
#include "engine/interface/c/tvm_tvc.h"
#include "platform/files/file_system_type_name.h"
#include "platform/files/unique_fd.h"
#include "platform/files/volume_facts.h"
#include "platform/files/write_all.h"
#include "platform/thread/main_thread.h"

namespace tessarine {
namespace {

using Kind = StorageBuildPolicyError::Kind;

[[noreturn]] void failPosix(int code) { throw PlatformError::posix(code); }
[[noreturn]] void failNetwork() { throw StorageBuildPolicyError(Kind::networkStorageUnavailable); }

void refuseMainThread() {
    if (MainThread::isCurrent()) failPosix(EDEADLK);
}

bool vetting() { return StorageBuildPolicy::edition() == Edition::localReader; }

// The type name the file-system layer gives the path's volume. statfs has
// answered already, so a name that cannot be read leaves its answer standing.
bool namedSMBVolume(const std::string& path) {
    // O_PATH gives a handle for asking about the volume without opening the file's contents, so it
    // needs no read permission on the file.
    UniqueFd item(open(path.c_str(), O_PATH | O_CLOEXEC));
    std::string type;
    return item.get() >= 0 && fileSystemTypeName(item.get(), type) == 0 && type == "smbfs";
}

int openDirectory(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

StorageBuildPolicy::Edition StorageBuildPolicy::edition() noexcept {
    static const Edition value = buildEdition();
    return value;
}

void StorageBuildPolicy::requireContainerMutation() {
    if (!allowsContainerMutations()) throw StorageBuildPolicyError(Kind::readOnlyEdition);
}

void StorageBuildPolicy::requireLocalDescriptor(int fd) {
    if (!vetting()) return;
    refuseMainThread();
    int result = tvm_storage_require_local_descriptor(fd);
    // EACCES is the one code reported as a network refusal; other non-zero codes go out as POSIX
    // errors.
    if (result == EACCES) failNetwork();
    if (result != 0) failPosix(result);
}

void StorageBuildPolicy::requireReadDescriptor(int fd) {
    if (!vetting()) return;
    refuseMainThread();
    // The local checks, then the access mode: one pass over the system's tables.
    const int result = tvm_storage_require_read_descriptor(fd);
    if (result == EACCES) failNetwork();
    if (result != 0) failPosix(result);
}

void StorageBuildPolicy::requireLocalURL(const StorageURL& url) {
    if (!vetting()) return;
    refuseMainThread();
    if (!url.isFileURL()) failNetwork();
    bool network = false;
    // A failed query stops here, so a volume that cannot be judged is not taken for local.
    if (int error = pathOnNetworkVolume(url.path().c_str(), network)) failPosix(error);
    if (network || namedSMBVolume(url.path())) failNetwork();
}

void StorageBuildPolicy::requireLocalFileURL(const StorageURL& url) {
    if (!vetting()) return;
    requireLocalURL(url);
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO, and
    // O_NOFOLLOW makes it fail on a final symbolic link.
    UniqueFd file(open(url.path().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) failPosix(errno);
    requireReadDescriptor(file.get());
}

void StorageBuildPolicy::requireLocalDirectoryURL(const StorageURL& url) {
    if (!vetting()) return;
    requireLocalURL(url);
    UniqueFd directory(openDirectory(url.path()));
    if (directory.get() < 0) failPosix(errno);
    if (int result = tvm_storage_require_local_directory(directory.get())) failPosix(result);
}

void StorageBuildPolicy::writeNewLocalBackup(std::span<const uint8_t> bytes, const StorageURL& destination) {
    refuseMainThread();
    if (bytes.empty()) failPosix(EINVAL);
    std::string extension = destination.pathExtension();
    // "Header.KBB" becomes "kbb" and passes, while "header.kbb.txt" yields "txt" and fails with
    // EINVAL. The cast matters because tolower is undefined for negative char values.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!destination.isFileURL() || extension != "kbb") failPosix(EINVAL);

    StorageURL parent = destination.deletingLastPathComponent();
    requireLocalURL(parent);
    UniqueFd directory(openDirectory(parent.path()));
    if (directory.get() < 0) failPosix(errno);
    if (vetting()) {
        if (int result = tvm_storage_require_local_directory(directory.get())) failPosix(result);
    }
    // Backups go to local volumes only, in every edition.
    bool network = true;
    // A failed query counts as a network volume and refuses the backup.
    if (descriptorOnNetworkVolume(directory.get(), network) != 0 || network) failNetwork();

    std::string name = destination.lastPathComponent();
    // Creating relative to the vetted descriptor keeps the file in that folder even if the parent
    // path is swapped meanwhile. An existing name fails with EEXIST.
    UniqueFd file(openat(directory.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) failPosix(errno);
    if (!writeAll(file.get(), bytes.data(), bytes.size())) failPosix(errno);
    if (fsync(file.get()) != 0) failPosix(errno);
}

}  // namespace tessarine
