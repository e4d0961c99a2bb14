#pragma once

// The exFAT copy diagnostic's owner: the real client's steps, each followed
// by probes that a foreign, replayed or lost request is refused as it must
// be. Every probe that holds adds its check word, which also becomes the
// phase; one that does not ends the step with `invalidReply`.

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
    void claim(int descriptor, const std::string& fullPath) override;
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
    void pass(const char* check);
    void removeAfterLostReply();
    void removeWithReplays(int descriptor, int parentDirectory, const std::string& name);
    // Whether the bytes are a plain refusal of the client's instance.
    bool refused(const std::vector<uint8_t>& reply) const;

    StorageGuardCleanupDiagnosticMode mode_;
    StorageGuardClientEndpoint endpoint_;
    StorageGuardCreationClient client_;
    std::vector<std::string> checks_;
    std::string phase_ = "prepare";
    bool expectedLoss_ = false;
    bool failed_ = false;
    std::optional<Uuid> claimed_;
};

}  // namespace tessarine
