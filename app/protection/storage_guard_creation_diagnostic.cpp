/*
 * Drives the real creation client through its steps and sends requests in between that must be
 * refused, recording a word for each check that holds. The mode chosen at construction selects the
 * probes: replay puts them after the claim and around the unlink, while replyLoss puts them all at
 * the removal. Each step encodes the claim once into a Reference, so later probes can still name
 * it after claimID_ has been reset. A step that throws sets failed_, which blocks a later removal,
 * and only the planned time-out of the reply-loss path is exempt.
 */
#include "app/protection/storage_guard_creation_diagnostic.h"

#include <fcntl.h>
#include <unistd.h>

#include "app/protection/storage_guard_security_session.h"
#include "base/errors/platform_error.h"
#include "platform/ipc/process_token.h"

namespace tessarine {
namespace {

constexpr const char* kPrepareCleanup = "prepareCreationCleanup:withReply:";
constexpr const char* kReleaseClaim = "releaseCreatedStorage:withReply:";
constexpr const char* kFetchReceipt = "fetchCreationCleanupReceipt:withReply:";
// The only selector here with a flag, which send carries as the request's last field; both uses
// below pass true.
constexpr const char* kDiagnosticCleanup = "diagnosticCreationCleanup:discardFirstReply:withReply:";
constexpr const char* kEndOperation = "endFileOperation:withReply:";

// Turns a condition that does not hold into `invalidReply`, which the catch of the running step
// then records in failed_.
void requireProbe(bool held) {
    if (!held) throw StorageGuardClientFailure::invalidReply;
}

// A second client of this application, released (its failure ignored) on
// every way out of the step that made it.
struct SecondClient {
    explicit SecondClient(const StorageGuardClientEndpoint& endpoint) : client(endpoint) {}
    ~SecondClient() {
        // Destructors are noexcept by default, so an exception escaping here would terminate the
        // process.
        try {
            client.release();
        } catch (...) {
        }
    }
    StorageGuardCreationClient client;
};

}  // namespace

// endpoint_ must be declared before client_: members are initialised in declaration order, so the
// copy is taken before the parameter is moved away. The copy later opens the second clients and
// supplies the clock.
StorageGuardCreationClient::Diagnostic::Diagnostic(StorageGuardCleanupDiagnosticMode mode,
                                                   StorageGuardClientEndpoint endpoint)
    : mode_(mode), endpoint_(endpoint), client_(std::move(endpoint)) {}

// phase_ names the last check that held until a step overwrites it with the work it is starting,
// so after a failure it shows how far the run came.
void StorageGuardCreationClient::Diagnostic::pass(const char* check) {
    checks_.push_back(check);
    phase_ = check;
}

// Call this before claimID_ is reset, which both removal paths do once the grant is proven.
StorageGuardCreationClient::Diagnostic::Reference StorageGuardCreationClient::Diagnostic::reference() const {
    if (!client_.instance_ || !client_.claimID_) throw StorageGuardClientFailure::unavailable;
    return {*client_.instance_, *client_.claimID_,
            encodeGuardRecord(StorageGuardOperationEnd{*client_.instance_, *client_.claimID_})};
}

// The defaults suit a probe that expects an answer. Only the lost-reply request turns
// invalidateOnTimeout off, because the probes after it need the same connection.
std::vector<uint8_t> StorageGuardCreationClient::Diagnostic::send(StorageGuardCreationClient& over,
                                                                  const char* selector, std::vector<uint8_t> body,
                                                                  std::chrono::nanoseconds timeout,
                                                                  bool invalidateOnTimeout, bool flag) {
    return over.syncCall(invalidateOnTimeout, timeout, {0, selector, std::move(body), std::nullopt, flag});
}

bool StorageGuardCreationClient::Diagnostic::refused(const Reference& claim, const std::vector<uint8_t>& reply) {
    return !expectRefusedOperationReply(reply, claim.instance);
}

// A client that reached another instance could be refused for that reason alone, and its probes
// would prove nothing about ownership. An instance_ that is still empty compares unequal too.
void StorageGuardCreationClient::Diagnostic::beginSecond(StorageGuardCreationClient& second, const Reference& claim) {
    second.begin();
    requireProbe(second.instance_ == claim.instance);
}

void StorageGuardCreationClient::Diagnostic::begin() {
    try {
        client_.begin();
        const auto status = decodeStorageGuardReply<StorageGuardStatus>(
            client_.syncCall(true, kReplyTimeout, {0, "fetchStatusWithReply:", {}, std::nullopt, false}));
        // The two enabled values are compared with true because they may be unset; unset and false
        // are both rejected.
        if (!status || status->instance != *client_.instance_ || !status->exfatCleanupDiagnosticsSupported ||
            !status->openStorageProtectionReady() || status->desiredEnabled != true || status->appliedEnabled != true)
            throw StorageGuardClientFailure::unavailable;
        pass("same_signed_connection_ready");
    } catch (...) {
        failed_ = true;
        throw;
    }
}

void StorageGuardCreationClient::Diagnostic::claim(int descriptor, const std::string& fullPath) {
    try {
        // The claim comes first, since the probes read the claim id it leaves in the client.
        client_.claim(descriptor, fullPath);
        // The reply-loss probes all name the claim at its removal.
        if (mode_ == StorageGuardCleanupDiagnosticMode::replay) probeClaim(descriptor, fullPath);
    } catch (...) {
        failed_ = true;
        throw;
    }
}

void StorageGuardCreationClient::Diagnostic::probeClaim(int descriptor, const std::string& fullPath) {
    // The same file again, through a fresh duplicate: its receipt is used up.
    phase_ = "duplicate_claim";
    const Reference claim = reference();
    const auto token = ProcessToken::current();
    if (!token) throw StorageGuardClientFailure::invalidReply;
    // The duplicate is a new number for the same open file, so the request can carry it while the
    // caller keeps its own descriptor.
    const int duplicate = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) throw PlatformError::posix(EIO);
    const auto bytes = token->bytes();
    ControlRequest request{0, "claimCreatedStorage:file:withReply:",
                           encodeGuardRecord(StorageGuardCreationClaimRequest{
                               claim.instance, fullPath, std::vector<uint8_t>(bytes.begin(), bytes.end())}),
                           std::nullopt, false};
    request.descriptor = std::make_shared<const PassedDescriptor>(duplicate);
    const auto again = decodeStorageGuardReply<StorageGuardCreationClaimReply>(
        client_.syncCall(true, kReplyTimeout, std::move(request)));
    // The denial is a reply without an id. It must still decode and name the same instance, so an
    // unreadable reply does not pass for a refusal.
    requireProbe(again && again->instance == claim.instance && !again->id);
    pass("duplicate_claim_denied");

