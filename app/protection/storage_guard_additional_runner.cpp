/*
 * Checks a running protection service over two connections, first requiring both to report one
 * status and then taking either the concurrent-change or the reply-loss path. The reply-loss steps
 * depend on their order: a baseline without a receipt, one withheld reply, the receipt it left, a
 * second request that must be answered, and last the other connection. A mismatch throws, so
 * record() is reached only for steps that held.
 */
#include "app/protection/storage_guard_additional_runner.h"

namespace tessarine {

StorageGuardSecurityResult StorageGuardAdditionalRunner::runChecks(bool concurrent, Progress progress,
                                                                   StorageGuardSelfCheckServices& services) {
    StorageGuardAdditionalRunner runner(std::move(progress), services);
    return runner.finish([&] { return runner.run(concurrent); });
}

StorageGuardSecurityReport StorageGuardAdditionalRunner::run(bool concurrent) {
    // Set before the work it names, so that a throw leaves phase_ at the stage that failed.
    phase_ = "initial_status";
    SelfCheckSessions sessions;
    openSessions(services_, sessions);
    const auto initial = takeSelfCheckResult(sessions.first->status(kSelfCheckStatusTimeout));
    if (takeSelfCheckResult(sessions.second->status(kSelfCheckStatusTimeout)) != initial)
        throw StorageGuardClientFailure::invalidReply;
    if (concurrent) return runConcurrentRevisionCheck(*sessions.first, *sessions.second, initial);
    return runReplyLossChecks(*sessions.first, *sessions.second, initial);
}

StorageGuardSecurityReport StorageGuardAdditionalRunner::runReplyLossChecks(StorageGuardDiagnosticTransport& first,
                                                                            StorageGuardDiagnosticTransport& second,
                                                                            const StorageGuardStatus& initialStatus) {
    if (!initialStatus.diagnosticReplyLossSupported) throw StorageGuardClientFailure::unavailable;
    phase_ = "read_only_reply_loss";
    const auto expect = [&](bool condition) {
        if (!condition) throw StorageGuardClientFailure::invalidReply;
    };
    const auto readOnly = [&](StorageGuardDiagnosticTransport& on) {
        return takeSelfCheckResult(on.diagnosticStatus(false, kSelfCheckDiagnosticTimeout));
    };

    // The baseline must carry no receipt, or one seen later could not be put down to the reply
    // withheld next.
    const auto before = readOnly(first);
    expect(before.status == initialStatus && !before.discardedReplyReceipt);

    // The withheld reply can only end by the time-out.
    const auto withheld = first.diagnosticStatus(true, kSelfCheckDiagnosticTimeout);
    // An answer here means that the reply was not withheld; a failure other than the time-out is
    // thrown unchanged.
    if (std::holds_alternative<StorageGuardDiagnosticStatus>(withheld)) throw StorageGuardClientFailure::invalidReply;
    if (std::get<StorageGuardClientFailure>(withheld) != StorageGuardClientFailure::timedOut)
        throw std::get<StorageGuardClientFailure>(withheld);
    record("discarded_reply_timed_out");

    const auto received = readOnly(first);
    expect(received.status == initialStatus && received.discardedReplyReceipt.has_value());
    const Uuid receipt = *received.discardedReplyReceipt;
    record("server_received_and_discarded_reply");

    const auto answered = takeSelfCheckResult(first.diagnosticStatus(true, kSelfCheckDiagnosticTimeout));
    // The same receipt, not a new one, shows that this second request was answered without another
    // discard being recorded.
    expect(answered.status == initialStatus && answered.discardedReplyReceipt == receipt);
    record("one_discard_only_connection_recovers");

    // This connection never asked for a discard, so a receipt here would mean that the state is
    // shared between connections.
    const auto other = readOnly(second);
    expect(other.status == initialStatus && !other.discardedReplyReceipt);
    expect(takeSelfCheckResult(first.status(kSelfCheckStatusTimeout)) == initialStatus);
    expect(takeSelfCheckResult(second.status(kSelfCheckStatusTimeout)) == initialStatus);
    record("connection_local_read_only_state_unchanged");
    return {passed_, initialStatus};
}

}  // namespace tessarine
