// The application's guarded file operation against a stand-in service that
// grants permits: the protocol as root (where the call itself is refused),
// the calls as an unprivileged child process of this binary.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>

#include "app/protection/storage_guard_failure_codes.h"
#include "app/protection/storage_guard_operation_transaction.h"
#include "guard/capture/captured_storage.h"
#include "platform/files/path_names.h"
#include "platform/ipc/process_token.h"
#include "platform/random/random_uuid.h"
#include "tests/app/protection/scripted_control_server.h"
#include "tests/guard/control/other_user.h"
#include "tests/support/fake_monotonic_clock.h"

namespace tessarine::protection_testing {
namespace {

using namespace std::chrono_literals;
using Stage = StorageGuardOperationTrace::Stage;
using Sample = StorageGuardOperationTrace::Sample;
using Action = StorageGuardOperationSpec::Action;

// The selectors are used both to script answers and to count requests. Tests that expect zero
// receipts rely on kEndSelector being spelled as the client sends it.
constexpr const char* kPrepareSelector = "prepareFileOperation:authorization:withReply:";
constexpr const char* kEndSelector = "endFileOperation:withReply:";
constexpr const char* kInspectSelector = "inspectFileOperation:withReply:";
// Environment variables through which the parent test hands its socket path and working folder to
// the child process. The child test skips itself unless both are set.
constexpr const char* kChildSocket = "TESSARINE_TEST_OPERATION_SOCKET";
constexpr const char* kChildFolder = "TESSARINE_TEST_OPERATION_FOLDER";
// A receipt for a permit of a file of this name says the permit was not used.
constexpr const char* kUnconsumedName = "unconsumed.tvc";

// The flag must be on for an operation to reach the permit request; the case that turns it off
// ends as unavailable.
StorageGuardStatus operationStatus(const Uuid& instance) {
    StorageGuardStatus status = readyStatus(instance);
    status.managedFileOperationsSupported = true;
    return status;
}

// The form is the same on each call, so a test can compare the authorization the service received
// with a newly made one.
StorageGuardAuthorizationLease::Form approvalForm() {
    StorageGuardAuthorizationLease::Form form;
    form.fill(7);
    return form;
}

// A service that grants every permit for ten seconds of `clock` and confirms
// every receipt, until a test scripts otherwise.
class PermittingGuard {
public:
    // The handlers below capture this, so the guard must not move after construction. They are
    // installed in the constructor body, when the clock and the permit map already exist.
    explicit PermittingGuard(std::shared_ptr<MonotonicClock> clock)
        : server(
              {"fetchStatusWithReply:", "issueChallengeWithReply:", kPrepareSelector, kEndSelector, kInspectSelector}),
          clock_(std::move(clock)) {
        server.script({status});
        server.answerWith("issueChallengeWithReply:", StorageGuardChallenge{nonce, status});
        server.answer(kPrepareSelector, [this](const ControlRequest& request) -> std::optional<std::vector<uint8_t>> {
            const auto prepare = decodeGuardRecord<StorageGuardOperationRequest>(request.data);
            if (!prepare) return encodeGuardRecord(StorageGuardOperationReply::refusal(status.instance));
            // The expiry is an absolute clock reading in nanoseconds: granted at a reading of 5 s,
            // the permit lapses at 15'000'000'000. On a fake clock it ages only when a test
            // advances the clock.
            const StorageGuardOperationPermit permit{status.instance, randomUuid(),
                                                     uint64_t((clock_->now() + 10s).count())};
            // The receipt handler looks up the file by permit id, so the name has to be remembered
            // here for it to decide whether the permit counts as used.
            permitNames_[permit.id.text()] = lastPathComponent(prepare->operation.sourcePath);
            return encodeGuardRecord(StorageGuardOperationReply{status.instance, permit, true, false});
        });
        server.answer(kEndSelector, [this](const ControlRequest& request) -> std::optional<std::vector<uint8_t>> {
            const auto end = decodeGuardRecord<StorageGuardOperationEnd>(request.data);
            if (!end) return encodeGuardRecord(StorageGuardOperationReply::refusal(status.instance));
            // An id that this guard did not issue is inserted with an empty name, which differs
            // from kUnconsumedName. Receipts for permits granted by a test's own script are
            // therefore confirmed as consumed.
            const bool consumed = permitNames_[end->id.text()] != kUnconsumedName;
            return encodeGuardRecord(StorageGuardOperationReply{end->instance, std::nullopt, true, consumed});
        });
    }

