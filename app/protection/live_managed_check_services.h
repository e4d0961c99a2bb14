#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/protection/storage_guard_client.h"
#include "app/protection/storage_guard_managed_security_runner.h"

namespace tessarine {

// The managed run's services at `endpoint`: its sessions, the right to
// perform file operations it grants, this process's token and user, waits
// on its clock and its file calls.
class LiveManagedCheckServices : public StorageGuardManagedCheckServices {
public:
    explicit LiveManagedCheckServices(StorageGuardClientEndpoint endpoint);

    StorageGuardClientResult<Session> makeSession() override;
    std::unique_ptr<StorageGuardSecurityAuthorization> acquireRight(bool interactive) override;
    std::vector<uint8_t> audit() override;
    void wait(std::chrono::nanoseconds duration) override;
    MonotonicClock& clock() override;
    uid_t effectiveUser() override;
    const StorageGuardFileCalls& fileCalls() override;

private:
    StorageGuardClientEndpoint endpoint_;
};

}  // namespace tessarine
