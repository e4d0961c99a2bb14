// The one exit procedure of a failed local mount: the failure is reported
// once, and what the attempt holds is given back in order (mark, lease,
// reservation, storage-operation count). Nothing met while giving back
// replaces the attempt's error.

// Before any Qt header: Qt's keyword macros would rewrite its member names.
#include "engine/interface/diagnostics/storage_open_diagnostics.h"

#include <optional>

#include "app/runtime/blocking_work.h"
#include "app/runtime/error_texts.h"
#include "app/runtime/mount_texts.h"
#include "app/volumes/local_mount_support.h"
#include "app/volumes/volume_manager.h"
#include "app/volumes/volume_texts.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/interface/errors/tvc_hidden_creation_error.h"
#include "engine/interface/errors/tvc_sector_failure.h"

namespace tessarine {
namespace {

// Chooses the error the caller hears; translate turns each value into an exception. ntfsOnly
// rewrites a failure only when NTFS write recovery is needed, while passwordCheck sends every
// failure through translateFilePreflightFailure.
enum class Translation { unchanged, protectionUnverified, unreadable, lockFailed, ntfsOnly, passwordCheck };

// The step an attempt stopped at, for the activity log.
const char* stepText(LocalMountStep step) {
    // There is no default case, so a compiler that checks enum switches can point at a step added
    // later without a text here.
    switch (step) {
        case LocalMountStep::sourceCheck:
            return "checking the storage file";
        case LocalMountStep::guardReserve:
            return "the storage protection's reservation";
        case LocalMountStep::probe:
            return "reading the storage's header";
        case LocalMountStep::nativeSourceClaim:
        case LocalMountStep::nativeMarkRead:
        case LocalMountStep::nativeOpen:
            return "opening it for the kernel";
        case LocalMountStep::busyRecheck:
        case LocalMountStep::busyAuthentication:
        case LocalMountStep::busyTakeover:
            return "taking it over from another holder";
        case LocalMountStep::passwordCheck:
            return "the password check";
        case LocalMountStep::markPrecheck:
        case LocalMountStep::marking:
            return "marking it in use";
        case LocalMountStep::identifier:
            return "naming the volume";
        case LocalMountStep::route:
            return "mounting it";
        case LocalMountStep::activation:
            return "the storage protection's activation";
    }
    return "mounting it";
}
// Whether the failure's diagnostic line is recorded; ntfsOnly records it only when
// needsNTFSWriteRecovery holds for the untranslated failure.
enum class Diagnostics { no, always, ntfsOnly };
// Whether a mark this attempt put on an unmarked storage is removed. afterRoute first tests that
// no volume is recorded for the path, since such a volume still relies on its mark;
// withoutVolumeTest skips that test.
enum class OwnMark { no, withoutVolumeTest, afterRoute };

// One row of the exit table: what a failure at that step reports and gives back.
struct ExitRow {
    Translation translation;
    Diagnostics diagnostics;
    OwnMark ownMark;
    // Asks for the previous holder's mark to be put back. exitFailedLocalMount acts on it only if
    // there was such a mark and the attempt has an ownedMark or writtenMark.
    bool restoreMark;
};

// The row depends on the step alone, so a step must be set before the call that can fail. A failed
// busiedName at nativeMarkRead becomes lockFailed; the same failure at busyTakeover passes
// unchanged and asks for the old mark back.
ExitRow exitRow(LocalMountStep step) {
    using S = LocalMountStep;
    using T = Translation;
    using D = Diagnostics;
    switch (step) {
        case S::sourceCheck:
            return {T::unchanged, D::no, OwnMark::no, false};
        case S::guardReserve:
            return {T::protectionUnverified, D::no, OwnMark::no, false};
        case S::probe:
            return {T::unreadable, D::no, OwnMark::no, false};
        case S::nativeSourceClaim:
        case S::busyRecheck:
            // takeOverInUseMark leaves busyRecheck before it writes, so no mark is given back here
            // even when previousMark is already filled. The user's cancel at the busy question
            // also comes this way and must arrive unchanged.
            return {T::unchanged, D::no, OwnMark::no, false};
        case S::nativeMarkRead:
            return {T::lockFailed, D::no, OwnMark::no, false};
        case S::busyAuthentication:
            return {T::ntfsOnly, D::ntfsOnly, OwnMark::no, false};
        case S::busyTakeover:
        case S::nativeOpen:
        case S::markPrecheck:
            // A failure at busyTakeover can come before or after the new mark was written. The row
            // asks for restoring either way, and restorePreviousInUseMark reads the storage to
            // find out which it was.
            return {T::unchanged, D::no, OwnMark::no, true};
        case S::passwordCheck:
            return {T::passwordCheck, D::always, OwnMark::no, true};
        case S::marking:
            // markLocalFileRoute sets markedByThisAttempt only after markSourceInUse returns, so a
            // throw from there leaves no mark of this attempt to take back.
            return {T::unchanged, D::no, OwnMark::no, false};
        case S::identifier:
            return {T::unreadable, D::no, OwnMark::withoutVolumeTest, true};
        case S::route:
            return {T::unchanged, D::no, OwnMark::afterRoute, true};
        case S::activation:
            // The volume was already recorded at this step. If its eject failed and it is still
            // recorded, the volume test keeps its mark in place.
            return {T::protectionUnverified, D::no, OwnMark::afterRoute, true};
    }
    return {T::unchanged, D::no, OwnMark::no, false};
}

// An exception_ptr cannot be inspected directly, so the failure is rethrown to reach its type.
// Anything not derived from std::exception counts as no.
bool needsNTFSWriteRecovery(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return StorageOpenDiagnostics::needsNTFSWriteRecovery(error);
    } catch (...) {
        return false;
    }
}

// The error's own text; nothing for what is no std::exception.
std::optional<std::string> errorText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return describeError(error);
    } catch (...) {
        return std::nullopt;
    }
}

