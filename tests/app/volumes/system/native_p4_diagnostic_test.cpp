// The lifecycle harness's scenarios over a scripted mount and eject on the
// manual clock: which outcome of the mount or the eject ends a run how, and
// "late-cancel"'s polling for the driver's signal.

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/runtime/main_actor.h"
#include "app/volumes/mount_error.h"
#include "app/volumes/system/native_p4_diagnostic.h"
#include "base/errors/cancellation_error.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/system/scripted_p4_harness_steps.h"
#include "tests/app/volumes/system/system_test_support.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {
namespace {

using namespace std::chrono_literals;

// How the scripted mount goes: it may park as the hook of "late-cancel" does
// (and then end as the session would: cancelled once stopped), fail, or give
// the volume.
struct ScriptedMount {
    bool parks = false;
    bool ignoresStop = false;  // ends mounted even when stopped
    // Null means no failure. It is looked at after the park, so a parked mount that ignores its
    // stop can still end with this error.
    std::exception_ptr failure;
};

// Suspends the awaiting mount and leaves its handle in the run's state, where the code under test
// finds it as it would find the real hook's. Nothing else resumes the coroutine, so whoever takes
// the handle has to. The state is not owned here and must outlive the suspension.
struct ParkLikeTheHook {
    NativeP4HarnessState* state;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> hook) const { state->parkedCheckpoint = hook; }
    void await_resume() const noexcept {}
};

// The run's mount and eject, as a test scripts them.
class ScriptedP4Road final : public NativeP4Road {
public:
    // Both scripts must be set before a run: calling an empty std::function throws
    // std::bad_function_call.
    std::function<QCoro::Task<MountedVolume>(LocalMountRequest request)> mountScript;
    std::function<QCoro::Task<void>(MountedVolume volume)> ejectScript;

    QCoro::Task<MountedVolume> mount(LocalMountRequest request) override { return mountScript(std::move(request)); }
    QCoro::Task<void> eject(MountedVolume volume) override { return ejectScript(std::move(volume)); }
};

// One run in a work folder of its own.
struct P4RunBench {
    // Declared before the state, because members are initialised in this order and the state's
    // paths are taken from this folder.
    TemporaryFolder work;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<NativeP4HarnessState> state;
    Uuid volumeID = randomUuid();
    ScriptedMount mount;
    std::vector<std::exception_ptr> ejects;  // outcome of each eject in turn; none left: success
    std::vector<LocalMountRequest> requests;
    bool stoppedWhenResumed = false;
    int ejectCount = 0;
    std::vector<std::string> evidence;

    explicit P4RunBench(const std::string& stage)
        : state(std::make_shared<NativeP4HarnessState>(stage, StorageURL::fileURL(work.path()),
                                                       StorageURL::fileURL(work.file("case.tvc")))) {}

    // Each call makes new steps, but they share the bench's clock and evidence list. The script
    // keeps a pointer to the bench, so the bench must outlive the steps.
    std::shared_ptr<NativeP4HarnessSteps> steps() {
        auto s = std::make_shared<ScriptedP4HarnessSteps>(clock);
        s->writeEvidenceScript = [this](std::string text, StorageURL) { evidence.push_back(std::move(text)); };
        return s;
    }
    std::shared_ptr<ScriptedP4Road> road();
    Outcome<void> run() { return await(driveNativeP4Run(state, steps(), road(), "p4-case")); }
    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // next poll looks for it.
    void deliver() const { std::ofstream(work.file("deliver-result")).put('x'); }
};

// Plays the mount in a fixed order: record the request, park, obey the stop, fail, give the
// volume. The request is recorded first, so a test can examine it however the mount ends, and its
// copied stop token can still be asked after the run.
QCoro::Task<MountedVolume> scriptedMount(P4RunBench* bench, LocalMountRequest request) {
    bench->requests.push_back(request);
    if (bench->mount.parks) {
        co_await ParkLikeTheHook{bench->state.get()};
        // Noted before the stop is obeyed, since throwIfStopped may leave the coroutine here.
        bench->stoppedWhenResumed = request.stop.stop_requested();
        if (!bench->mount.ignoresStop) throwIfStopped(request.stop);
    }
    if (bench->mount.failure) std::rethrow_exception(bench->mount.failure);
    MountedVolume volume;
    volume.id = bench->volumeID;
    volume.containerPath = request.path;
    co_return volume;
}

