/*
 * Drives local mounts against a fixture with a fake behind it and checks what an attempt returns
 * and what it leaves behind: the volume list, the guard lease, the in-use mark and the
 * reservation. Route scenarios queue answers or errors in the fake, call run() and inspect the
 * resulting volume or exception. Exit scenarios can instead set the attempt's step and marks by
 * hand and call exitWith(), which fails the attempt at that step without walking the route up to
 * it. The fake's call record shows which operations ran, how often and in which order. Mark, lease
 * and manager belong to the fixture, so each scenario builds its own.
 */
#include <gtest/gtest.h>

#include "app/volumes/native/native_route_texts.h"
#include "engine/interface/diagnostics/storage_open_diagnostics.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/interface/errors/tvc_sector_failure.h"
#include "platform/log/unified_log.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/local_mount_route_fixture.h"
#include "tests/support/unified_log_capture.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;
using testing::guardLease;
using testing::hiddenCreationError;
using testing::kProtectionText;
using testing::kStoragePath;
using testing::linesStartingWith;
using testing::logLines;
using testing::mountError;
using testing::routeErrorText;
using testing::RouteFixture;
using testing::vettedSource;

// The successful path from start to finish: the returned volume, the manager's list, the lease
// table and the recorded call order must all agree. The old entry added first shares the container
// path, so a list of two at the end would mean it was not replaced.
TEST(LocalMountRoute, FileRouteRecordsActivatesAndEndsTheAttemptOnce) {
    RouteFixture fixture;
    // A stale entry of the same container gives way.
    fixture.manager().appendVolume(testing::mountedVolume("old", kStoragePath, "/media/u/old"));
    // Leaves the choice open, so that the reveal counted at the end can come only from the
    // setting's default and not from the request.
    fixture.attempt.request.reveal = std::nullopt;
    fixture.fake().recentContainers.setDefaultValue(std::vector<StorageURL>{StorageURL::fileURL(kStoragePath)});

    auto outcome = fixture.run();
    ASSERT_TRUE(outcome.volume) << routeErrorText(outcome.error);
    const MountedVolume& volume = *outcome.volume;
    EXPECT_EQ(volume.id, fixture.identifier);
    EXPECT_EQ(volume.name, "Team Files");
    EXPECT_EQ(volume.containerPath, kStoragePath);
    EXPECT_EQ(volume.mountPoint, "/media/u/Team Files");
    EXPECT_EQ(volume.attachedDisk, std::nullopt);
    EXPECT_FALSE(volume.readOnly);
    EXPECT_EQ(volume.inUseMark, inUseMarkForThisMachine("Test Computer"));  // the mark the route wrote
    // The mark is compared in two places: the volume carries a copy, and the fixture holds what
    // the container itself now bears.
    EXPECT_EQ(fixture.mark, volume.inUseMark);
    ASSERT_EQ(fixture.manager().volumes().size(), 1u);
    EXPECT_EQ(fixture.manager().volumes()[0], volume);
    // The lease is filed under the volume's key and must be the very one the attempt brought
    // along, since a later release has to find it there.
    EXPECT_EQ(fixture.manager().storageGuardLeases().at(volume.key()), *fixture.attempt.lease);
    EXPECT_EQ(fixture.manager().recentContainers().size(), 1u);
    fixture.expectAttemptEnded();

    const std::vector<std::string> order = fixture.fake().memberNames();
    // Gives the index of the first call with that name, or order.size() if there was none. A
    // missing name on the left of a comparison therefore fails it, because no index on the right
    // can be larger than order.size().
    auto position = [&](const std::string& member) {
        return std::find(order.begin(), order.end(), member) - order.begin();
    };
    // Password, then the mark, the identifier, registration, mount, activation.
    EXPECT_LT(position("verifyPassword"), position("setBusiedName"));
    EXPECT_LT(position("setBusiedName"), position("identifier"));
    EXPECT_LT(position("identifier"), position("register"));
    EXPECT_LT(position("register"), position("mountPathResource"));
    EXPECT_LT(position("mountPathResource"), position("guardActivate"));
    EXPECT_LT(position("guardActivate"), position("noteRecent"));
    // An absent reveal request follows "RevealAfterMount", true when unset.
    EXPECT_EQ(fixture.fake().count("reveal"), 1u);
    // After success the mounted volume holds the lease, so a release here would take the guard
    // away from storage that is in use.
    EXPECT_EQ(fixture.fake().count("guardRelease"), 0u);
}

