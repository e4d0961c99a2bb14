/*
 * Drives NativeSession::close against FakeNativeOwner, whose hooks record what the session does
 * and fail on demand. The tests start from a session opened for real or from one built on a
 * hand-written snapshot, and compare the operations called, the phases stored and the snapshot
 * left in the session. Errors are compared as text: an injected failure reads as the name of the
 * call that failed, a refusal by the session as a domain and a code. The hooks write into the
 * owner, so the owner is declared before the session and outlives it.
 */
#include <gtest/gtest.h>

#include <memory>

#include "tests/app/volumes/native/fake_native_owner.h"

namespace tessarine {
namespace {

using namespace testing;

// Fixed, so that expected registrations can be computed with nativeRegistrationFor(kCloseRequest)
// and compared with what the session recorded. The literal must stay a well-formed UUID because
// the parse result is dereferenced.
const Uuid kCloseRequest = *Uuid::parse("C0C1C2C3-D4D5-4E6E-8F7F-A8A9AAABACAD");
const StorageURL kCloseSource = StorageURL::fileURL("/srv/close.tvc");

// Builds the text that describe gives for an error of the POSIX domain, so a table row can hold
// its expected error as a plain string, next to the empty string that stands for success.
std::string posixCode(int code) { return std::string(kPOSIXErrorDomain) + " " + std::to_string(code); }

// A session opened with every step succeeding.
std::unique_ptr<NativeSession> mountedSession(FakeNativeOwner& owner, bool mountVolumes = true) {
    auto session = std::make_unique<NativeSession>(kCloseSource, kCloseRequest, owner.hooks());
    // Blocks until the open has finished, so callers can note the length of the owner's lists
    // knowing that no call of the open lands after it.
    QCoro::waitFor(session->open("secret", mountVolumes));
    return session;
}

TEST(NativeSessionClose, TearsDownInReverseOrderWithWhatTheOpenRecorded) {
    for (bool transport : {false, true}) {
        SCOPED_TRACE(transport ? "with transport" : "without transport");
        FakeNativeOwner owner({.transport = transport});
        auto session = mountedSession(owner);
        // The lists already hold what the open stored and called, so everything the close adds is
        // read relative to these two marks.
        const std::size_t records = owner.persisted.size();
        const std::size_t calls = owner.calls.size();
        QCoro::waitFor(session->close(false));

        // Without a transport the close stores five phases for four operations, with one six for
        // five, since closed has no operation of its own. The transport step belongs between the
        // service and the registration, the mirror of its place in the open.
        std::vector<std::string> phases = {"closingImage", "closingService"};
        std::vector<std::string> operations = {"detachImage", "unmountService"};
        if (transport) {
            phases.push_back("closingTransportImage");
            operations.push_back("transport.detach");
        }
        phases.insert(phases.end(), {"retiringContext", "releasingSource", "closed"});
        operations.insert(operations.end(), {"retireRegistration", "releaseSource"});
        EXPECT_EQ(owner.persistedPhasesSince(records), phases);
        EXPECT_EQ(owner.operationsSince(calls), operations);
        // The first two entries come from the image step and the service step, in call order. The
        // image step is handed the service's URL and identity too, so those fields must still be
        // in the snapshot when it runs.
        ASSERT_GE(owner.teardownArguments.size(), 2u);
        EXPECT_EQ(owner.teardownArguments[0].image, FakeNativeOwner::image());
        EXPECT_EQ(owner.teardownArguments[0].serviceURL, FakeNativeOwner::serviceMount().url);
        EXPECT_EQ(owner.teardownArguments[0].identity, FakeNativeOwner::serviceMount().identity);
        EXPECT_EQ(owner.teardownArguments[1].serviceURL, FakeNativeOwner::serviceMount().url);
        if (transport) {
            EXPECT_EQ(owner.teardownArguments[2].transportImage, FakeNativeOwner::transportImage());
        }

        // The record after each teardown step has lost exactly that step's fields.
        const auto& closingService = owner.persisted[records + 1];
        // A record is stored before its step runs, so the second record of the close shows the
        // effect of the first step: image and volumes are gone, while the service URL is still
        // there for the unmount that follows.
        EXPECT_FALSE(closingService.image);
        EXPECT_TRUE(closingService.volumes.empty());
        EXPECT_TRUE(closingService.serviceURL);
        // Counted from the end because a transport adds a record in the middle: the last three are
        // always retiringContext, releasingSource and closed.
        const auto& retiring = owner.persisted[owner.persisted.size() - 3];
        EXPECT_FALSE(retiring.serviceURL);
        EXPECT_FALSE(retiring.serviceIdentity);
        EXPECT_FALSE(retiring.transport);
        EXPECT_TRUE(retiring.registration);
        const NativeSnapshot& closed = session->snapshot();
        EXPECT_EQ(closed.phase, NativePhase::closed);
        EXPECT_FALSE(closed.registration || closed.retiredRegistration || closed.transport || closed.serviceURL ||
                     closed.serviceIdentity || closed.image);

        // A second close has nothing left to do.
        const std::size_t after = owner.calls.size();
        // The comparison uses all calls, not just operations, so a repeated close may not store or
        // announce anything either.
        QCoro::waitFor(session->close(false));
        EXPECT_EQ(owner.calls.size(), after);
    }
}

// A failure at each teardown step, forced and not: the session ends in
// cleanupPending with the failing step's fields and those after it recorded.
TEST(NativeSessionClose, AFailingStepLeavesCleanupPendingWithWhatIsLeft) {
    // The flags say which fields must survive the failed close. They drop out from left to right
    // as the failure moves to a later step, because a step's fields are cleared once it succeeds
    // and kept when it fails.
    struct Case {
        const char* failing;
        bool force;
        bool imageLeft, serviceLeft, transportLeft, registrationLeft;
    };
    // Forcing changes the name of the image and service operations only; the later steps use one
    // operation for both ways of closing, so they appear twice under the same name. A failed
    // unmountService expects false, true, true, true: the detach before it succeeded, so only the
    // image is gone.
    const Case cases[] = {
        {"detachImage", false, true, true, true, true},
        {"forcedDetachImage", true, true, true, true, true},
        {"unmountService", false, false, true, true, true},
        {"forcedUnmountService", true, false, true, true, true},
        {"transport.detach", false, false, false, true, true},
        {"transport.detach", true, false, false, true, true},
        {"retireRegistration", false, false, false, false, true},
        {"retireRegistration", true, false, false, false, true},
        {"releaseSource", false, false, false, false, false},
        {"releaseSource", true, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.failing) + (c.force ? " forced" : ""));
        // Both options are on for all rows: a forced close needs the forced operations, and the
        // transport.detach rows need a transport to detach.
        FakeNativeOwner owner({.transport = true, .forced = true});
        auto session = mountedSession(owner);
        owner.failing = {c.failing};
        EXPECT_EQ(describe(outcomeOf(session->close(c.force))), c.failing);
        const NativeSnapshot& left = session->snapshot();
        EXPECT_EQ(left.phase, NativePhase::cleanupPending);
        // The pending state must have reached the store as well, since a later session can be
        // built from the stored record alone.
        EXPECT_EQ(owner.persisted.back(), left);
        EXPECT_EQ(left.image.has_value(), c.imageLeft);
        EXPECT_EQ(left.volumes.empty(), !c.imageLeft);
        EXPECT_EQ(left.serviceURL.has_value(), c.serviceLeft);
        EXPECT_EQ(left.serviceIdentity.has_value(), c.serviceLeft);
        EXPECT_EQ(left.transport.has_value(), c.transportLeft);
        EXPECT_EQ(left.registration.has_value(), c.registrationLeft);

        // The next close starts over and finishes from what is left; a
        // released source is not released again.
        owner.failing.clear();
        const std::size_t from = owner.calls.size();
        QCoro::waitFor(session->close(false));
        EXPECT_EQ(session->snapshot().phase, NativePhase::closed);
        const auto again = owner.operationsSince(from);
        // Counted from the mark, so the attempt that failed is left out. One release is due in
        // every row, also where releaseSource was the failing step.
        EXPECT_EQ(std::count(again.begin(), again.end(), "releaseSource"), 1);
        // The transport step depends on the recorded state and is skipped once that is gone.
        EXPECT_EQ(std::count(again.begin(), again.end(), "transport.detach"), c.transportLeft ? 1 : 0);
    }
}

TEST(NativeSessionClose, AStoreFailureIsReportedAfterTheTeardownFinished) {
    FakeNativeOwner owner({.finalize = true});
    auto session = mountedSession(owner);
    // Two stores fail so that the test can tell which error is reported: the first one. The
    // teardown runs through its remaining steps regardless, unlike an open, which a failed store
    // brings to an end.
    owner.failing = {"persist:closingService", "persist:retiringContext"};
    const std::size_t from = owner.calls.size();
    EXPECT_EQ(describe(outcomeOf(session->close(false))), "persist:closingService");
    EXPECT_EQ(session->snapshot().phase, NativePhase::closed);
    EXPECT_EQ(owner.operationsSince(from),
              (std::vector<std::string>{"detachImage", "unmountService", "retireRegistration", "releaseSource"}));
    // Finalization waits for the next close, which does nothing else.
    EXPECT_TRUE(session->snapshot().retiredRegistration);
    owner.failing.clear();
    const std::size_t next = owner.calls.size();
    QCoro::waitFor(session->close(false));
    EXPECT_EQ(owner.operationsSince(next), std::vector<std::string>{"finalizeRegistration"});
    EXPECT_FALSE(session->snapshot().retiredRegistration);
    EXPECT_FALSE(owner.persisted.back().retiredRegistration);
    // The last call is the announcement, so the cleared registration is stored first and announced
    // afterwards, the reverse of the order the open uses for its phases.
    EXPECT_EQ(owner.calls.back(), "changed:closed");
}

TEST(NativeSessionClose, AFailedFinalizationStaysRecordedAndIsRetried) {
    FakeNativeOwner owner({.finalize = true});
    auto session = mountedSession(owner);
    owner.failing = {"finalizeRegistration"};
    EXPECT_EQ(describe(outcomeOf(session->close(false))), "finalizeRegistration");
    // The teardown itself is complete, so this failure does not lead to cleanupPending. The
    // retired registration is the only sign that work remains.
    EXPECT_EQ(session->snapshot().phase, NativePhase::closed);
    EXPECT_EQ(session->snapshot().retiredRegistration, nativeRegistrationFor(kCloseRequest));
    EXPECT_EQ(owner.persisted.back().retiredRegistration, nativeRegistrationFor(kCloseRequest));

    // The clearing store fails: the retired registration comes back.
    owner.failing = {"persist:closed"};
    // The session is closed already, so this close only finalizes, and the store that fails is the
    // one meant to drop the retired registration. Were it dropped in memory all the same, the next
    // close would find nothing to do while the stored record still named it.
    EXPECT_EQ(describe(outcomeOf(session->close(false))), "persist:closed");
    EXPECT_TRUE(session->snapshot().retiredRegistration);

    owner.failing.clear();
    // Forced on an owner without forced operations: with only finalization left, none of them is
    // needed and the close is not refused.
    QCoro::waitFor(session->close(true));
    EXPECT_FALSE(session->snapshot().retiredRegistration);
    EXPECT_EQ(session->snapshot().phase, NativePhase::closed);
}

TEST(NativeSessionClose, RefusesWhatItCannotTearDownSafely) {
    const NativeRegistration registration = nativeRegistrationFor(kCloseRequest);
    // Makes a snapshot as it might be read back from a store, with only the phase set. The fields
    // added below decide whether it is consistent.
    auto stored = [](NativePhase phase) {
        NativeSnapshot s(kCloseRequest, kCloseSource);
        s.phase = phase;
        return s;
    };
    struct Case {
        const char* what;
        FakeNativeOwner::Options options;
        NativeSnapshot snapshot;
        bool force;
        std::string error;
        NativePhase endPhase;
        std::vector<std::string> phases;  // stored during the close
    };
    NativeSnapshot intentTwo = stored(NativePhase::mounted);
    intentTwo.registration = registration;
    // Version 1 is what the session itself records when the owner has a recovery operation.
    // Version 2 is refused even though the registration is at hand.
    intentTwo.registrationIntentVersion = 2;
    NativeSnapshot intentNoRecovery = stored(NativePhase::mounted);
    intentNoRecovery.registrationIntentVersion = 1;
    NativeSnapshot lostRegistration = stored(NativePhase::attachingImage);
    // Here the owner can be asked for the registration but answers with none. An image without a
    // registration is a contradiction, so the close stops before it reaches closingImage.
    NativeSnapshot attachedNoRegistration = stored(NativePhase::mounted);
    attachedNoRegistration.registrationIntentVersion = 1;
    attachedNoRegistration.image = FakeNativeOwner::image();
    NativeSnapshot mounted = stored(NativePhase::mounted);
    mounted.registration = registration;
    mounted.image = FakeNativeOwner::image();
    NativeSnapshot transportRecorded = mounted;
    transportRecorded.transport = NativeTVCTransportState{};
    NativeSnapshot retired = stored(NativePhase::closed);
    retired.retiredRegistration = registration;
    NativeSnapshot fresh = stored(NativePhase::selected);

    // The stored phases show where a refusal falls. Intent and registration are checked ahead of
    // the teardown, so those rows store cleanupPending alone. Missing forced operations come to
    // light after closingImage is stored, and missing transport operations only after
    // closingService. The retired registration row stores nothing and stays closed.
    const Case cases[] = {
        {"intent version 2", {}, intentTwo, false, posixCode(ENOTSUP), NativePhase::cleanupPending, {"cleanupPending"}},
        {"intent without a recovery operation",
         {},
         intentNoRecovery,
         false,
         posixCode(ENOTSUP),
         NativePhase::cleanupPending,
         {"cleanupPending"}},
        {"recovery past selected without a registration",
         {},
         lostRegistration,
         false,
         posixCode(ESTALE),
         NativePhase::cleanupPending,
         {"cleanupPending"}},
        {"nothing recovered while an image is recorded",
         {.recovery = true},
         attachedNoRegistration,
         false,
         posixCode(ESTALE),
         NativePhase::cleanupPending,
         {"cleanupPending"}},
        {"forced without forced operations",
         {},
         mounted,
         true,
         posixCode(ENOTSUP),
         NativePhase::cleanupPending,
         {"closingImage", "cleanupPending"}},
        {"a transport state without transport operations",
         {},
         transportRecorded,
         false,
         posixCode(ENOTSUP),
         NativePhase::cleanupPending,
         {"closingImage", "closingService", "cleanupPending"}},
        {"a retired registration without finalization",
         {},
         retired,
         false,
         posixCode(ENOTSUP),
         NativePhase::closed,
         {}},
        {"a stored session that never began", {}, fresh, false, "", NativePhase::closed, {"releasingSource", "closed"}},
        {"a retiring mounted session",
         {},
         mounted,
         false,
         "",
         NativePhase::closed,
         {"closingImage", "closingService", "retiringContext", "releasingSource", "closed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeNativeOwner owner(c.options);
        // A session built from a snapshot is a retiring one: it can be closed, but an open is
        // refused.
        NativeSession session(c.snapshot, owner.hooks());
        EXPECT_EQ(describe(outcomeOf(session.close(c.force))), c.error);
        EXPECT_EQ(session.snapshot().phase, c.endPhase);
        EXPECT_EQ(owner.persistedPhasesSince(0), c.phases);
    }

    // Recovery with intent 1: an absent answer with nothing attached releases
    // the source; a found registration is torn down.
    FakeNativeOwner nothing({.recovery = true});
    NativeSession empty(intentNoRecovery, nothing.hooks());
    QCoro::waitFor(empty.close(false));
    EXPECT_EQ(nothing.operationsSince(0), (std::vector<std::string>{"recoverRegistration", "releaseSource"}));
    FakeNativeOwner found({.recovery = true});
    found.recovered = registration;
    NativeSession recovered(intentNoRecovery, found.hooks());
    QCoro::waitFor(recovered.close(false));
    EXPECT_EQ(found.operationsSince(0),
              (std::vector<std::string>{"recoverRegistration", "detachImage", "unmountService", "retireRegistration",
                                        "releaseSource"}));
    // The recovered registration brings no image or service with it, so the detach still runs but
    // is handed neither.
    ASSERT_FALSE(found.teardownArguments.empty());
    EXPECT_FALSE(found.teardownArguments[0].image);
    EXPECT_FALSE(found.teardownArguments[0].serviceURL);
}

TEST(NativeSessionClose, ACloseDuringAnOpenWaitsForTheOpensCleanup) {
    FakeNativeOwner owner({});
    auto session = std::make_unique<NativeSession>(kCloseSource, kCloseRequest, owner.hooks());
    std::vector<std::string> order;
    std::vector<QCoro::Task<TaskOutcome>> closes;
    // Starts both closes from inside the open's mountService call. QCoro tasks begin to run when
    // they are created, so each close is entered at once, in loop order, while the open is still
    // under way.
    owner.onCall = [&](const std::string& name) {
        if (name != "mountService" || !closes.empty()) return;
        for (int i = 0; i < 2; ++i) {
            // Session, log and number are parameters, not captures: the lambda object is gone at
            // the end of this statement while the coroutine lives on, and parameters are kept in
            // its frame.
            closes.push_back([](NativeSession& s, std::vector<std::string>& log, int n) -> QCoro::Task<TaskOutcome> {
                TaskOutcome outcome;
                try {
                    QCoro::Task<> closing = s.close(n == 1);
                    co_await std::move(closing);
                } catch (...) {
                    // Keeps the error for the check after the open and lets the log line below be
                    // written for a failed close too.
                    outcome.error = std::current_exception();
                }
                log.push_back("close " + std::to_string(n) + " in " + phaseText(s.snapshot().phase));
                co_return outcome;
            }(*session, order, i));
        }
    };
    QCoro::Task<TaskOutcome> opening = capturedOutcome(session->open("secret", true));
    const auto openError = QCoro::waitFor(std::move(opening)).error;
    // A close that arrives during an open cancels it instead of letting it run to its end.
    EXPECT_EQ(describe(openError), "cancelled");
    EXPECT_EQ(session->openingFailurePhase(), NativePhase::mountingService);
    ASSERT_EQ(closes.size(), 2u);
    // The second close is forced on an owner without forced operations, and still succeeds because
    // nothing is left to detach.
    for (auto& close : closes) EXPECT_EQ(describe(QCoro::waitFor(std::move(close)).error), "");
    // Both closes ran after the open's clean-up, in the order they came, and
    // found nothing more to tear down.
    EXPECT_EQ(order, (std::vector<std::string>{"close 0 in closed", "close 1 in closed"}));
    EXPECT_EQ(std::count(owner.calls.begin(), owner.calls.end(), "releaseSource"), 1);
    EXPECT_EQ(std::count(owner.calls.begin(), owner.calls.end(), "persist:closed"), 1);
}

TEST(NativeSessionClose, DroppingASessionTearsNothingDown) {
    FakeNativeOwner owner({});
    auto session = mountedSession(owner);
    const std::size_t calls = owner.calls.size();
    // Destroying the object makes no call, not even a store or an announcement, so whatever is
    // mounted stays up until a session is explicitly closed.
    session.reset();
    EXPECT_EQ(owner.calls.size(), calls);
}

}  // namespace
}  // namespace tessarine
