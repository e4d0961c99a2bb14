// The cleanup diagnostic's owner against a stand-in service: which answers
// its probes take as held, what each failure leaves behind, and that a run
// sends exactly its requests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/protection/storage_guard_creation_diagnostic.h"
#include "base/errors/platform_error.h"
#include "platform/random/random_uuid.h"
#include "tests/app/protection/scripted_control_server.h"
#include "tests/support/fake_monotonic_clock.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using protection_testing::ScriptedControlServer;
using CleanupMode = StorageGuardCleanupDiagnosticMode;
using Reply = std::optional<std::vector<uint8_t>>;

constexpr const char* kDiagnosticClaim = "claimCreatedStorage:file:withReply:";
constexpr const char* kDiagnosticPrepare = "prepareCreationCleanup:withReply:";
constexpr const char* kDiagnosticGrant = "diagnosticCreationCleanup:discardFirstReply:withReply:";
constexpr const char* kDiagnosticReceipt = "fetchCreationCleanupReceipt:withReply:";
constexpr const char* kDiagnosticRelease = "releaseCreatedStorage:withReply:";
constexpr const char* kDiagnosticEnd = "endFileOperation:withReply:";

// Fixed, so that each status made without an argument is from the same service. Rows that need a
// different service pass a random id.
const Uuid kDiagnosticInstance = Uuid::parse("0B6E5C1A-3D2F-4E8B-9A71-5C0D2E4F6A8B").value();

StorageGuardStatus cleanupDiagnosticStatus(const Uuid& instance = kDiagnosticInstance) {
    StorageGuardStatus status = protection_testing::readyStatus(instance);
    status.exfatCreationOwnershipSupported = true;
    status.exfatCleanupDiagnosticsSupported = true;
    return status;
}

// What the call threw, as a word.
std::string cleanupDiagnosticOutcome(const std::function<void()>& call) {
    try {
        call();
        return "none";
    } catch (StorageGuardClientFailure failure) {
        return caseName(failure);
    } catch (const PlatformError& error) {
        return "posix " + std::to_string(error.errorCode());
    }
}

// A service whose every answer can be scripted per row: each selector's
// replies are taken in turn, the last repeating. By default it is the service
// the diagnostic expects, in either mode.
class CleanupDiagnosticService {
public:
    CleanupDiagnosticService() {
        server.script({cleanupDiagnosticStatus()});
        const auto refusal = encodeGuardRecord(StorageGuardOperationReply{instance, std::nullopt, false, false});
        // The first claim gets an id and later ones get a reply without it, which is how the
        // service denies a duplicate claim.
        inTurn(kDiagnosticClaim, {encodeGuardRecord(StorageGuardCreationClaimReply{instance, claimID}),
                                  encodeGuardRecord(StorageGuardCreationClaimReply{instance, std::nullopt})});
        // Replay: the second client's cleanup, the grant, then every replay.
        // Reply loss: every request after the lost grant.
        inTurn(kDiagnosticPrepare, {refusal, permitExpiringIn(std::chrono::seconds(10)), refusal});
        inTurn(kDiagnosticEnd,
               {encodeGuardRecord(StorageGuardOperationReply{instance, std::nullopt, true, true}), refusal});
        inTurn(kDiagnosticRelease, {refusal});
        // The first grant's reply is withheld: the client's two seconds pass meanwhile.
        server.answer(kDiagnosticGrant, [this, turn = 0, refusal](const ControlRequest&) mutable -> Reply {
            if (turn++ > 0) return refusal;
            // Moves the fake clock past the client's wait, so the timeout comes without two real
            // seconds going by.
            clock->advance(std::chrono::seconds(3));
            return std::nullopt;
        });
        // In order: the first connection sees its grant as issued and discarded, a foreign
        // connection sees nothing of it, and the first connection then sees the same receipt
        // again.
        inTurn(kDiagnosticReceipt, {receiptRecord(receiptID, true, true), receiptRecord(std::nullopt, false, false),
                                    receiptRecord(receiptID, true, true)});
    }