// An explicit false beats the default that reveals the volume. Without a lease the mount still
// succeeds, but there is nothing to activate or to file, so both the call count and the lease
// table stay empty.
TEST(LocalMountRoute, RevealRequestFalseWinsAndNoLeaseMeansNoActivation) {
    RouteFixture fixture({.withLease = false});
    fixture.attempt.request.reveal = false;
    auto outcome = fixture.run();
    ASSERT_TRUE(outcome.volume) << routeErrorText(outcome.error);
    EXPECT_EQ(fixture.fake().count("reveal"), 0u);
    EXPECT_EQ(fixture.fake().count("guardActivate"), 0u);
    EXPECT_TRUE(fixture.manager().storageGuardLeases().empty());
    fixture.expectAttemptEnded();
}

// Each kind of failure in the password check must reach the caller as one user-facing error. The
// check comes before marking and registration, so the lease is the one thing that has to be given
// back through the fake.
TEST(LocalMountRoute, PasswordCheckFailuresAreRecordedAndTranslatedOnce) {
    struct Case {
        std::string label;
        // Throws the failure from inside the fake's password check, so the exception takes the
        // same way out as one from a real check.
        std::function<void()> raise;
        bool readOnly;
        std::function<void(const std::exception_ptr&)> check;
    };
    const std::string name = "Team Files";
    std::vector<Case> cases = {
        {"wrong password", [] { throw StorageError::invalidPassword(); }, false,
         [&](const std::exception_ptr& error) {
             EXPECT_EQ(mountError(error), MountError::invalidPassword(name));
             // Comparing the whole text catches a second translation, which would wrap the
             // finished message in another one while the type could still look right.
             EXPECT_EQ(routeErrorText(error), MountError::invalidPassword(name).description());
         }},
        {"hidden part's password",
         [] {
             throw TVCSectorFailure(TVMTVCResult{4, 3});
         },
         false,
         [](const std::exception_ptr& error) {
             EXPECT_EQ(hiddenCreationError(error), TVCHiddenCreationError::Kind::mainVolumePasswordRequired);
             EXPECT_EQ(routeErrorText(error),
                       "The password belongs to a hidden volume. Enter the main volume password.");
         }},
        {"anything else", [] { throw PlatformError::posix(EIO); }, true,
         [&](const std::exception_ptr& error) {
             EXPECT_EQ(mountError(error), MountError::cannotOpen(name, PlatformError::posix(EIO).description()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RouteFixture fixture;
        fixture.attempt.routeReadOnly = c.readOnly;
        // The callable is stored in the fake and runs later, during run(), so it takes its own
        // copy of the thrower instead of referring to the loop variable.
        fixture.fake().verifyPassword.push([raise = c.raise](std::string, std::string, bool) { raise(); });
        auto outcome = fixture.run();
        ASSERT_FALSE(outcome.volume);
        c.check(outcome.error);
        // Neither registration nor marking may have begun. Otherwise a wrong password would leave
        // traces on a container that was never opened.
        EXPECT_EQ(fixture.fake().count("register"), 0u);
        EXPECT_EQ(fixture.fake().count("setBusiedName"), 0u);
        EXPECT_EQ(fixture.fake().count("guardRelease"), 1u);
        fixture.expectAttemptEnded();
    }
}

// Two refusals that share the code ENOTSUP but differ in form: the first arrives wrapped as
// cannotOpen with the display name, the second as the bare system error.
TEST(LocalMountRoute, KeyFilesOnAnSMBShareAndHeaderBackupsAreRefused) {
    // Key files on an SMB source: no check runs, ENOTSUP becomes cannotOpen.
    RouteFixture smb;
    smb.attempt.smbSource = true;
    smb.attempt.request.keyFiles.emplace_back(std::vector<uint8_t>{1}, TVCKeyFileCapability::Identity{});
    auto outcome = smb.run();
    EXPECT_EQ(mountError(outcome.error),
              MountError::cannotOpen("Team Files", PlatformError::posix(ENOTSUP).description()));
    // A count of zero proves that the refusal came before the check, and was not a failure
    // reported by it.
    EXPECT_EQ(smb.fake().count("verifyPassword"), 0u);
    smb.expectAttemptEnded();

    // A key-block backup on a file route: ENOTSUP itself.
    RouteFixture plain({.path = "/srv/storages/notes.tva"});
    // The second case takes the archive path with a header backup instead of key files. It has its
    // own fixture, so the call counts of the SMB case do not carry over.
    plain.attempt.archive = true;
    plain.attempt.request.headerBackup.emplace(std::vector<uint8_t>{1}, TVCKeyFileCapability::Identity{});
    outcome = plain.run();
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(routeErrorText(outcome.error) == PlatformError::posix(ENOTSUP).description())
        << routeErrorText(outcome.error);
    // An empty result means the exception is not a MountError at all, which together with the text
    // above shows that ENOTSUP passed through unwrapped.
    EXPECT_FALSE(mountError(outcome.error));
    plain.expectAttemptEnded();
}

// Cancellation has to keep its own type, because a caller that received a MountError could not
// tell a withdrawn request from a failed one.
TEST(LocalMountRoute, ACancelledAttemptLeavesBeforeThePasswordCheckUntranslated) {
    // The native route's trial check and the plain file route alike.
    for (const bool native : {true, false}) {
        SCOPED_TRACE(native ? "native route enabled" : "file route only");
        RouteFixture fixture({.nativeTVCEnabled = native});
        std::stop_source stop;
        // Stop is requested before the token is handed over, so the attempt is already cancelled
        // when it starts and the outcome does not depend on timing.
        stop.request_stop();
        fixture.attempt.request.stop = stop.get_token();
        auto outcome = fixture.run();
        ASSERT_FALSE(outcome.volume);
        bool cancelled = false;
        // An exception_ptr does not reveal its type, so it is rethrown and caught. Any other
        // exception leaves the flag false, and the expectation below then prints its text.
        try {
            std::rethrow_exception(outcome.error);
        } catch (const CancellationError&) {
            cancelled = true;
        } catch (...) {
        }
        EXPECT_TRUE(cancelled) << routeErrorText(outcome.error);
        EXPECT_EQ(fixture.fake().count("verifyPassword"), 0u);
        EXPECT_EQ(fixture.fake().count("register"), 0u);
        // Even an attempt that did no work arrived with a lease, and must hand it back once.
        EXPECT_EQ(fixture.fake().count("guardRelease"), 1u);
        fixture.expectAttemptEnded();
    }
}

// Failures injected after the reservation, through the whole route: the
// error is translated once, this attempt's mark goes (or the previous one is
// put back), the lease goes unless a mounted volume holds it, and the
// reservation and the count end.
TEST(LocalMountExit, FailuresAfterTheReservationGiveBackWhatTheAttemptHeld) {
    const std::string ours = inUseMarkForThisMachine("Test Computer");
    const PlatformError io = PlatformError::posix(EIO);
    // One injected fault with everything expected afterwards. The inject function runs on a fresh
    // fixture before run(), so the fault waits in the fake until the route reaches that call.
    struct Case {
        std::string label;
        std::function<void(RouteFixture&)> inject;
        std::function<void(const std::exception_ptr&)> error;
        std::optional<std::string> markAfter;  // the container's mark when the attempt has ended
        size_t releases;                       // guardRelease calls
        bool volumeStays;
    };
    const std::string name = "Team Files";
    std::vector<Case> cases = {
        {"route fails three times",
         [&](RouteFixture& f) {
             // Set as the default, not queued once, so that every retry fails too; a single queued
             // error would let the second try succeed. The lambda names its return type because a
             // body that only throws would be deduced as void. It refers to the test's own error
             // object, which outlives the fixture.
             f.fake().mountPathResource.setDefault(
                 [&](StorageURL, bool, std::vector<std::string>) -> StorageURL { throw io; });
         },
         [&](const std::exception_ptr& e) {
             EXPECT_EQ(mountError(e), MountError::mountFailed(name, io.description()));
         },
         std::nullopt, 1, false},
        {"identifier unreadable", [&](RouteFixture& f) { f.fake().identifier.pushError(io); },
         [&](const std::exception_ptr& e) { EXPECT_EQ(mountError(e), MountError::unreadable(name, io.description())); },
         std::nullopt, 1, false},
        {"marking fails", [&](RouteFixture& f) { f.fake().normalizeBusyMark.pushError(io); },
         [&](const std::exception_ptr& e) { EXPECT_EQ(routeErrorText(e), io.description()); }, std::nullopt, 1, false},
        {"activation fails, eject succeeds", [&](RouteFixture& f) { f.fake().guardActivate.pushError(io); },
         [&](const std::exception_ptr& e) { EXPECT_EQ(mountError(e), MountError::cannotOpen(name, kProtectionText)); },
         std::nullopt, 2, false},
        {"activation fails, eject fails",
         [&](RouteFixture& f) {
             // Two faults in a row: activation fails, and the eject meant to undo the mount fails
             // as well. The volume is then still mounted, so its entry, its mark and its lease
             // must all stay: markAfter is ours, releases is 0 and volumeStays is true. With a
             // working eject the same activation fault ends with no mark, two release calls and no
             // volume.
             f.fake().guardActivate.pushError(io);
             f.fake().unmountAndEject.pushError(PlatformError::posix(EBUSY));
         },
         [&](const std::exception_ptr& e) { EXPECT_EQ(mountError(e), MountError::cannotOpen(name, kProtectionText)); },
         ours, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RouteFixture fixture;
        c.inject(fixture);
        auto outcome = fixture.run();
        ASSERT_FALSE(outcome.volume);
        c.error(outcome.error);
        EXPECT_EQ(fixture.mark, c.markAfter);
        EXPECT_EQ(fixture.fake().count("guardRelease"), c.releases);
        fixture.expectAttemptEnded();
        EXPECT_EQ(fixture.manager().volumes().size(), c.volumeStays ? 1u : 0u);
        // The lease table follows the volume list: a lease without a volume would never be given
        // back, and a volume without its lease would be mounted unguarded.
        EXPECT_EQ(fixture.manager().storageGuardLeases().size(), c.volumeStays ? 1u : 0u);
        // Keeping the storage after a failed opening is the exceptional outcome, so it must be
        // logged exactly once, and in the other cases not at all.
        const auto retained = linesStartingWith(fixture.log(), "guard verification failed");
        EXPECT_EQ(retained.size(), c.volumeStays ? 1u : 0u);
        if (c.volumeStays) {
            EXPECT_EQ(retained[0],
                      "guard verification failed; normal eject also failed, retaining mounted storage and its guard "
                      "lease");
            // The eject's own failure line comes first.
            EXPECT_EQ(linesStartingWith(fixture.log(), "eject failed: ").size(), 1u);
        }
    }
}

// After another holder's mark was taken over, a failure puts it back, unless
// the container changed meanwhile; a failed restoration is logged.
TEST(LocalMountExit, APreviousHoldersMarkIsRestoredOnlyOverThisAttemptsMark) {
    const std::string ours = inUseMarkForThisMachine("Test Computer");
    // Describes what happens to the container between the takeover and the failure, the mark
    // expected in the end, and whether a failed restoration is logged. Finding someone else's mark
    // or another file is a reason to leave things alone, not a failure, so those rows expect no
    // log line.
    struct Case {
        std::string label;
        std::function<void(RouteFixture&)> inject;
        std::string markAfter;
        bool logged;
    };
    std::vector<Case> cases = {
        {"restored", [](RouteFixture&) {}, "M:Other", false},
        {"re-marked by another computer meanwhile", [](RouteFixture& f) { f.mark = "M:Third"; }, "M:Third", false},
        {"file replaced meanwhile",
         [](RouteFixture& f) {
             // Same path but a different inode: the name now leads to another file. The old mark
             // must not be written into it, so the mark stays as it was.
             StorageSourceAccess replaced = vettedSource(kStoragePath);
             replaced.identity.inode += 1;
             f.fake().sourceAccess.pushValue(replaced);
         },
         ours, false},
        {"write refused", [](RouteFixture& f) { f.fake().setBusiedName.pushError(PlatformError::posix(EROFS)); }, ours,
         true},
        {"read refused", [](RouteFixture& f) { f.fake().busiedName.pushError(PlatformError::posix(EIO)); }, ours, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RouteFixture fixture;
        // Builds by hand the state of an attempt that took over a mark and then failed while
        // mounting: the other holder's mark is remembered, and this attempt's own is both recorded
        // and present on the container.
        fixture.attempt.step = LocalMountStep::route;
        fixture.attempt.previousMark = "M:Other";
        fixture.attempt.ownedMark = ours;
        fixture.attempt.writtenMark = ours;
        fixture.mark = ours;
        // Has to come after the mark is set to ours, or the row that re-marks the container would
        // be overwritten and would test nothing.
        c.inject(fixture);
        const std::exception_ptr error = fixture.exitWith(std::make_exception_ptr(PlatformError::posix(ESTALE)));
        // The original ESTALE comes out in every row. A problem while restoring the mark goes to
        // the log and must not replace the error that ended the attempt.
        EXPECT_EQ(routeErrorText(error), PlatformError::posix(ESTALE).description());
        EXPECT_EQ(fixture.mark, c.markAfter);
        EXPECT_EQ(
            linesStartingWith(fixture.log(), "could not restore the previous in-use mark after failed opening").size(),
            c.logged ? 1u : 0u);
        fixture.expectAttemptEnded();
    }
}

// Every row of the exit table: how a failure at that step is reported, and
// whether the exit removes this attempt's fresh mark or puts back a previous
// holder's. The failure is one POSIX EIO throughout.
TEST(LocalMountExit, EachStepReportsAndGivesBackAsItsRowSays) {
    using S = LocalMountStep;
    const std::string name = "Team Files";
    const PlatformError io = PlatformError::posix(EIO);
    const std::string ours = inUseMarkForThisMachine("Test Computer");
    // The forms in which the same EIO can reach the caller. Unchanged means the exception itself;
    // the other values stand for a MountError of a given kind, checked in the switch below.
    enum class Report { unchanged, protection, unreadable, lockFailed, cannotOpen };
    // The two mark columns apply to different runs: clearsFreshMark when the container had no mark
    // before, restoresPrevious when another holder's was taken over. busyTakeover, for example,
    // has false and true: it restores a previous mark but leaves a fresh one in place.
    struct Row {
        S step;
        Report report;
        bool diagnostics;
        bool clearsFreshMark;
        bool restoresPrevious;
    };
    const std::vector<Row> rows = {
        {S::sourceCheck, Report::unchanged, false, false, false},
        {S::guardReserve, Report::protection, false, false, false},
        {S::probe, Report::unreadable, false, false, false},
        {S::nativeSourceClaim, Report::unchanged, false, false, false},
        {S::nativeMarkRead, Report::lockFailed, false, false, false},
        {S::busyRecheck, Report::unchanged, false, false, false},
        {S::busyAuthentication, Report::unchanged, false, false, false},
        {S::busyTakeover, Report::unchanged, false, false, true},
        {S::nativeOpen, Report::unchanged, false, false, true},
        {S::passwordCheck, Report::cannotOpen, true, false, true},
        {S::markPrecheck, Report::unchanged, false, false, true},
        {S::marking, Report::unchanged, false, false, false},
        {S::identifier, Report::unreadable, false, true, true},
        {S::route, Report::unchanged, false, true, true},
        {S::activation, Report::protection, false, true, true},
    };
    for (const Row& row : rows) {
        // Each of the 15 rows runs twice, once with a fresh mark and once with a replaced one,
        // which makes 30 exits in all.
        for (const bool replacement : {false, true}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(row.step)) + (replacement ? " replacement" : " fresh"));
            // Created inside the loop and before the fixture, so it sees the messages of this one
            // exit and no line from an earlier row can satisfy the search below.
            UnifiedLogCapture capture;
            RouteFixture fixture;
            fixture.attempt.step = row.step;
            if (row.step == S::sourceCheck) {
                // Before the reservation: only the count and the error.
                fixture.manager().endMounting(kStoragePath);
                // Takes the attempt back to the state before it reserved anything: no reservation
                // and no lease. Another path is then registered as mounting, to show that the exit
                // does not end a reservation it does not own.
                fixture.attempt.reserved = false;
                fixture.attempt.lease.reset();
                fixture.manager().beginMounting("/other/path.tvc", "other");
            }
            fixture.mark = ours;
            fixture.attempt.writtenMark = ours;
            // This choice decides which mark column is tested. The replaced case remembers a
            // previous holder, while the fresh case only notes that this attempt did the marking.
            if (replacement) {
                fixture.attempt.previousMark = "M:Other";
                fixture.attempt.ownedMark = ours;
            } else {
                fixture.attempt.markedByThisAttempt = true;
            }
            const std::exception_ptr error = fixture.exitWith(std::make_exception_ptr(io));
            switch (row.report) {
                case Report::unchanged:
                    EXPECT_FALSE(mountError(error));
                    EXPECT_EQ(routeErrorText(error), io.description());
                    break;
                case Report::protection:
                    EXPECT_EQ(mountError(error), MountError::cannotOpen(name, kProtectionText));
                    break;
                case Report::unreadable:
                    EXPECT_EQ(mountError(error), MountError::unreadable(name, io.description()));
                    break;
                case Report::lockFailed:
                    EXPECT_EQ(mountError(error), MountError::lockFailed(name, io.description()));
                    break;
                case Report::cannotOpen:
                    EXPECT_EQ(mountError(error), MountError::cannotOpen(name, io.description()));
                    break;
            }
            // One matching message is enough. Among these steps only passwordCheck is expected to
            // leave such a diagnostic record.
            bool recorded = false;
            for (const std::string& line : capture.messages())
                recorded = recorded || line.find("filePreflight") != std::string::npos;
            EXPECT_EQ(recorded, row.diagnostics);
            // Starts from the mark staying as it is and changes only where the row says so. For
            // identifier the fresh run ends with no mark and the replaced run with "M:Other"; for
            // marking both columns are false, so both runs keep ours.
            std::optional<std::string> expectedMark = ours;
            if (!replacement && row.clearsFreshMark) expectedMark = std::nullopt;
            if (replacement && row.restoresPrevious) expectedMark = "M:Other";
            EXPECT_EQ(fixture.mark, expectedMark);
            // At sourceCheck the lease was reset above, so there is nothing to release; at every
            // other step it is given back once.
            EXPECT_EQ(fixture.fake().count("guardRelease"), row.step == S::sourceCheck ? 0u : 1u);
            if (row.step == S::sourceCheck) {
                // Another attempt's reservation is left alone.
                EXPECT_TRUE(fixture.manager().mounting().contains("/other/path.tvc"));
                // The test ends this reservation itself, since the exit was right to leave it
                // alone.
                fixture.manager().endMounting("/other/path.tvc");
            }
            fixture.expectAttemptEnded();
            // The exit runs once: a second call only rethrows.
            const std::exception_ptr again = fixture.exitWith(std::make_exception_ptr(io));
            // The second call must not translate again. At passwordCheck, for instance, the first
            // call returned cannotOpen, while this one returns the plain EIO text. The release
            // count also has to stay where it was.
            EXPECT_EQ(routeErrorText(again), io.description());
            EXPECT_EQ(fixture.fake().count("guardRelease"), row.step == S::sourceCheck ? 0u : 1u);
        }
    }
}

// The same failure is reported in two ways. A read-only check does not need to write, so it gets
// the ordinary cannotOpen, while a writable one gets the kind that speaks of writing.
TEST(LocalMountExit, NTFSWriteRecoveryIsReportedOnlyForWritableChecks) {
    // An NTFS journal that needs a repair on Windows stands in the way of writing.
    const TVCSectorFailure ntfs(TVMTVCResult{6, 1});
    // Confirms first that this result counts as the NTFS case; if it did not, the comparisons
    // below would be testing an ordinary failure.
    ASSERT_TRUE(StorageOpenDiagnostics::needsNTFSWriteRecovery(ntfs));
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "writable");
        RouteFixture fixture;
        fixture.attempt.step = LocalMountStep::passwordCheck;
        fixture.attempt.routeReadOnly = readOnly;
        const std::exception_ptr error = fixture.exitWith(std::make_exception_ptr(ntfs));
        const std::optional<MountError> reported = mountError(error);
        ASSERT_TRUE(reported);
        EXPECT_EQ(reported->kind(), readOnly ? MountError::Kind::cannotOpen : MountError::Kind::ntfsWriteUnavailable);
        // The write refusal carries the storage-open text, which names the
        // domain of an error that declares its own.
        EXPECT_EQ(reported->reason(),
                  readOnly ? ntfs.description() : ntfs.description() + " (" + ntfs.errorDomain() + ", code 1)");
    }
    // On the way to a marked storage the NTFS test alone decides.
    RouteFixture busy;
    busy.attempt.step = LocalMountStep::busyAuthentication;
    // In the step table EIO leaves busyAuthentication unchanged, so the new kind here comes from
    // the NTFS result and not from the step.
    EXPECT_EQ(mountError(busy.exitWith(std::make_exception_ptr(ntfs)))->kind(), MountError::Kind::ntfsWriteUnavailable);
}

TEST(LocalMountRoute, NativeRouteServesOnlyWhatTheFileRouteCannot) {
    const StorageError unserved = StorageError::fileSystemOpenFailed(4506);
    // Shared by all fixtures in this test and never reset, so each later check gives the running
    // total. A total that has not moved proves the native opener was not called in between.
    int nativeOpens = 0;
    // Stands in for a successful native open. It adds the volume to the manager itself, which is
    // why the native case expects no register call. As a coroutine it reaches its captures through
    // the lambda object, so that object must live until the task has finished.
    auto native = [&](VolumeManager& manager, LocalMountAttempt& attempt) -> QCoro::Task<std::optional<MountedVolume>> {
        ++nativeOpens;
        MountedVolume volume = testing::mountedVolume(attempt.displayName, attempt.containerPath, "/media/u/inner");
        volume.nativeSessionID = randomUuid();
        manager.appendVolume(volume);
        co_return volume;
    };

    // A storage the file route serves never reaches the native route.
    RouteFixture fat({.openNativeSession = native});
    // No error is queued, so the password check passes and the file route completes the mount
    // although a native opener is available.
    ASSERT_TRUE(fat.run().volume);
    EXPECT_EQ(nativeOpens, 0);

    // An inner file system the storage volume cannot serve goes native, and
    // completes without activation (the native open holds the lease).
    RouteFixture ext4({.openNativeSession = native});
    // This one error from the check sends the attempt on to the native route. The following
    // fixtures queue the same error and vary only the conditions around it.
    ext4.fake().verifyPassword.pushError(unserved);
    auto outcome = ext4.run();
    ASSERT_TRUE(outcome.volume) << routeErrorText(outcome.error);
    EXPECT_EQ(nativeOpens, 1);
    EXPECT_TRUE(outcome.volume->nativeSessionID);
    EXPECT_EQ(ext4.fake().count("guardActivate"), 0u);
    EXPECT_EQ(ext4.fake().count("register"), 0u);
    ext4.expectAttemptEnded();

    // Without a lease the native route cannot own the source.
    RouteFixture unleased({.withLease = false, .openNativeSession = native});
    unleased.fake().verifyPassword.pushError(unserved);
    EXPECT_EQ(mountError(unleased.run().error),
              MountError::cannotOpen("Team Files", "Source ownership is unavailable."));
    EXPECT_EQ(nativeOpens, 1);

    // Native route unavailable, or an SMB source: the file route's check
    // failure is reported; off (not root): the reason says what would serve it.
    const MountError fileRoute = MountError::cannotOpen("Team Files", unserved.description());
    RouteFixture unavailable;
    unavailable.fake().verifyPassword.pushError(unserved);
    EXPECT_EQ(mountError(unavailable.run().error), fileRoute);
    // An opener is supplied but the route is switched off. The reason must then name what is
    // lacking, where a fixture with no opener reports the plain file route error.
    RouteFixture off({.nativeTVCEnabled = false, .openNativeSession = native});
    off.fake().verifyPassword.pushError(unserved);
    EXPECT_EQ(mountError(off.run().error), MountError::cannotOpen("Team Files", kNativeRouteNeedsRootText));
    // A system error of the native route is told in words.
    auto stale = [](VolumeManager&, LocalMountAttempt&) -> QCoro::Task<std::optional<MountedVolume>> {
        // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
        // exception is therefore kept in the task and appears when the task is awaited, as it
        // would from a real native open.
        throw PlatformError::posix(ESTALE);
        co_return std::nullopt;
    };
    RouteFixture changed({.openNativeSession = stale});
    changed.fake().verifyPassword.pushError(unserved);
    EXPECT_EQ(mountError(changed.run().error), MountError::cannotOpen("Team Files", nativeMountFailureReason(ESTALE)));
    // A refusal the native route already put in words keeps them, its code nested beneath.
    auto refused = [](VolumeManager&, LocalMountAttempt&) -> QCoro::Task<std::optional<MountedVolume>> {
        throw NativeFailureInWords(EAGAIN, nativeServiceRefusalReason("tooMany"));
        co_return std::nullopt;
    };
    RouteFixture flooded({.openNativeSession = refused});
    flooded.fake().verifyPassword.pushError(unserved);
    // Kept in a variable because it is examined twice: the outer error must show the ready-made
    // wording, and the search for a POSIX code must still find EAGAIN beneath it.
    const std::exception_ptr floodedError = flooded.run().error;
    EXPECT_EQ(mountError(floodedError), MountError::cannotOpen("Team Files", nativeServiceRefusalReason("tooMany")));
    EXPECT_EQ(posixCodeOf(floodedError), EAGAIN);
    RouteFixture smb({.openNativeSession = native});
    smb.attempt.smbSource = true;
    smb.fake().verifyPassword.pushError(unserved);
    EXPECT_EQ(mountError(smb.run().error), fileRoute);
    // The extension's case does not matter.
    RouteFixture capitals({.path = "/srv/storages/SHOUT.TVC", .openNativeSession = native});
    capitals.fake().verifyPassword.pushError(unserved);
    EXPECT_TRUE(capitals.run().volume);
    // The two opens are those of ext4 and capitals. The unleased, switched-off and SMB fixtures
    // had the same opener and never reached it, and the two failing openers do not count.
    EXPECT_EQ(nativeOpens, 2);
}

}  // namespace
}  // namespace tessarine
