/*
 * Checks that overlapping close requests are merged into shared attempts, first on the coordinator
 * alone and then through a session's close. RecordedOperation stands in for the teardown: each run
 * notes its force flag and then waits at a gate, which keeps the attempt open while further
 * requests arrive. request() starts a coroutine that leaves its outcome in a shared slot. The
 * coordinator tests make their requests, pump events until a run has begun, open its gate and pump
 * again until the slots are filled.
 */
#include <gtest/gtest.h>

#include <coroutine>
#include <memory>
#include <stop_token>

#include "app/volumes/native/native_tvc_close_coordinator.h"
#include "tests/app/runtime/event_pump.h"
#include "tests/app/runtime/held_gate.h"
#include "tests/app/volumes/native/fake_native_owner.h"

namespace tessarine {
namespace {

using namespace testing;

// An operation that records each run's force flag, waits at its gate, and
// fails unless the run's flag is in `succeedsWhen`.
struct RecordedOperation {
    // One entry for each run that was started, so the length is the number of attempts and the
    // position is the index of the run's gate.
    std::vector<bool> runs;
    // Held by pointer so that a gate keeps its address when the vector grows while a run is
    // suspended in its wait().
    std::vector<std::unique_ptr<HeldGate>> gates;
    std::set<bool> succeedsWhen = {false, true};

