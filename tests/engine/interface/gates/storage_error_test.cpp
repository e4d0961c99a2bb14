/*
 * Checks the error values that the storage interface reports: their texts, their POSIX codes, and
 * how engine returns and NTFS diagnostic records turn into them. An engine return goes through
 * fileSDKOpenFailure to a StorageError; a diagnostic record goes through NTFSOpenFailure::from,
 * which gives either a reason with its text or nothing. The tests that look at log output set up a
 * UnifiedLogCapture before the calls under test and read its lines afterwards. Records are zeroed
 * and then filled in, so a field that a test leaves out reads as 0.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "engine/interface/diagnostics/storage_open_diagnostics.h"
#include "engine/interface/errors/ntfs_open_failure.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/log/unified_log.h"
#include "platform/random/random_uuid.h"
#include "tests/support/interface_support.h"
#include "tests/support/unified_log_capture.h"

namespace tessarine {
namespace {

// One row: the error, the exact text expected from both description() and what(), and the code
// expected from posixCode() and from the platform error.
struct ErrorCase {
    StorageError error;
    const char* text;
    int posix;
};

// The number in an engine failure shows up in its text but does not pick the POSIX code: the rows
// with -3, -9, 4, -1 and -7 give EIO alike.
TEST(StorageError, TextsAndPosixCodes) {
    const ErrorCase cases[] = {
        {StorageError::fileSystemOpenFailed(-3),
         "The storage was unlocked, but its file system could not be opened. (file SDK code -3)", EIO},
        {StorageError::openFailed(-9), "open failed (engine code -9)", EIO},
        {StorageError::createFailed(4), "create failed (engine code 4)", EIO},
        {StorageError::closeFailed(-1), "close failed (engine code -1)", EIO},
        {StorageError::notFound("/a/b"), "not found: /a/b", ENOENT},
        {StorageError::alreadyExists("/a"), "already exists: /a", EEXIST},
        {StorageError::notEmpty("/d"), "directory not empty: /d", ENOTEMPTY},
        {StorageError::operationFailed("rename", "/a", -7), "rename failed for /a (engine code -7)", EIO},
        {StorageError::notSupported("x"), "not supported: x", ENOTSUP},
        {StorageError::invalidArgument("y"), "invalid argument: y", EINVAL},
        {StorageError::invalidPassword(), "invalid password", EACCES},
        {StorageError::notAStorage(), "not a Tessarine storage", ENODEV},
        {StorageError::queryInterfaceFailed(), "engine query interface failed", EIO},
        {StorageError::notOpen(), "storage is not open", ENXIO},
        {StorageError::hasOpenFiles(), "storage still has open files", EBUSY},
        {StorageError::readOnly(), "storage is read-only", EROFS},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.text);
        EXPECT_EQ(c.error.posixCode(), c.posix) << c.text;
        // The POSIX form carries a domain and a code but no text and no underlying error, so the
        // sentence has to be taken from description() or what().
        PlatformError posix = c.error.posixError();
        EXPECT_EQ(posix.errorDomain(), "NSPOSIXErrorDomain");
        EXPECT_EQ(posix.errorCode(), c.posix);
        EXPECT_EQ(posix.underlying(), nullptr);
        EXPECT_FALSE(posix.localizedDescription());
        // what() returns a C string, so the characters are compared here; EXPECT_EQ would compare
        // two pointers.
        EXPECT_STREQ(c.error.what(), c.text);
    }
}

TEST(StorageError, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(StorageError::notFound("/a"), StorageError::notFound("/a"));
    EXPECT_NE(StorageError::notFound("/a"), StorageError::notFound("/b"));
    EXPECT_NE(StorageError::notFound("/a"), StorageError::alreadyExists("/a"));
    // The payloads agree and the cases differ, so comparing the number alone would wrongly make
    // these two equal.
    EXPECT_NE(StorageError::openFailed(1), StorageError::createFailed(1));
    // Path and code agree, which leaves the operation name as the one part that can tell these
    // apart.
    EXPECT_NE(StorageError::operationFailed("a", "/p", 1), StorageError::operationFailed("b", "/p", 1));
}

// The returns -4, -3 and -2 have errors of their own. The others tried here fall through to
// openFailed with the number kept, so even 0 comes back as an error and not as success.
TEST(FileSDKOpenFailure, MapsTheEngineReturn) {
    UnifiedLogCapture capture;
    EXPECT_EQ(fileSDKOpenFailure(-4), StorageError::queryInterfaceFailed());
    EXPECT_EQ(fileSDKOpenFailure(-3), StorageError::fileSystemOpenFailed(-3));
    EXPECT_EQ(fileSDKOpenFailure(-2), StorageError::invalidPassword());
    EXPECT_EQ(fileSDKOpenFailure(-5), StorageError::openFailed(-5));
    EXPECT_EQ(fileSDKOpenFailure(0), StorageError::openFailed(0));
    EXPECT_EQ(fileSDKOpenFailure(17), StorageError::openFailed(17));
    auto lines = capture.lines();
    // This has to be an ASSERT, because the checks below index lines[2] and would read past the
    // end of a shorter list.
    ASSERT_EQ(lines.size(), 4u);  // only negative returns are logged
    // Lines come in call order. The logged returns are -4, -3, -2 and -5, so index 2 belongs to
    // the call with -2.
    EXPECT_EQ(lines[2].message, "stage=fileSDKOpen sdk_return=-2");
    EXPECT_EQ(lines[2].level, LogLevel::error);
    EXPECT_EQ(lines[2].category, "tvc-open");
    EXPECT_EQ(lines[2].subsystem, "com.ombrix.tessarinemount.engine");
}

// A record that classifies as a read failure: kind 1 with detail 4, plus errno 5. The tests below
// change one field of a fresh copy to see what that field decides.
TVMNTFSOpenDiagnostic readFailureRecord() {
    TVMNTFSOpenDiagnostic record{};
    record.present = 1;
    record.kind = 1;
    record.detail = 4;
    record.ntfsErrno = 5;
    // The bit sits at the position of the kind value. ClassificationTable leaves this field at 0
    // and still gets readFailure for kind 1, so the reason does not depend on it.
    record.observedKinds = 1u << 1;
    return record;
}

// Both directions are checked, since a reason has to survive being written as text and read back.
// The readiness test expects two of these strings in its log line, so a changed spelling shows up
// there too.
TEST(NTFSOpenFailure, ReasonRawValues) {
    using Reason = NTFSOpenFailure::Reason;
    const std::pair<Reason, const char*> names[] = {
        {Reason::mftIntegrity, "ntfs_mft_integrity_check_failed"},
        {Reason::readFailure, "ntfs_read_failed_cause_unknown"},
        {Reason::unfinishedV2, "ntfs_unfinished_windows_journal_v2"},
        {Reason::unsupportedV2, "ntfs_journal_v2_refused_by_legacy_sdk"},
        {Reason::journalNotValidated, "ntfs_journal_not_validated"},
    };
    for (const auto& [reason, raw] : names) {
        EXPECT_EQ(NTFSOpenFailure::rawValue(reason), raw);
        EXPECT_EQ(NTFSOpenFailure::reasonFromRawValue(raw), reason);
    }
    // The lookup is case-sensitive: the upper-case form of a known string gives no reason instead
    // of a near match.
    EXPECT_FALSE(NTFSOpenFailure::reasonFromRawValue("NTFS_JOURNAL_NOT_VALIDATED"));
    EXPECT_FALSE(NTFSOpenFailure::reasonFromRawValue(""));
}

TEST(NTFSOpenFailure, ReadFailureAndItsText) {
    auto failure = NTFSOpenFailure::from(readFailureRecord(), -5, std::nullopt);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason, NTFSOpenFailure::Reason::readFailure);
    EXPECT_EQ(failure->ntfsErrno, 5);
    EXPECT_EQ(failure->detail, 4u);
    // The record sets neither an MFT record nor a journal version. Both come back empty and not as
    // 0, so a caller can tell an unknown value from a number.
    EXPECT_FALSE(failure->mftRecord);
    EXPECT_FALSE(failure->journalMajor);
    EXPECT_FALSE(failure->isNTFSWriteStateFailure());
    EXPECT_EQ(failure->description(),
              "NTFS read failed. The underlying cause is unknown. (file SDK code=-5; NTFS errno=5) This limited "
              "check does not rule out other damage or guarantee repair.");
    EXPECT_EQ(failure->errorDescription(), failure->description());

    // The SDK code decides before the record does: 0, a positive code and -2 give nothing even
    // with a complete record. Since fileSDKOpenFailure maps -2 to invalidPassword, a wrong
    // password is not reported as an NTFS problem.
    for (int32_t sdk : {0, 7, -2}) EXPECT_FALSE(NTFSOpenFailure::from(readFailureRecord(), sdk, std::nullopt)) << sdk;
    // Having no SDK code is not the same as having code 0: the failure is still made, and its text
    // says that the SDK was not called.
    auto notCalled = NTFSOpenFailure::from(readFailureRecord(), std::nullopt, std::nullopt);
    ASSERT_TRUE(notCalled);
    EXPECT_NE(notCalled->description().find("(file SDK code=not called; NTFS errno=5)"), std::string::npos);

    // With the present flag at 0 the remaining fields count for nothing, although they would
    // describe a read failure.
    TVMNTFSOpenDiagnostic absent = readFailureRecord();
    absent.present = 0;
    EXPECT_FALSE(NTFSOpenFailure::from(absent, -5, std::nullopt));
    // An errno of 0 or below is dropped, but the failure itself remains, which is what lets the
    // check below dereference the result directly.
    for (int32_t errnoValue : {0, -3}) {
        TVMNTFSOpenDiagnostic record = readFailureRecord();
        record.ntfsErrno = errnoValue;
        EXPECT_FALSE(NTFSOpenFailure::from(record, -5, std::nullopt)->ntfsErrno);
    }
}

// Detail is read together with kind: 4 is a read failure under kind 1 but gives nothing under
// kinds 2 and 4. For kind 3 the version can matter as well: detail 6 is unfinishedV2 with version
// 2.0 and nothing with 1.1.
TEST(NTFSOpenFailure, ClassificationTable) {
    using Reason = NTFSOpenFailure::Reason;
    struct Case {
        uint32_t kind, detail, major, minor;
        // No value here means that from() is expected to return no failure.
        std::optional<Reason> reason;
    };
    const Case cases[] = {
        {1, 4, 0, 0, Reason::readFailure},  {1, 5, 0, 0, Reason::readFailure},
        {1, 3, 0, 0, std::nullopt},         {2, 1, 0, 0, Reason::mftIntegrity},
        {2, 3, 0, 0, Reason::mftIntegrity}, {2, 0, 0, 0, std::nullopt},
        {2, 4, 0, 0, std::nullopt},         {3, 6, 2, 0, Reason::unfinishedV2},
        {3, 6, 1, 1, std::nullopt},         {3, 7, 2, 0, Reason::unsupportedV2},
        {3, 7, 2, 1, std::nullopt},         {3, 8, 1, 1, Reason::journalNotValidated},
        {3, 5, 2, 0, std::nullopt},         {4, 4, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        TVMNTFSOpenDiagnostic record{};
        record.present = 1;
        record.kind = c.kind;
        record.detail = c.detail;
        record.journalMajor = c.major;
        record.journalMinor = c.minor;
        auto failure = NTFSOpenFailure::from(record, -1, std::nullopt);
        // Folding a missing failure into an empty optional lets one comparison serve the rows with
        // a reason and the rows without.
        EXPECT_EQ(failure ? std::optional<Reason>(failure->reason) : std::nullopt, c.reason)
            << "kind " << c.kind << " stage " << c.detail;
        // Journal rows also carry their version. Details 6 and 7 count as write-state failures;
        // detail 8, where the journal could not be validated, does not.
        if (failure && c.kind == 3) {
            EXPECT_EQ(failure->journalMajor, c.major);
            EXPECT_EQ(failure->isNTFSWriteStateFailure(), c.detail != 8);
        }
    }
}

TEST(NTFSOpenFailure, ReasonTexts) {
    struct Case {
        uint32_t kind, detail;
        const char* text;
    };
    const Case cases[] = {
        {2, 1, "NTFS metadata integrity check failed for an MFT record."},
        {1, 5, "NTFS read failed. The underlying cause is unknown."},
        {3, 6, "The NTFS journal has version 2.0 and is not marked clean."},
        {3, 7, "This SDK does not allow writing with NTFS journal version 2.0."},
        {3, 8, "The NTFS journal could not be validated."},
    };
    for (const auto& c : cases) {
        TVMNTFSOpenDiagnostic record{};
        record.present = 1;
        record.kind = c.kind;
        record.detail = c.detail;
        // Set for the rows of kinds 1 and 2 as well, whose texts show no trace of it. Detail 8 is
        // accepted here with version 2.0 and in the table above with 1.1, so neither version rules
        // that reason out.
        record.journalMajor = 2;
        auto failure = NTFSOpenFailure::from(record, -7, std::nullopt);
        ASSERT_TRUE(failure) << c.text;
        // With errno at 0 and no record number, the parentheses hold the SDK code alone.
        EXPECT_EQ(failure->description(), std::string(c.text) +
                                              " (file SDK code=-7) This limited check does not rule out other "
                                              "damage or guarantee repair.");
    }
}

TEST(NTFSOpenFailure, MftRecordAndPlatformErrors) {
    TVMNTFSOpenDiagnostic record{};
    record.present = 1;
    record.kind = 2;
    record.detail = 3;
    // With this flag and the number set, the text gains "MFT record=42". ReasonTexts leaves both
    // at 0 for the same kind and gets no such part.
    record.recordKnown = 1;
    record.mftRecord = 42;
    auto id = randomUuid();
    auto failure = NTFSOpenFailure::from(record, -1, id);
    ASSERT_TRUE(failure);
    // The identifier comes from the caller and is carried through unchanged, so a failure can be
    // matched to the diagnostic run it belongs to.
    EXPECT_EQ(failure->diagnosticID, id);
    EXPECT_NE(failure->description().find("(file SDK code=-1; MFT record=42) "), std::string::npos);

    // As a file system error the failure becomes a plain EIO for code that looks at numbers, while
    // the full text stays available both on the error and on its underlying one.
    PlatformError fs = failure->fileSystemError();
    EXPECT_EQ(fs.errorDomain(), "NSPOSIXErrorDomain");
    EXPECT_EQ(fs.errorCode(), EIO);
    EXPECT_EQ(fs.description(), failure->description());
    ASSERT_TRUE(fs.underlying());
    EXPECT_EQ(fs.underlying()->description(), failure->description());

    // Annotating keeps the identity of the error passed in. Domain and code stay those of base, so
    // callers that branch on them see no difference; the NTFS finding is added as a second line of
    // text, and base stays reachable as the underlying error.
    StorageError base = StorageError::openFailed(-1);
    PlatformError annotated = failure->annotating(base);
    EXPECT_EQ(annotated.errorDomain(), base.errorDomain());
    EXPECT_EQ(annotated.errorCode(), base.errorCode());
    EXPECT_EQ(annotated.description(),
              "open failed (engine code -1)\nRead-only NTFS metadata check: " + failure->description());
    ASSERT_TRUE(annotated.underlying());
    EXPECT_EQ(annotated.underlying()->description(), base.description());
}

TEST(StorageOpenDiagnostics, MainThreadHandsLinesToTheUtilityQueue) {
    UnifiedLogCapture capture;
    {
        // The marker ends with the inner block, so the second emit below no longer counts as a
        // main thread call.
        testing::ScopedMainThread mainThread;
        // The second argument picks the level: true is logged as error, false as info.
        StorageOpenDiagnostics::emit("stage=fileSDKOpen sdk_return=-9", true);
    }
    // Waits for the line that was handed over. Without it the order of the two lines would not be
    // settled, and the indexes below depend on that order.
    utilityQueue().drain();
    StorageOpenDiagnostics::emit("schema=2 stage=storage_probe sdk_return=0 detected=container", false);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "stage=fileSDKOpen sdk_return=-9");
    EXPECT_EQ(lines[0].level, LogLevel::error);
    EXPECT_EQ(lines[1].level, LogLevel::info);
}

TEST(StorageCreationPublicationError, PlainCases) {
    using Kind = StorageCreationPublicationError::Kind;
    StorageCreationPublicationError smb(Kind::smbCreationDisabled), exfat(Kind::exfatCreationRequiresGuard);
    EXPECT_EQ(smb, StorageCreationPublicationError(Kind::smbCreationDisabled));
    EXPECT_FALSE(smb == exfat);
    // The code tells the cases apart, 1 here and 0 for the SMB case. It is also part of the text
    // checked below, so renumbering the cases changes the message.
    EXPECT_EQ(exfat.errorCode(), 1);
    EXPECT_EQ(smb.description(),
              "The operation couldn't be completed. (TessarineEngine.StorageCreationPublicationError error 0.)");
}

}  // namespace
}  // namespace tessarine
