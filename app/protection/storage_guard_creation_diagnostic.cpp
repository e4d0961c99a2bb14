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
constexpr const char* kDiagnosticCleanup = "diagnosticCreationCleanup:discardFirstReply:withReply:";
constexpr const char* kEndOperation = "endFileOperation:withReply:";

void requireProbe(bool held) {
    if (!held) throw StorageGuardClientFailure::invalidReply;
}

}  // namespace

StorageGuardCreationClient::Diagnostic::Diagnostic(StorageGuardCleanupDiagnosticMode mode,
                                                   StorageGuardClientEndpoint endpoint)
    : mode_(mode), endpoint_(endpoint), client_(std::move(endpoint)) {}

void StorageGuardCreationClient::Diagnostic::pass(const char* check) {
    checks_.push_back(check);
    phase_ = check;
}

bool StorageGuardCreationClient::Diagnostic::refused(const std::vector<uint8_t>& reply) const {
    return !expectRefusedOperationReply(reply, *client_.instance_);
}

void StorageGuardCreationClient::Diagnostic::begin() {
    try {
        client_.begin();
        const auto status = decodeStorageGuardReply<StorageGuardStatus>(
            client_.syncCall(true, kReplyTimeout, {0, "fetchStatusWithReply:", {}, std::nullopt, false}));
        requireProbe(status && status->instance == *client_.instance_ && status->exfatCleanupDiagnosticsSupported &&
                     status->openStorageProtectionReady() && status->desiredEnabled == true &&
                     status->appliedEnabled == true);
        pass("same_signed_connection_ready");
    } catch (...) {
        failed_ = true;
        throw;
    }
}

void StorageGuardCreationClient::Diagnostic::claim(int descriptor, const std::string& fullPath) {
    client_.claim(descriptor, fullPath);
    claimed_ = client_.claimID_;

    // The same file again, through a fresh duplicate: its receipt is used up.
    phase_ = "duplicate_claim";
    const auto token = ProcessToken::current();
    const int duplicate = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (!token || duplicate < 0) {
        if (duplicate >= 0) ::close(duplicate);
        throw StorageGuardClientFailure::unavailable;
    }
    const auto bytes = token->bytes();
    ControlRequest request{0, "claimCreatedStorage:file:withReply:",
                           encodeGuardRecord(StorageGuardCreationClaimRequest{
                               *client_.instance_, fullPath, std::vector<uint8_t>(bytes.begin(), bytes.end())}),
                           std::nullopt, false};
    request.descriptor = std::make_shared<const PassedDescriptor>(duplicate);
    const auto again =
        decodeStorageGuardReply<StorageGuardCreationClaimReply>(client_.syncCall(true, kReplyTimeout, request));
    requireProbe(again && again->instance == *client_.instance_ && !again->id);
    pass("duplicate_claim_denied");

    // Another client of the same application, on its own connection.
    StorageGuardCreationClient foreign(endpoint_);
    foreign.begin();
    requireProbe(foreign.instance_ == client_.instance_ && refused(foreign.syncEnd(kPrepareCleanup, *claimed_)));
    pass("foreign_cleanup_denied");
    requireProbe(refused(foreign.syncEnd(kReleaseClaim, *claimed_)));
    pass("foreign_release_denied");
    foreign.release();
}

void StorageGuardCreationClient::Diagnostic::removeCreated(int descriptor, int parentDirectory,
                                                           const std::string& name) {
    if (!client_.instance_ || !claimed_) throw StorageGuardClientFailure::unavailable;
    if (mode_ == StorageGuardCleanupDiagnosticMode::replyLoss) return removeAfterLostReply();
    removeWithReplays(descriptor, parentDirectory, name);
}

void StorageGuardCreationClient::Diagnostic::removeAfterLostReply() {
    const Uuid claim = *claimed_;
    phase_ = "cleanup_reply_loss";
    try {
        client_.syncEnd(kDiagnosticCleanup, claim, false, kLostReplyTimeout, true);
        throw StorageGuardClientFailure::invalidReply;
    } catch (StorageGuardClientFailure failure) {
        requireProbe(failure == StorageGuardClientFailure::timedOut);
    }
    client_.claimID_.reset();
    pass("cleanup_reply_timed_out");

    const auto receipt =
        decodeStorageGuardReply<StorageGuardCleanupDiagnosticReceipt>(client_.syncEnd(kFetchReceipt, claim));
    requireProbe(receipt && receipt->instance == *client_.instance_ && receipt->receipt && receipt->grantIssued &&
                 receipt->replyDiscarded);
    pass("issued_reply_loss_confirmed");
    {
        StorageGuardCreationClient foreign(endpoint_);
        foreign.begin();
        const auto hidden =
            decodeStorageGuardReply<StorageGuardCleanupDiagnosticReceipt>(foreign.syncEnd(kFetchReceipt, claim));
        requireProbe(hidden && !hidden->receipt && !hidden->grantIssued && !hidden->replyDiscarded);
        foreign.release();
    }
    pass("foreign_receipt_hidden");
    requireProbe(refused(client_.syncEnd(kPrepareCleanup, claim)));
    pass("cleanup_replay_denied");
    requireProbe(refused(client_.syncEnd(kDiagnosticCleanup, claim, true, kReplyTimeout, true)));
    pass("diagnostic_replay_denied");
    const auto again =
        decodeStorageGuardReply<StorageGuardCleanupDiagnosticReceipt>(client_.syncEnd(kFetchReceipt, claim));
    requireProbe(again && *again == *receipt);
    pass("receipt_unchanged");
    requireProbe(refused(client_.syncEnd(kReleaseClaim, claim)));
    pass("consumed_claim_release_denied");
    client_.invalidateConnection();
    pass("connection_closed_without_unlink");
    expectedLoss_ = true;
    throw StorageGuardClientFailure::timedOut;
}

void StorageGuardCreationClient::Diagnostic::removeWithReplays(int descriptor, int parentDirectory,
                                                               const std::string& name) {
    const Uuid claim = *claimed_;
    phase_ = "cleanup_prepare";
    const auto granted = decodeStorageGuardReply<StorageGuardOperationReply>(client_.syncEnd(kPrepareCleanup, claim));
    const uint64_t now = uint64_t(endpoint_.clock->now().count());
    requireProbe(granted && granted->instance == *client_.instance_ && granted->accepted && granted->permit &&
                 granted->permit->instance == *client_.instance_ && now < granted->permit->expires);
    client_.claimID_.reset();
    pass("cleanup_grant_received");
    requireProbe(refused(client_.syncEnd(kPrepareCleanup, claim)));
    pass("cleanup_replay_denied");
    client_.unlinkExactly(*granted->permit, descriptor, parentDirectory, name);
    pass("unlink_consumed_once");
    requireProbe(refused(client_.syncEnd(kEndOperation, granted->permit->id)));
    pass("end_replay_denied");
    requireProbe(refused(client_.syncEnd(kReleaseClaim, claim)));
    pass("consumed_claim_release_denied");
    requireProbe(refused(client_.syncEnd(kPrepareCleanup, claim)));
    pass("consumed_claim_replay_denied");
}

void StorageGuardCreationClient::Diagnostic::release() { client_.release(); }

}  // namespace tessarine
