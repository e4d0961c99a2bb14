/*
 * Makes one captured delete, rename or move to the Trash and then proves its result. The capture
 * is checked first, the trace enters its syscall stage, and the call goes through the caller's
 * function table with names resolved in folders already held open. Verification runs on the real
 * file system, whichever function made the call. A failed call surfaces as its errno, while a
 * result that does not match the capture surfaces as `changed`.
 */
#include "app/protection/storage_guard_operation_call.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "app/protection/trash_item_move.h"
#include "base/errors/platform_error.h"
#include "guard/capture/captured_storage.h"
#include "guard/protocol/operation_failure.h"

namespace tessarine {
namespace {

using OperationAction = StorageGuardOperationSpec::Action;

[[noreturn]] void throwCallError(int code) { throw PlatformError::posix(code); }

// Only the last component of the destination path is used, resolved in the held folder. The full
// path is returned unresolved, and the caller's verification tests whether it really leads to the
// moved file.
std::string renameIn(const StorageGuardOperationCapture& capture, const std::string& name,
                     const StorageGuardFileCalls& calls) {
    const auto& spec = capture.spec;
    if (!spec.destinationPath || !capture.destinationDirectory) throw StorageGuardOperationFailure::invalidSelection;
    const std::string newName = lastPathComponent(*spec.destinationPath);
    const int from = capture.sourceDirectory;
    const int to = *capture.destinationDirectory;
    if (spec.replacement) {
        if (calls.renameat2(from, name.c_str(), to, newName.c_str(), 0) != 0) throwCallError(errno);
    } else if (calls.renameat2(from, name.c_str(), to, newName.c_str(), RENAME_NOREPLACE) != 0) {
        // A file system that cannot refuse to replace gets no weaker rename.
        throwCallError(errno == EINVAL ? ENOTSUP : errno);
    }
    return *spec.destinationPath;
}

}  // namespace

std::optional<std::string> performStorageGuardOperationCall(const StorageGuardOperationCapture& capture,
                                                            StorageGuardOperationTrace& trace,
                                                            const StorageGuardFileCalls& calls) {
    if (::geteuid() == 0) throw StorageGuardOperationFailure::unavailable;
    if (!capture.revalidate()) throw StorageGuardOperationFailure::changed;
    const auto& spec = capture.spec;
    const std::string name = lastPathComponent(spec.sourcePath);
    // Entered before the call, so that any later failure counts as one after which the file system
    // may differ; the refusals above leave that mark unset.
    trace.enter(StorageGuardOperationTrace::Stage::syscall);
    std::optional<std::string> result;
    switch (spec.action) {
        case OperationAction::delete_:
            if (calls.unlinkat(capture.sourceDirectory, name.c_str(), 0) != 0) throwCallError(errno);
            break;
        case OperationAction::rename:
            result = renameIn(capture, name, calls);
            break;
        case OperationAction::trash:
            if (!spec.destinationPath || !capture.destinationDirectory)
                throw StorageGuardOperationFailure::invalidSelection;
            result = moveIntoTrashFolder(capture.sourceDirectory, name, spec.sourcePath, *capture.destinationDirectory,
                                         *spec.destinationPath, std::time(nullptr), calls);
            // The mover picks the final name itself. For a destination of "/t/files", a result of
            // "/t/files/a" passes and "/t/a" does not.
            if (deletingLastPathComponent(*result) != *spec.destinationPath)
                throw StorageGuardOperationFailure::changed;
            break;
    }

    trace.enter(StorageGuardOperationTrace::Stage::verify);
    struct stat left {};
    // Only ENOENT proves the name is gone: success means some entry is there, and an error such as
    // EACCES proves nothing. Links are not followed, so a dangling one still counts as present.
    if (::fstatat(capture.sourceDirectory, name.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        throw StorageGuardOperationFailure::changed;
    if (!result) return result;
    struct stat moved {};
    // Device and inode together identify the file, so another file sitting at the resulting path
    // is not taken for the captured one.
    if (::lstat(result->c_str(), &moved) != 0 || uint64_t(moved.st_dev) != spec.source.device ||
        uint64_t(moved.st_ino) != spec.source.inode)
        throw StorageGuardOperationFailure::changed;
    return result;
}

}  // namespace tessarine