    void refuseEveryPermit() {
        server.answerWith(kPrepareSelector, StorageGuardOperationReply::refusal(status.instance));
    }
    // Returns the decoded permit requests in the order the server lists them. A request that does
    // not decode makes value() throw, which fails the test instead of dropping the request.
    std::vector<StorageGuardOperationRequest> prepares() const {
        std::vector<StorageGuardOperationRequest> found;
        for (const auto& request : server.requests())
            if (request.selector == kPrepareSelector)
                found.push_back(decodeGuardRecord<StorageGuardOperationRequest>(request.data).value());
        return found;
    }

    // Both values are fixed for the guard's lifetime, because tests compare requests against them.
    // They are declared before the server so that they outlast it and its handlers.
    const StorageGuardStatus status = operationStatus(randomUuid());
    const Uuid nonce = randomUuid();
    ScriptedControlServer server;

private:
    std::shared_ptr<MonotonicClock> clock_;
    // Touched only by the server's one connection handler at a time.
    std::map<std::string, std::string> permitNames_;
};

// A trace whose samples the test reads.
struct RecordedTrace {
    // Returns a copy taken under the lock, so the caller can compare it while the trace may still
    // be recording on another thread. The mutex is mutable to allow locking in this const method.
    std::vector<Sample> samples() const {
        std::lock_guard hold(lock);
        return recorded;
    }
    mutable std::mutex lock;
    std::vector<Sample> recorded;
    // The trace is shared with the operation, yet its callback points back into this struct.
    // Recording must therefore have ended before the struct is destroyed.
    std::shared_ptr<StorageGuardOperationTrace> trace =
        std::make_shared<StorageGuardOperationTrace>([this](const Sample& sample) {
            std::lock_guard hold(lock);
            recorded.push_back(sample);
        });
};

// Builds the samples of stages entered without failure. Tests compare the whole vector, so an
// extra, missing or reordered stage fails as well.
std::vector<Sample> enteredStages(std::initializer_list<Stage> stages) {
    std::vector<Sample> samples;
    for (const Stage stage : stages) samples.push_back({stage, false, "none", 0});
    return samples;
}

// Keeps the socket and service identity of the given endpoint and replaces only the clock and the
// way a right is acquired. The replacement denies any request that is not interactive or names
// another right, so a test that reaches the permit request has also shown that approval was asked
// for correctly.
StorageGuardClientEndpoint operationEndpoint(StorageGuardClientEndpoint endpoint,
                                             std::shared_ptr<MonotonicClock> clock) {
    endpoint.clock = std::move(clock);
    endpoint.acquireRight = [](bool interactive, const std::string& right) {
        if (!interactive || right != kPerformFileOperationRight) throw StorageGuardClientFailure::authorizationDenied;
        return std::make_unique<StorageGuardAuthorizationLease>(approvalForm());
    };
    return endpoint;
}

std::string makeStorage(const std::string& path) {
    // The stream is a temporary and closes at the end of this statement, so the content is written
    // before the path is returned. Writing to an existing path truncates that file and keeps its
    // inode.
    std::ofstream(path) << "storage";
    return path;
}

// The capture describes the file system at the moment of this call, including the identity of the
// source node. The storage must therefore exist first, and anything a test changes afterwards
// counts as a change since the capture.
std::shared_ptr<const StorageGuardOperationCapture> captured(Action action, const std::string& source,
                                                             std::optional<std::string> destination = std::nullopt) {
    StorageGuardOperationSpec spec;
    spec.action = action;
    spec.sourcePath = source;
    spec.destinationPath = std::move(destination);
    return captureStorageGuardOperation(spec);
}

// Exception pointers cannot be compared by content, so errors are reduced to a domain and code
// before they are checked.
StorageGuardFailureCode codeOf(const StorageGuardOperationOutcome& outcome) {
    return storageGuardFailureCode(outcome.error);
}
// Prefixes the case name, so unavailable becomes {"operation_unavailable", 0}, the same domain
// that the trace samples carry.
StorageGuardFailureCode operationCode(StorageGuardOperationFailure failure) {
    return {std::string("operation_") + caseName(failure), 0};
}
StorageGuardFailureCode clientCode(StorageGuardClientFailure failure) {
    return {std::string("client_") + caseName(failure), 0};
}

class OperationTransactionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running at all, and a server that is not
        // listening ends the test here too instead of in a later timeout.
        if (::geteuid() != 0) GTEST_SKIP() << "the stand-in service runs as root";
        ASSERT_TRUE(guard.server.listening());
    }

