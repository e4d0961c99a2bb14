/*
 * Runs the manager's local mount attempt against a fake system and compares the label of the error
 * it ends with. The larger tests share a table: each row breaks one step of a healthy setup and
 * states the expected label, and one runner gives every row a new manager. After the attempt the
 * runner checks that the operation count is unchanged and that no mounting entry, source claim or
 * guard lease remains. The later tests cover an overlay file system, the second look at the source
 * after the reservation, the credential rules and the archive's path into the marking steps.
 */
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <stop_token>

#include "app/volumes/smb_write_policy.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "tests/app/volumes/local_mount_test_support.h"
#include "tests/support/interface_support.h"
#include "tests/support/scoped_mounts.h"

namespace tessarine {
namespace {

using testing::attemptLocalMount;
using testing::errorLabel;
using testing::FakeManager;
using testing::fakeSource;
using testing::localMountRequest;
using testing::posixLabel;
using testing::ScopedOverlay;
using testing::TemporaryFolder;
using testing::testLease;

// The stem of this path, x, is the name that the expected mount errors carry.
constexpr const char* kAdmissionPath = "/nonexistent/store/x.tvc";
// Expected when a reservation fails with a plain exception. The overlay test below fails the
// reservation in the same way and gets a text naming the file system instead.
constexpr const char* kAdmissionProtectionText =
    "Storage protection could not verify this mount. Check Storage File Protection with “tessarine-mount "
    "--storage-guard-status”; “tessarine-mount --set-storage-file-protection on|off” changes it.";

// The fake answers as a healthy local container would.
void healthyStorage(testing::FakeSystem& fake) {
    // These are standing answers. Answers that a row pushes are used first, in order, and later
    // calls fall back to these, so a row spells out only the steps it changes.
    fake.sourceAccess.setDefault(fakeSource);
    // Code 0 stands for a plain container here; the rows use negative codes for something that is
    // no container and 0x10000 for an archive.
    fake.probe.setDefaultValue(StorageSession::ProbeResult{0});
    fake.isSMBSource.setDefaultValue(false);
    // With SMB writes off, a row only has to report an SMB source for its writable request to be
    // refused.
    fake.allowSMBWrites.setDefaultValue(false);
}

// One failure of the attempt. The arrangement runs after the healthy answers are set and before
// the attempt starts, so it may override the fake, the manager or the request.
struct AdmissionRow {
    const char* what;
    std::function<void(FakeManager&, LocalMountRequest&)> arrange;
    std::function<std::string()> expected;
    // True exactly in the rows that push testLease(). A row can fail after the reservation without
    // a lease, as "not a container" does, and then no release is expected.
    bool leased = false;  // a reservation was returned, so exactly one release
};

std::string mountLabel(const MountError& error) { return errorLabel(error); }

// Every failure point of the road before the route, in the order the road
// meets them; rows from `kFirstAfterReservation` on fail after the reservation
// and leave through the exit procedure.
std::vector<AdmissionRow> admissionFailureRows() {
    // Static because the rows' lambdas run after this function has returned; an ordinary local
    // captured by reference would be gone by then.
    static const TVCKeyFileCapability backup({}, {});
    return {
        {"header backup on a writable request", [&](FakeManager&, LocalMountRequest& r) { r.headerBackup = backup; },
         [] { return posixLabel(ENOTSUP); }},
        {"header backup without the native route",
         [&](FakeManager& f, LocalMountRequest& r) {
             // Without this the writable-request rule of the row above would refuse first, with
             // the same ENOTSUP label, and the row would pass without reaching the route check.
             r.readOnly = true;
             r.headerBackup = backup;
             f.fake.nativeTVCEnabled = false;
             // The flag is changed after the fixture has made its manager, so the manager is
             // rebuilt for the attempt to run with the new setting.
             f.rebuild();
         },
         [] { return posixLabel(ENOTSUP); }},
        {"policy being changed",
         [](FakeManager&, LocalMountRequest&) { StorageOperationScope::smbSettingChangeInProgress = true; },
         [] { return errorLabel(SMBAccessPolicyError(SMBAccessPolicyError::Kind::operationInProgress)); }},
        {"cancelled before the path is resolved",
         [](FakeManager&, LocalMountRequest& r) {
             // The source ends with this lambda, but the token shares its stop state, and a stop
             // already requested stays visible through it.
             std::stop_source stop;
             stop.request_stop();
             r.stop = stop.get_token();
         },
         [] { return std::string("cancelled"); }},
        {"application terminating", [](FakeManager& f, LocalMountRequest&) { f.manager->setTerminating(true); },
         [] { return mountLabel(MountError::applicationTerminating()); }},
        {"limit reached",
         [](FakeManager& f, LocalMountRequest&) {
             // Four volumes with paths /other/0.tvc to /other/3.tvc fill the limit of 4. None of
             // them is the requested path, so the count refuses the mount and not a duplicate.
             for (int i = 0; i < 4; ++i) {
                 f.manager->appendVolume(testing::mountedVolume("v", "/other/" + std::to_string(i) + ".tvc", "/mp"));
             }
         },
         [] { return mountLabel(MountError::mountLimitReached(4)); }},
        {"SMB test fails",
         [](FakeManager& f, LocalMountRequest&) { f.fake.isSMBSource.pushError(PlatformError::posix(EIO)); },
         [] { return posixLabel(EIO); }},
        {"SMB with a header backup",
         [&](FakeManager& f, LocalMountRequest& r) {
             // Read-only, so that neither the writable header backup rule nor the SMB write policy
             // can be what refuses this request.
             r.readOnly = true;
             r.headerBackup = backup;
             f.fake.isSMBSource.pushValue(true);
         },
         [] { return posixLabel(ENOTSUP); }},
        {"SMB writes not allowed", [](FakeManager& f, LocalMountRequest&) { f.fake.isSMBSource.pushValue(true); },
         [] { return errorLabel(SMBAccessPolicyError(SMBAccessPolicyError::Kind::writesDisabled)); }},
        {"source refused",
         [](FakeManager& f, LocalMountRequest&) {
             f.fake.sourceAccess.pushError(StorageSourceAccessError(StorageSourceAccessError::Kind::notRegular));
         },
         [] { return errorLabel(StorageSourceAccessError(StorageSourceAccessError::Kind::notRegular)); }},
        {"source vetted with another flag",
         [](FakeManager& f, LocalMountRequest&) {
             // The request is writable, but the answer describes a source vetted as read-only.
             // That mismatch is reported as a changed source, not as a source that was refused.
             f.fake.sourceAccess.push([](StorageURL url, bool) { return fakeSource(url, true); });
         },
         [] { return errorLabel(StorageSourceAccessError(StorageSourceAccessError::Kind::changed)); }},
        {"expected source of another size",
         [](FakeManager&, LocalMountRequest& r) {
             StorageSourceAccess expected = fakeSource(r.url, false);
             // One byte more than the fake source reports is enough: the caller's expected source
             // must match what the attempt finds.
             expected.size += 1;
             r.expectedSource = expected;
         },
         [] { return errorLabel(StorageSourceAccessError(StorageSourceAccessError::Kind::changed)); }},
        {"attached as an image without a mount point",
         [](FakeManager& f, LocalMountRequest&) {
             // Only the path is filled in. An attachment of the same storage blocks the mount even
             // though it has no mount point to show.
             AttachedImage image;
             image.path = kAdmissionPath;
             f.fake.existingTVCMounts.pushValue(std::vector<AttachedImage>{image});
         },
         [] { return posixLabel(EBUSY); }},
        // A diagnostic's reservation ends the mount with its own error.
        {"reservation fails with a POSIX error",
         [](FakeManager& f, LocalMountRequest&) { f.fake.guardReserve.pushError(PlatformError::posix(ETIMEDOUT)); },
         [] { return posixLabel(ETIMEDOUT); }},
        {"reservation cancelled",
         [](FakeManager& f, LocalMountRequest&) { f.fake.guardReserve.pushError(CancellationError()); },
         [] { return std::string("cancelled"); }},
        {"reservation fails",
         [](FakeManager& f, LocalMountRequest&) { f.fake.guardReserve.pushError(std::runtime_error("no reply")); },
         [] { return mountLabel(MountError::cannotOpen("x", kAdmissionProtectionText)); }},
        {"source changed in more than its change time after the reservation",
         [](FakeManager& f, LocalMountRequest&) {
             f.fake.guardReserve.pushValue(testLease());
             // The source is taken twice: this answer serves the look before the reservation, the
             // next one the look after it.
             f.fake.sourceAccess.push(fakeSource);
             f.fake.sourceAccess.push([](StorageURL url, bool readOnly) {
                 StorageSourceAccess source = fakeSource(url, readOnly);
                 // A single nanosecond of modification time counts as a change, because only the
                 // change time may differ between the two looks.
                 source.modificationNanoseconds += 1;
                 return source;
             });
         },
         [] { return errorLabel(StorageSourceAccessError(StorageSourceAccessError::Kind::changed)); }, true},
        {"probe fails",
         [](FakeManager& f, LocalMountRequest&) {
             f.fake.guardReserve.pushValue(testLease());
             // The POSIX error does not come through as it is; it is wrapped as unreadable, with
             // its description as the detail.
             f.fake.probe.pushError(PlatformError::posix(EIO));
         },
         [] { return mountLabel(MountError::unreadable("x", PlatformError::posix(EIO).description())); }, true},
        {"not a container",
         [](FakeManager& f, LocalMountRequest&) { f.fake.probe.pushValue(StorageSession::ProbeResult{-2}); },
         [] { return mountLabel(MountError::notAContainer("x", -2)); }},
        {"claim before the mark refused",
         [](FakeManager& f, LocalMountRequest&) {
             AttachedImage image;
             image.path = kAdmissionPath;
             // The existing mounts are asked for twice. The first answer lets the attempt in, and
             // the second, given just before the marking, shows that the storage was attached in
             // the meantime.
             f.fake.existingTVCMounts.pushValue(std::vector<AttachedImage>{});
             f.fake.existingTVCMounts.pushValue(std::vector<AttachedImage>{image});
         },
         [] { return posixLabel(EBUSY); }},
        {"mark read fails",
         [](FakeManager& f, LocalMountRequest&) { f.fake.busiedName.pushError(PlatformError::posix(EIO)); },
         [] { return mountLabel(MountError::lockFailed("x", PlatformError::posix(EIO).description())); }},
        {"marked, prompt cancelled",
         [](FakeManager& f, LocalMountRequest&) { f.fake.busiedName.pushValue(std::string("M:Other")); },
         [] { return std::string("cancelled"); }},
        {"marked, terminating after the prompt",
         [](FakeManager& f, LocalMountRequest&) {
             f.fake.busiedName.pushValue(std::string("M:Other"));
             // The prompt's answer has to change the manager while the attempt is waiting on it,
             // so the lambda keeps a pointer to the manager that the fixture owns.
             VolumeManager* manager = f.manager.get();
             f.fake.resolveBusyTVC.push([manager](std::string, std::string) {
                 // The user's consent to write does not outweigh a termination that began while
                 // the prompt was open, so the state must be looked at again after the answer.
                 manager->setTerminating(true);
                 return TVCBusyDecision::readWrite;
             });
         },
         [] { return mountLabel(MountError::applicationTerminating()); }},
        {"write-over without a reservation",
         [](FakeManager& f, LocalMountRequest&) {
             f.fake.busiedName.pushValue(std::string("M:Other"));
             // No lease was pushed, so nothing protects the storage. Writing over another
             // computer's mark is then refused with EBUSY, although the prompt allowed it.
             f.fake.resolveBusyTVC.pushValue(TVCBusyDecision::readWrite);
         },
         [] { return posixLabel(EBUSY); }},
        {"write-over, authentication refused",
         [](FakeManager& f, LocalMountRequest&) {
             f.fake.guardReserve.pushValue(testLease());
             f.fake.busiedName.pushValue(std::string("M:Other"));
             f.fake.resolveBusyTVC.pushValue(TVCBusyDecision::readWrite);
             // The engine's own error is expected here, unlike the archive row with a wrong
             // password, which expects a mount error naming the storage.
             f.fake.authenticateBusyTVC.pushError(StorageError::invalidPassword());
         },
         [] { return errorLabel(StorageError::invalidPassword()); }, true},
        {"write-over, the source changed after the prompt",
         [](FakeManager& f, LocalMountRequest&) {
             f.fake.guardReserve.pushValue(testLease());
             f.fake.busiedName.pushValue(std::string("M:Other"));
             f.fake.resolveBusyTVC.pushValue(TVCBusyDecision::readWrite);
             // Three looks at the source: before the reservation, after it, and after the prompt.
             // The first two agree, so only the third can fail the attempt.
             f.fake.sourceAccess.push(fakeSource);
             f.fake.sourceAccess.push(fakeSource);
             f.fake.sourceAccess.push([](StorageURL url, bool readOnly) {
                 StorageSourceAccess source = fakeSource(url, readOnly);
                 // After the prompt even the change time must hold still. The same difference is
                 // accepted in the look right after the reservation, where the guard's flag
                 // explains it.
                 source.changeNanoseconds += 1;
                 return source;
             });
         },
         [] { return errorLabel(StorageSourceAccessError(StorageSourceAccessError::Kind::changed)); }, true},
        {"write-over, computer name unavailable",
         [](FakeManager& f, LocalMountRequest&) {
             f.fake.guardReserve.pushValue(testLease());
             f.fake.busiedName.pushValue(std::string("M:Other"));
             f.fake.resolveBusyTVC.pushValue(TVCBusyDecision::readWrite);
             // The new mark needs this computer's name; when it cannot be read the error comes
             // through unwrapped and the lease is still released.
             f.fake.computerName.pushError(PlatformError::posix(EIO));
         },
         [] { return posixLabel(EIO); }, true},
        {"write-over, mark cannot be fitted",
         [](FakeManager& f, LocalMountRequest&) {
             f.fake.guardReserve.pushValue(testLease());
             f.fake.busiedName.pushValue(std::string("M:Other"));
             f.fake.resolveBusyTVC.pushValue(TVCBusyDecision::readWrite);
             f.fake.normalizeBusyMark.pushError(PlatformError::posix(EINVAL));
         },
         [] { return posixLabel(EINVAL); }, true},
        {"write-over, the mark changed before the claim",
         [](FakeManager& f, LocalMountRequest&) {
             f.fake.guardReserve.pushValue(testLease());
             f.fake.busiedName.pushValue(std::string("M:Other"));
             f.fake.resolveBusyTVC.pushValue(TVCBusyDecision::readWrite);
             // The mark passes through unaltered, so the attempt gets past the fitting step and on
             // to the claim.
             f.fake.normalizeBusyMark.setDefault([](std::string, std::string mark) { return mark; });
             // ESTALE stands for a mark that is no longer the one the user was asked about; the
             // claim's error reaches the caller as it is.
             f.fake.claimBusyTVC.pushError(PlatformError::posix(ESTALE));
         },
         [] { return posixLabel(ESTALE); }, true},
        {"archive on the block-device route",
         [](FakeManager& f, LocalMountRequest&) {
             f.fake.usesBlockDevice = true;
             f.rebuild();
             // Set as the standing answer, not pushed once, so the storage remains an archive
             // however often it is probed.
             f.fake.probe.setDefaultValue(StorageSession::ProbeResult{0x10000});
         },
         [] { return mountLabel(MountError::archiveNeedsFileRoute("x")); }},
        {"archive with key files",
         [&](FakeManager& f, LocalMountRequest& r) {
             f.fake.probe.setDefaultValue(StorageSession::ProbeResult{0x10000});
             // The key file alone makes the difference: the same archive code without it goes on
             // to the password check in the rows below.
             r.keyFiles = {backup};
         },
         [] { return mountLabel(MountError::cannotOpen("x", PlatformError::posix(ENOTSUP).description())); }},
        {"archive with a wrong password",
         [](FakeManager& f, LocalMountRequest&) {
             f.fake.guardReserve.pushValue(testLease());
             f.fake.probe.setDefaultValue(StorageSession::ProbeResult{0x10000});
             f.fake.verifyPassword.pushError(StorageError::invalidPassword());
         },
         [] { return mountLabel(MountError::invalidPassword("x")); }, true},
        {"archive the engine cannot open",
         [](FakeManager& f, LocalMountRequest&) {
             f.fake.guardReserve.pushValue(testLease());
             f.fake.probe.setDefaultValue(StorageSession::ProbeResult{0x10000});
             // An open failure becomes unreadable with the not-a-storage description; the engine's
             // code -1 does not appear in the expected text.
             f.fake.verifyPassword.pushError(StorageError::openFailed(-1));
         },
         [] { return mountLabel(MountError::unreadable("x", StorageError::notAStorage().description())); }, true},
    };
}

// Index of the first row that fails after the reservation; the sixteen rows before it are 0 to 15.
// Adding or removing a row ahead of this point means changing the number too.
constexpr size_t kFirstAfterReservation = 16;

// Runs the half-open range from begin to end. An end beyond the table is cut to its size, so a
// caller may pass SIZE_MAX for the rest.
void runAdmissionRows(size_t begin, size_t end) {
    const std::vector<AdmissionRow> rows = admissionFailureRows();
    // Pins the border between the two halves: row 15 must be the last reservation failure. The
    // std::string makes this compare text and not pointers, and a mismatch leaves the function
    // before any row has run.
    ASSERT_EQ(rows[kFirstAfterReservation - 1].what, std::string("reservation fails"));
    for (size_t index = begin; index < std::min(end, rows.size()); ++index) {
        const AdmissionRow& row = rows[index];
        SCOPED_TRACE(row.what);
        // A new fixture for each row keeps unused pushed answers and appended volumes from
        // reaching the next one.
        FakeManager fixture;
        healthyStorage(fixture.fake);
        LocalMountRequest request = localMountRequest(kAdmissionPath);
        row.arrange(fixture, request);
        // The count is shared by all managers in the process, so the row compares with the value
        // before its attempt and does not assume zero.
        const int64_t countBefore = StorageOperationScope::activeStorageOperations;

        EXPECT_EQ(QCoro::waitFor(attemptLocalMount(*fixture.manager, request)), row.expected());

        // This flag is static and outlives the fixture. Left set by the "policy being changed"
        // row, it would refuse the rows after it as well.
        StorageOperationScope::smbSettingChangeInProgress = false;
        EXPECT_EQ(StorageOperationScope::activeStorageOperations, countBefore);
        EXPECT_TRUE(fixture.manager->mounting().empty());
        EXPECT_TRUE(fixture.manager->localSourceClaims().empty());
        EXPECT_TRUE(fixture.manager->storageGuardLeases().empty());
        // Exactly one release for a lease: none would leave the guard holding the storage, and two
        // would give back something no longer held.
        EXPECT_EQ(fixture.fake.count("guardRelease"), row.leased ? 1u : 0u);
    }
}

TEST(LocalMountAdmission, EveryFailureBeforeTheReservationGivesItsErrorAndLeavesNothingHeld) {
    runAdmissionRows(0, kFirstAfterReservation);
}

TEST(LocalMountAdmission, EveryFailureAfterTheReservationGivesItsErrorAndLeavesNothingHeld) {
    runAdmissionRows(kFirstAfterReservation, SIZE_MAX);
}

// A storage on a file system that neither the flag nor a bind can hold: the
// refused reservation says which file system it is and what to do.
TEST(LocalMountAdmission, ARefusedReservationOnAFileSystemNoProtectionHoldsNamesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "an overlay mount needs root";
    TemporaryFolder folder;
    // Declared after the folder, so it is destroyed first, while the folder it was built on still
    // exists.
    ScopedOverlay overlay(folder.path());
    ASSERT_TRUE(overlay.mounted());
    // A real file is needed here, since the message depends on the file system that the path lies
    // on. The temporary stream closes at the end of the statement, so the content is written
    // before the attempt.
    std::ofstream(overlay.file("x.tvc")) << "storage";
    FakeManager fixture;
    healthyStorage(fixture.fake);
    // The same kind of failure as in the "reservation fails" row; only the location of the file
    // leads to the other message.
    fixture.fake.guardReserve.pushError(std::runtime_error("refused"));
    LocalMountRequest request = localMountRequest(overlay.file("x.tvc"));
    EXPECT_EQ(QCoro::waitFor(attemptLocalMount(*fixture.manager, request)),
              mountLabel(MountError::cannotOpen(
                  "x",
                  "The storage lies on a file system (overlay) whose files storage protection cannot keep "
                  "unchanged while it is mounted: an overlay, or a FUSE file system that a user runs. Copy the "
                  "storage to a local or removable drive and mount the copy.")));
    EXPECT_TRUE(fixture.manager->storageGuardLeases().empty());
}

// The guard's protection flag changes the file's change time, nothing else:
// the mount goes on with the source taken after the reservation.
TEST(LocalMountAdmission, SourceRetakenAfterTheReservationMayDifferInItsChangeTimeOnly) {
    FakeManager fixture;
    healthyStorage(fixture.fake);
    fixture.fake.guardReserve.pushValue(testLease());
    fixture.fake.sourceAccess.push(fakeSource);
    fixture.fake.sourceAccess.push([](StorageURL url, bool readOnly) {
        StorageSourceAccess source = fakeSource(url, readOnly);
        // Ten seconds on the change time alone, with size and modification time equal, must count
        // as the same source.
        source.changeSeconds += 10;
        return source;
    });
    // This error can only come from the probe, which lies behind the comparison, so seeing it
    // proves that the retaken source was accepted.
    fixture.fake.probe.pushError(PlatformError::posix(EIO));  // ends the attempt right after the retake

    EXPECT_EQ(QCoro::waitFor(attemptLocalMount(*fixture.manager, localMountRequest(kAdmissionPath))),
              errorLabel(MountError::unreadable("x", PlatformError::posix(EIO).description())));
    // Two looks, one on each side of the reservation; a single one would mean that nothing was
    // compared.
    EXPECT_EQ(fixture.fake.count("sourceAccess"), 2u);
    EXPECT_EQ(fixture.fake.count("prepareFileSystemExtension"), 1u);
    EXPECT_EQ(fixture.fake.count("guardRelease"), 1u);

    // A size change is no protection flag.
    FakeManager grown;
    healthyStorage(grown.fake);
    grown.fake.guardReserve.pushValue(testLease());
    grown.fake.sourceAccess.push(fakeSource);
    grown.fake.sourceAccess.push([](StorageURL url, bool readOnly) {
        StorageSourceAccess source = fakeSource(url, readOnly);
        source.changeSeconds += 10;
        // The change time moves as in the accepted case above, so the 512 bytes of growth must be
        // what refuses the source.
        source.size += 512;
        return source;
    });
    EXPECT_EQ(QCoro::waitFor(attemptLocalMount(*grown.manager, localMountRequest(kAdmissionPath))),
              errorLabel(StorageSourceAccessError(StorageSourceAccessError::Kind::changed)));
    // The comparison stops the attempt before the storage is probed, and the lease already taken
    // is still given back once.
    EXPECT_EQ(grown.fake.count("probe"), 0u);
    EXPECT_EQ(grown.fake.count("guardRelease"), 1u);
    EXPECT_TRUE(grown.manager->mounting().empty());
}

// The rules on which credentials each kind of storage takes.
TEST(LocalMountAdmission, ProbeKindsAndCredentialRules) {
    const TVCKeyFileCapability key({}, {});
    // One storage and the credentials offered with it. Several rows expect the same ENOTSUP, so
    // each is set up to break a single rule, which the label names.
    struct Row {
        const char* what;
        const char* path;
        int32_t code;
        size_t privateKeys;
        bool smb;
        bool headerBackup;
        std::string expected;
    };
    const std::string enotsup = posixLabel(ENOTSUP);
    const std::vector<Row> rows = {
        {"negative code", "/n/y.tvc", -7, 0, false, false, errorLabel(MountError::notAContainer("y", -7))},
        {"archive with a header backup", "/n/y.tvc", 0x10000, 0, false, true, enotsup},
        {"private keys with an archive", "/n/y.tva", 0x10000, 1, false, false, enotsup},
        {"private keys from an SMB share", "/n/y.tvc", 0, 1, true, false, enotsup},
        {"seventeen private keys", "/n/y.tvc", 0, 17, false, false, enotsup},
        {"private keys on a .TVA name", "/n/y.TVA", 0, 1, false, false, enotsup},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FakeManager fixture;
        healthyStorage(fixture.fake);
        fixture.fake.probe.setDefaultValue(StorageSession::ProbeResult{row.code});
        fixture.fake.isSMBSource.setDefaultValue(row.smb);
        // SMB writes are allowed here so that the write policy cannot be what refuses the SMB row.
        fixture.fake.allowSMBWrites.setDefaultValue(true);
        // Header backups and the SMB row go in read-only. A writable header backup would be
        // refused before the probe, and the rule under test would not be reached.
        LocalMountRequest request = localMountRequest(row.path, row.headerBackup || row.smb);
        // Puts that many copies of one key into the request; 0 leaves the list empty. In the row
        // with seventeen the code, the name and the source are all ordinary, so only the number of
        // keys is at fault.
        request.privateKeys.assign(row.privateKeys, key);
        if (row.headerBackup) request.headerBackup = key;
        EXPECT_EQ(QCoro::waitFor(attemptLocalMount(*fixture.manager, request)), row.expected);
        // The refusal must come before any password work and before the mark is read, so a wrong
        // combination costs no key derivation and leaves the storage untouched.
        EXPECT_EQ(fixture.fake.count("verifyPassword"), 0u);
        EXPECT_EQ(fixture.fake.count("busiedName"), 0u);
        EXPECT_TRUE(fixture.manager->mounting().empty());
    }
}

// An archive with its password verified goes on at the file route's marking,
// with the read-only flag it was verified with; an archive is marked even
// when opened read-only.
TEST(LocalMountAdmission, AnArchiveJoinsTheFileRouteAfterItsOwnPasswordCheck) {
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "read-write");
        FakeManager fixture;
        healthyStorage(fixture.fake);
        fixture.fake.probe.setDefaultValue(StorageSession::ProbeResult{0x10000});
        // Handing the mark back unchanged lets the expected list show the very text that the
        // manager asked for.
        fixture.fake.normalizeBusyMark.setDefault([](std::string, std::string mark) { return mark; });
        // The first step after the marking that this test can fail. It also makes the attempt take
        // its own mark off again, which the last entry of the list shows.
        fixture.fake.identifier.pushError(PlatformError::posix(EIO));  // ends it after the marking
        EXPECT_EQ(QCoro::waitFor(attemptLocalMount(*fixture.manager, localMountRequest("/n/a.tva", readOnly))),
                  errorLabel(MountError::unreadable("a", PlatformError::posix(EIO).description())));
        std::vector<std::string> road;
        for (const testing::FakeCall& call : fixture.fake.calls()) {
            if (call.member == "verifyPassword" || call.member == "setBusiedName" || call.member == "busiedName" ||
                call.member == "clearOwnedBusyMark") {
                // Picks the one argument worth comparing: index 0, the path, for busiedName; index
                // 2, the read-only flag, for verifyPassword; index 1, the mark, for the two calls
                // that set and clear it.
                road.push_back(call.member + " " +
                               call.arguments[call.member == "busiedName" ? 0 : 1 + (call.member == "verifyPassword")]);
            }
        }
        const std::string flag = readOnly ? "true" : "false";
        // The order matters as much as the content: password first, then the look at the existing
        // mark, then setting it. The mark cleared is the same one that was set, in both modes.
        EXPECT_EQ(road,
                  (std::vector<std::string>{"verifyPassword " + flag, "busiedName /n/a.tva",
                                            "setBusiedName M:Test-Compute", "clearOwnedBusyMark M:Test-Compute"}));
    }
}

}  // namespace
}  // namespace tessarine
