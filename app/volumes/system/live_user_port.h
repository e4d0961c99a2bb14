#pragma once

#include "app/volumes/user_port.h"
#include "platform/defaults/user_defaults.h"

namespace tessarine {

// The live user without a desktop (the command line): nothing shown,
// `cancel` answered about a marked container, and the SMB write setting of
// `defaults`. The windowed application's user shows and asks in its place.
class LiveUserPort : public UserPort {
public:
    explicit LiveUserPort(UserDefaults defaults);

    void reveal(StorageURL url) override;
    Task<TVCBusyDecision> resolveBusyTVC(std::string name, std::string holder) override;
    void noteExistingReadOnly() override;
    bool allowSMBWrites() override;

private:
    UserDefaults defaults_;
};

}  // namespace tessarine