    std::future<StorageGuardOperationOutcome> start(std::shared_ptr<const StorageGuardOperationCapture> capture,
                                                    StorageGuardOperationCancel cancel = nullptr) {
        // The promise is shared so that the completion stays copyable and the promise outlives
        // this function. Setting it twice throws std::future_error, so the operation has to
        // complete exactly once.
        auto promise = std::make_shared<std::promise<StorageGuardOperationOutcome>>();
        auto future = promise->get_future();
        StorageGuardOperationTransaction::start(
            operationEndpoint(guard.server.endpoint(), clock), std::move(capture), trace.trace, std::move(cancel),
            [promise](StorageGuardOperationOutcome outcome) { promise->set_value(std::move(outcome)); });
        return future;
    }
    static StorageGuardOperationOutcome finished(std::future<StorageGuardOperationOutcome>& future) {
        // This wait runs on real time, independent of the fake clock. The get below empties the
        // future, so each operation can be finished only once.
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        return future.get();
    }

    // The order matters: the guard takes the clock in its initializer, so the clock must be
    // declared before it.
    testing::TemporaryFolder files;
    std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();
    PermittingGuard guard{clock};
    RecordedTrace trace;
};

// The permit request names this process, the service's instance and
// revision, the challenge and the capture, and carries the approval.
TEST_F(OperationTransactionTest, PermitRequestBindsChallengeTokenCaptureAndApproval) {
    const std::string source = makeStorage(files.file("a.tvc"));
    auto capture = captured(Action::delete_, source);
    auto future = start(capture);
    // The outcome is ignored because root is refused once the permit arrives. By then the request
    // under test has been sent, and waiting ensures it is there to be read.
    finished(future);
    const auto prepares = guard.prepares();
    ASSERT_EQ(prepares.size(), 1u);
    EXPECT_EQ(prepares[0].instance, guard.status.instance);
    EXPECT_EQ(prepares[0].expectedRevision, guard.status.revision);
    EXPECT_EQ(prepares[0].challenge, guard.nonce);
    EXPECT_EQ(ProcessToken::fromBytes(prepares[0].peerAuditToken), ProcessToken::current());
    EXPECT_EQ(prepares[0].operation, capture->spec);
    // The approval travels beside the encoded record, not inside it, so it has to be checked on
    // the raw requests.
    for (const auto& request : guard.server.requests()) {
        if (request.selector == kPrepareSelector) {
            EXPECT_EQ(request.authorization, approvalForm());
        }
    }
}