QCoro::Task<void> scriptedEject(P4RunBench* bench, MountedVolume) {
    // Counted before the outcome is chosen, so failed ejects count too. A null entry, or a turn
    // past the end of the list, means success.
    const size_t turn = size_t(bench->ejectCount++);
    if (turn < bench->ejects.size() && bench->ejects[turn]) {
        // The lost reply is noted before the eject reports its failure.
        bench->state->replyLossFired = true;
        std::rethrow_exception(bench->ejects[turn]);
    }
    // Also what makes this function a coroutine; the body has no co_await.
    co_return;
}

std::shared_ptr<ScriptedP4Road> P4RunBench::road() {
    auto road = std::make_shared<ScriptedP4Road>();
    // The lambdas only call the coroutines and pass the bench as a pointer, so no coroutine frame
    // refers back to a lambda's captures.
    road->mountScript = [this](LocalMountRequest request) { return scriptedMount(this, std::move(request)); };
    road->ejectScript = [this](MountedVolume volume) { return scriptedEject(this, std::move(volume)); };
    return road;
}

std::exception_ptr posixFailure(int code) { return std::make_exception_ptr(PlatformError::posix(code)); }
std::exception_ptr ejectFailure() { return std::make_exception_ptr(MountError::ejectFailed("case", "release lost")); }

