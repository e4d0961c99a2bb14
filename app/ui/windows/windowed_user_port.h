#pragma once

#include "app/volumes/system/live_user_port.h"

namespace tessarine {

class AlertPresenter;

// The user of the windowed application: a mounted volume's folder shown in
// the file manager, and the volume manager's questions while it opens a
// storage asked in alerts of `alerts` (which outlives the port): a container
// another holder marked in use, and a storage already open read-only.
class WindowedUserPort final : public LiveUserPort {
public:
    WindowedUserPort(AlertPresenter& alerts, UserDefaults defaults);

    void reveal(StorageURL mountPoint) override;
    Task<TVCBusyDecision> resolveBusyTVC(std::string name, std::string holder) override;
    void noteExistingReadOnly() override;

private:
    AlertPresenter& alerts_;
};

}  // namespace tessarine
