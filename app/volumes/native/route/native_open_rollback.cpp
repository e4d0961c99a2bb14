// Before any Qt header: Qt's keyword macros would rewrite its member names.
#include "engine/interface/diagnostics/storage_open_diagnostics.h"

#include "app/volumes/native/route/native_open_rollback.h"

#include <optional>
#include <utility>

#include "app/runtime/blocking_work.h"
#include "app/runtime/main_actor.h"
#include "app/runtime/mount_texts.h"
#include "app/volumes/mount_error.h"
#include "app/volumes/volume_manager.h"
#include "base/errors/platform_error.h"
#include "engine/interface/errors/ntfs_open_failure.h"
#include "engine/interface/errors/tvc_hidden_creation_error.h"
#include "engine/interface/errors/tvc_sector_failure.h"

namespace tessarine {
namespace {

using Session = NativeTVCSession<SectorProbeRegistration>;
using Phase = NativeTVCSessionPhase;

// The Cocoa codes of failed file reads.
constexpr int kCocoaFileReadFirst = 256;
// Both bounds are inclusive: 256 and 511 count as file reads, 512 does not.
constexpr int kCocoaFileReadLast = 511;

// QCoro keeps an exception_ptr value apart from a thrown error only inside a struct.
struct RollbackOutcome {
    std::exception_ptr error;  // none: the file route takes over
};

// Writes the failure line of a native open off the main actor and waits for it.
QCoro::Task<> recordNativeOpenFailure(std::exception_ptr failure) {
    // The lambda holds its own exception_ptr, which keeps the exception alive while the work runs
    // elsewhere. An exception not derived from std::exception leaves no line.
    auto record = [failure] {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            StorageOpenDiagnostics::record(StorageOpenDiagnostics::Stage::nativeOpen, error, std::nullopt);
        } catch (...) {
        }
    };
    co_await runBlockingWork(WorkPriority::userInitiated, std::move(record));
}

// The error as printing it shows it: domain and code before the text.
std::string printedError(const std::exception_ptr& failure) {
    // An Error with domain D, code 5 and text "x" prints as "D code=5: x"; other exceptions get
    // their plain description.
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error.errorDomain() + " code=" + std::to_string(error.errorCode()) + ": " + error.description();
    } catch (...) {
        return describeError(failure);
    }
}

// Sorts the failure into the few facts the preflight decision reads. The first matching handler
// wins, so the specific types stand before the general Error; an unlisted type leaves the
// defaults. The pointer must not be null.
NativeOpenFailure openFailureFacts(const std::exception_ptr& failure) {
    NativeOpenFailure facts;
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        facts.cancellation = true;
    } catch (const NativeTVCOpenCleanupFailure&) {
        facts.openCleanupFailure = true;
    } catch (const MountError& error) {
        facts.mountFailed = error.kind() == MountError::Kind::mountFailed;
    } catch (const Error& error) {
        const std::string domain = error.errorDomain();
        const int code = error.errorCode();
        // Only the POSIX case keeps its code. A Cocoa code of 260 becomes fileRead without a
        // number, and one of 512 leaves the domain at its default.
        if (domain == kPOSIXErrorDomain) {
            facts.domain = NativeOpenFailure::Domain::posix;
            facts.code = code;
        } else if (domain == kCocoaErrorDomain && code >= kCocoaFileReadFirst && code <= kCocoaFileReadLast) {
            facts.domain = NativeOpenFailure::Domain::fileRead;
        }
    } catch (...) {
    }
    return facts;
}

// Copies the failure into the holder if it is an E and returns a pointer to that copy, or null.
// The pointer is good only as long as the holder, which must come in empty, or its old value would
// pass for a match.
template <class E>
const E* errorAs(const std::exception_ptr& failure, std::optional<E>& holder) {
    try {
        std::rethrow_exception(failure);
    } catch (const E& error) {
        holder.emplace(error);
    } catch (...) {
    }
    return holder ? &*holder : nullptr;
}

// No session counts as not closed, so a failure from before the session existed fails every test
// that uses this.
bool sessionClosed(const std::shared_ptr<Session>& session) {
    return session && session->snapshot().phase == Phase::closed;
}

// The read-only NTFS look at a container whose read-only open failed while
// its image was attached or its volumes mounted: a damaged NTFS volume is
// reported as such. Nothing found: none.
QCoro::Task<std::optional<NTFSOpenFailure>> inspectForNTFS(VolumeManager& manager, const NativeOpenRequest& request,
                                                           const std::shared_ptr<Session>& session,
                                                           const std::exception_ptr& failure) {
    NativeRoutePort& native = *manager.system().native;
    const std::optional<Phase> failedIn = session ? session->openingFailurePhase() : std::nullopt;
    // All of these must hold before the container is read again: a read-only request not stopped,
    // a closed session, a known source, a failure in one of the two phases, and facts that allow
    // the look. Without a session failedIn is empty and equals neither phase. The source test also
    // guards the dereference below.
    if (!request.readOnly || request.stop.stop_requested() || !sessionClosed(session) || !request.source ||
        !(failedIn == Phase::attachingImage || failedIn == Phase::mountingNativeVolumes) ||
        !nativeOpenFailureAllowsFilePreflight(openFailureFacts(failure)) || !native.hasNativeNTFSInspection()) {
        co_return std::nullopt;
    }
    // Carried out of the handler because C++ forbids co_await inside a catch block.
    std::exception_ptr inspectionFailure;
    try {
        QCoro::Task<std::optional<NTFSOpenFailure>> inspecting =
            native.nativeNTFSInspection(request.url, *request.source, request.password, request.keyFiles,
                                        request.privateKeys, request.headerBackup, request.stop);
        co_return co_await std::move(inspecting);
    } catch (...) {
        inspectionFailure = std::current_exception();
    }
    // A failed inspection is recorded and counts as nothing found.
    co_await recordNativeOpenFailure(inspectionFailure);
    co_return std::nullopt;
}

