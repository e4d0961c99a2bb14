// The lifecycle harness's stage injections on the manual clock: where each
// stage writes its evidence, how long it waits and how it ends, and the
// forms of the evidence file.

#include <unistd.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/volumes/system/native_p4_evidence.h"
#include "app/volumes/system/native_p4_injections.h"
#include "base/errors/cancellation_error.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/system/scripted_p4_harness_steps.h"
#include "tests/app/volumes/system/system_test_support.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {
namespace {

using namespace std::chrono_literals;

// Fixed values, apart from the request id, so that two calls with the same id give equal
// registrations and a decoded one can be compared with a fresh one. The quarter seconds are exact
// in binary, so the dates lose nothing on the way through JSON.
SectorProbeRegistration evidenceRegistration(const Uuid& request) {
    SectorProbeRegistration registration;
    registration.version = 3;
    registration.requestID = request;
    // The parsed optional is dereferenced unchecked, so this text must stay a valid UUID.
    registration.identifier = *Uuid::parse("6F9619FF-8B86-D011-B42D-00CF4FC964FF");
    registration.owner = 1000;
    registration.sourceLength = 2097152;
    // Base64 of these bytes holds a "/".
    registration.headerDigest = std::vector<uint8_t>(32, 0xff);
    registration.geometry = {'{', '}'};
    registration.logicalSize = 1048576;
    registration.readOnly = true;
    registration.createdAt = ReferenceDate{787536000.25};
    registration.expiresAt = ReferenceDate{787536300.25};
    return registration;
}

// One run's state in a work folder of its own, with recorded reads.
struct HarnessBench {
    TemporaryFolder work;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<NativeP4HarnessState> state;
    // Empty means that nothing is stored. The scripts read intent, receipt and lease when they are
    // called, so a test may change them after the bench is built.
    std::optional<SectorProbeRegistration> intent;
    std::optional<SectorProbeBlockBinding> receipt;
    std::vector<std::string> calls;
    std::optional<StorageGuardMountLease> lease = StorageGuardMountLease{randomUuid(), randomUuid(), {}, true};
    int releases = 0;

    explicit HarnessBench(const std::string& stage)
        : state(std::make_shared<NativeP4HarnessState>(stage, StorageURL::fileURL(work.path()),
                                                       StorageURL::fileURL(work.file("case.tvc")))) {}

    std::shared_ptr<NativeP4HarnessSteps> steps() {
        auto s = std::make_shared<ScriptedP4HarnessSteps>(clock);
        s->loadIntentScript = [this](Uuid) { return intent; };
        s->loadTransportReceiptScript = [this](SectorProbeRegistration) { return receipt; };
        // A lambda coroutine reaches its captures through the closure, which lives in the steps
        // object. This one and the release below never suspend, so they are finished before the
        // steps can go away.
        s->guardReserveScript = [this](std::string path) -> QCoro::Task<std::optional<StorageGuardMountLease>> {
            calls.push_back("reserve " + path);
            co_return lease;
        };
        s->guardReleaseScript = [this](StorageGuardMountLease) -> QCoro::Task<void> {
            ++releases;
            co_return;
        };
        return s;
    }

    // The steps are new at each call but the state is the same, so what an earlier label read can
    // reach a later one only through the state.
    Outcome<void> checkpoint(const std::string& label, const Uuid& request) {
        return await(nativeP4CheckpointHook(state, steps(), label, request));
    }

    // Empty when no file exists, which is how the tests ask whether evidence has been written yet.
    std::optional<std::string> evidenceText() const {
        std::ifstream file(work.file("checkpoint.json"));
        if (!file) return std::nullopt;
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // A missing file becomes JSON null: contains() then answers false, and value() throws, which
    // fails the test instead of passing on a default.
    nlohmann::json evidence() const { return nlohmann::json::parse(evidenceText().value_or("null")); }
};

// False for no error and for an error of any other kind, so a timeout cannot pass as a
// cancellation.
bool endedByCancellation(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
    }
    return false;
}

// "registered" waits in one sleep of 180 seconds and then times out. "late-deadline" polls for the
// driver's file: without it 1200 sleeps of 100 ms, 120 seconds in all, end in EPROTO; with it the
// deadline strikes at once and no sleep is recorded.
TEST(NativeP4Injections, WaitingStagesEndOnTheManualClock) {
    const Uuid request = randomUuid();
    struct Row {
        const char* stage;
        bool delivered;  // "deliver-result" exists
        int code;
        std::vector<std::chrono::nanoseconds> sleeps;
    } rows[] = {
        {"registered", false, ETIMEDOUT, {180s}},
        {"late-deadline", false, EPROTO, std::vector<std::chrono::nanoseconds>(1200, 100ms)},
        {"late-deadline", true, ETIMEDOUT, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.stage) + (row.delivered ? " delivered" : ""));
        HarnessBench bench(row.stage);
        if (row.delivered) std::ofstream(bench.work.file("deliver-result")).put('x');
        // Asked from the state, because the label a stage acts at need not be its own name:
        // "late-cancel" acts at "service-mounted". The evidence therefore carries both, as "stage"
        // and "actualEffect".
        const std::string label = bench.state->checkpointTarget;
        EXPECT_EQ(posixCodeOf(bench.checkpoint(label, request).error), row.code);
        EXPECT_EQ(bench.clock->sleeps(), row.sleeps);
        const nlohmann::json evidence = bench.evidence();
        EXPECT_EQ(evidence.value("stage", ""), row.stage);
        EXPECT_EQ(evidence.value("actualEffect", ""), label);
        EXPECT_EQ(evidence.value("requestID", ""), request.text());
        EXPECT_EQ(evidence.value("pid", 0), ::getpid());
        EXPECT_EQ(evidence.value("source", ""), bench.work.file("case.tvc"));
    }
}

