#pragma once

#include <optional>
#include <string>

#include "app/shell/protection_command_output.h"

namespace tessarine {

// The protection client at the environment's endpoint, and the self-test
// runners over its live services, each run on the blocking-work pool.
class LiveStorageGuardCommandServices final : public StorageGuardCommandServices {
public:
    void startTransaction(std::optional<bool> desired, StorageGuardControlTransaction::Completion completion) override;
    std::optional<std::string> refusal() override;
    bool hasSelfCheckRunners() const override { return true; }
    void securityRunner(Progress progress, Completion completion) override;
    void additionalRunner(bool concurrent, Progress progress, Completion completion) override;
    void managedSecurityRunner(std::string folder, bool expiry, Progress progress, Completion completion) override;
};

}  // namespace tessarine
