#pragma once

#include <functional>
#include <string>

#include "app/volumes/system/live_volume_manager_system.h"
#include "app/volumes/user_port.h"

namespace tessarine {

// The live user: the reveal, the question about a marked container and the
// read-only notice the windowed application gives in LiveSystemOptions (none:
// nothing shown, `cancel` answered), and the SMB write setting of `defaults`.
class LiveUserPort final : public UserPort {
public:
    LiveUserPort(const LiveSystemOptions& options, UserDefaults defaults);

    void reveal(StorageURL url) override;
    Task<TVCBusyDecision> resolveBusyTVC(std::string name, std::string holder) override;
    void noteExistingReadOnly() override;
    bool allowSMBWrites() override;

private:
    std::function<void(StorageURL mountPoint)> reveal_;
    std::function<Task<TVCBusyDecision>(std::string name, std::string holder)> resolveBusyTVC_;
    std::function<void()> noteExistingReadOnly_;
    UserDefaults defaults_;
};

}  // namespace tessarine
