#pragma once

// The exFAT copy diagnostic's owner: the real client's steps, each followed
// by probes that a foreign, replayed or lost request is refused as it must
// be. Every probe that holds adds its check word, which also becomes the
// phase; one that does not ends the step with `invalidReply`. Any failure
// of a step marks the run failed, except the reply-loss removal's planned
// `timedOut` (then `expectedLoss`); the failure itself goes on unchanged.

#include <string>
#include <vector>

#include "app/protection/storage_guard_creation_client.h"
#include "guard/protocol/diagnostic_records.h"

namespace tessarine {

class StorageGuardCreationClient::Diagnostic final : public StorageCreationOwnership {
public:
    // The diagnostic cleanup's reply, withheld by the service, is waited for this long.
    static constexpr std::chrono::seconds kLostReplyTimeout{2};

    Diagnostic(StorageGuardCleanupDiagnosticMode mode, StorageGuardClientEndpoint endpoint);

    void begin() override;
    // Replay: then a duplicate claim and a second client's cleanup and
    // release, all refused. Reply loss: the claim alone.
    void claim(int descriptor, const std::string& fullPath) override;
    // `invalidReply` at once, sending nothing, after an earlier failure.
    // Reply loss: the probes of a lost cleanup reply, then the connection is
    // closed without an unlink and the removal fails with `timedOut`, as a
    // lost reply fails it. Replay: the permit, the exact unlink and the
    // refusals of every replay.
    void removeCreated(int descriptor, int parentDirectory, const std::string& name) override;
    void release() override;

    StorageGuardCleanupDiagnosticMode mode() const { return mode_; }
    const std::vector<std::string>& checks() const { return checks_; }
    const std::string& phase() const { return phase_; }
    bool expectedLoss() const { return expectedLoss_; }
    bool failed() const { return failed_; }

private:
    // The claim as every probe names it, built once per step: a probe sent
    // after the client dropped its claim id still names that claim.
    struct Reference {
        Uuid instance;
        Uuid id;
        std::vector<uint8_t> body;
    };
    // `unavailable` without the client's instance or claim id.
    Reference reference() const;
    void pass(const char* check);
    void probeClaim(int descriptor, const std::string& fullPath);
    void removeAfterLostReply(const Reference& claim);
    void removeWithReplays(const Reference& claim, int descriptor, int parentDirectory, const std::string& name);
    // Begins a second client of this application; `invalidReply` unless it
    // reached the claim's guard instance.
    static void beginSecond(StorageGuardCreationClient& second, const Reference& claim);
    // Whether the reply is a plain refusal naming the claim's instance.
    static bool refused(const Reference& claim, const std::vector<uint8_t>& reply);
    static std::vector<uint8_t> send(StorageGuardCreationClient& over, const char* selector, std::vector<uint8_t> body,
                                     std::chrono::nanoseconds timeout = kReplyTimeout, bool invalidateOnTimeout = true,
                                     bool flag = false);

    StorageGuardCleanupDiagnosticMode mode_;
    StorageGuardClientEndpoint endpoint_;
    StorageGuardCreationClient client_;
    std::vector<std::string> checks_;
    std::string phase_ = "prepare";
    bool expectedLoss_ = false;
    bool failed_ = false;
};

}  // namespace tessarine