// The error the failure becomes, or none for the file route.
QCoro::Task<RollbackOutcome> classifyOpenFailure(VolumeManager& manager, const NativeOpenRequest& request,
                                                 const std::shared_ptr<Session>& session, std::exception_ptr failure) {
    // Sector failures are settled first, since they can give a definite answer without another
    // look at the container.
    std::optional<TVCSectorFailure> sectorHolder;
    if (const TVCSectorFailure* sector = errorAs(failure, sectorHolder)) {
        if (sector->isExpectedMainVolume())
            co_return RollbackOutcome{std::make_exception_ptr(TVCHiddenCreationError::mainVolumePasswordRequired())};
        if (sector->isInvalidPassword())
            co_return RollbackOutcome{std::make_exception_ptr(MountError::invalidPassword(request.name))};
        // The one way to the file route. With a header backup, or a session that is not closed,
        // the same failure goes on to the inspection and is reported as an error.
        if (sector->domain == 3 && !request.headerBackup && sessionClosed(session)) {
            // A stop wins over the hand-over, so a cancelled open does not start a second attempt.
            if (request.stop.stop_requested()) co_return RollbackOutcome{std::make_exception_ptr(CancellationError())};
            manager.appendLog("sector capability unavailable: " + sector->description() + "; trying file preflight");
            co_return RollbackOutcome{};
        }
    }

    QCoro::Task<std::optional<NTFSOpenFailure>> inspecting = inspectForNTFS(manager, request, session, failure);
    const std::optional<NTFSOpenFailure> finding = co_await std::move(inspecting);
    if (finding) {
        // The finding is recorded whatever its reason, even when the error reported below stays
        // the original one.
        co_await recordNativeOpenFailure(std::make_exception_ptr(*finding));
        // Only these two reasons change the reported error.
        const bool damaged = finding->reason == NTFSOpenFailure::Reason::mftIntegrity ||
                             finding->reason == NTFSOpenFailure::Reason::readFailure;
        // Stays empty when the failure is not an Error, when the reason is another one or when a
        // stop was requested; the checks below then decide.
        std::optional<PlatformError> annotated;
        try {
            std::rethrow_exception(failure);
        } catch (const Error& error) {
            if (damaged && !request.stop.stop_requested()) annotated.emplace(finding->annotating(error));
        } catch (...) {
        }
        if (annotated) co_return RollbackOutcome{std::make_exception_ptr(*annotated)};
    }

    // A stop replaces the failure only once the session is closed. For example, a stop during an
    // inspection that finds damage skips the annotation and ends here as a cancellation, while a
    // session still open keeps its original failure.
    if (sessionClosed(session) && request.stop.stop_requested())
        co_return RollbackOutcome{std::make_exception_ptr(CancellationError())};
    co_return RollbackOutcome{failure};
}

}  // namespace

// The order matters: the close comes before the classification, which tests whether the session is
// closed, and a volume that stays open is listed before the base name is released, since a listed
// volume keeps its name.
QCoro::Task<> rollBackNativeOpen(VolumeManager& manager, const NativeOpenRequest& request, std::string baseName,
                                 std::shared_ptr<Session> session, std::exception_ptr failure) {
    // Recorded before the rollback, so the line describes the open's own failure and not one from
    // the close.
    co_await recordNativeOpenFailure(failure);

    if (session && session->snapshot().phase != Phase::closed) {
        QCoro::Task<NativeCloseOutcome> closing = closeNativeSessionKeepingFailure(*session);
        // A failed close only reaches the log; the open's failure is still the one classified. The
        // phase, not this value, decides whether the volume is listed.
        const std::exception_ptr closeFailure = (co_await std::move(closing)).failure;
        if (closeFailure) manager.appendLog("native TVC rollback pending: " + printedError(closeFailure));
        // Still open: listed as mounted, so that an eject can retry the close.
        if (session->snapshot().phase != Phase::closed)
            manager.recordNativeVolume(session, request.path, baseName, request.lease);
    }

    QCoro::Task<RollbackOutcome> classifying = classifyOpenFailure(manager, request, session, failure);
    const RollbackOutcome outcome = co_await std::move(classifying);

    manager.releaseNativeMountBaseName(request.path);
    if (request.cancellationAvailabilityChanged) request.cancellationAvailabilityChanged(false);
    // Thrown last, so the name and the callback are dealt with first. An empty outcome returns
    // normally, which tells the caller to try the file route.
    if (outcome.error) std::rethrow_exception(outcome.error);
}

}  // namespace tessarine