    // Another client of the same application, on its own connection.
    SecondClient foreign(endpoint_);
    beginSecond(foreign.client, claim);
    // The body is the owner's own, byte for byte, so only the connection differs from a request
    // the service would accept.
    requireProbe(refused(claim, send(foreign.client, kPrepareCleanup, claim.body)));
    pass("foreign_cleanup_denied");
    requireProbe(refused(claim, send(foreign.client, kReleaseClaim, claim.body)));
    pass("foreign_release_denied");
}

void StorageGuardCreationClient::Diagnostic::removeCreated(int descriptor, int parentDirectory,
                                                           const std::string& name) {
    if (failed_) throw StorageGuardClientFailure::invalidReply;
    try {
        const Reference claim = reference();
        if (mode_ == StorageGuardCleanupDiagnosticMode::replyLoss) return removeAfterLostReply(claim);
        removeWithReplays(claim, descriptor, parentDirectory, name);
    } catch (...) {
        // expectedLoss_ is set just before the planned `timedOut`. A time-out in any earlier probe
        // finds it still false and marks the run failed.
        if (!expectedLoss_) failed_ = true;
        throw;
    }
}

void StorageGuardCreationClient::Diagnostic::removeAfterLostReply(const Reference& claim) {
    // The service issues the grant and drops its reply: waiting must end in
    // a time-out, with the connection kept for the probes below.
    phase_ = "cleanup_reply_loss";
    // Any reply within the two seconds, even a refusal, leaves this true and fails the probe; only
    // `timedOut` clears it.
    bool answered = true;
    try {
        send(client_, kDiagnosticCleanup, claim.body, kLostReplyTimeout, false, true);
    } catch (StorageGuardClientFailure failure) {
        if (failure != StorageGuardClientFailure::timedOut) throw;
        answered = false;
    }
    requireProbe(!answered);
    pass("cleanup_reply_timed_out");

    const auto receipt =
        decodeStorageGuardReply<StorageGuardCleanupDiagnosticReceipt>(send(client_, kFetchReceipt, claim.body));
    // The receipt tells a reply lost after the grant from a request that never took effect: both
    // flags must be set.
    requireProbe(receipt && receipt->instance == claim.instance && receipt->receipt && receipt->grantIssued &&
                 receipt->replyDiscarded);
    client_.claimID_.reset();
    pass("issued_reply_loss_confirmed");

    SecondClient foreign(endpoint_);
    beginSecond(foreign.client, claim);
    const auto hidden =
        decodeStorageGuardReply<StorageGuardCleanupDiagnosticReceipt>(send(foreign.client, kFetchReceipt, claim.body));
    // A foreign client gets a well-formed answer with nothing in it, rather than an error.
    requireProbe(hidden && hidden->instance == claim.instance && !hidden->receipt && !hidden->grantIssued &&
                 !hidden->replyDiscarded);
    pass("foreign_receipt_hidden");

    requireProbe(refused(claim, send(client_, kPrepareCleanup, claim.body)));
    pass("cleanup_replay_denied");
    // This one must be answered, so it uses the ordinary time-out although it asks for a discarded
    // reply again.
    requireProbe(refused(claim, send(client_, kDiagnosticCleanup, claim.body, kReplyTimeout, true, true)));
    pass("diagnostic_replay_denied");
    const auto again =
        decodeStorageGuardReply<StorageGuardCleanupDiagnosticReceipt>(send(client_, kFetchReceipt, claim.body));
    // Comparing whole records shows that the refused replays changed no field.
    requireProbe(again && *again == *receipt);
    pass("receipt_unchanged");
    requireProbe(refused(claim, send(client_, kReleaseClaim, claim.body)));
    pass("consumed_claim_release_denied");
    // Closed only after the last probe over it. This path is given neither descriptor nor name, so
    // it unlinks nothing.
    client_.invalidateConnection();
    pass("connection_closed_without_unlink");
    expectedLoss_ = true;
    throw StorageGuardClientFailure::timedOut;
}

