/*
 * Runs the engine's storage-file calls and the in-use mark's operations off the caller's thread.
 * Each method packs its arguments into a lambda and hands it to runBlockingWork at one shared
 * priority; the result or exception comes back through the returned task. The methods are plain
 * functions, not coroutines, so their parameters are gone once the task is returned: the lambdas
 * must capture by value, as a reference would dangle while the work is still pending.
 */
#include "app/volumes/system/live_storage_file_port.h"

#include <sys/stat.h>

#include <cerrno>

#include "app/records/storage_file_fingerprint.h"
#include "app/runtime/blocking_work.h"
#include "app/runtime/secret_string.h"
#include "app/volumes/native/helper_records.h"
#include "app/volumes/system/busy_mark_operations.h"
#include "app/volumes/system/system_adapters.h"
#include "base/errors/platform_error.h"
#include "engine/session/storage_session.h"
#include "platform/files/loop_devices.h"

namespace tessarine {
namespace {

constexpr auto kStorageFilePriority = WorkPriority::userInitiated;

// The engine refuses a storage kept inside a disk image (ENOTSUP), and a
// volume served from a loop device is one: the error says so, and what to do.
StorageSourceAccess inspectSource(const StorageURL& url, bool readOnly) {
    try {
        return StorageSourceAccess::inspect(url, readOnly);
    } catch (const PlatformError& error) {
        // Only a POSIX ENOTSUP without a description of its own is explained. The domain is tested
        // first because the same number can mean something else in another domain. The file must
        // then be a regular one on a device for which volumeRestsOnLoop gives a definite true; a
        // failed stat or any other answer rethrows the engine's error untouched.
        struct stat status {};
        if (error.errorDomain() != kPOSIXErrorDomain || error.errorCode() != ENOTSUP || error.localizedDescription() ||
            ::stat(url.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
            volumeRestsOnLoop(status.st_dev) != true)
            throw;
        // Domain and code stay those of the engine's error, so a caller that tests for ENOTSUP
        // behaves as before; only the text is new.
        throw PlatformError(kPOSIXErrorDomain, ENOTSUP,
                            "The storage lies on a volume served from a disk image (a loop device), and storages "
                            "inside disk images are not opened. Copy the storage out of the image and mount the copy.");
    }
}

}  // namespace

LiveStorageFilePort::LiveStorageFilePort(std::shared_ptr<MachineFacts> machine) : machine_(std::move(machine)) {}

QCoro::Task<StorageSession::ProbeResult> LiveStorageFilePort::probe(std::string path) {
    auto work = [path] { return StorageSession::probe(path); };
    return runBlockingWork(kStorageFilePriority, std::move(work));
}

// Goes through inspectSource and not straight to the engine, so that a refusal caused by a loop
// device reaches the caller with its explanation.
QCoro::Task<StorageSourceAccess> LiveStorageFilePort::sourceAccess(StorageURL url, bool readOnly) {
    auto work = [url, readOnly] { return inspectSource(url, readOnly); };
    return runBlockingWork(kStorageFilePriority, std::move(work));
}

QCoro::Task<std::shared_ptr<SecurityScopedURLAccess>> LiveStorageFilePort::securityScopedAccess(StorageURL url,
                                                                                                bool readOnly) {
    auto work = [url, readOnly] { return makeSecurityScopedURLAccess(url, readOnly); };
    return runBlockingWork(kStorageFilePriority, std::move(work));
}

QCoro::Task<bool> LiveStorageFilePort::isSMBSource(std::string path) {
    auto work = [path] { return isStorageOnSMBShare(path); };
    return runBlockingWork(kStorageFilePriority, std::move(work));
}

// The password is moved into the SecretString while the lambda is built, so the queued work holds
// it in that type and not as a std::string. The view points into the captured object and is used
// only while the work runs.
QCoro::Task<void> LiveStorageFilePort::verifyPassword(std::string path, std::string password, bool readOnly) {
    auto work = [path, password = SecretString(std::move(password)), readOnly] {
        verifyStoragePassword(path, password.view(), readOnly);
    };
    return runBlockingWork(kStorageFilePriority, std::move(work));
}

QCoro::Task<Uuid> LiveStorageFilePort::identifier(std::string path) {
    auto work = [path] { return StorageFileFingerprint(path).identifier(); };
    return runBlockingWork(kStorageFilePriority, std::move(work));
}

// Captures a copy of the shared pointer instead of `this`, so the machine facts stay alive even if
// the port is destroyed before the work has run.
QCoro::Task<std::string> LiveStorageFilePort::computerName() {
    return runBlockingWork(kStorageFilePriority, [machine = machine_] { return machine->computerName(); });
}

QCoro::Task<std::optional<std::string>> LiveStorageFilePort::busiedName(std::string path) {
    auto work = [path] { return StorageSession::busiedName(path); };
    return runBlockingWork(kStorageFilePriority, std::move(work));
}

QCoro::Task<void> LiveStorageFilePort::setBusiedName(std::string path, std::optional<std::string> mark) {
    auto work = [path, mark] { StorageSession::setBusiedName(path, mark); };
    return runBlockingWork(kStorageFilePriority, std::move(work));
}

QCoro::Task<std::string> LiveStorageFilePort::normalizeBusyMark(std::string path, std::string proposed) {
    auto work = [path, proposed] { return StorageSession::normalizedBusiedName(path, proposed); };
    return runBlockingWork(kStorageFilePriority, std::move(work));
}

// The lambda is mutable so that the captured password can be moved on to
// authenticateBusyContainer; in a const lambda std::move would give a const value that cannot be
// moved from. After one run the capture is spent, so this work must not be run twice.
QCoro::Task<std::vector<uint8_t>> LiveStorageFilePort::authenticateBusyTVC(StorageURL url, std::string password,
                                                                           Capabilities keyFiles,
                                                                           Capabilities privateKeys) {
    auto work = [url, password = SecretString(std::move(password)), keyFiles, privateKeys]() mutable {
        const HeaderDigest digest = authenticateBusyContainer(url, std::move(password), keyFiles, privateKeys);
        // Copies the digest into the byte vector the port's interface uses, the same type in which
        // claimBusyTVC takes its header digest.
        return std::vector<uint8_t>(digest.begin(), digest.end());
    };
    return runBlockingWork(kStorageFilePriority, std::move(work));
}

// The expected mark and the header digest travel with the new mark into one piece of work, so
// claimBusyContainer has the old state at hand when it sets the new one.
QCoro::Task<void> LiveStorageFilePort::claimBusyTVC(StorageURL url, StorageSourceAccess access,
                                                    std::string expectedMark, std::string newMark,
                                                    std::vector<uint8_t> headerDigest) {
    auto work = [url, access, expectedMark, newMark, headerDigest] {
        claimBusyContainer(url, access, expectedMark, newMark, headerDigest);
    };
    return runBlockingWork(kStorageFilePriority, std::move(work));
}

QCoro::Task<bool> LiveStorageFilePort::clearOwnedBusyMark(std::string path, std::string mark,
                                                          std::optional<StorageSourceAccess::Identity> identity) {
    auto work = [path, mark, identity] { return clearOwnedStorageMark(path, mark, identity); };
    return runBlockingWork(kStorageFilePriority, std::move(work));
}

}  // namespace tessarine
