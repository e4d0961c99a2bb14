/*
 * Runs NativeSession::open against FakeNativeOwner and checks the calls it makes, the records it
 * stores and the clean-up after a failure or a cancellation. A successful open registers, attaches
 * a transport image if the owner has a transport, mounts the service and attaches the image; it
 * then ends as attached, or mounts the inner volumes and ends as mounted. When something goes
 * wrong the open does its own teardown, so the session ends closed, or in cleanupPending if the
 * teardown fails too. Failures are injected by call name through owner.failing, while onCall runs
 * test code in the middle of a call.
 */
#include <gtest/gtest.h>

#include <memory>

#include "tests/app/volumes/native/fake_native_owner.h"

namespace tessarine {
namespace {

using namespace testing;

const Uuid kOpenRequest = *Uuid::parse("A0A1A2A3-B4B5-4C6C-8D7D-E8E9EAEBECED");
const StorageURL kOpenSource = StorageURL::fileURL("/srv/a.tvc");

// Builds the text describe gives for an error the session raises itself in the Cocoa domain, as
// opposed to the bare call name of an injected failure.
std::string cocoaText(int code) { return std::string(kCocoaErrorDomain) + " " + std::to_string(code); }

// Returns the session unopened, so that a test can first arrange failures, callbacks or a
// cancellation. The owner must outlive it, because the session works through the owner's hooks.
std::unique_ptr<NativeSession> newSession(FakeNativeOwner& owner) {
    return std::make_unique<NativeSession>(kOpenSource, kOpenRequest, owner.hooks());
}

TEST(NativeSessionOpen, PersistsEachPhaseAfterAnnouncingItAndBeforeItsStep) {
    struct Case {
        bool transport;
        bool mountVolumes;
        std::vector<std::string> calls;
    };
    // The expected calls are put together from blocks in which a phase is an announcement, a store
    // and then its step; mounted and attached end the list and have no step. No transport but
    // volumes gives 3 + 6 + 5 = 14 calls, and a transport without volumes 3 + 3 + 6 + 2 = 14
    // different ones.
    const std::vector<std::string> head = {"changed:registering", "persist:registering", "register"};
    const std::vector<std::string> transport = {"changed:attachingTransportImage", "persist:attachingTransportImage",
                                                "transport.attach"};
    const std::vector<std::string> service = {"changed:mountingService", "persist:mountingService", "mountService",
                                              "changed:attachingImage",  "persist:attachingImage",  "attachImage"};
    const std::vector<std::string> mounted = {"changed:mountingNativeVolumes", "persist:mountingNativeVolumes",
                                              "mountNativeVolumes", "changed:mounted", "persist:mounted"};
    const std::vector<std::string> attached = {"changed:attached", "persist:attached"};
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    const Case cases[] = {
        {false, true, join({head, service, mounted})},
        {true, true, join({head, transport, service, mounted})},
        {false, false, join({head, service, attached})},
        {true, false, join({head, transport, service, attached})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("transport ") + (c.transport ? "yes" : "no") + ", volumes " +
                     (c.mountVolumes ? "yes" : "no"));
        FakeNativeOwner owner({.transport = c.transport});
        auto session = newSession(owner);
        const NativeSnapshot result = QCoro::waitFor(session->open("secret", c.mountVolumes));
        EXPECT_EQ(owner.calls, c.calls);
        EXPECT_EQ(result, session->snapshot());
        EXPECT_EQ(result.phase, c.mountVolumes ? NativePhase::mounted : NativePhase::attached);
        EXPECT_FALSE(session->openingFailurePhase());

        // What each stored record holds.
        for (const auto& record : owner.persisted) {
            SCOPED_TRACE(phaseText(record.phase));
            // A record is written before its phase's step, so a field shows up one phase after the
            // step that yields it: the registering record has no registration yet. These
            // comparisons rely on NativePhase declaring its values in the order the open goes
            // through them.
            EXPECT_EQ(record.registration.has_value(), record.phase > NativePhase::registering);
            // The transport state appears one phase ahead of its image: the
            // attachingTransportImage record has the state but no image, and the records after it
            // have both.
            EXPECT_EQ(record.transport.has_value(), c.transport && record.phase > NativePhase::registering);
            if (record.transport) {
                EXPECT_EQ(record.transport->image.has_value(), record.phase > NativePhase::attachingTransportImage);
            }
            EXPECT_EQ(record.serviceURL.has_value(), record.phase > NativePhase::mountingService);
            // URL and identity come from the same service mount, so a record has both or neither.
            EXPECT_EQ(record.serviceIdentity,
                      record.serviceURL ? std::optional(FakeNativeOwner::serviceMount().identity) : std::nullopt);
            EXPECT_EQ(record.image.has_value(), record.phase > NativePhase::attachingImage);
            // The volumes are known only once mountNativeVolumes has returned, so just the final
            // mounted record has them, and an open that ends as attached stores none.
            EXPECT_EQ(record.volumes.empty(), record.phase != NativePhase::mounted);
            EXPECT_FALSE(record.registrationIntentVersion);
            EXPECT_FALSE(record.retiredRegistration);
        }
        EXPECT_EQ(result.volumes, c.mountVolumes ? owner.volumes : std::vector<NativeTVCVolume>{});
        // Each announcement is the record stored right after it.
        ASSERT_EQ(owner.announced.size(), owner.persisted.size());
        for (std::size_t i = 0; i < owner.announced.size(); ++i) EXPECT_EQ(owner.announced[i], owner.persisted[i]);
    }
}

TEST(NativeSessionOpen, ARecoveryOperationPutsTheIntentInTheFirstRecord) {
    FakeNativeOwner owner({.recovery = true});
    auto session = newSession(owner);
    // The intent is set at construction and has to be in the record stored ahead of register. A
    // session rebuilt from that record can then ask the owner whether a registration came about,
    // where a missing intent would leave it only an error to report.
    EXPECT_EQ(session->snapshot().registrationIntentVersion, 1);
    QCoro::waitFor(session->open("secret", false));
    ASSERT_FALSE(owner.persisted.empty());
    EXPECT_EQ(owner.persisted.front().registrationIntentVersion, 1);
    EXPECT_EQ(owner.persisted.front().phase, NativePhase::registering);
}

// A failure at each step of the open: the clean-up tears down what was built
// and the open reports the step's error.
TEST(NativeSessionOpen, AFailingStepIsCleanedUpAndReported) {
    struct Case {
        const char* failing;
        bool transport;
        NativePhase failedIn;
        std::vector<std::string> cleanup;  // operations of the clean-up
    };
    // Once a registration exists, the clean-up goes through these steps whatever had been built:
    // after a failed mountService it still calls detachImage and unmountService. Only the
    // transport step is left out when there is no transport.
    const std::vector<std::string> full = {"detachImage", "unmountService", "retireRegistration", "releaseSource"};
    const std::vector<std::string> fullTransport = {"detachImage", "unmountService", "transport.detach",
                                                    "retireRegistration", "releaseSource"};
    // The first two rows fail before a registration is recorded, which leaves just the source to
    // release. From then on a failed store calls for the same clean-up as a failed step. The last
    // row fails with everything built, and an open whose final record can't be stored still counts
    // as failed.
    const Case cases[] = {
        {"persist:registering", false, NativePhase::registering, {"releaseSource"}},
        {"register", false, NativePhase::registering, {"releaseSource"}},
        {"persist:attachingTransportImage", true, NativePhase::attachingTransportImage, fullTransport},
        {"transport.attach", true, NativePhase::attachingTransportImage, fullTransport},
        {"persist:mountingService", false, NativePhase::mountingService, full},
        {"mountService", false, NativePhase::mountingService, full},
        {"persist:attachingImage", true, NativePhase::attachingImage, fullTransport},
        {"attachImage", false, NativePhase::attachingImage, full},
        {"persist:mountingNativeVolumes", false, NativePhase::mountingNativeVolumes, full},
        {"mountNativeVolumes", false, NativePhase::mountingNativeVolumes, full},
        {"persist:mounted", true, NativePhase::mounted, fullTransport},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        FakeNativeOwner owner({.transport = c.transport});
        owner.failing = {c.failing};
        auto session = newSession(owner);
        const auto error = outcomeOf(session->open("secret", true));
        EXPECT_EQ(describe(error), c.failing);
        EXPECT_EQ(session->openingFailurePhase(), c.failedIn);
        EXPECT_EQ(session->snapshot().phase, NativePhase::closed);
        std::size_t firstCleanup = 0;
        // Looks for the announcement of the failing phase. If there is none, the index stops at
        // the end of the list, no operations are found and the comparison below fails.
        while (firstCleanup < owner.calls.size() && owner.calls[firstCleanup] != "changed:" + phaseText(c.failedIn))
            ++firstCleanup;
        const auto operations = owner.operationsSince(firstCleanup);
        // The operations found may begin with the failing step itself, so only the last ones are
        // compared: with mountService followed by four clean-up operations, the last four. The min
        // keeps the iterator from moving before the beginning when fewer were called than
        // expected.
        const std::vector<std::string> tail(operations.end() - std::min(operations.size(), c.cleanup.size()),
                                            operations.end());
        EXPECT_EQ(tail, c.cleanup);
        EXPECT_EQ(owner.persisted.back().phase, NativePhase::closed);
        EXPECT_FALSE(session->snapshot().registration);
        EXPECT_FALSE(session->snapshot().image);
        EXPECT_FALSE(session->snapshot().serviceURL);
        EXPECT_FALSE(session->snapshot().transport);
        // The open never went past its failure.
        if (std::string(c.failing) == "persist:registering") {
            EXPECT_EQ(std::count(owner.calls.begin(), owner.calls.end(), "register"), 0);
        }
    }
}

TEST(NativeSessionOpen, WhenTheCleanupFailsTooBothErrorsAreReported) {
    FakeNativeOwner owner({});
    // The detach that comes between these two succeeds, so the clean-up gets as far as the unmount
    // before it fails in turn.
    owner.failing = {"attachImage", "unmountService"};
    auto session = newSession(owner);
    const auto error = outcomeOf(session->open("secret", true));
    // Ends the test on any other outcome, because the rethrow below needs a non-null exception
    // pointer and its handler takes only this one type.
    ASSERT_EQ(describe(error), "cleanup");
    try {
        std::rethrow_exception(error);
    } catch (const NativeTVCOpenCleanupFailure& failure) {
        EXPECT_EQ(describe(failure.opening()), "attachImage");
        EXPECT_EQ(describe(failure.cleanup()), "unmountService");
        EXPECT_EQ(failure.errorDescription(), "attachImage\nunmountService");
    }
    EXPECT_EQ(session->openingFailurePhase(), NativePhase::attachingImage);
    EXPECT_EQ(session->snapshot().phase, NativePhase::cleanupPending);
    EXPECT_EQ(owner.persisted.back().phase, NativePhase::cleanupPending);
    // The image is gone, the service is still recorded for the next close.
    EXPECT_FALSE(session->snapshot().image);
    EXPECT_EQ(session->snapshot().serviceURL, FakeNativeOwner::serviceMount().url);

    // The next close finds exactly what is left.
    owner.failing.clear();
    // Emptied so that the indices below count from this close and not from the clean-up that
    // failed.
    owner.teardownArguments.clear();
    const std::size_t from = owner.calls.size();
    QCoro::waitFor(session->close(false));
    EXPECT_EQ(owner.operationsSince(from),
              (std::vector<std::string>{"detachImage", "unmountService", "retireRegistration", "releaseSource"}));
    // Two entries for four operations, since retiring the registration and releasing the source
    // add none. The detach runs again with no image to name, and the unmount still gets the
    // identity recorded during the open.
    ASSERT_EQ(owner.teardownArguments.size(), 2u);
    EXPECT_FALSE(owner.teardownArguments[0].image);
    EXPECT_EQ(owner.teardownArguments[0].serviceURL, FakeNativeOwner::serviceMount().url);
    EXPECT_EQ(owner.teardownArguments[1].identity, FakeNativeOwner::serviceMount().identity);
    EXPECT_EQ(session->snapshot().phase, NativePhase::closed);
}

TEST(NativeSessionOpen, CancellationWinsOverTheStepsError) {
    struct Case {
        const char* what;
        const char* cancelAt;  // the call during which cancellation comes
        // True cancels through the stop token given to open, false through requestCancel on the
        // session; both must end the same way.
        bool byStop;
        const char* failing;  // a failure of the same step, or none
        NativePhase failedIn;
    };
    // In the first three rows the step succeeds and its result is given up all the same; even a
    // cancellation during the last store turns a complete open into a closed session. In the other
    // two the step fails as well, and its error gives way to the cancellation.
    const Case cases[] = {
        {"cancel during attachImage", "attachImage", false, "", NativePhase::attachingImage},
        {"stop during mountService", "mountService", true, "", NativePhase::mountingService},
        {"cancel while mounted is stored", "persist:mounted", false, "", NativePhase::mounted},
        {"cancel while register fails", "register", false, "register", NativePhase::registering},
        {"stop while mountNativeVolumes fails", "mountNativeVolumes", true, "mountNativeVolumes",
         NativePhase::mountingNativeVolumes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeNativeOwner owner({});
        // An empty name stands for no failure, so it is not put into the list.
        if (*c.failing) owner.failing = {c.failing};
        auto session = newSession(owner);
        std::stop_source stop;
        // Runs while the named call is in progress, so the cancellation arrives in the middle of a
        // step and not between two.
        owner.onCall = [&](const std::string& name) {
            if (name != c.cancelAt) return;
            if (c.byStop)
                stop.request_stop();
            else
                session->requestCancel();
        };
        const auto error = outcomeOf(session->open("secret", true, stop.get_token()));
        EXPECT_EQ(describe(error), "cancelled");
        EXPECT_EQ(session->openingFailurePhase(), c.failedIn);
        EXPECT_EQ(session->snapshot().phase, NativePhase::closed);
        EXPECT_EQ(owner.persisted.back().phase, NativePhase::closed);
    }

    // Cancelled before the open began: nothing is registered, the source is
    // released (after asking for a registration when the session may have one).
    FakeNativeOwner owner({.recovery = true});
    auto session = newSession(owner);
    session->requestCancel();
    EXPECT_EQ(describe(outcomeOf(session->open("secret", true))), "cancelled");
    EXPECT_EQ(session->openingFailurePhase(), NativePhase::selected);
    // The owner is asked about a registration because the intent is set from construction, even
    // though register never ran. It answers with none, so only the source is left, and no
    // registering record is ever stored.
    EXPECT_EQ(owner.operationsSince(0), (std::vector<std::string>{"recoverRegistration", "releaseSource"}));
    EXPECT_EQ(owner.persistedPhasesSince(0), (std::vector<std::string>{"releasingSource", "closed"}));
}

TEST(NativeSessionOpen, ACancelledOpenWhoseCleanupFailsDescribesTheCleanupAlone) {
    FakeNativeOwner owner({});
    owner.failing = {"detachImage"};
    auto session = newSession(owner);
    // The attach goes through although the cancellation comes during it, which leaves an image to
    // detach and so a clean-up that can fail.
    owner.onCall = [&](const std::string& name) {
        if (name == "attachImage") session->requestCancel();
    };
    const auto error = outcomeOf(session->open("secret", true));
    try {
        std::rethrow_exception(error);
    } catch (const NativeTVCOpenCleanupFailure& failure) {
        // The cancellation can still be read through opening(), but the description leaves it out.
        // Two real failures, by contrast, are both described, the opening error first, with a
        // newline between them.
        EXPECT_EQ(describe(failure.opening()), "cancelled");
        EXPECT_EQ(failure.errorDescription(), "detachImage");
    } catch (...) {
        // Names the exception that came instead, so that a wrong type fails this test with a
        // readable text.
        ADD_FAILURE() << describe(error);
    }
    EXPECT_EQ(session->snapshot().phase, NativePhase::cleanupPending);
    // The image stays recorded for the next close.
    EXPECT_EQ(session->snapshot().image, FakeNativeOwner::image());
}

TEST(NativeSessionOpen, NoInnerVolumesFailsTheOpenAndDetachesTheImage) {
    FakeNativeOwner owner({});
    // With an empty list the fake's mount still succeeds, so the error expected below is raised by
    // the session's own check of the result and not by an injected failure.
    owner.volumes.clear();
    auto session = newSession(owner);
    EXPECT_EQ(describe(outcomeOf(session->open("secret", true))), cocoaText(256));
    EXPECT_EQ(session->openingFailurePhase(), NativePhase::mountingNativeVolumes);
    ASSERT_FALSE(owner.teardownArguments.empty());
    // The image was recorded before the failing phase began, so the first teardown step is handed
    // it.
    EXPECT_EQ(owner.teardownArguments.front().image, FakeNativeOwner::image());
    EXPECT_EQ(session->snapshot().phase, NativePhase::closed);
}

TEST(NativeSessionOpen, ASecondOpenOrAnOpenOfARetiringSessionIsRefusedWithoutEffect) {
    FakeNativeOwner owner({});
    auto session = newSession(owner);
    QCoro::waitFor(session->open("secret", false));
    // Copies, not references: the refused open is compared with the state before it, and a
    // reference would only compare the list with itself.
    const auto calls = owner.calls;
    const auto before = session->snapshot();
    EXPECT_EQ(describe(outcomeOf(session->open("secret", false))), cocoaText(3072));
    EXPECT_EQ(owner.calls, calls);
    EXPECT_EQ(session->snapshot(), before);
    // A refused open doesn't touch the failure phase: it stays empty here after a successful open,
    // and further down it keeps the registering of the first attempt.
    EXPECT_FALSE(session->openingFailurePhase());

    // A failed open may not be retried either.
    FakeNativeOwner failing({});
    failing.failing = {"register"};
    auto failed = newSession(failing);
    EXPECT_EQ(describe(outcomeOf(failed->open("secret", false))), "register");
    const auto failedCalls = failing.calls;
    EXPECT_EQ(describe(outcomeOf(failed->open("secret", false))), cocoaText(3072));
    EXPECT_EQ(failing.calls, failedCalls);
    EXPECT_EQ(failed->openingFailurePhase(), NativePhase::registering);

    FakeNativeOwner retiringOwner({});
    // Built from a snapshot, the session is there only to be closed, so open is refused even
    // though no call has been made for it yet.
    NativeSession retiring(NativeSnapshot(kOpenRequest, kOpenSource), retiringOwner.hooks());
    EXPECT_EQ(describe(outcomeOf(retiring.open("secret", false))), cocoaText(3072));
    EXPECT_TRUE(retiringOwner.calls.empty());
}

}  // namespace
}  // namespace tessarine
