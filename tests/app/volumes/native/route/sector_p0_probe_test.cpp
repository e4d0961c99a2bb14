// The sector P0 diagnostic over recording session operations: the checks
// that refuse before anything is reserved or opened, the session's own
// binding and hold, and the clean-up that only ends once the session closed.

#include "app/volumes/native/route/sector_p0_probe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "app/runtime/next_turn.h"
#include "app/volumes/mount_error.h"
#include "tests/app/volumes/local_mount_route_fixture.h"
#include "tests/app/volumes/native/route/fake_native_operations.h"
#include "tests/app/volumes/native/route/fake_sector_p0_services.h"
#include "tests/support/thrown_error_code.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr const char* kScratchContainer = "/var/tmp/TVM-TVC-P0-unit/Probe.tvc";

// How a run ended: `line` holds the result text after a success, `error` is set after a throw and
// the line then stays empty.
struct P0Outcome {
    std::string line;
    std::exception_ptr error;
};

// A wait that passes in the next turn, noting how long it was asked to be.
class RecordedWait final : public TimedWait {
public:
    // Keeps a reference to the caller's vector, so the pauses stay readable in the fixture after
    // the run.
    explicit RecordedWait(std::vector<VolumeManager::System::Duration>& sleeps) : sleeps_(sleeps) {}

    // The duration is noted before the coroutine suspends. The wait still gives up its turn once,
    // so the code under test resumes asynchronously as it would after a real pause, but without
    // the seconds.
    QCoro::Task<> sleep(Clock::Duration duration) override {
        sleeps_.push_back(duration);
        co_await nextTurn();
    }

private:
    std::vector<VolumeManager::System::Duration>& sleeps_;
};

// A manager, recording session operations and scripted services for one run at a time. The scripts
// capture `this`, so a fixture has to stay where it was built.
struct P0Fixture {
    P0Fixture() {
        // By default a reservation is granted with the fixture's lease; single cases replace this
        // answer or push an error in front of it.
        base.fake.guardReserve.setDefaultValue(std::optional<StorageGuardMountLease>(lease));
        // The hold and the clean-up pauses pass at once, each recorded.
        base.ports = [this](VolumeManager::System& system) { system.wait = std::make_shared<RecordedWait>(sleeps); };
        // Comes after `ports` is set, so that the manager in use gets the recording wait.
        base.rebuild();
    }

    // Called anew by each run. The scripts and `reserve` are copied at that moment, so a test has
    // to set its own reservation before it calls run().
    std::unique_ptr<SectorP0Services> services() {
        FakeSectorP0Services::Scripts s;
        s.resolve = [this](std::string path) {
            resolved.push_back(path);
            return StorageURL::fileURL(path);
        };
        s.inspect = [this](StorageURL url, bool readOnly) {
            inspected.push_back(url.path());
            // The path is noted before this throw, so an inspection that fails still counts as one
            // inspection.
            if (inspection) std::rethrow_exception(inspection);
            StorageSourceAccess source = vettedSource(url.path());
            source.readOnly = readOnly;
            // The reservation's flag changes the change time; `grown` more.
            source.changeSeconds += inspected.size();
            // With `grown`, the second inspection reports one byte more than the first, which
            // makes it a different source. Without it only the change time moves, by 1 s at the
            // first call and 2 s more than the base at the second, and the run has to accept that.
            if (inspected.size() > 1 && grown) ++source.size;
            return source;
        };
        s.reserve = reserve;
        s.operations = operations.operations();
        return std::make_unique<FakeSectorP0Services>(manager(), std::move(s));
    }

    // Drives one whole diagnostic to its end before it returns, so a test can read the recorded
    // calls at once. The defaults are the plain transport and a read-only run.
    P0Outcome run(std::string path = kScratchContainer, bool block = false, bool readOnly = true) {
        // The request is taken by value and so lives in the coroutine's frame. The lambda object
        // is a local that outlives the wait below, which keeps its captured `this` usable after a
        // suspension.
        auto body = [this](SectorP0Request request) -> QCoro::Task<P0Outcome> {
            P0Outcome outcome;
            try {
                QCoro::Task<std::string> running = runSectorP0Probe(manager(), std::move(request), services());
                outcome.line = co_await std::move(running);
            } catch (...) {
                outcome.error = std::current_exception();
            }
            co_return outcome;
        };
        return QCoro::waitFor(body(SectorP0Request{std::move(path), "secret", block, readOnly}));
    }

    VolumeManager& manager() { return *base.manager; }
    std::string log() const { return base.manager->log().toStdString(); }