TEST(NativeP4Injections, EvidenceCarriesWhatEarlierLabelsRead) {
    const Uuid request = randomUuid();
    const SectorProbeBlockBinding binding{1, {"loop7", 42, randomUuid()}, evidenceRegistration(request)};
    struct Row {
        // With "registered" the receipt is stored but must not show up, since the run stops before
        // the transport label that reads it. In the last row a receipt without an intent stays
        // unread, so neither key appears although the run passes the transport label.
        const char* stage;
        bool intentStored;
        bool receiptStored;
        bool hasRegistration;
        bool hasTransport;
    } rows[] = {
        {"registered", true, true, true, false},
        {"transport-attached", true, true, true, true},
        {"transport-attached", true, false, true, false},
        {"native-mounted", false, true, false, false},  // no intent: nothing read at the transport
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.stage) + (row.intentStored ? " intent" : "") +
                     (row.receiptStored ? " receipt" : ""));
        HarnessBench bench(row.stage);
        if (row.intentStored) bench.intent = evidenceRegistration(request);
        if (row.receiptStored) bench.receipt = binding;
        // The labels go by in the order of a mount. Those before the target must return normally
        // and write nothing; the target writes the evidence and times out, and the labels after it
        // are not tried.
        for (const char* label : {"registered", "transport-attached", "service-mounted", "native-mounted"}) {
            const Outcome<void> passed = bench.checkpoint(label, request);
            if (label == bench.state->checkpointTarget) {
                EXPECT_EQ(posixCodeOf(passed.error), ETIMEDOUT);
                break;
            }
            EXPECT_TRUE(passed.done) << describeError(passed.error);
            EXPECT_FALSE(bench.evidenceText()) << "evidence before the stage, at " << label;
        }
        const nlohmann::json evidence = bench.evidence();
        EXPECT_EQ(evidence.contains("registration"), row.hasRegistration);
        EXPECT_EQ(evidence.contains("transportIdentity"), row.hasTransport);
        if (row.hasRegistration) {
            // Decoding shows that the evidence holds the complete registration in its own stored
            // form, not just a key of that name.
            EXPECT_EQ(SectorProbeRegistration::decode(evidence["registration"].dump()), evidenceRegistration(request));
        }
        if (row.hasTransport) {
            EXPECT_EQ(SectorProbeBlockIdentity::decode(evidence["transportIdentity"].dump()), binding.identity);
        }
    }
}

// Takes the state and the steps by value, so the coroutine's frame keeps them alive while it is
// parked. The flag is only pointed to and must outlive the coroutine; it turns true only once the
// hook has returned.
QCoro::Task<void> checkpointThenMark(std::shared_ptr<NativeP4HarnessState> state,
                                     std::shared_ptr<NativeP4HarnessSteps> steps, bool* returned) {
    auto hook = nativeP4CheckpointHook(std::move(state), std::move(steps), "service-mounted", randomUuid());
    co_await std::move(hook);
    *returned = true;
}

TEST(NativeP4Injections, LateCancelParksUntilTheHarnessResumesIt) {
    HarnessBench bench("late-cancel");
    bool returned = false;
    QCoro::Task<void> parked = checkpointThenMark(bench.state, bench.steps(), &returned);
    while (!bench.state->parkedCheckpoint) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    EXPECT_FALSE(returned);
    EXPECT_EQ(bench.evidence().value("actualEffect", ""), "service-mounted");
    // The handle is copied out and the state cleared before the resume, because the coroutine may
    // run to its end inside resume() and a handle left in the state would then dangle.
    const std::coroutine_handle<> waiting = *bench.state->parkedCheckpoint;
    bench.state->parkedCheckpoint.reset();
    waiting.resume();
    // resume() runs the coroutine on this very stack, so the flag is set without another turn of
    // the event loop.
    EXPECT_TRUE(returned);
    EXPECT_TRUE(bench.clock->sleeps().empty());
}

TEST(NativeP4Injections, ACancelledRunEndsItsWaitWithTheCancellation) {
    HarnessBench bench("image-attached");
    // Stopped before the hook begins: the wait must still notice it and end with the cancellation,
    // not with the ETIMEDOUT of a wait that ran its course.
    bench.state->cancellation.request_stop();
    EXPECT_TRUE(endedByCancellation(bench.checkpoint("image-attached", randomUuid()).error));
}

