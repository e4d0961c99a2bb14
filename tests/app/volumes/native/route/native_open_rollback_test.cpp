/*
 * Makes native opens fail at a chosen operation and checks both the error that comes out and what
 * the manager still holds afterwards. Each test plans failures in the fixture's operations under
 * "<session>:<operation>", runs one open and reads its outcome. The inspecting session runs before
 * the mounting one, so the prefix decides how far the open gets. A rollback that succeeds must
 * leave no volume and no base name; one that fails must leave both, with the session and its lease
 * still registered.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <stop_token>

#include "base/errors/cancellation_error.h"
#include "engine/interface/errors/ntfs_open_failure.h"
#include "engine/interface/errors/tvc_sector_failure.h"
#include "tests/app/volumes/native/route/native_open_support.h"

namespace tessarine {
namespace {

using namespace testing;

std::exception_ptr sectorFailure(int32_t domain, int32_t code) {
    return std::make_exception_ptr(TVCSectorFailure(TVMTVCResult{domain, code}));
}

// A finding of the NTFS inspection, by the driver's record kind and detail.
NTFSOpenFailure ntfsFinding(uint32_t kind, uint32_t detail) {
    TVMNTFSOpenDiagnostic record{};
    record.present = 1;
    record.kind = kind;
    record.detail = detail;
    record.journalMajor = 2;
    record.journalMinor = 0;
    // The result is dereferenced unchecked, so the record must be one that from() accepts.
    return *NTFSOpenFailure::from(record, std::nullopt, std::nullopt);
}

// What a failed open becomes, first match wins: the hidden part's password,
// a wrong password, a container without sector capability (handed to the
// file route), else the open's own error.
TEST(NativeOpenRollback, AFailedOpenBecomesTheErrorTheUserSees) {
    const TVCKeyFileCapability backup({'k'}, TVCKeyFileCapability::Identity{});
    const std::string capabilityLine =
        "sector capability unavailable: TVC sector result domain=3 code=7; trying file preflight";
    // One planned failure and its expected result. failing must match a recorded call name
    // exactly, or the failure never fires.
    struct Case {
        const char* name;
        const char* failing;
        std::exception_ptr failure;
        bool headerBackup;
        bool cancelAtFailure;
        // "" for a hand-over to the file route.
        std::function<bool(const std::exception_ptr&)> expected;
        bool capabilityLogged;
    };
    auto isMainVolume = [](const std::exception_ptr& e) {
        return hiddenCreationError(e) == TVCHiddenCreationError::Kind::mainVolumePasswordRequired;
    };
    auto isInvalidPassword = [](const std::exception_ptr& e) {
        // The error names the container by its file name without the extension:
        // /srv/a/Projects.tvc becomes "Projects".
        return mountError(e) == MountError::invalidPassword("Projects");
    };
    auto isSector = [](const std::exception_ptr& e) {
        // Rethrowing a null exception_ptr is undefined, and an open that hands over to the file
        // route ends with no error at all.
        if (!e) return false;
        try {
            std::rethrow_exception(e);
        } catch (const TVCSectorFailure& failure) {
            return failure.domain == 3 && failure.code == 7;
        } catch (...) {
            return false;
        }
    };
    auto isCancelled = [](const std::exception_ptr& e) { return describe(e) == "cancelled"; };
    // A hand-over is the absence of an error; the check in the loop that there is no volume either
    // tells it from a successful open.
    auto none = [](const std::exception_ptr& e) { return !e; };
    // Domain 4 code 3 asks for the main volume's password and 2/14 reports a wrong one, whether it
    // comes at register or only at attachImage. 3/7 ends without an error and with one log line,
    // from either session. With a header backup the same 3/7 comes out unchanged, and with a stop
    // requested it becomes a cancellation; neither of these logs the line.
    const Case cases[] = {
        {"hidden part opened", "mount:register", sectorFailure(4, 3), false, false, isMainVolume, false},
        {"wrong password", "mount:register", sectorFailure(2, 14), false, false, isInvalidPassword, false},
        {"wrong password late", "mount:attachImage", sectorFailure(2, 14), false, false, isInvalidPassword, false},
        {"no sector capability", "mount:register", sectorFailure(3, 7), false, false, none, true},
        {"no sector capability while inspecting", "inspect:mountService", sectorFailure(3, 7), false, false, none,
         true},
        {"no sector capability with a backup", "mount:register", sectorFailure(3, 7), true, false, isSector, false},
        {"no sector capability, cancelled", "mount:register", sectorFailure(3, 7), false, true, isCancelled, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeOpenFixture f;
        f.operations.failures[c.failing] = c.failure;
        if (c.cancelAtFailure) {
            // The hook runs before the call's turn and the failure is thrown after it, so the stop
            // is already requested when the open sees the 3/7 failure. That order is what puts
            // cancellation ahead of the hand-over.
            f.operations.onCall = [&f, &c](const std::string& call) {
                if (call == c.failing) f.stop.request_stop();
            };
        }
        // The second argument is the read-only flag, so the header backup case is also a read-only
        // open.
        NativeOpenRequest r = f.request("/srv/a", c.headerBackup);
        if (c.headerBackup) r.headerBackup = backup;
        const auto outcome = f.open(r);
        EXPECT_FALSE(outcome.volume);
        EXPECT_TRUE(c.expected(outcome.error)) << describe(outcome.error);
        // Compares the whole list of matching lines, so a line logged twice fails as surely as a
        // missing one.
        EXPECT_EQ(linesStartingWith(f.log(), "sector capability unavailable"),
                  c.capabilityLogged ? std::vector<std::string>{capabilityLine} : std::vector<std::string>{});
        // Nothing stays: the failed session was closed by its own open.
        EXPECT_TRUE(f.manager().volumes().empty());
        EXPECT_TRUE(f.manager().nativeMountBaseNames().empty());
        // Availability is reported as true and then false exactly once, also when the open fails.
        EXPECT_EQ(f.availability, (std::vector<bool>{true, false}));
        // Cutting at the first colon drops the session name, so "inspect:persist:closed" and
        // "mount:persist:closed" both pass. The last call must contain a colon, otherwise substr
        // throws.
        EXPECT_EQ(f.operations.calls.back().substr(f.operations.calls.back().find(':')), ":persist:closed");
    }
}

// A read-only open that failed with its image attached may be a damaged
// NTFS volume: the inspection's finding annotates the error when the volume
// is damaged, and changes nothing otherwise.
TEST(NativeOpenRollback, AReadOnlyFailureAsksTheNTFSInspection) {
    // inspected and annotated are separate because the inspection may run and still leave the
    // error as it was.
    struct Case {
        const char* name;
        const char* failing;
        int code;  // of the open's POSIX error
        bool readOnly;
        std::function<void(FakeSystem&)> inspection;
        bool inspected;
        bool annotated;
    };
    const auto finds = [](uint32_t kind, uint32_t detail) {
        // Captured by value, since this lambda runs long after finds has returned and its
        // parameters are gone.
        return [kind, detail](FakeSystem& fake) {
            fake.nativeNTFSInspection.setDefaultValue(std::optional<NTFSOpenFailure>(ntfsFinding(kind, detail)));
        };
    };
    const auto nothing = [](FakeSystem& fake) {
        fake.nativeNTFSInspection.setDefaultValue(std::optional<NTFSOpenFailure>());
    };
    const auto fails = [](FakeSystem& fake) { fake.nativeNTFSInspection.pushError(PlatformError::posix(EACCES)); };
    // The inspection is expected only for a read-only open that fails with EIO at attachImage or
    // later. Each of the last three rows breaks one of these conditions: read-write, a failure at
    // mountService, and EBUSY. Among the inspected rows, findings 2/1 and 1/4 annotate the error,
    // while 3/6, no finding and a failing inspection leave it alone; the inspection's own EACCES
    // must not replace the EIO.
    const Case cases[] = {
        {"damaged MFT", "mount:attachImage", EIO, true, finds(2, 1), true, true},
        {"unreadable volume", "mount:mountNativeVolumes", EIO, true, finds(1, 4), true, true},
        {"unfinished journal", "mount:attachImage", EIO, true, finds(3, 6), true, false},
        {"nothing found", "mount:attachImage", EIO, true, nothing, true, false},
        {"inspection failed", "mount:attachImage", EIO, true, fails, true, false},
        {"read-write", "mount:mountNativeVolumes", EIO, false, finds(2, 1), false, false},
        {"before the image", "mount:mountService", EIO, true, finds(2, 1), false, false},
        {"not a read failure", "mount:attachImage", EBUSY, true, finds(2, 1), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeOpenFixture f(true);
        f.fake().nativeFilesystems.setDefaultValue(std::vector<std::string>{"ext4"});
        c.inspection(f.fake());
        // Filed under one operation of the mounting session, so the inspecting session before it
        // runs through undisturbed.
        f.operations.failures[c.failing] = std::make_exception_ptr(PlatformError::posix(c.code));
        const auto outcome = f.open(f.request("/srv/a", c.readOnly));
        EXPECT_EQ(f.fake().count("nativeNTFSInspection"), c.inspected ? 1u : 0u);
        ASSERT_TRUE(outcome.error);
        try {
            std::rethrow_exception(outcome.error);
        } catch (const PlatformError& error) {
            // Annotated: the same domain and code with the finding in its text.
            EXPECT_EQ(error.errorDomain(), kPOSIXErrorDomain);
            EXPECT_EQ(error.errorCode(), c.code);
            // Compared with a fresh error of the same code, so the test notices that text was
            // added without fixing its wording. It works both ways: an unexpected annotation fails
            // too.
            EXPECT_EQ(error.description() != PlatformError::posix(c.code).description(), c.annotated)
                << error.description();
        } catch (...) {
            ADD_FAILURE() << describe(outcome.error);
        }
        EXPECT_TRUE(f.manager().nativeMountBaseNames().empty());
    }
}

// The inspection runs under the open's stop: an open stopped meanwhile ends
// cancelled, whatever the inspection would have found.
TEST(NativeOpenRollback, AStopDuringTheInspectionReachesItAndCancelsTheOpen) {
    NativeOpenFixture f(true);
    f.fake().nativeFilesystems.setDefaultValue(std::vector<std::string>{"ext4"});
    bool stopSeen = false;
    f.fake().nativeNTFSInspection.push([&](StorageURL, StorageSourceAccess, std::string, auto, auto, auto,
                                           std::stop_token stop) -> std::optional<NTFSOpenFailure> {
        // Reading the token before and after the request proves that this request tripped it. With
        // a token from another source stopSeen stays false, the script returns a finding and the
        // checks below fail.
        const bool before = stop.stop_requested();
        f.stop.request_stop();
        stopSeen = !before && stop.stop_requested();
        if (stopSeen) throw CancellationError();
        return ntfsFinding(2, 1);
    });
    // EIO at attachImage in a read-only open is a combination that starts the inspection; without
    // it the script above would never run.
    f.operations.failures["mount:attachImage"] = std::make_exception_ptr(PlatformError::posix(EIO));
    const auto outcome = f.open(f.request("/srv/a", true));
    EXPECT_EQ(f.fake().count("nativeNTFSInspection"), 1u);
    EXPECT_TRUE(stopSeen) << "the inspection runs under the open's own stop";
    EXPECT_EQ(describe(outcome.error), "cancelled");
    EXPECT_TRUE(f.manager().nativeMountBaseNames().empty());
}

// A rollback that cannot close the session keeps it as a mounted volume the
// user can eject later, and the open still fails with its own error.
TEST(NativeOpenRollback, AFailingRollbackListsTheVolumeAndThrows) {
    NativeOpenFixture f;
    const std::exception_ptr busy = std::make_exception_ptr(PlatformError::posix(EBUSY));
    // Two failures are needed: the first makes the open fail, the second stops the rollback from
    // closing the session. EBUSY also keeps the NTFS inspection out of this test.
    f.operations.failures["mount:mountNativeVolumes"] = busy;
    f.operations.failures["mount:unmountService"] = std::make_exception_ptr(InjectedFailure("service busy"));
    NativeOpenRequest r = f.request("/srv/a", true);
    // Copied before the open, to be compared below with the lease the manager holds for the kept
    // volume.
    const StorageGuardMountLease lease = *r.lease;
    const auto outcome = f.open(r);

    EXPECT_FALSE(outcome.volume);
    // The open's clean-up failed too: its error says both.
    EXPECT_EQ(describe(outcome.error), "cleanup");
    // The log line carries the rollback's failure, "service busy", and not the EBUSY that started
    // it.
    EXPECT_EQ(linesStartingWith(f.log(), "native TVC rollback pending: "),
              (std::vector<std::string>{"native TVC rollback pending: service busy"}));
    // Asserted rather than expected, because front() on an empty list is undefined.
    ASSERT_EQ(f.manager().volumes().size(), 1u);
    const MountedVolume kept = f.manager().volumes().front();
    EXPECT_EQ(kept.containerPath, "/srv/a/Projects.tvc");
    EXPECT_EQ(kept.name, "Projects");
    // The volume's id is the last request a record URL was asked for, and the same id finds its
    // session in the manager. Leases are filed under key() instead.
    EXPECT_EQ(kept.id, f.operations.records.back());
    EXPECT_TRUE(f.manager().nativeSessions().contains(kept.id));
    ASSERT_TRUE(f.manager().storageGuardLeases().contains(kept.key()));
    EXPECT_EQ(f.manager().storageGuardLeases().at(kept.key()), lease);
    // The volume keeps its base name; the callback is done with.
    EXPECT_EQ(f.manager().nativeMountBaseNames().at("/srv/a/Projects.tvc"), "Projects");
    EXPECT_EQ(f.availability, (std::vector<bool>{true, false}));
    // The session rests in cleanupPending, not closed, which is why it has to stay registered.
    EXPECT_EQ(f.manager().nativeSessions().at(kept.id)->snapshot().phase, NativeTVCSessionPhase::cleanupPending);
}

// Failures before a session exists, and failures of the inspection's own
// steps, end with their error and free the base name.
TEST(NativeOpenRollback, FailuresAroundTheSessionsKeepTheirError) {
    // error is the text describe() gives, which for an injected failure is the message it was made
    // with.
    struct Case {
        const char* name;
        std::function<void(NativeOpenFixture&)> arrange;
        std::string error;
        bool kept;  // a session that would not close stays listed with its name
    };
    // Only a session that cannot finish closing is kept. A failing retireRegistration blocks the
    // inspecting session's close, so the volume and its base name stay. A failing listing or
    // mounting register still lets the rollback complete, and without a record URL there is no
    // session to close.
    const Case cases[] = {
        {"no record", [](NativeOpenFixture& f) { f.operations.recordURLFails = true; }, "recordURL", false},
        {"inspection listing",
         [](NativeOpenFixture& f) {
             f.operations.failures["listImageVolumes"] = std::make_exception_ptr(InjectedFailure("listing"));
         },
         "listing", false},
        {"inspection close",
         [](NativeOpenFixture& f) {
             f.operations.failures["inspect:retireRegistration"] = std::make_exception_ptr(InjectedFailure("retire"));
         },
         "retire", true},
        {"mounting register",
         [](NativeOpenFixture& f) {
             f.operations.failures["mount:register"] = std::make_exception_ptr(InjectedFailure("register"));
         },
         "register", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeOpenFixture f;
        c.arrange(f);
        const auto outcome = f.open(f.request());
        EXPECT_EQ(describe(outcome.error), c.error);
        // The base name and the listed volume must go together: both stay or both are gone.
        EXPECT_EQ(f.hasBaseName("/srv/a/Projects.tvc"), c.kept);
        EXPECT_EQ(f.manager().volumes().size(), c.kept ? 1u : 0u);
        // This holds even for the "no record" case, so availability is reported although no
        // session was ever created.
        EXPECT_EQ(f.availability, (std::vector<bool>{true, false}));
    }
}

}  // namespace
}  // namespace tessarine
