// The failure record: the stage, the presentation and one origin part that
// says what kind of error it was, without any of its free text.

#include <string>

#include "base/errors/platform_error.h"
#include "engine/interface/diagnostics/storage_open_diagnostics.h"
#include "engine/interface/errors/interface_result_failure.h"
#include "engine/interface/errors/storage_error.h"

namespace tessarine {
namespace {

// The origin word of an error that carries no platform domain.
constexpr const char* kProgramErrorOrigin = "ProgramError";

// Keeps a missing number apart from a real 0, which prints as "0".
template <class T>
std::string orUnavailable(const std::optional<T>& value) {
    return value ? std::to_string(*value) : "unavailable";
}

// Brings its own leading space and is empty without an identifier, so it can be put in front of
// any origin part.
std::string requestPart(const std::optional<Uuid>& id) { return id ? " request=" + id->text() : ""; }

// A missing sdk_return prints as not_called, unlike the other optional numbers, which print as
// unavailable.
std::string ntfsPart(const NTFSOpenFailure& failure) {
    return requestPart(failure.diagnosticID) + " origin=NTFSOpenFailure sdk_return=" +
           (failure.sdkReturn ? std::to_string(*failure.sdkReturn) : "not_called") +
           " reason=" + std::string(NTFSOpenFailure::rawValue(failure.reason)) +
           " ntfs_errno=" + orUnavailable(failure.ntfsErrno) + " detail=" + std::to_string(failure.detail) +
           " mft_record=" + orUnavailable(failure.mftRecord) +
           " observed_kinds=" + std::to_string(failure.observedKinds) +
           " journal_major=" + orUnavailable(failure.journalMajor) +
           " journal_minor=" + orUnavailable(failure.journalMinor);
}

// Maps each kind to fixed words. The numeric code is printed only for the two open failures and
// operationFailed; the other kinds leave it out.
std::string storageErrorPart(const StorageError& error) {
    std::string code = std::to_string(error.code());
    switch (error.kind()) {
        case StorageError::Kind::fileSystemOpenFailed:
            return " origin=StorageError kind=fileSystemOpenFailed sdk_return=" + code +
                   " failure_class=filesystem original_sdk_cause=not_exposed";
        case StorageError::Kind::openFailed:
            return " origin=StorageError kind=openFailed sdk_return=" + code +
                   " failure_class=legacy_open_failure_unclassified original_sdk_cause=not_exposed";
        case StorageError::Kind::operationFailed:
            return " origin=StorageError kind=operationFailed sdk_return=" + code;
        // The engine gives one answer for a wrong password and for an unresolved credential, so
        // the line says outright that neither a wrong password nor a missing factor is proven.
        case StorageError::Kind::invalidPassword:
            return " origin=StorageError kind=invalidPassword failure_class=authentication_unconfirmed "
                   "reason=credential_or_protected_header_unresolved wrong_password=not_proven_wrong "
                   "missing_factor=not_proven original_sdk_cause=not_exposed";
        case StorageError::Kind::notAStorage:
            return " origin=StorageError kind=notAStorage";
        case StorageError::Kind::queryInterfaceFailed:
            return " origin=StorageError kind=queryInterfaceFailed";
        default:
            return " origin=StorageError kind=other";
    }
}

// Reduces the domain to a closed set of words, so an unfamiliar domain string is logged as "other"
// and its text stays out of the record.
const char* domainClass(const std::string& domain) {
    if (domain == kPOSIXErrorDomain) return "POSIX";
    if (domain == "NSCocoaErrorDomain") return "Cocoa";
    if (domain == "NSOSStatusErrorDomain") return "OSStatus";
    return "other";
}

// The first matching type wins, so the specific failures are tried before the general Error, whose
// line holds only domain and code. The casts work on pointers and give null on a mismatch instead
// of throwing. The text from what() is not used in any branch.
std::string originPart(const std::exception& error) {
    if (const auto* ntfs = dynamic_cast<const NTFSOpenFailure*>(&error)) return ntfsPart(*ntfs);
    if (const auto* result = dynamic_cast<const InterfaceResultFailure*>(&error)) {
        TVMTVCResult r = result->interfaceResult();
        // A result {4, 7} gives result_domain=4 result_code=7, followed by the class the C
        // interface assigns to it.
        return requestPart(result->openDiagnosticID()) +
               " origin=TVCSectorFailure result_domain=" + std::to_string(r.domain) +
               " result_code=" + std::to_string(r.code) + " failure_class=" + tvm_tvc_diagnostic_failure_class(r);
    }
    if (const auto* storage = dynamic_cast<const StorageError*>(&error)) return storageErrorPart(*storage);
    // Every error of the engine declares its own domain and code.
    if (const auto* declared = dynamic_cast<const Error*>(&error))
        return std::string(" origin=NSError domain=") + domainClass(declared->errorDomain()) +
               " code=" + std::to_string(declared->errorCode());
    // Reached by exceptions from outside the engine's own types, for example std::bad_alloc.
    return std::string(" origin=") + kProgramErrorOrigin + " original_code=unavailable";
}

}  // namespace

// Each part after the stage starts with a space, so they join without separators. A notAStorage
// error at nativeOpen shown as other gives "stage=nativeOpen presentation=other
// origin=StorageError kind=notAStorage".
std::string StorageOpenDiagnostics::failureLine(Stage stage, const std::exception& error,
                                                std::optional<Presentation> presentation) {
    std::string line = "stage=" + std::string(rawValue(stage));
    if (presentation) line += " presentation=" + std::string(rawValue(*presentation));
    return line + originPart(error);
}

void StorageOpenDiagnostics::record(Stage stage, const std::exception& error,
                                    std::optional<Presentation> presentation) {
    // Building the line allocates and can throw; emit itself is noexcept. Callers may therefore
    // use this while handling another error.
    try {
        emit(failureLine(stage, error, presentation), true);
    } catch (...) {
        // A lost line never fails its caller.
    }
}

// The answer comes from the failure's type and numbers, not from its text. For an interface result
// only domain 6, a file system that refuses writing, with code 1 or 2 counts: {6, 2} gives true,
// {6, 3} and {2, 1} give false.
bool StorageOpenDiagnostics::needsNTFSWriteRecovery(const std::exception& error) noexcept {
    if (const auto* ntfs = dynamic_cast<const NTFSOpenFailure*>(&error)) return ntfs->isNTFSWriteStateFailure();
    if (const auto* result = dynamic_cast<const InterfaceResultFailure*>(&error)) {
        TVMTVCResult r = result->interfaceResult();
        return r.domain == 6 && (r.code == 1 || r.code == 2);
    }
    return false;
}

}  // namespace tessarine