    StorageGuardMountLease lease = guardLease();
    FakeManager base;
    FakeNativeOperations operations;
    std::vector<VolumeManager::System::Duration> sleeps;
    std::vector<std::string> resolved;
    std::vector<std::string> inspected;
    // When set, it is thrown by the inspection in place of an answer.
    std::exception_ptr inspection;
    bool grown = false;
    // Left empty, the reservation goes to the manager's guard, which `base.fake.guardReserve`
    // scripts.
    decltype(FakeSectorP0Services::Scripts::reserve) reserve;
};

// The recording operations put "mount:" before a step of a mounting session, so "register" has to
// be compared as "mount:register". The failure keys used below carry the same prefix.
std::vector<std::string> mountCalls(std::vector<std::string> names) {
    for (std::string& name : names) name = "mount:" + name;
    return names;
}

// Every refusal comes before the session: nothing opened, nothing left
// reserved, and the checks after the failing one never run.
TEST(SectorP0Probe, RefusalsComeBeforeAnythingIsOpened) {
    // One refusal: what is prepared, how the error is recognised and whether the first inspection
    // was reached.
    struct Case {
        const char* name;
        std::string path;
        std::function<void(P0Fixture&)> arrange;
        int code;        // POSIX; 0: the mount error of a path already being mounted; -1: the source changed
        bool inspected;  // before the reservation
    };
    const std::function<void(P0Fixture&)> nothing = [](P0Fixture&) {};
    // The rows marked false fail on the manager's state or on the path's text alone, so the source
    // is not inspected. The folder prefix is matched with its case, unlike the suffix, which the
    // next test passes as ".TVC". The remaining rows get past these checks and fail at the
    // inspection, the reservation or later.
    const Case cases[] = {
        {"a volume is mounted", kScratchContainer,
         [](P0Fixture& f) {
             MountedVolume volume;
             volume.id = randomUuid();
             volume.containerPath = "/srv/other.tvc";
             f.manager().appendVolume(volume);
         },
         EBUSY, false},
        {"terminating", kScratchContainer, [](P0Fixture& f) { f.manager().setTerminating(true); }, EBUSY, false},
        {"directly in the scratch folder", "/var/tmp/Probe.tvc", nothing, EPERM, false},
        {"folder prefix in lower case", "/var/tmp/tvm-tvc-p0-unit/Probe.tvc", nothing, EPERM, false},
        {"another suffix", "/var/tmp/TVM-TVC-P0-unit/Probe.img", nothing, EPERM, false},
        {"outside the scratch folder", "/srv/TVM-TVC-P0-unit/Probe.tvc", nothing, EPERM, false},
        {"the scratch rules of the inspection", kScratchContainer,
         [](P0Fixture& f) { f.inspection = std::make_exception_ptr(PlatformError::posix(EPERM)); }, EPERM, true},
        {"the source cannot be opened", kScratchContainer,
         [](P0Fixture& f) { f.inspection = std::make_exception_ptr(PlatformError::posix(ENOENT)); }, ENOENT, true},
        {"no lease", kScratchContainer,
         [](P0Fixture& f) { f.base.fake.guardReserve.setDefaultValue(std::optional<StorageGuardMountLease>()); },
         EACCES, true},
        {"the guard's preparation fails", kScratchContainer,
         [](P0Fixture& f) { f.base.fake.guardReserve.pushError(PlatformError::posix(ENOTCONN)); }, ENOTCONN, true},
        {"the source changed under the reservation", kScratchContainer, [](P0Fixture& f) { f.grown = true; }, -1, true},
        {"the path is being mounted", kScratchContainer,
         [](P0Fixture& f) { f.manager().beginMounting(kScratchContainer, "Probe"); }, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        P0Fixture f;
        c.arrange(f);
        // Taken after the arrangement because the last row marks the path as being mounted itself.
        // A refused run must leave that foreign mark alone, so comparing with an empty set would
        // be wrong there.
        const std::set<std::string> reservedBefore = f.manager().mounting();
        const P0Outcome outcome = f.run(c.path);
        ASSERT_TRUE(outcome.error);
        if (c.code > 0) {
            EXPECT_EQ(errorCodeOf(outcome.error), c.code);
        } else if (c.code < 0) {
            EXPECT_THROW(std::rethrow_exception(outcome.error), StorageSourceAccessError);
            // The change is noticed only after the guard has granted the lease, so this refusal
            // has something to give back.
            EXPECT_EQ(f.base.fake.count("guardRelease"), 1u) << "the lease goes back";
        } else {
            EXPECT_THROW(std::rethrow_exception(outcome.error), MountError);
        }
        // A changed source needs two inspections to be noticed, one on each side of the
        // reservation. "No lease" stops after one, and a wrong folder prefix after none.
        EXPECT_EQ(f.inspected.size(), c.code < 0 ? 2u : c.inspected ? 1u : 0u);
        // The message is built only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(f.operations.calls.empty()) << f.operations.calls.front();
        EXPECT_EQ(f.manager().mounting(), reservedBefore);
    }
}

// A run opens its own session on the resolved path (a ".TVC" name passes),
// bound to the diagnostic's values, holds it and closes it whole.
TEST(SectorP0Probe, ARunOpensHoldsAndClosesItsOwnSession) {
    // The two runs differ in transport and access; the expected hold follows the transport, 2 s
    // for plain and 10 s for block.
    struct Case {
        const char* name;
        bool block;
        bool readOnly;
        std::chrono::seconds hold;
    };
    for (const Case& c : {Case{"plain", false, true, 2s}, Case{"block transport, read-write", true, false, 10s}}) {
        SCOPED_TRACE(c.name);
        P0Fixture f;
        const std::string path = "/var/tmp/TVM-TVC-P0-unit/Probe.TVC";
        const P0Outcome outcome = f.run(path, c.block, c.readOnly);
        ASSERT_FALSE(outcome.error) << describe(outcome.error);
        // Both front() and back() of this list are read below, which needs at least one record.
        ASSERT_FALSE(f.operations.persisted.empty());
        // The run makes up its request ID itself. The first stored record reveals it, and the
        // result line and the record's file name are then checked against it.
        const Uuid request = f.operations.persisted.front().first;
        EXPECT_EQ(outcome.line, "PASS sector P0 request=" + request.text() +
                                    ": signed FSKit disk.raw, 1 native filesystem(s) mounted/read in requested "
                                    "mode, image/service/context/transport retired");

        // The steps in the order they have to happen. The close undoes the open from the inside
        // out: image, then service, then transport if there is one, and the source is let go last
        // because everything before it depends on it.
        std::vector<std::string> opened = {"register"};
        if (c.block) opened.push_back("transport.attach");
        for (const char* step : {"mountService", "attachImage", "mountNativeVolumes", "detachImage", "unmountService"})
            opened.push_back(step);
        if (c.block) opened.push_back("transport.detach");
        opened.insert(opened.end(), {"retireRegistration", "releaseSource"});
        EXPECT_EQ(f.operations.operationCalls(), mountCalls(opened));
        // The last stored phase is what a later recovery would find, so it must say closed.
        EXPECT_EQ(f.operations.persisted.back().second, NativeTVCSessionPhase::closed);
        // A single pause means that the hold took place and no clean-up retry was needed.
        EXPECT_EQ(f.sleeps, std::vector<VolumeManager::System::Duration>{c.hold});

        ASSERT_EQ(f.operations.registered.size(), 1u);
        const NativeSessionBinding& binding = f.operations.registered.front();
        EXPECT_EQ(binding.url.path(), path);
        // The session record lies beside the container in its scratch folder and carries the
        // request ID in its name.
        EXPECT_EQ(binding.recordURL.path(), "/var/tmp/TVM-TVC-P0-unit/native-session-" + request.text() + ".json");
        EXPECT_EQ(binding.readOnly, c.readOnly);
        EXPECT_EQ(binding.blockTransport, c.block);
        // The source is dereferenced on the next line, so a missing one ends the test here.
        ASSERT_TRUE(binding.source);
        EXPECT_EQ(binding.source->readOnly, c.readOnly);
        EXPECT_EQ(binding.lease, f.lease);
        EXPECT_TRUE(binding.activateLease && binding.releaseLease && binding.auditVolumes);
        // The diagnostic brings no base name, no busy mark and no earlier snapshot; its session
        // starts fresh.
        EXPECT_FALSE(binding.baseName || binding.ownedBusyMark || binding.initialSnapshot);
        EXPECT_TRUE(binding.keyFiles.empty() && binding.privateKeys.empty() && !binding.headerBackup);

        EXPECT_EQ(f.inspected, (std::vector<std::string>{path, path})) << "again after the reservation";
        EXPECT_NE(f.log().find("sector P0 coordinator retains 1 native filesystem(s) until close"), std::string::npos)
            << f.log();
        // After the run the path is free again, and the session was not left behind as a listed
        // volume.
        EXPECT_TRUE(f.manager().mounting().empty());
        EXPECT_TRUE(f.manager().volumes().empty());
    }
}

// The mount host's block transport makes the diagnostic's too.
TEST(SectorP0Probe, TheHostsBlockTransportAttachesTheTransportImage) {
    P0Fixture f;
    // Has to be set before rebuild(), which makes the manager take it up. The request's own block
    // flag stays false, so the transport and the 10 s hold can come only from the host.
    f.base.fake.usesBlockDevice = true;
    f.base.rebuild();
    const P0Outcome outcome = f.run();
    ASSERT_FALSE(outcome.error) << describe(outcome.error);
    ASSERT_EQ(f.operations.registered.size(), 1u);
    EXPECT_TRUE(f.operations.registered.front().blockTransport);
    EXPECT_EQ(f.sleeps, std::vector<VolumeManager::System::Duration>{10s});
}

// A reservation of its own is asked for the path and the run's read-only
// state in place of the manager's.
TEST(SectorP0Probe, AReservationOfItsOwnTakesTheRunsReadOnlyState) {
    for (const bool readOnly : {true, false}) {
        P0Fixture f;
        std::vector<std::pair<std::string, bool>> asked;
        // The reference captures hold because run() waits for the coroutine to finish before
        // `asked` and `f` go out of scope.
        f.reserve = [&](std::string path, bool asReadOnly) -> QCoro::Task<std::optional<StorageGuardMountLease>> {
            asked.emplace_back(path, asReadOnly);
            co_return f.lease;
        };
        const P0Outcome outcome = f.run(kScratchContainer, false, readOnly);
        ASSERT_FALSE(outcome.error) << describe(outcome.error);
        // Comparing the whole list also shows that the reservation was asked for just once, with
        // the unchanged path.
        EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{{kScratchContainer, readOnly}}));
    }
}