    void inTurn(const char* selector, std::vector<Reply> replies) {
        server.answer(selector, [replies = std::move(replies), turn = size_t(0)](const ControlRequest&) mutable {
            // With three replies, calls 1 to 4 take the entries 0, 1, 2 and 2. The list must not
            // be empty, because size() - 1 would then wrap to a huge index.
            return replies[std::min(turn++, replies.size() - 1)];
        });
    }
    // The expiry is worked out when the reply is scripted, not when it is sent, so advancing the
    // clock afterwards uses up part of the permit's time.
    std::vector<uint8_t> permitExpiringIn(std::chrono::nanoseconds after) const {
        return encodeGuardRecord(StorageGuardOperationReply{
            instance, StorageGuardOperationPermit{instance, permitID, uint64_t((clock->now() + after).count())}, true,
            false});
    }
    std::vector<uint8_t> receiptRecord(std::optional<Uuid> receipt, bool issued, bool discarded) const {
        return encodeGuardRecord(StorageGuardCleanupDiagnosticReceipt{instance, receipt, issued, discarded});
    }
    StorageGuardClientEndpoint endpoint() const {
        StorageGuardClientEndpoint endpoint = server.endpoint();
        endpoint.clock = clock;
        return endpoint;
    }
    // Adds the two counts the server keeps, since status fetches are not among its recorded
    // requests.
    size_t requestsSent() const { return server.statusRequests() + server.requests().size(); }

    ScriptedControlServer server{{"fetchStatusWithReply:", kDiagnosticClaim, kDiagnosticPrepare, kDiagnosticGrant,
                                  kDiagnosticReceipt, kDiagnosticRelease, kDiagnosticEnd}};
    std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();
    Uuid instance = kDiagnosticInstance;
    Uuid claimID = randomUuid();
    Uuid permitID = randomUuid();
    Uuid receiptID = randomUuid();
};

