#pragma once

#include "app/ui/settings/settings_view.h"

namespace tessarine {

class VolumeManager;

// The settings view's services on the running system: the standard defaults,
// the edition's SMB access, and `manager`'s SMB write policy; the manager
// outlives them.
class LiveSettingsServices final : public SettingsView::Services {
public:
    explicit LiveSettingsServices(VolumeManager& manager) : manager_(manager) {}

    QCoro::Task<void> applySMBWritePolicy(bool allowed) override;

private:
    VolumeManager& manager_;
};

}  // namespace tessarine