// A failed open that its own teardown closed ends the run with the open's
// error; a close that keeps failing is retried every 3 s, one log line
// each, until the session is closed, and then its first error ends the run.
TEST(SectorP0Probe, TheRunEndsOnlyOnceTheSessionIsClosed) {
    {
        SCOPED_TRACE("open fails");
        P0Fixture f;
        // The failure strikes after the image is attached, so the open has steps to undo before
        // its error can leave the run.
        f.operations.failures["mount:mountNativeVolumes"] = std::make_exception_ptr(PlatformError::posix(ENOTSUP));
        const P0Outcome outcome = f.run();
        EXPECT_EQ(errorCodeOf(outcome.error), ENOTSUP);
        EXPECT_EQ(f.operations.persisted.back().second, NativeTVCSessionPhase::closed);
        // No hold, since nothing was opened, and no retry pause, since the teardown already
        // reached the closed phase.
        EXPECT_TRUE(f.sleeps.empty());
        EXPECT_EQ(f.log().find("sector P0 coordinator retains"), std::string::npos);
        EXPECT_TRUE(f.manager().mounting().empty());
    }
    {
        SCOPED_TRACE("close fails three times");
        P0Fixture f;
        int failuresLeft = 3;
        f.operations.failures["mount:unmountService"] = std::make_exception_ptr(PlatformError::posix(EBUSY));
        // The counter is tested before it is lowered: the first three calls see 3, 2 and 1 and
        // leave the failure in place, the fourth sees 0 and removes it, which lets the close go
        // through.
        f.operations.onCall = [&](const std::string& name) {
            if (name == "mount:unmountService" && failuresLeft-- == 0) f.operations.failures.clear();
        };
        const P0Outcome outcome = f.run();
        // The close succeeds in the end, but the run still reports the failure instead of a PASS
        // line.
        EXPECT_EQ(errorCodeOf(outcome.error), EBUSY);
        EXPECT_EQ(f.operations.persisted.back().second, NativeTVCSessionPhase::closed);
        // The 2 s are the hold of a plain run; the two pauses of 3 s belong to the retries and
        // match the two pending lines counted below.
        EXPECT_EQ(f.sleeps, (std::vector<VolumeManager::System::Duration>{2s, 3s, 3s}));
        const std::string pending = "sector P0 cleanup pending; source lease retained: ";
        size_t lines = 0;
        // Searching on from `at + 1` steps past the match just found; otherwise the loop would not
        // end.
        for (size_t at = f.log().find(pending); at != std::string::npos; at = f.log().find(pending, at + 1)) ++lines;
        EXPECT_EQ(lines, 2u) << f.log();
        EXPECT_TRUE(f.manager().mounting().empty());
    }
}

}  // namespace
}  // namespace tessarine
