/*
 * Runs one inspection as a straight chain: compare the source with the expected record, open it by
 * path, unlock it through the descriptor, let the disk examine its NTFS metadata, compare the
 * source again and turn the finding into a failure value. Cancellation is polled before and after
 * the inspection and is also handed to the unlock. Scope guards do the clean-up, so the order of
 * the locals matters. The coroutine at the end only carries the arguments to the worker pool.
 */
#include "app/volumes/native/native_ntfs_inspection.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "app/runtime/blocking_work.h"
#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "base/memory/wipe_secret.h"
#include "engine/interface/diagnostics/storage_open_diagnostics.h"
#include "platform/files/unique_fd.h"

namespace tessarine {
namespace {

// The inspection disk is closed on every path; its close error changes nothing.
class InspectionDiskClose {
public:
    // The disk must not be null: the destructor and operator-> use it untested.
    explicit InspectionDiskClose(std::shared_ptr<TVCSectorDisk> disk) : disk_(std::move(disk)) {}
    // An exception leaving a destructor would end the process, so close errors stop here and an
    // error already unwinding is kept.
    ~InspectionDiskClose() {
        try {
            disk_->close();
        } catch (...) {
        }
    }
    // A copy would close the same disk a second time.
    InspectionDiskClose(const InspectionDiskClose&) = delete;
    InspectionDiskClose& operator=(const InspectionDiskClose&) = delete;
    TVCSectorDisk* operator->() const { return disk_.get(); }

private:
    std::shared_ptr<TVCSectorDisk> disk_;
};

class InspectionPasswordWipe {
public:
    // Holds a reference, so the vector must be declared before the guard; it is then wiped before
    // its memory is freed.
    explicit InspectionPasswordWipe(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    ~InspectionPasswordWipe() { wipeInPlace(bytes_); }
    InspectionPasswordWipe(const InspectionPasswordWipe&) = delete;
    InspectionPasswordWipe& operator=(const InspectionPasswordWipe&) = delete;

private:
    std::vector<uint8_t>& bytes_;
};

void requireInspectedSourceUnchanged(const StorageURL& url, const StorageSourceAccess& expected) {
    if (!(StorageSourceAccess::inspect(url, true) == expected))
        throw StorageSourceAccessError(StorageSourceAccessError::Kind::changed);
}

}  // namespace

std::shared_ptr<TVCSectorDisk> openInspectionDisk(int32_t fd, std::span<const uint8_t> password,
                                                  const TVCSectorOpenCancellation& cancellation,
                                                  std::span<const int32_t> keyFiles,
                                                  std::optional<int32_t> headerBackup,
                                                  std::span<const int32_t> privateKeys) {
    const TVCSectorDisk::Credentials credentials{password, keyFiles, privateKeys};
    // The test is for presence, not for the number: a backup on descriptor 0 still takes this
    // branch.
    if (headerBackup) return TVCSectorDisk::openWithHeaderBackup(fd, credentials, *headerBackup, &cancellation);
    return TVCSectorDisk::open(fd, credentials, true, {}, &cancellation);
}

std::optional<NTFSOpenFailure> inspectNativeNTFS(const StorageURL& url, const StorageSourceAccess& expected,
                                                 std::string_view password, const TVCUnlockCapabilities& unlock,
                                                 const TVCSectorOpenCancellation& cancellation) {
    // Only a read-only source may be looked at behind the open path's back.
    if (!expected.readOnly || cancellation.isCancelled()) throw CancellationError();
    requireInspectedSourceUnchanged(url, expected);
    // With O_NOFOLLOW a symbolic link as the last path component makes the open fail, and
    // O_CLOEXEC keeps the descriptor out of programs this process starts.
    const UniqueFd fd(::open(expected.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) throw PlatformError::posix(errno);
    // Built from both iterators in one allocation, so no outgrown buffer with password bytes is
    // left for the wipe to miss.
    std::vector<uint8_t> passwordBytes(password.begin(), password.end());
    const InspectionPasswordWipe wipe(passwordBytes);

    // Declared last and so destroyed first: the disk is closed, then the password copy wiped, then
    // fd closed.
    const InspectionDiskClose disk(unlock.withCertificateDescriptors(
        [&](std::span<const int32_t> keyFiles, std::optional<int32_t> backup, std::span<const int32_t> privateKeys) {
            return openInspectionDisk(fd.get(), passwordBytes, cancellation, keyFiles, backup, privateKeys);
        }));
    const TVMNTFSInspection inspection = disk->inspectNTFSReadOnly();
    // Logged before the two checks below, so an inspection whose result they discard still leaves
    // its entry.
    StorageOpenDiagnostics::recordNTFSInspection(inspection, cancellation.diagnosticID());
    if (cancellation.isCancelled()) throw CancellationError();
    // A file changed under the inspection makes its finding worthless.
    requireInspectedSourceUnchanged(url, expected);
    return NTFSOpenFailure::from(inspection.failure, std::nullopt, cancellation.diagnosticID());
}

QCoro::Task<std::optional<NTFSOpenFailure>> runNativeNTFSInspection(
    StorageURL url, StorageSourceAccess expected, SecretString password, TVCUnlockCapabilities unlock,
    std::shared_ptr<const TVCSectorOpenCancellation> cancellation) {
    // Behind a shared pointer, copies of the closure share one secret, which lives as long as the
    // closure that views it.
    auto secret = std::make_shared<SecretString>(std::move(password));
    auto inspect = [url = std::move(url), expected = std::move(expected), secret, unlock = std::move(unlock),
                    cancellation] { return inspectNativeNTFS(url, expected, secret->view(), unlock, *cancellation); };
    QCoro::Task<std::optional<NTFSOpenFailure>> inspecting =
        runBlockingWork(WorkPriority::userInitiated, std::move(inspect));
    co_return co_await std::move(inspecting);
}

}  // namespace tessarine