// Root is not the process a permit is for: the permit is returned unused.
TEST_F(OperationTransactionTest, RootIsRefusedWhenThePermitArrivesAndTheReceiptStillGoes) {
    const std::string source = makeStorage(files.file("a.tvc"));
    auto future = start(captured(Action::delete_, source));
    const auto outcome = finished(future);
    EXPECT_EQ(codeOf(outcome), operationCode(StorageGuardOperationFailure::unavailable));
    EXPECT_EQ(storageGuardExitCode(outcome.error), 10);
    EXPECT_TRUE(std::filesystem::exists(source));
    EXPECT_EQ(guard.server.requestsOf(kEndSelector), 1u);
    EXPECT_FALSE(trace.trace->attemptedNamespaceChange());
    // Recorded at the stage it failed at, and again with the receipt.
    const Sample failure{Stage::prepare, true, "operation_unavailable", 0};
    // There is no syscall, verify or complete stage: a failure at prepare goes straight to
    // finishReceipt, which returns the permit.
    auto expected = enteredStages({Stage::authorization, Stage::challenge, Stage::prepare});
    expected.push_back(failure);
    expected.push_back({Stage::finishReceipt, false, "none", 0});
    expected.push_back({Stage::finishReceipt, true, "operation_unavailable", 0});
    EXPECT_EQ(trace.samples(), expected);
}

