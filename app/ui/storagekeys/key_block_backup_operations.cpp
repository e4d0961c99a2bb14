/*
 * Reads a container's key-block backup into memory, asks where to save it, and writes it there.
 * Two blocking functions do the file work on the calling thread, and the coroutines
 * readKeyBlockBackup and writeKeyBlockBackup run them through runBlockingWork. The caller joins
 * the three steps and owns the bytes between them. Failed opens and refused destinations leave as
 * PlatformError with a POSIX code. The state shared between calls here is the replacement hook,
 * guarded by its mutex.
 */
#include "app/ui/storagekeys/key_block_backup_operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>

#include <QCoreApplication>

#include "app/runtime/blocking_work.h"
#include "app/runtime/secret_string.h"
#include "app/ui/dialogs/file_panel_presenter.h"
#include "app/volumes/local_mount_support.h"
#include "base/errors/platform_error.h"
#include "base/memory/wipe_secret.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "platform/files/file_replacement.h"
#include "platform/files/unique_fd.h"
#include "sector/tvc_key_file_capability.h"

namespace tessarine {
namespace {

std::mutex pauseMutex;
std::function<void()> replacementPause;

[[noreturn]] void failBackupPosix(int code) { throw PlatformError::posix(code > 0 ? code : EIO); }

// The full edition's replacement: a 0600 temporary file in the folder,
// written and synchronized, renamed over the destination, then the folder
// synchronized. Until the rename the old file stays as it was, and a
// replaced key block is never readable by others, not even for a moment.
void replaceKeyBlockBackup(std::span<const uint8_t> bytes, const StorageURL& destination) {
    // replaceFileAt is given this descriptor and a bare file name, not a full path, so a rename of
    // the folder in the meantime does not redirect it. O_NOFOLLOW makes the open fail when the
    // last part of the folder's path is a symbolic link.
    const UniqueFd folder(::open(destination.deletingLastPathComponent().path().c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) failBackupPosix(errno);
    FileReplacement how{.syncFolder = true};
    {
        const std::lock_guard lock(pauseMutex);
        // The hook is copied under the lock and used after the lock is released, so it may take
        // its time or set a new hook without a deadlock.
        how.beforeRename = replacementPause;
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (const int error = replaceFileAt(folder.get(), destination.lastPathComponent(), text, how); error != 0)
        failBackupPosix(error);
}

bool isBackupExtension(const StorageURL& url) {
    std::string extension = url.pathExtension();
    // The cast matters because tolower is undefined for negative char values other than EOF. A
    // name ending in .KBB passes like .kbb.
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    return extension == "kbb";
}

}  // namespace

namespace detail {
void setBackupReplacementPause(std::function<void()> pause) {
    const std::lock_guard lock(pauseMutex);
    replacementPause = std::move(pause);
}
}  // namespace detail

std::vector<uint8_t> readKeyBlockBackupBlocking(const StorageURL& container, const std::string& password,
                                                const StorageHeaderBackupModel::KeyFiles& keyFiles,
                                                const TVCSectorOpenCancellation* cancellation,
                                                const KeyBlockBackupReader& reader) {
    const StorageSourceAccess before = reader.inspect(container);
    std::vector<uint8_t> bytes;
    {
        // The path comes from the inspection, not from the URL. O_NONBLOCK keeps the open from
        // waiting if the path names a pipe, and the descriptor closes at the end of this block,
        // before the second inspection.
        const UniqueFd fd(::open(before.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) failBackupPosix(errno);
        const std::span<const uint8_t> passwordBytes(reinterpret_cast<const uint8_t*>(password.data()),
                                                     password.size());
        bytes = TVCKeyFileCapability::withReadOnlyDescriptors(keyFiles, [&](std::span<const int32_t> keys) {
            return reader.readBackup(fd.get(), passwordBytes, keys, cancellation);
        });
    }
    // Bytes read from a container that changed halfway must not be handed on: the catch covers
    // both a differing result and a second inspection that throws, wipes the bytes, then passes
    // the error on.
    try {
        if (!(reader.inspect(container) == before))
            throw StorageSourceAccessError(StorageSourceAccessError::Kind::changed);
    } catch (...) {
        wipeInPlace(bytes);
        throw;
    }
    return bytes;
}

void writeKeyBlockBackupBlocking(std::span<const uint8_t> bytes, const StorageURL& destination) {
    if (!destination.isFileURL() || !isBackupExtension(destination) || bytes.empty()) failBackupPosix(EINVAL);
    if (StorageBuildPolicy::readOnlyMountsOnly()) {
        StorageBuildPolicy::writeNewLocalBackup(bytes, destination);
        return;
    }
    replaceKeyBlockBackup(bytes, destination);
}

QCoro::Task<std::vector<uint8_t>> readKeyBlockBackup(StorageURL container, std::string password,
                                                     StorageHeaderBackupModel::KeyFiles keyFiles,
                                                     StorageHeaderBackupModel::Cancellation cancellation,
                                                     std::shared_ptr<const KeyBlockBackupReader> reader) {
    // The closure owns its inputs, and its share of the reader keeps that object alive for as long
    // as the work runs.
    auto work = [container = std::move(container), password = SecretString(std::move(password)),
                 keyFiles = std::move(keyFiles), cancellation = std::move(cancellation), reader = std::move(reader)] {
        return readKeyBlockBackupBlocking(container, password.text(), keyFiles, cancellation.get(), *reader);
    };
    co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

QCoro::Task<std::optional<StorageURL>> chooseKeyBlockBackupDestination(FilePanelPresenter& panels, StorageURL container,
                                                                       QPointer<QWidget> window) {
    FilePanelRequest request;
    request.title = QCoreApplication::translate("StorageHeaderBackup", "Back Up Key Block").toStdString();
    request.message =
        QCoreApplication::translate("StorageHeaderBackup", "Choose where to save the key-block backup.").toStdString();
    request.mode = FilePanelRequest::Mode::save;
    request.extensions = {"kbb"};
    request.folder = container.deletingLastPathComponent().path();
    std::string name = container.lastPathComponent();
    const std::string extension = container.pathExtension();
    // For vault.tvc, nine characters less three for the extension and one for the dot leave vault,
    // so the proposed name is vault.kbb. A name without an extension is kept whole.
    if (!extension.empty()) name.resize(name.size() - extension.size() - 1);
    request.fileName = name + ".kbb";
    request.placement = window ? FilePanelRequest::Placement::window : FilePanelRequest::Placement::freeStanding;
    request.window = window;
    QCoro::Task<std::vector<std::string>> choosing = panels.choose(std::move(request));
    const std::vector<std::string> chosen = co_await std::move(choosing);
    if (chosen.empty() || chosen.front().empty()) co_return std::nullopt;
    co_return StorageURL::fileURL(chosen.front());
}

QCoro::Task<> writeKeyBlockBackup(std::span<const uint8_t> bytes, StorageURL destination) {
    // The span is captured, not the bytes, so the caller must keep the buffer alive and unchanged
    // until the task ends.
    auto work = [bytes, destination = std::move(destination)] { writeKeyBlockBackupBlocking(bytes, destination); };
    co_await runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

}  // namespace tessarine
