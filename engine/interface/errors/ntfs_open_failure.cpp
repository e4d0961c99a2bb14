/*
 * Turns a raw NTFS diagnostic record into a typed failure and words it for people.
 * NTFSOpenFailure::from decides whether the record counts, has classify pick the reason and copies
 * the values that are known. The reason then selects a row of kReasons, which gives the stable raw
 * name and the sentence that description starts with. annotating and fileSystemError wrap that
 * description in platform errors.
 */
#include "engine/interface/errors/ntfs_open_failure.h"

#include <cerrno>

namespace tessarine {
namespace {

constexpr uint32_t kReadFailure = 1, kMftIntegrity = 2, kJournal = 3;

struct ReasonName {
    NTFSOpenFailure::Reason reason;
    std::string_view raw;
    const char* text;
};

// Rows must stand in the numeric order of Reason starting at 0, because nameOf uses the enum value
// as the index.
constexpr ReasonName kReasons[] = {
    {NTFSOpenFailure::Reason::mftIntegrity, "ntfs_mft_integrity_check_failed",
     "NTFS metadata integrity check failed for an MFT record."},
    {NTFSOpenFailure::Reason::readFailure, "ntfs_read_failed_cause_unknown",
     "NTFS read failed. The underlying cause is unknown."},
    {NTFSOpenFailure::Reason::unfinishedV2, "ntfs_unfinished_windows_journal_v2",
     "The NTFS journal has version 2.0 and is not marked clean."},
    {NTFSOpenFailure::Reason::unsupportedV2, "ntfs_journal_v2_refused_by_legacy_sdk",
     "This SDK does not allow writing with NTFS journal version 2.0."},
    {NTFSOpenFailure::Reason::journalNotValidated, "ntfs_journal_not_validated",
     "The NTFS journal could not be validated."},
};

const ReasonName& nameOf(NTFSOpenFailure::Reason reason) { return kReasons[static_cast<size_t>(reason)]; }

// Kind and detail must fit together, or no reason is given. Kind 3 with detail 6 is unfinishedV2
// for journal version 2.0, but yields nothing for version 1.1.
std::optional<NTFSOpenFailure::Reason> classify(const TVMNTFSOpenDiagnostic& record) {
    using Reason = NTFSOpenFailure::Reason;
    bool journal20 = record.journalMajor == 2 && record.journalMinor == 0;
    switch (record.kind) {
        case kReadFailure:
            if (record.detail == 4 || record.detail == 5) return Reason::readFailure;
            break;
        case kMftIntegrity:
            if (record.detail >= 1 && record.detail <= 3) return Reason::mftIntegrity;
            break;
        case kJournal:
            if (record.detail == 6 && journal20) return Reason::unfinishedV2;
            if (record.detail == 7 && journal20) return Reason::unsupportedV2;
            if (record.detail == 8) return Reason::journalNotValidated;
            break;
        default:
            break;
    }
    return std::nullopt;
}

}  // namespace

std::string_view NTFSOpenFailure::rawValue(Reason reason) noexcept { return nameOf(reason).raw; }

// Needs an exact match with a raw name; other text yields nothing.
std::optional<NTFSOpenFailure::Reason> NTFSOpenFailure::reasonFromRawValue(std::string_view text) noexcept {
    for (const auto& name : kReasons)
        if (name.raw == text) return name.reason;
    return std::nullopt;
}

std::optional<NTFSOpenFailure> NTFSOpenFailure::from(const TVMNTFSOpenDiagnostic& record,
                                                     std::optional<int32_t> sdkReturn,
                                                     std::optional<Uuid> diagnosticID) {
    if (record.present != 1) return std::nullopt;
    // A return of 0 or more, or -2, rules this failure out whatever the record says. A missing
    // return does not: it means the SDK was not called.
    if (sdkReturn && (*sdkReturn >= 0 || *sdkReturn == -2)) return std::nullopt;
    auto reason = classify(record);
    if (!reason) return std::nullopt;
    NTFSOpenFailure failure(*reason);
    failure.sdkReturn = sdkReturn;
    failure.diagnosticID = diagnosticID;
    // Values the record does not vouch for stay unset, so description leaves them out instead of
    // printing a misleading 0.
    if (record.ntfsErrno > 0) failure.ntfsErrno = record.ntfsErrno;
    failure.detail = record.detail;
    failure.observedKinds = record.observedKinds;
    if (record.recordKnown == 1) failure.mftRecord = record.mftRecord;
    if (record.kind == kJournal) {
        failure.journalMajor = record.journalMajor;
        failure.journalMinor = record.journalMinor;
    }
    return failure;
}

// With an SDK return of -1, errno 5 and no known record, the middle part reads "(file SDK code=-1;
// NTFS errno=5)".
std::string NTFSOpenFailure::description() const {
    std::string text = nameOf(reason).text;
    text += " (file SDK code=";
    text += sdkReturn ? std::to_string(*sdkReturn) : "not called";
    if (ntfsErrno) text += "; NTFS errno=" + std::to_string(*ntfsErrno);
    if (mftRecord) text += "; MFT record=" + std::to_string(*mftRecord);
    text += ") This limited check does not rule out other damage or guarantee repair.";
    return text;
}

// Domain and code stay those of the given error, so callers that match on them see no difference;
// only the text grows.
PlatformError NTFSOpenFailure::annotating(const Error& error) const {
    std::string text = error.description() + "\nRead-only NTFS metadata check: " + description();
    return PlatformError(error.errorDomain(), error.errorCode(), std::move(text), error.copy());
}

PlatformError NTFSOpenFailure::fileSystemError() const {
    // The code is EIO for every reason; the NTFS errno, when known, appears only in the text.
    return PlatformError(kPOSIXErrorDomain, EIO, description(), copy());
}

}  // namespace tessarine