void StorageGuardCreationClient::Diagnostic::removeWithReplays(const Reference& claim, int descriptor,
                                                               int parentDirectory, const std::string& name) {
    phase_ = "cleanup_prepare";
    const auto granted =
        decodeStorageGuardReply<StorageGuardOperationReply>(send(client_, kPrepareCleanup, claim.body));
    // Read after the reply has arrived, so waiting counts against the permit. With expires at 500,
    // a now of 499 passes and 500 does not.
    const uint64_t now = uint64_t(endpoint_.clock->now().count());
    requireProbe(granted && granted->instance == claim.instance && granted->accepted && granted->permit &&
                 granted->permit->instance == claim.instance && now < granted->permit->expires);
    client_.claimID_.reset();
    pass("cleanup_grant_received");
    requireProbe(refused(claim, send(client_, kPrepareCleanup, claim.body)));
    pass("cleanup_replay_denied");
    client_.unlinkExactly(*granted->permit, descriptor, parentDirectory, name);
    pass("unlink_consumed_once");
    // The operation is named by the permit's id, not the claim's, so claim.body cannot serve here.
    // The refusal shows that the unlink already ended it.
    requireProbe(
        refused(claim, send(client_, kEndOperation,
                            encodeGuardRecord(StorageGuardOperationEnd{claim.instance, granted->permit->id}))));
    pass("end_replay_denied");
    requireProbe(refused(claim, send(client_, kReleaseClaim, claim.body)));
    pass("consumed_claim_release_denied");
    // The same request was refused before the unlink; it must stay refused now that the operation
    // is over.
    requireProbe(refused(claim, send(client_, kPrepareCleanup, claim.body)));
    pass("consumed_claim_replay_denied");
}

void StorageGuardCreationClient::Diagnostic::release() {
    try {
        client_.release();
    } catch (...) {
        failed_ = true;
        throw;
    }
}

}  // namespace tessarine