std::exception_ptr translate(const ExitRow& row, const std::exception_ptr& failure, const LocalMountAttempt& attempt) {
    const std::string& name = attempt.displayName;
    switch (row.translation) {
        case Translation::unchanged:
            return failure;
        case Translation::protectionUnverified:
            return std::make_exception_ptr(
                MountError::cannotOpen(name, std::string(localizedVolumeText(kProtectionUnverifiedText))));
        case Translation::unreadable:
        case Translation::lockFailed: {
            std::optional<std::string> text = errorText(failure);
            // Without a text there is nothing to put into the new error, so the failure passes as
            // it is.
            if (!text) return failure;
            return std::make_exception_ptr(row.translation == Translation::unreadable
                                               ? MountError::unreadable(name, *text)
                                               : MountError::lockFailed(name, *text));
        }
        case Translation::ntfsOnly:
            if (!needsNTFSWriteRecovery(failure)) return failure;
            // readOnly is passed as false because the NTFS test is skipped for read-only openings;
            // recovery is known to be needed here, so the result is ntfsWriteUnavailable.
            return VolumeManager::translateFilePreflightFailure(failure, name, false);
        case Translation::passwordCheck:
            // routeReadOnly is the access finally chosen, not the one asked for. After the user
            // picks read-only at a busy mark it is true, and an NTFS journal is then not reported
            // as a failed write.
            return VolumeManager::translateFilePreflightFailure(failure, name, attempt.routeReadOnly);
    }
    return failure;
}

}  // namespace

// Returns the replacement instead of throwing it. The tests run from the special to the general
// and the first match wins, so cannotOpen is left for errors none of the earlier tests recognised.
std::exception_ptr VolumeManager::translateFilePreflightFailure(const std::exception_ptr& failure,
                                                                const std::string& name, bool readOnly) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        if (!readOnly && StorageOpenDiagnostics::needsNTFSWriteRecovery(error)) {
            return std::make_exception_ptr(MountError::ntfsWriteUnavailable(name, storageOpenErrorText(error)));
        }
        if (const auto* sector = dynamic_cast<const TVCSectorFailure*>(&error);
            sector && sector->isExpectedMainVolume()) {
            return std::make_exception_ptr(TVCHiddenCreationError::mainVolumePasswordRequired());
        }
        if (const auto* storage = dynamic_cast<const StorageError*>(&error);
            storage && storage->kind() == StorageError::Kind::invalidPassword) {
            return std::make_exception_ptr(MountError::invalidPassword(name));
        }
        // The engine refused a storage the probe accepted, and not for its
        // password: its structure is damaged or cut short. The engine's code
        // means nothing to the person mounting it.
        if (const auto* storage = dynamic_cast<const StorageError*>(&error);
            storage && storage->kind() == StorageError::Kind::openFailed) {
            return std::make_exception_ptr(MountError::unreadable(name, StorageError::notAStorage().description()));
        }
        return std::make_exception_ptr(MountError::cannotOpen(name, describeError(error)));
    } catch (...) {
        return failure;
    }
}