// The created file and its folder, as the engine hands them over.
struct CleanupDiagnosticFile {
    CleanupDiagnosticFile()
        : fd(::open(folder.file("new.tvc").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)),
          directory(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~CleanupDiagnosticFile() {
        // A row may have had the service close the descriptor already, leaving -1. Closing the old
        // number again could hit a descriptor opened since.
        if (fd >= 0) ::close(fd);
        ::close(directory);
    }
    bool present() const {
        struct stat status {};
        return ::lstat(folder.file("new.tvc").c_str(), &status) == 0;
    }

    // Must stay the first member: fd and directory are opened from it in the initializers, and
    // members are initialized in the order they are declared.
    testing::TemporaryFolder folder;
    // Atomic because one row swaps it from the service's handler while the test's own code also
    // reads it.
    std::atomic<int> fd;
    int directory;
};

enum class CleanupStep { begin, claim, removeCreated, release };
const std::vector<CleanupStep> kEveryCleanupStep = {CleanupStep::begin, CleanupStep::claim, CleanupStep::removeCreated,
                                                    CleanupStep::release};

// Each row runs some steps on a fresh service and file, then checks what every step threw, how far
// the diagnostic got, whether the file survived and how many requests were sent. The exact request
// count shows that a failed probe is followed by no further traffic.
TEST(CleanupDiagnosticOwner, EachProbeHoldsOnlyForTheAnswerItExpects) {
    const std::string eio = "posix " + std::to_string(EIO);
    struct Row {
        const char* what;
        CleanupMode mode;
        std::function<void(CleanupDiagnosticService&, CleanupDiagnosticFile&)> script;
        std::vector<CleanupStep> steps;
        // One word for each entry in steps, in the same order. A step that throws does not stop
        // those after it.
        std::vector<std::string> outcomes;
        size_t checks;
        std::string phase;
        bool failed;
        bool present;
        size_t requests;  // status fetches included
        int secondClientsEnded;
        // Set where the service itself ends the first connection, which takes the row out of the
        // check that this connection is still open.
        bool serviceEndsPrimary = false;
    };
    const auto noScript = [](CleanupDiagnosticService&, CleanupDiagnosticFile&) {};
    // The two complete runs end differently. Replay removes the file and throws nothing. Reply
    // loss throws timedOut from the removal and leaves the file in place, yet it does not count as
    // failed, because the lost reply is the outcome it sets out to show.
    const std::vector<Row> rows = {
        {"a complete replay run",
         CleanupMode::replay,
         noScript,
         kEveryCleanupStep,
         {"none", "none", "none", "none"},
         10,
         "consumed_claim_replay_denied",
         false,
         false,
         13,
         1},
        {"a complete reply-loss run",
         CleanupMode::replyLoss,
         noScript,
         kEveryCleanupStep,
         {"none", "none", "timedOut", "none"},
         9,
         "connection_closed_without_unlink",
         false,
         true,
         11,
         1},
        {"a status of another instance",
         CleanupMode::replay,
         [](auto& service, auto&) {
             // begin reads the status twice and both must name the same instance. The second
             // differs here, so the run stops after two requests with no check passed.
             service.server.script({cleanupDiagnosticStatus(), cleanupDiagnosticStatus(randomUuid())});
         },
         {CleanupStep::begin},
         {"unavailable"},
         0,
         "prepare",
         true,
         true,
         2,
         0},
        {"removal after a failed begin sends nothing",
         CleanupMode::replay,
         [](auto& service, auto&) {
             StorageGuardStatus unsupported = cleanupDiagnosticStatus();
             // The two requests expected in this row are already spent by begin, so the removal
             // that follows must refuse without sending a third.
             unsupported.exfatCleanupDiagnosticsSupported = false;
             service.server.script({unsupported});
         },
         {CleanupStep::begin, CleanupStep::removeCreated},
         {"unavailable", "invalidReply"},
         0,
         "prepare",
         true,
         true,
         2,
         0},
        {"the diagnostic's own duplicate fails",
         CleanupMode::replay,
         [](auto& service, auto& file) {
             // The service has the claim's own duplicate; the diagnostic's is next.
             const auto granted = encodeGuardRecord(StorageGuardCreationClaimReply{service.instance, service.claimID});
             // exchange puts -1 in place before the old descriptor is closed, so the file's
             // destructor does not close it a second time. The claim call was given the old
             // number, which names nothing by the time the diagnostic duplicates it, hence EIO.
             service.server.answer(kDiagnosticClaim, [fd = &file.fd, granted](const ControlRequest&) -> Reply {
                 ::close(fd->exchange(-1));
                 return granted;
             });
         },
         {CleanupStep::begin, CleanupStep::claim},
         {"none", eio},
         1,
         "duplicate_claim",
         true,
         true,
         3,
         0},
        {"a second client at another instance, at the claim",
         CleanupMode::replay,
         [](auto& service, auto&) {
             // The first two fetches belong to begin and the third to the second client. The five
             // requests are these three, the claim and its denied duplicate: on meeting another
             // instance, the second client stops.
             const auto own = cleanupDiagnosticStatus();
             service.server.script({own, own, cleanupDiagnosticStatus(randomUuid())});
         },
         {CleanupStep::begin, CleanupStep::claim},
         {"none", "invalidReply"},
         2,
         "duplicate_claim_denied",
         true,
         true,
         5,
         1},
        {"a second client at another instance, at the removal",
         CleanupMode::replyLoss,
         [](auto& service, auto&) {
             // The same mismatch in the other mode, where the second client appears during the
             // removal. Six requests: two statuses, the claim, the grant, the first receipt and
             // the second client's status.
             const auto own = cleanupDiagnosticStatus();
             service.server.script({own, own, cleanupDiagnosticStatus(randomUuid())});
         },
         {CleanupStep::begin, CleanupStep::claim, CleanupStep::removeCreated},
         {"none", "none", "invalidReply"},
         3,
         "issued_reply_loss_confirmed",
         true,
         true,
         6,
         1},
        {"an expired cleanup permit",
         CleanupMode::replay,
         [](auto& service, auto&) {
             const auto refusal =
                 encodeGuardRecord(StorageGuardOperationReply{service.instance, std::nullopt, false, false});
             // The refusal must stay first because the second client's attempt takes it. The
             // permit that follows has no time left, so the removal stops with the file still
             // there.
             service.inTurn(kDiagnosticPrepare, {refusal, service.permitExpiringIn({})});
         },
         {CleanupStep::begin, CleanupStep::claim, CleanupStep::removeCreated},
         {"none", "none", "invalidReply"},
         4,
         "cleanup_prepare",
         true,
         true,
         8,
         1},
        {"an answered lost-reply grant",
         CleanupMode::replyLoss,
         [](auto& service, auto&) {
             // Even a refusal fails this step: the mode depends on the first grant staying
             // unanswered, so a reply of whatever content is invalid.
             service.inTurn(
                 kDiagnosticGrant,
                 {encodeGuardRecord(StorageGuardOperationReply{service.instance, std::nullopt, false, false})});
         },
         {CleanupStep::begin, CleanupStep::claim, CleanupStep::removeCreated},
         {"none", "none", "invalidReply"},
         1,
         "cleanup_reply_loss",
         true,
         true,
         4,
         0},
        {"a lost-reply grant whose connection ends",
         CleanupMode::replyLoss,
         [](auto& service, auto&) { service.server.endConnectionOn(kDiagnosticGrant); },
         {CleanupStep::begin, CleanupStep::claim, CleanupStep::removeCreated},
         {"none", "none", "unavailable"},
         1,
         "cleanup_reply_loss",
         true,
         true,
         4,
         0,
         true},
        {"a foreign receipt that shows the grant",
         CleanupMode::replyLoss,
         [](auto& service, auto&) {
             // A foreign connection must see neither an id nor a flag set. Here the id is absent
             // and only the issued flag gives the grant away, which is enough to fail.
             service.inTurn(kDiagnosticReceipt, {service.receiptRecord(service.receiptID, true, true),
                                                 service.receiptRecord(std::nullopt, true, false)});
         },
         {CleanupStep::begin, CleanupStep::claim, CleanupStep::removeCreated},
         {"none", "none", "invalidReply"},
         3,
         "issued_reply_loss_confirmed",
         true,
         true,
         7,
         1},
        {"a foreign receipt with a receipt id",
         CleanupMode::replyLoss,
         [](auto& service, auto&) {
             // The reverse of the row before: both flags are clear and the id alone has to be
             // rejected.
             service.inTurn(kDiagnosticReceipt, {service.receiptRecord(service.receiptID, true, true),
                                                 service.receiptRecord(randomUuid(), false, false)});
         },
         {CleanupStep::begin, CleanupStep::claim, CleanupStep::removeCreated},
         {"none", "none", "invalidReply"},
         3,
         "issued_reply_loss_confirmed",
         true,
         true,
         7,
         1},
        {"a receipt that changed",
         CleanupMode::replyLoss,
         [](auto& service, auto&) {
             // The flags are right both times, but the third receipt has a new id. The first
             // connection must find the receipt it saw before, so matching flags are not enough.
             service.inTurn(kDiagnosticReceipt, {service.receiptRecord(service.receiptID, true, true),
                                                 service.receiptRecord(std::nullopt, false, false),
                                                 service.receiptRecord(randomUuid(), true, true)});
         },
         {CleanupStep::begin, CleanupStep::claim, CleanupStep::removeCreated},
         {"none", "none", "invalidReply"},
         6,
         "diagnostic_replay_denied",
         true,
         true,
         10,
         1},
        {"a failing release",
         CleanupMode::replyLoss,
         noScript,
         {CleanupStep::begin, CleanupStep::claim, CleanupStep::release},
         {"none", "none", "invalidReply"},
         1,
         "same_signed_connection_ready",
         true,
         true,
         4,
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CleanupDiagnosticService service;
        CleanupDiagnosticFile file;
        row.script(service, file);
        StorageGuardCreationClient::Diagnostic diagnostic(row.mode, service.endpoint());
        std::vector<std::string> outcomes;
        // The calls block, so they run on a separate thread. It is joined before the outcomes are
        // read, which makes the plain vector sufficient.
        std::thread([&] {
            for (const CleanupStep step : row.steps)
                outcomes.push_back(cleanupDiagnosticOutcome([&] {
                    switch (step) {
                        case CleanupStep::begin:
                            return diagnostic.begin();
                        case CleanupStep::claim:
                            return diagnostic.claim(file.fd, file.folder.file("new.tvc"));
                        case CleanupStep::removeCreated:
                            return diagnostic.removeCreated(file.fd, file.directory, "new.tvc");
                        case CleanupStep::release:
                            return diagnostic.release();
                    }
                }));
        }).join();
        EXPECT_EQ(outcomes, row.outcomes);
        EXPECT_EQ(diagnostic.checks().size(), row.checks);
        EXPECT_EQ(diagnostic.phase(), row.phase);
        EXPECT_EQ(diagnostic.failed(), row.failed);
        // The phase reached at the end of a complete reply-loss run is the one place where a loss
        // counts as expected. A timeout or ended connection elsewhere must not be excused this
        // way.
        EXPECT_EQ(diagnostic.expectedLoss(), row.phase == "connection_closed_without_unlink");
        EXPECT_EQ(file.present(), row.present);
        EXPECT_EQ(service.requestsSent(), row.requests);
        EXPECT_TRUE(service.server.ended(row.secondClientsEnded));
        // The primary connection ends only with the run; a second one at once.
        const bool primaryOpen = row.steps.back() != CleanupStep::release &&
                                 row.phase != "connection_closed_without_unlink" && !row.serviceEndsPrimary;
        // With the first connection still open, the ended ones must be exactly the second clients,
        // which shows that these are closed at once and not left until the diagnostic goes away.
        if (primaryOpen) {
            EXPECT_EQ(service.server.endedConnections(), row.secondClientsEnded);
        }
        // Every probe names the claim, by the id it had before the grant cleared it.
        for (const ControlRequest& request : service.server.requests()) {
            const std::string selector = request.selector;
            // A claim is sent before there is an id to name, and it carries a different record, so
            // it cannot be decoded as the others are.
            if (selector == kDiagnosticClaim || selector == kDiagnosticEnd) continue;
            const auto named = decodeGuardRecord<StorageGuardOperationEnd>(request.data);
            ASSERT_TRUE(named) << selector;
            EXPECT_EQ(named->instance, service.instance) << selector;
            EXPECT_EQ(named->id, service.claimID) << selector;
            // The flag asks for the first reply to be discarded. It must be set on grants,
            // repeated ones included, and clear on the other requests checked here.
            EXPECT_EQ(request.flag, selector == kDiagnosticGrant) << selector;
        }
    }
}

}  // namespace
}  // namespace tessarine