TEST_F(OperationTransactionTest, ExpiredPermitOrCancellationMakesNoCallButSendsTheReceipt) {
    for (const bool cancelAfterPermit : {false, true}) {
        SCOPED_TRACE(cancelAfterPermit ? "cancelled after the permit" : "permit expired");
        const std::string source = makeStorage(files.file("a.tvc"));
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        // The guard is shared by both passes and its count keeps growing, so each pass checks for
        // one receipt more than before.
        const size_t endsBefore = guard.server.requestsOf(kEndSelector);
        // The handler refers to locals of this pass, so the operation must be finished before the
        // pass ends.
        guard.server.answer(kPrepareSelector, [&](const ControlRequest&) -> std::optional<std::vector<uint8_t>> {
            if (cancelAfterPermit) cancel->store(true);
            // In the expiry pass the permit ends at the current reading, and the clock does not
            // move, so a permit whose expiry equals now already counts as expired. The other pass
            // leaves ten seconds, so only the cancellation can stop it. Both end as cancelled, not
            // as the unavailable that root otherwise gets, which shows that these checks come
            // before the one on the process.
            const auto expires = uint64_t(clock->now().count()) + (cancelAfterPermit ? 10'000'000'000ull : 0);
            return encodeGuardRecord(StorageGuardOperationReply{
                guard.status.instance, StorageGuardOperationPermit{guard.status.instance, randomUuid(), expires}, true,
                true});
        });
        auto future = start(captured(Action::delete_, source), cancel);
        const auto outcome = finished(future);
        EXPECT_EQ(codeOf(outcome), (StorageGuardFailureCode{"cancelled", 0}));
        EXPECT_TRUE(std::filesystem::exists(source));
        EXPECT_EQ(guard.server.requestsOf(kEndSelector), endsBefore + 1);
    }
}

// Each way the service's answers end an operation before a call.
TEST_F(OperationTransactionTest, ServiceAnswersThatEndTheOperationBeforeAnyCall) {
    // Each case bends one thing, an answer of the service, the endpoint or the cancel flag, and
    // leaves the rest of the exchange in order, so the expected code can be traced to that change.
    struct Case {
        const char* name;
        std::function<void(PermittingGuard&, StorageGuardClientEndpoint&, StorageGuardOperationCancel&)> arrange;
        StorageGuardFailureCode expected;
    };
    const std::vector<Case> cases = {
        {"no managed operations",
         [](PermittingGuard& guard, auto&, auto&) {
             auto status = guard.status;
             status.managedFileOperationsSupported = false;
             guard.server.script({status});
         },
         operationCode(StorageGuardOperationFailure::unavailable)},
        {"challenge of another revision",
         [](PermittingGuard& guard, auto&, auto&) {
             auto moved = guard.status;
             // The challenge carries a status of its own. If the fetched status had revision 4 and
             // the challenge 5, the state moved in between and the client reports a conflict.
             ++moved.revision;
             guard.server.answerWith("issueChallengeWithReply:", StorageGuardChallenge{guard.nonce, moved});
         },
         clientCode(StorageGuardClientFailure::conflict)},
        {"permit of another instance",
         [](PermittingGuard& guard, auto&, auto&) {
             // The reply names the right instance and only the permit inside names another. The
             // expiry is the largest possible, so it cannot be the reason for the refusal.
             guard.server.answerWith(
                 kPrepareSelector,
                 StorageGuardOperationReply{guard.status.instance,
                                            StorageGuardOperationPermit{randomUuid(), randomUuid(), UINT64_MAX}, true,
                                            false});
         },
         operationCode(StorageGuardOperationFailure::unavailable)},
        {"a refusal that carries a permit",
         [](PermittingGuard& guard, auto&, auto&) {
             // The permit names the right instance, but the reply's flag is false. The
             // contradiction is not taken as a grant, and no receipt is sent for that permit.
             guard.server.answerWith(
                 kPrepareSelector,
                 StorageGuardOperationReply{guard.status.instance,
                                            StorageGuardOperationPermit{guard.status.instance, randomUuid(), 1}, false,
                                            false});
         },
         operationCode(StorageGuardOperationFailure::unavailable)},
        {"cancelled before the challenge",
         [](PermittingGuard&, auto&, StorageGuardOperationCancel& cancel) { cancel->store(true); },
         operationCode(StorageGuardOperationFailure::changed)},
        {"approval refused",
         [](PermittingGuard&, StorageGuardClientEndpoint& endpoint, auto&) {
             endpoint.acquireRight = [](bool, const std::string&) -> std::unique_ptr<StorageGuardAuthorizationLease> {
                 throw StorageGuardClientFailure::authorizationDenied;
             };
         },
         clientCode(StorageGuardClientFailure::authorizationDenied)},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // A new guard for each case keeps scripted answers from leaking into the next one and
        // starts the receipt count at zero.
        PermittingGuard fresh(clock);
        // When this flag is set before the start, the operation ends as changed, whereas the same
        // flag set after a permit was granted ends as cancelled.
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        auto endpoint = operationEndpoint(fresh.server.endpoint(), clock);
        item.arrange(fresh, endpoint, cancel);
        const std::string source = makeStorage(files.file("a.tvc"));
        std::exception_ptr error;
        try {
            // This form blocks and throws its error, while the started form hands it over in the
            // outcome. Catching it as an exception_ptr lets both be checked through
            // storageGuardFailureCode.
            executeStorageGuardOperation(endpoint, captured(Action::delete_, source), trace.trace, cancel);
        } catch (...) {
            error = std::current_exception();
        }
        EXPECT_EQ(storageGuardFailureCode(error), item.expected);
        EXPECT_TRUE(std::filesystem::exists(source));
        // None of these cases leaves the client with a permit it accepts, so there is nothing to
        // return.
        EXPECT_EQ(fresh.server.requestsOf(kEndSelector), 0u);
    }
}

// A refused permit is inspected: only an open storage asks for an unmount.
TEST_F(OperationTransactionTest, RefusalIsInspected) {
    guard.refuseEveryPermit();
    const std::string source = makeStorage(files.file("a.tvc"));
    struct Case {
        StorageGuardOperationInspection answer;
        StorageGuardFailureCode expected;
        uint8_t failureClass;
    };
    // Only the last flag of the inspection separates the first two cases: true asks for an unmount
    // with exit code 0, false stays unavailable with 10. The third case sets it to true but comes
    // from another instance, so the answer is disregarded and the result is again unavailable.
    const std::vector<Case> cases = {
        {StorageGuardOperationInspection{guard.status.instance, false, true},
         operationCode(StorageGuardOperationFailure::unmountRequired), 0},
        {StorageGuardOperationInspection{guard.status.instance, false, false},
         operationCode(StorageGuardOperationFailure::unavailable), 10},
        {StorageGuardOperationInspection{randomUuid(), false, true},
         operationCode(StorageGuardOperationFailure::unavailable), 10},
    };
    for (const auto& item : cases) {
        guard.server.answerWith(kInspectSelector, item.answer);
        auto future = start(captured(Action::delete_, source));
        const auto outcome = finished(future);
        EXPECT_EQ(codeOf(outcome), item.expected);
        EXPECT_EQ(storageGuardExitCode(outcome.error), item.failureClass);
    }
    const auto inspections = guard.server.requestsOf(kInspectSelector);
    EXPECT_EQ(inspections, cases.size());
    // The inspection is the last message of a refused operation, since no receipt follows it, so
    // back() is the inspection of the final case. It must carry the same spec as a new capture of
    // the untouched file.
    EXPECT_EQ(decodeGuardRecord<StorageGuardOperationSpec>(guard.server.requests().back().data),
              captured(Action::delete_, source)->spec);
    EXPECT_EQ(guard.server.requestsOf(kEndSelector), 0u);
    EXPECT_TRUE(std::filesystem::exists(source));
}

// Each wait ends on the fake clock exactly when its time is up, not before.
TEST_F(OperationTransactionTest, TimeOutsOfTheInspectionThePermitAndTheWholeOperation) {
    // Each case leaves one request unanswered: awaited names that request, and after is the limit
    // expected to end the wait for it.
    struct Case {
        const char* name;
        std::function<void(PermittingGuard&)> arrange;
        const char* awaited;
        std::chrono::nanoseconds after;
        StorageGuardFailureCode expected;
    };
    const std::vector<Case> cases = {
        {"inspection",
         [](PermittingGuard& guard) {
             guard.refuseEveryPermit();
             // Returning nullopt leaves the request without a reply, so only the clock can end the
             // wait.
             guard.server.answer(kInspectSelector, [](const auto&) { return std::nullopt; });
         },
         kInspectSelector, StorageGuardOperationTransaction::kInspectionTimeout,
         operationCode(StorageGuardOperationFailure::unavailable)},
        {"permit",
         [](PermittingGuard& guard) {
             guard.server.answer(kPrepareSelector, [](const auto&) { return std::nullopt; });
         },
         kPrepareSelector, StorageGuardOperationTransaction::kPermitTimeout,
         clientCode(StorageGuardClientFailure::timedOut)},
        {"lost receipt",
         [](PermittingGuard& guard) { guard.server.answer(kEndSelector, [](const auto&) { return std::nullopt; }); },
         kEndSelector, StorageGuardOperationTransaction::kOverallTimeout,
         clientCode(StorageGuardClientFailure::timedOut)},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        PermittingGuard fresh(clock);
        item.arrange(fresh);
        const std::string source = makeStorage(files.file("a.tvc"));
        auto promise = std::make_shared<std::promise<StorageGuardOperationOutcome>>();
        auto future = promise->get_future();
        const auto started = clock->now();
        // Started directly because the fixture's start always talks to the fixture's own guard,
        // and this case needs the new one.
        StorageGuardOperationTransaction::start(
            operationEndpoint(fresh.server.endpoint(), clock), captured(Action::delete_, source), trace.trace, nullptr,
            [promise](StorageGuardOperationOutcome outcome) { promise->set_value(std::move(outcome)); });
        // The clock must not move until the awaited request has arrived; otherwise the advance
        // could end an earlier wait instead of the one under test.
        ASSERT_TRUE(fresh.server.received(item.awaited, 1));
        // The stage began after `started`: a moment short of its time from
        // then is short of it from the stage's start as well.
        clock->advance(started + item.after - clock->now() - 1ns);
        // The 200 ms are real time, given to the operation to end too early if it is going to. The
        // next advance then passes the limit by just under a second.
        EXPECT_EQ(future.wait_for(200ms), std::future_status::timeout);
        clock->advance(1s);
        const auto outcome = finished(future);
        EXPECT_EQ(codeOf(outcome), item.expected);
    }
}

TEST_F(OperationTransactionTest, DeniedSourceIsPinnedInEveryField) {
    const std::string source = makeStorage(files.file("denied.tvc"));
    const auto node = captured(Action::delete_, source)->spec.source;
    // A denied source is a path together with the node seen there. The capture looks at the path
    // again and yields a delete only if the node is still the same in every field.
    auto pinned = captureDeniedSource({source, node});
    EXPECT_EQ(pinned->spec.action, Action::delete_);
    EXPECT_TRUE(pinned->spec.source.sameInEveryField(node));

    auto otherBirth = node;
    // One nanosecond is enough to make it a different file. The remainder keeps the field in
    // range: 999'999'999 becomes 0, which still differs from the original.
    ++otherBirth.birthNanoseconds;
    otherBirth.birthNanoseconds %= 1'000'000'000;
    // Each entry departs from the accepted pair in one part: the birth time, the file name, or a
    // path that steps up out of the folder. All of them must be reported as changed.
    for (const StorageGuardDeniedSource& changed :
         {StorageGuardDeniedSource{source, otherBirth}, StorageGuardDeniedSource{files.file("denied.txt"), node},
          StorageGuardDeniedSource{files.file("../denied.tvc"), node}}) {
        SCOPED_TRACE(changed.path);
        std::exception_ptr error;
        try {
            captureDeniedSource(changed);
        } catch (...) {
            error = std::current_exception();
        }
        EXPECT_EQ(storageGuardFailureCode(error), operationCode(StorageGuardOperationFailure::changed));
    }
}

// The calls themselves, as the unprivileged process a permit is for: the
// child below does them against this process's stand-in service.
TEST_F(OperationTransactionTest, UnprivilegedClientDeletesRenamesAndTrashes) {
    const std::string socketFolder = parentDirectory(guard.server.endpoint().socketPath);
    // The other user has to pass through the socket's folder to connect, and has to own the
    // working folder to create, rename and delete entries in it.
    ASSERT_EQ(::chmod(socketFolder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(files.path().c_str(), guard_testing::kUnprivilegedUid, guard_testing::kUnprivilegedUid), 0);
    // The child test is selected by its name as text, so this string and the test's declaration
    // below must be renamed together.
    const auto run = guard_testing::runOwnTestAs(guard_testing::kUnprivilegedUid,
                                                 "OperationTransactionChild.ActsAsTheUnprivilegedClient",
                                                 {std::string(kChildSocket) + "=" + guard.server.endpoint().socketPath,
                                                  std::string(kChildFolder) + "=" + files.path()});
    EXPECT_TRUE(run.passed) << run.output;
    // Delete, rename, two moves to the Trash, and the one left unconsumed;
    // the rename whose destination appeared never asked.
    const auto prepares = guard.prepares();
    EXPECT_EQ(prepares.size(), 5u);
    for (const auto& prepare : prepares)
        EXPECT_EQ(ProcessToken::fromBytes(prepare.peerAuditToken).value_or(ProcessToken{}).euid,
                  guard_testing::kUnprivilegedUid);
    // Every granted permit is answered by a receipt, including the one whose receipt comes back as
    // not consumed.
    EXPECT_EQ(guard.server.requestsOf(kEndSelector), 5u);
}

// Runs only as the child of the test above.
TEST(OperationTransactionChild, ActsAsTheUnprivilegedClient) {
    const char* socket = std::getenv(kChildSocket);
    const char* folderVariable = std::getenv(kChildFolder);
    if (!socket || !folderVariable) GTEST_SKIP() << "runs as the child of UnprivilegedClientDeletesRenamesAndTrashes";
    // As root the operations would be refused at the permit and never reach the calls tested here.
    ASSERT_NE(::geteuid(), 0u);
    const std::string folder = folderVariable;
    StorageGuardClientEndpoint endpoint;
    endpoint.socketPath = socket;
    // The service that answers is the parent process, which runs this same binary, so the client
    // is told to expect the test's own executable.
    endpoint.serviceExecutable = testExecutable();
    // Permit expiries are readings of the parent's clock but are judged by this one, so the two
    // fake clocks must agree to within the ten seconds of a permit.
    endpoint = operationEndpoint(endpoint, std::make_shared<FakeMonotonicClock>());
    const auto execute = [&](const std::shared_ptr<const StorageGuardOperationCapture>& capture,
                             RecordedTrace& recorded) {
        return executeStorageGuardOperation(endpoint, capture, recorded.trace);
    };

    {
        SCOPED_TRACE("delete");
        RecordedTrace recorded;
        const std::string source = makeStorage(folder + "/delete.tvc");
        // A delete has no resulting path and returns nullopt; a rename or a move to the Trash
        // returns where the file now is.
        EXPECT_EQ(execute(captured(Action::delete_, source), recorded), std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(source));
        // The full path of a success: the result is verified before the receipt is sent, and
        // complete is entered only after the receipt.
        EXPECT_EQ(recorded.samples(),
                  enteredStages({Stage::authorization, Stage::challenge, Stage::prepare, Stage::syscall, Stage::verify,
                                 Stage::finishReceipt, Stage::complete}));
    }
    {
        SCOPED_TRACE("rename");
        RecordedTrace recorded;
        std::filesystem::create_directory(folder + "/moved");
        const std::string source = makeStorage(folder + "/rename.tvc");
        struct stat before {};
        ASSERT_EQ(::stat(source.c_str(), &before), 0);
        const std::string destination = folder + "/moved/renamed.tvc";
        EXPECT_EQ(execute(captured(Action::rename, source, destination), recorded), destination);
        struct stat after {};
        ASSERT_EQ(::stat(destination.c_str(), &after), 0);
        // An equal inode shows that the file itself was moved and not copied and deleted.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_FALSE(std::filesystem::exists(source));
    }
    {
        SCOPED_TRACE("rename onto a destination that appeared after the capture");
        RecordedTrace recorded;
        const std::string source = makeStorage(folder + "/late.tvc");
        // The capture has to come before the next line: it is taken while the destination is free,
        // and the file created afterwards is what makes the operation fail as changed.
        auto capture = captured(Action::rename, source, folder + "/taken.tvc");
        makeStorage(folder + "/taken.tvc");
        std::exception_ptr error;
        try {
            execute(capture, recorded);
        } catch (...) {
            error = std::current_exception();
        }
        EXPECT_EQ(storageGuardFailureCode(error), operationCode(StorageGuardOperationFailure::changed));
        EXPECT_TRUE(std::filesystem::exists(source));
        EXPECT_FALSE(recorded.trace->attemptedNamespaceChange());
    }
    {
        SCOPED_TRACE("trash");
        const std::string trash = folder + "/home/.local/share/Trash";
        std::filesystem::create_directories(trash + "/files");
        std::filesystem::create_directories(trash + "/info");
        // Both passes move a file of the same name. The first leaves trash.tvc in the Trash, so
        // the second must choose "trash 2.tvc" instead of replacing it.
        for (const char* item : {"trash.tvc", "trash 2.tvc"}) {
            RecordedTrace recorded;
            const std::string source = makeStorage(folder + "/trash.tvc");
            EXPECT_EQ(execute(captured(Action::trash, source, trash + "/files"), recorded), trash + "/files/" + item);
            EXPECT_FALSE(std::filesystem::exists(source));
            std::ifstream info(trash + "/info/" + item + ".trashinfo");
            const std::string text((std::istreambuf_iterator<char>(info)), std::istreambuf_iterator<char>());
            // The record must give the path the file came from, even when the item was stored
            // under another name. The date varies from run to run, so only its key is checked.
            EXPECT_TRUE(text.starts_with("[Trash Info]\nPath=" + folder + "/trash.tvc\nDeletionDate=")) << text;
        }
    }
    {
        SCOPED_TRACE("receipt says the permit was not used");
        RecordedTrace recorded;
        // This file name makes the parent's guard answer that the permit was not consumed,
        // although the client has gone through with the call.
        const std::string source = makeStorage(folder + "/" + kUnconsumedName);
        std::exception_ptr error;
        try {
            execute(captured(Action::delete_, source), recorded);
        } catch (...) {
            error = std::current_exception();
        }
        EXPECT_EQ(storageGuardFailureCode(error), operationCode(StorageGuardOperationFailure::notConsumed));
        EXPECT_EQ(storageGuardExitCode(error), 11);
        // The error arrives only with the receipt, after the system call began, so notConsumed
        // does not mean that the file was left alone.
        EXPECT_TRUE(recorded.trace->attemptedNamespaceChange());
    }
}

}  // namespace
}  // namespace tessarine::protection_testing