TEST(NativeP4Injections, SourceReservedReservesOnlyTheFixture) {
    // Any path but the run's own container is turned away before the guard is asked, hence the
    // empty call list.
    HarnessBench other("source-reserved");
    EXPECT_EQ(posixCodeOf(await(nativeP4GuardReserve(other.state, other.steps(), other.work.file("other.tvc"))).error),
              ESTALE);
    EXPECT_TRUE(other.calls.empty());
    EXPECT_FALSE(other.evidenceText());

    HarnessBench unprotected("source-reserved");
    // Here the path is right but the guard gives no lease. That ends in ESTALE as well, and
    // without evidence, since nothing was reserved.
    unprotected.lease.reset();
    EXPECT_EQ(posixCodeOf(
                  await(nativeP4GuardReserve(unprotected.state, unprotected.steps(), unprotected.work.file("case.tvc")))
                      .error),
              ESTALE);
    EXPECT_FALSE(unprotected.evidenceText());

    HarnessBench fixture("source-reserved");
    const Outcome<std::optional<StorageGuardMountLease>> reserved =
        await(nativeP4GuardReserve(fixture.state, fixture.steps(), fixture.work.file("case.tvc")));
    // With a lease the evidence is written and the stage then waits its 180 seconds, so even the
    // good case ends in ETIMEDOUT and the caller never receives the lease.
    EXPECT_EQ(posixCodeOf(reserved.error), ETIMEDOUT);
    EXPECT_EQ(fixture.calls, std::vector<std::string>{"reserve " + fixture.work.file("case.tvc")});
    EXPECT_EQ(fixture.clock->sleeps(), std::vector<std::chrono::nanoseconds>{180s});
    const nlohmann::json evidence = fixture.evidence();
    EXPECT_EQ(evidence.value("stage", ""), "source-reserved");
    EXPECT_EQ(evidence.value("source", ""), fixture.work.file("case.tvc"));
    EXPECT_EQ(evidence["lease"].value("lease", ""), fixture.lease->lease.text());
}

// The first release reaches the guard and only its reply is reported lost, as ETIMEDOUT; the flag
// in the state lets the second call through as an ordinary release. The count of two shows that
// neither call was held back.
TEST(NativeP4Injections, FirstReleaseOfARunIsReportedLost) {
    HarnessBench bench("source-release-reply-loss");
    const StorageGuardMountLease lease = *bench.lease;
    EXPECT_EQ(posixCodeOf(await(nativeP4ReplyLossGuardRelease(bench.state, bench.steps(), lease)).error), ETIMEDOUT);
    EXPECT_TRUE(bench.state->replyLossFired);
    const Outcome<void> second = await(nativeP4ReplyLossGuardRelease(bench.state, bench.steps(), lease));
    EXPECT_TRUE(second.done) << describeError(second.error);
    EXPECT_EQ(bench.releases, 2);
}

TEST(NativeP4Evidence, SlashesEscapedDatesSinceTwoThousandOne) {
    const Uuid request = randomUuid();
    const std::string stage =
        nativeP4StageEvidence("late-cancel", "service-mounted", request, 77, "/var/tmp/TVM-TVC-P4-x/case.tvc",
                              evidenceRegistration(request), std::nullopt);
    EXPECT_NE(stage.find(R"("source":"\/var\/tmp\/TVM-TVC-P4-x\/case.tvc")"), std::string::npos) << stage;
    EXPECT_NE(stage.find(R"("createdAt":787536000.25)"), std::string::npos) << stage;
    // Covers the slashes of the digest's Base64 text as well as those of the path. Looking one
    // character back is in range because the JSON text begins with a brace, so no slash stands at
    // index 0.
    for (size_t at = stage.find('/'); at != std::string::npos; at = stage.find('/', at + 1))
        EXPECT_EQ(stage[at - 1], '\\') << stage;
    EXPECT_EQ(stage.find('\n'), std::string::npos);

    const nlohmann::json replyLoss = nlohmann::json::parse(
        nativeP4ReplyLossEvidence("source-release-reply-loss", request, std::nullopt, std::nullopt));
    // Comparing the whole object shows that an absent registration or identity leaves its key out
    // and is not written as null.
    EXPECT_EQ(replyLoss, (nlohmann::json{{"stage", "source-release-reply-loss"}, {"requestID", request.text()}}));

    TemporaryFolder work;
    offMainThread([&] {
        writeNativeP4ReplyLossEvidence("source-release-reply-loss", request, evidenceRegistration(request),
                                       std::nullopt, StorageURL::fileURL(work.path()));
    });
    std::ifstream written(work.file("checkpoint.json"));
    const nlohmann::json read = nlohmann::json::parse(written);
    EXPECT_EQ(read.value("requestID", ""), request.text());
    EXPECT_DOUBLE_EQ(read["registration"].value("expiresAt", 0.0), 787536300.25);
}

}  // namespace
}  // namespace tessarine::testing