QCoro::Task<> VolumeManager::recordFilePreflightFailure(std::exception_ptr failure) {
    // The lambda holds its own copy of the pointer, which keeps the exception alive while the
    // worker reads it.
    auto record = [failure] {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            StorageOpenDiagnostics::record(StorageOpenDiagnostics::Stage::filePreflight, error, std::nullopt);
        } catch (...) {
        }
    };
    co_await runBlockingWork(WorkPriority::userInitiated, std::move(record));
}

// Each path ends in a throw, so control never continues after awaiting this. The step says what
// may be given back; the attempt's fields say what is really held.
QCoro::Task<> VolumeManager::exitFailedLocalMount(LocalMountAttempt& attempt, std::exception_ptr failure) {
    // The route's own failures have been through here already.
    if (attempt.finished) std::rethrow_exception(failure);
    attempt.finished = true;
    const ExitRow row = exitRow(attempt.step);
    const std::string path = attempt.containerPath;
    // The route logs its own attempts; every other step ends the log here,
    // so the reason the caller prints never stands alone.
    if (attempt.step != LocalMountStep::route)
        appendLog(std::string("stopped at ") + stepText(attempt.step) + " of " + attempt.displayName);

    // The diagnostics get the original failure, since translation replaces the type and text they
    // would read.
    if (row.diagnostics == Diagnostics::always ||
        (row.diagnostics == Diagnostics::ntfsOnly && needsNTFSWriteRecovery(failure))) {
        co_await recordFilePreflightFailure(failure);
    }
    const std::exception_ptr error = translate(row, failure, attempt);

    // The mark: this attempt's own removed, or the previous holder's put back;
    // never while a mounted volume uses the path.
    if (row.ownMark != OwnMark::no && attempt.markedByThisAttempt && !attempt.previousMark &&
        (row.ownMark == OwnMark::withoutVolumeTest || !volumeForContainerPath(path))) {
        // Passing false for readOnly keeps clearInUseMark from returning early for a plain
        // storage. This branch needs previousMark empty and the next one needs it set, so at most
        // one of them runs.
        co_await clearInUseMark(path, false, attempt.writtenMark);
    }
    if (row.restoreMark && attempt.previousMark && (attempt.ownedMark || attempt.writtenMark) &&
        !volumeForContainerPath(path)) {
        co_await restorePreviousInUseMark(attempt);
    }

    // A lease a mounted volume holds stays with it.
    if (attempt.lease) {
        // After a failed activation whose eject also failed, storageGuardLeases_ can still contain
        // this lease; releasing it would take the protection from a storage that is still mounted.
        bool held = false;
        for (const auto& [id, lease] : storageGuardLeases_) held = held || lease == *attempt.lease;
        if (!held) {
            // A failed release is swallowed so that the reservation and the operation count below
            // are still given back.
            try {
                co_await system_.protection->guardRelease(*attempt.lease);
            } catch (...) {
            }
        }
    }
    // An attempt that never reserved the path must not end the reservation of another attempt on
    // the same path.
    if (attempt.reserved) finishMountAttempt(path);
    attempt.storageOperation.reset();
    wipeSecret(attempt.request.password);
    std::rethrow_exception(error);
}

// Swallows its failures into a log line, so the caller still throws the attempt's own error.
QCoro::Task<> VolumeManager::restorePreviousInUseMark(LocalMountAttempt& attempt) {
    const std::string path = attempt.containerPath;
    // One of the two marks must be set; exitFailedLocalMount tests that before calling.
    const std::string written = attempt.ownedMark ? *attempt.ownedMark : *attempt.writtenMark;
    bool failed = false;
    try {
        // Reading first also covers a takeover that never wrote. With previous mark A and own mark
        // B, a failed write leaves A, which differs from B, and nothing is touched.
        const std::optional<std::string> current = co_await system_.storageFile->busiedName(path);
        // Another process changed the mark since: it is not this attempt's to touch.
        if (!current || *current != written) co_return;
        // The path may now lead to a different source, and the old mark must not be written onto
        // that one.
        const StorageSourceAccess again = co_await system_.storageFile->sourceAccess(attempt.request.url, false);
        if (!attempt.source || again != *attempt.source) co_return;
        co_await system_.storageFile->setBusiedName(path, attempt.previousMark);
    } catch (...) {
        failed = true;
    }
    if (failed) appendLog("could not restore the previous in-use mark after failed opening");
}

}  // namespace tessarine