// "ok", "cancelled", "POSIX <code>" or the error's description.
std::string endOf(const Outcome<void>& outcome) {
    // The kinds of error are told apart by rethrowing. The handler for Error comes last because it
    // would also take the kinds derived from it; an exception of a foreign type leaves this
    // function and fails the test.
    if (!outcome.error) return "ok";
    try {
        std::rethrow_exception(outcome.error);
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (const PlatformError& error) {
        return "POSIX " + std::to_string(error.errorCode());
    } catch (const Error& error) {
        return error.description();
    }
}

std::string posixEnd(int code) { return "POSIX " + std::to_string(code); }

TEST(NativeP4Diagnostic, TheMountRequestIsTheFixtureReadOnlyNeverRevealedStoppedByTheRun) {
    P4RunBench bench("registered");
    // The failure ends the run right after the mount, which is enough to have the request
    // recorded.
    bench.mount.failure = posixFailure(ETIMEDOUT);
    EXPECT_EQ(endOf(bench.run()), posixEnd(ETIMEDOUT));
    ASSERT_EQ(bench.requests.size(), 1u);
    const LocalMountRequest& request = bench.requests.front();
    EXPECT_EQ(request.path, bench.work.file("case.tvc"));
    EXPECT_EQ(request.url.path(), bench.work.file("case.tvc"));
    EXPECT_EQ(request.password, "p4-case");
    EXPECT_TRUE(request.readOnly);
    // An explicit false, not an empty optional: the request itself has to say that the volume is
    // not revealed.
    EXPECT_EQ(request.reveal, std::optional<bool>(false));
    EXPECT_FALSE(request.stop.stop_requested());
    // Stopping the run's own source must show in the recorded copy, which proves that the
    // request's token comes from that source.
    bench.state->cancellation.request_stop();
    EXPECT_TRUE(request.stop.stop_requested());
}

// The scripted road runs no stage hook, so a mount or eject that simply succeeds stands for a
// stage that was never reached and must end in EPROTO. ETIMEDOUT from the mount is passed on as
// the error at the open stages, but is the hoped-for end of "late-deadline" and becomes "ok".
// Teardown stages need a mounted volume first, so their failed mount leaves the eject count at 0.
TEST(NativeP4Diagnostic, EachStageEndsByTheOutcomeOfItsMountAndEjects) {
    struct Row {
        const char* what;
        const char* stage;
        std::exception_ptr mountFailure;
        std::vector<std::exception_ptr> ejects;
        std::string end;
        int ejectCount;
        bool evidence;
    } rows[] = {
        {"open stage timed out", "registered", posixFailure(ETIMEDOUT), {}, posixEnd(ETIMEDOUT), 0, false},
        {"open stage never reached", "native-mounted", nullptr, {}, posixEnd(EPROTO), 0, false},
        {"reservation timed out", "source-reserved", posixFailure(ETIMEDOUT), {}, posixEnd(ETIMEDOUT), 0, false},
        {"deadline struck", "late-deadline", posixFailure(ETIMEDOUT), {}, "ok", 0, false},
        {"deadline never struck", "late-deadline", posixFailure(EPROTO), {}, posixEnd(EPROTO), 0, false},
        {"deadline stage never reached", "late-deadline", nullptr, {}, posixEnd(EPROTO), 0, false},
        {"teardown stage timed out",
         "image-detached",
         nullptr,
         {posixFailure(ETIMEDOUT)},
         posixEnd(ETIMEDOUT),
         1,
         false},
        {"teardown stage never reached", "registration-finalized", nullptr, {}, posixEnd(EPROTO), 1, false},
        {"teardown mount failed", "service-unmounted", posixFailure(EIO), {}, posixEnd(EIO), 0, false},
        {"lost reply, second eject", "source-release-reply-loss", nullptr, {ejectFailure()}, "ok", 2, true},
        {"release never lost", "source-release-reply-loss", nullptr, {}, posixEnd(EPROTO), 1, false},
        {"second eject fails too",
         "source-release-reply-loss",
         nullptr,
         {ejectFailure(), posixFailure(EIO)},
         posixEnd(EIO),
         2,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        P4RunBench bench(row.stage);
        bench.mount.failure = row.mountFailure;
        // For the lost reply the list holds one failure: the first eject takes it and sets
        // replyLossFired, the second finds the list used up and succeeds. That gives two ejects
        // and one evidence text. With EIO as second entry the run fails and writes none.
        bench.ejects = row.ejects;
        EXPECT_EQ(endOf(bench.run()), row.end);
        EXPECT_EQ(bench.ejectCount, row.ejectCount);
        EXPECT_EQ(bench.evidence.size(), row.evidence ? 1u : 0u);
        // None of these stages may wait by itself; a sleep here would mean that a run had begun to
        // poll.
        EXPECT_TRUE(bench.clock->sleeps().empty());
    }
}

TEST(NativeP4Diagnostic, AnEjectFailureBeforeTheLostReplyIsThrownAsItStands) {
    P4RunBench bench("source-release-reply-loss");
    // The eject fails without the reply-loss release having fired.
    std::shared_ptr<ScriptedP4Road> road = bench.road();
    // Replaces the bench's script and leaves replyLossFired unset, so the run has no ground to try
    // a second eject. The unreached co_return makes the lambda a coroutine: the error then arrives
    // at the co_await and not from the call itself.
    road->ejectScript = [](MountedVolume) -> QCoro::Task<void> {
        throw MountError::ejectFailed("case", "busy");
        co_return;
    };
    // Driven directly, because run() would build a fresh road without this script.
    const Outcome<void> outcome = await(driveNativeP4Run(bench.state, bench.steps(), road, "p4-case"));
    EXPECT_EQ(endOf(outcome), MountError::ejectFailed("case", "busy").description());
    EXPECT_TRUE(bench.evidence.empty());
}

TEST(NativeP4Diagnostic, ReplyLossEvidenceNamesTheMountedVolumeWithItsRegistration) {
    P4RunBench bench("source-release-reply-loss");
    bench.ejects = {ejectFailure()};
    SectorProbeRegistration registration;
    registration.requestID = bench.volumeID;
    registration.identifier = randomUuid();
    // Filed under the id the scripted mount gives its volume; the evidence must pick the
    // registration by that id. No transport identity is stored, so its key has to be absent.
    bench.state->registrations.insert_or_assign(bench.volumeID, registration);
    ASSERT_EQ(endOf(bench.run()), "ok");
    ASSERT_EQ(bench.evidence.size(), 1u);
    const nlohmann::json evidence = nlohmann::json::parse(bench.evidence.front());
    EXPECT_EQ(evidence.value("stage", ""), "source-release-reply-loss");
    EXPECT_EQ(evidence.value("requestID", ""), bench.volumeID.text());
    ASSERT_TRUE(evidence.contains("registration"));
    EXPECT_EQ(evidence["registration"].value("requestID", ""), bench.volumeID.text());
    EXPECT_FALSE(evidence.contains("transportIdentity"));
}

// The 1200 polls of 100 ms make 120 seconds on the manual clock, after which a missing signal ends
// the run with EPROTO. Being cancelled is the success of this stage: a mount that still gives a
// volume after its stop ends in EPROTO, and one that fails otherwise keeps its own error.
TEST(NativeP4Diagnostic, LateCancelCancelsTheParkedMountOnceTheDriverSignals) {
    struct Row {
        const char* what;
        bool parks;
        bool delivered;
        bool ignoresStop;
        std::exception_ptr mountFailure;
        std::string end;
        size_t polls;
    } rows[] = {
        {"signal already there", true, true, false, nullptr, "ok", 0},
        {"no signal", true, false, false, nullptr, posixEnd(EPROTO), 1200},
        {"cancelled mount still mounted", true, true, true, nullptr, posixEnd(EPROTO), 0},
        {"cancelled mount failed otherwise", true, true, true, posixFailure(EIO), posixEnd(EIO), 0},
        {"mount failed before the stage", false, true, false, std::make_exception_ptr(MountError::invalidPassword("c")),
         MountError::invalidPassword("c").description(), 0},
        {"mount done without the stage", false, false, false, nullptr, posixEnd(EPROTO), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        P4RunBench bench("late-cancel");
        bench.mount = {row.parks, row.ignoresStop, row.mountFailure};
        if (row.delivered) bench.deliver();
        EXPECT_EQ(endOf(bench.run()), row.end);
        EXPECT_EQ(bench.clock->sleeps(), std::vector<std::chrono::nanoseconds>(row.polls, 100ms));
        // Holds in the row without a signal too: the run must resume the parked mount before it
        // ends, or the suspended coroutine would be left behind.
        EXPECT_TRUE(bench.state->mountFinished);
        EXPECT_FALSE(bench.state->parkedCheckpoint);
        // The flag is set only behind the park, so rows that never park keep it false; parked ones
        // must see the stop already requested when they wake.
        EXPECT_EQ(bench.stoppedWhenResumed, row.parks);
        EXPECT_EQ(bench.ejectCount, 0);
    }
}

TEST(NativeP4Diagnostic, LateCancelWaitsForTheSignalWhileParked) {
    P4RunBench bench("late-cancel");
    bench.mount.parks = true;
    // The task runs at once up to its first real suspension, so the mount is parked before any
    // event is processed.
    auto running = captured(driveNativeP4Run(bench.state, bench.steps(), bench.road(), "p4-case"));
    // Parked at once; the loop polls until the signal appears.
    ASSERT_TRUE(bench.state->parkedCheckpoint);
    while (bench.clock->sleeps().size() < 5) QCoreApplication::processEvents();
    // Five polls without the signal must not have woken the mount.
    EXPECT_TRUE(bench.state->parkedCheckpoint);
    bench.deliver();
    const Outcome<void> outcome = QCoro::waitFor(std::move(running));
    EXPECT_EQ(endOf(outcome), "ok");
    EXPECT_TRUE(bench.stoppedWhenResumed);
    // Fewer polls than the limit show that the signal ended the wait, not the limit running out.
    EXPECT_LT(bench.clock->sleeps().size(), 1200u);
}

}  // namespace
}  // namespace tessarine::testing