    NativeTVCCloseCoordinator::Operation operation() {
        // The operation keeps a pointer to this object, which must stay in place until its runs
        // have ended.
        return [this](bool force) { return run(force); };
    }
    HeldGate& gate(std::size_t run) {
        while (gates.size() <= run) gates.push_back(std::make_unique<HeldGate>(false));
        return *gates[run];
    }

private:
    QCoro::Task<> run(bool force) {
        // The index is taken before the entry is added, so the first run waits at gate 0. It is
        // kept in a local because later runs may lengthen the list during the wait.
        const std::size_t index = runs.size();
        runs.push_back(force);
        co_await gate(index).wait();
        // The flag is looked up after the wait, so a failing run stays in progress until the test
        // opens its gate.
        if (!succeedsWhen.contains(force)) throw InjectedFailure(force ? "forced attempt" : "attempt");
    }
};

struct Request {
    // Shared with the coroutine, which can fill the slot whatever becomes of the Request. No value
    // means still waiting, an empty string means success, and other text is the error.
    std::shared_ptr<std::optional<std::string>> outcome = std::make_shared<std::optional<std::string>>();
    bool ended() const { return outcome->has_value(); }
    std::string result() const { return outcome->value_or("still waiting"); }
};

// Starts a request; its outcome ("" or the error) is kept when it ends.
Request request(NativeTVCCloseCoordinator& coordinator, bool force, RecordedOperation& recorded) {
    Request started;
    // The lambda captures nothing because the lambda object is gone after this statement while the
    // coroutine may still be suspended. Its parameters live in the coroutine frame; the
    // coordinator is only referred to and must outlive the request. The returned task is dropped,
    // which does not stop a QCoro coroutine.
    [](NativeTVCCloseCoordinator& c, bool f, NativeTVCCloseCoordinator::Operation op,
       std::shared_ptr<std::optional<std::string>> into) -> QCoro::Task<> {
        std::exception_ptr error;
        try {
            QCoro::Task<> running = c.run(f, std::move(op));
            co_await std::move(running);
        } catch (...) {
            error = std::current_exception();
        }
        *into = describe(error);
    }(coordinator, force, recorded.operation(), started.outcome);
    return started;
}

TEST(NativeCloseCoordinator, OverlappingRequestsShareOneAttempt) {
    for (bool succeeds : {true, false}) {
        NativeTVCCloseCoordinator coordinator;
        RecordedOperation recorded;
        if (!succeeds) recorded.succeedsWhen = {};
        EXPECT_FALSE(coordinator.isRunning());
        Request first = request(coordinator, false, recorded);
        // No events have been pumped yet, so the coordinator must count as running as soon as the
        // request is made. That is what lets the second request join.
        EXPECT_TRUE(coordinator.isRunning());
        Request second = request(coordinator, false, recorded);
        pumpEventsUntil([&] { return !recorded.runs.empty(); });
        recorded.gate(0).open();
        ASSERT_TRUE(pumpEventsUntil([&] { return first.ended() && second.ended(); }));
        EXPECT_EQ(recorded.runs, std::vector<bool>{false});
        EXPECT_EQ(first.result(), succeeds ? "" : "attempt");
        EXPECT_EQ(second.result(), first.result());
        EXPECT_FALSE(coordinator.isRunning());

        // An ended attempt is not joined: the next request runs again.
        recorded.gate(1).open();
        Request later = request(coordinator, true, recorded);
        ASSERT_TRUE(pumpEventsUntil([&] { return later.ended(); }));
        // With an empty succeedsWhen this run fails too. ended() is true for either outcome, so
        // only the list of runs is compared.
        EXPECT_EQ(recorded.runs, (std::vector<bool>{false, true}));
    }
}

// Three requests overlap and lead to two runs, {false, true}. The unforced run fails for its
// requester and its joiner, while the forced request does not take over that failure and gets a
// run of its own, which succeeds.
TEST(NativeCloseCoordinator, AForcedRequestRunsItsOwnAttemptAfterAFailedUnforcedOne) {
    NativeTVCCloseCoordinator coordinator;
    RecordedOperation recorded;
    recorded.succeedsWhen = {true};
    Request unforced = request(coordinator, false, recorded);
    Request forced = request(coordinator, true, recorded);
    Request joiner = request(coordinator, false, recorded);
    pumpEventsUntil([&] { return !recorded.runs.empty(); });
    recorded.gate(0).open();
    ASSERT_TRUE(pumpEventsUntil([&] { return unforced.ended(); }));
    EXPECT_EQ(unforced.result(), "attempt");
    // No separate wait is needed: a joiner that had not ended together with the first request
    // would read "still waiting".
    EXPECT_EQ(joiner.result(), "attempt");
    // The second run is now held at gate 1, which leaves time for a late request to arrive during
    // it.
    ASSERT_TRUE(pumpEventsUntil([&] { return recorded.runs.size() == 2; }));
    EXPECT_TRUE(coordinator.isRunning());
    // A request that comes now joins the forced attempt.
    Request lateJoiner = request(coordinator, false, recorded);
    recorded.gate(1).open();
    ASSERT_TRUE(pumpEventsUntil([&] { return forced.ended() && lateJoiner.ended(); }));
    EXPECT_EQ(forced.result(), "");
    EXPECT_EQ(lateJoiner.result(), "");
    EXPECT_EQ(recorded.runs, (std::vector<bool>{false, true}));
    EXPECT_FALSE(coordinator.isRunning());
}

// A failure is final for a forced request when the attempt was forced already. All three requests,
// the unforced one included, end with "forced attempt" after a single run.
TEST(NativeCloseCoordinator, AForcedRequestSharesTheFailureOfAForcedAttempt) {
    NativeTVCCloseCoordinator coordinator;
    RecordedOperation recorded;
    recorded.succeedsWhen = {};
    Request first = request(coordinator, true, recorded);
    Request second = request(coordinator, true, recorded);
    Request unforced = request(coordinator, false, recorded);
    pumpEventsUntil([&] { return !recorded.runs.empty(); });
    recorded.gate(0).open();
    ASSERT_TRUE(pumpEventsUntil([&] { return first.ended() && second.ended() && unforced.ended(); }));
    EXPECT_EQ(first.result(), "forced attempt");
    EXPECT_EQ(second.result(), "forced attempt");
    EXPECT_EQ(unforced.result(), "forced attempt");
    EXPECT_EQ(recorded.runs, std::vector<bool>{true});
}

TEST(NativeCloseCoordinator, ARequesterThatStopsOrGoesAwayLeavesTheAttemptToEndAndClear) {
    NativeTVCCloseCoordinator coordinator;
    RecordedOperation recorded;
    std::stop_source stop;
    bool requesterResumed = false;
    {
        // The requester's own task is dropped at once and its caller stops.
        auto abandoned = [](NativeTVCCloseCoordinator& c, NativeTVCCloseCoordinator::Operation op,
                            std::stop_token token, bool& resumed) -> QCoro::Task<> {
            QCoro::Task<> running = c.run(false, std::move(op));
            co_await std::move(running);
            // Its caller's stop does not end the wait early.
            resumed = token.stop_requested();
        }(coordinator, recorded.operation(), stop.get_token(), requesterResumed);
    }
    // The stop comes while the attempt is still held at its gate. The coroutine reads the token
    // only after its wait, so requesterResumed becomes true only if it went on to the end and did
    // so after the stop.
    stop.request_stop();
    // This request must join the attempt whose requester has gone; a second entry in runs would
    // show that the attempt had been lost.
    Request joiner = request(coordinator, false, recorded);
    pumpEventsUntil([&] { return !recorded.runs.empty(); });
    EXPECT_TRUE(coordinator.isRunning());
    recorded.gate(0).open();
    ASSERT_TRUE(pumpEventsUntil([&] { return joiner.ended(); }));
    EXPECT_EQ(joiner.result(), "");
    EXPECT_TRUE(requesterResumed);
    EXPECT_FALSE(coordinator.isRunning());
    EXPECT_EQ(recorded.runs, std::vector<bool>{false});
}

TEST(NativeCloseCoordinator, TwoClosesOfASessionRunTheTeardownOnce) {
    for (bool failing : {false, true}) {
        FakeNativeOwner owner({});
        NativeSession session(StorageURL::fileURL("/srv/c.tvc"), *Uuid::parse("E0E1E2E3-F4F5-4A6A-8B7B-C8C9CACBCCCD"),
                              owner.hooks());
        QCoro::waitFor(session.open("secret", true));
        // The failure is set only after the session is open, so that it strikes the closing alone.
        if (failing) owner.failing = {"unmountService"};
        // Marks the end of the calls made by open(), so the counts below cover the two closes
        // only.
        const std::size_t from = owner.calls.size();
        // Both closes are started before either is waited for, which makes them overlap.
        QCoro::Task<TaskOutcome> first = capturedOutcome(session.close(false));
        QCoro::Task<TaskOutcome> second = capturedOutcome(session.close(false));
        EXPECT_TRUE(session.closeCoordinator().isRunning());
        const std::string expected = failing ? "unmountService" : "";
        EXPECT_EQ(describe(QCoro::waitFor(std::move(first)).error), expected);
        EXPECT_EQ(describe(QCoro::waitFor(std::move(second)).error), expected);
        const auto operations = owner.operationsSince(from);
        // The counts are the same in the failing pass: the second close shares the error instead
        // of trying the unmount or the detach again.
        EXPECT_EQ(std::count(operations.begin(), operations.end(), "detachImage"), 1);
        EXPECT_EQ(std::count(operations.begin(), operations.end(), "unmountService"), 1);
        EXPECT_FALSE(session.closeCoordinator().isRunning());
    }
}

}  // namespace
}  // namespace tessarine
