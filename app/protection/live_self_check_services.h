#pragma once

#include <chrono>
#include <memory>

#include "app/protection/storage_guard_client.h"
#include "app/protection/storage_guard_self_check.h"

namespace tessarine {

// The self-check's services at `endpoint`: its sessions, the administrator's
// approval it grants, and waits on its clock.
class LiveSelfCheckServices final : public StorageGuardSelfCheckServices {
public:
    explicit LiveSelfCheckServices(StorageGuardClientEndpoint endpoint);

    StorageGuardClientResult<Session> makeSession() override;
    std::unique_ptr<StorageGuardSecurityAuthorization> acquireRight(bool interactive) override;
    void wait(std::chrono::seconds duration) override;

private:
    StorageGuardClientEndpoint endpoint_;
};

}  // namespace tessarine
