#pragma once

#include "app/volumes/system/fskit_registration.h"

namespace tessarine {

// The registration check's hooks in this installation: installedContext, the
// fingerprint kept in the standard defaults, the registration tools and the
// listing of installedModules through fetchModules. Blocking work runs on the
// user-initiated pool.
class LiveFSKitRegistrationHooks final : public FSKitRegistrationMaintenance::Hooks {
public:
    QCoro::Task<std::optional<FSKitRegistrationMaintenance::Context>> capture() override;
    QCoro::Task<std::optional<std::string>> load() override;
    QCoro::Task<void> save(std::string fingerprint) override;
    QCoro::Task<int32_t> run(std::string executable, std::vector<std::string> arguments) override;
    QCoro::Task<std::optional<std::vector<FSKitRegistrationMaintenance::Module>>> modules() override;
};

}  // namespace tessarine
