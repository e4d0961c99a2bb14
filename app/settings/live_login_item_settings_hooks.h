#pragma once

#include "app/settings/login_item_settings_hooks.h"

namespace tessarine {

// loginItemStatus and setLoginItemEnabled on the user-initiated pool,
// openLoginItemsSettings.
class LiveLoginItemSettingsHooks final : public LoginItemSettingsHooks {
public:
    QCoro::Task<LoginItemRegistrationStatus> loadStatus() override;
    QCoro::Task<LoginItemRegistrationStatus> setEnabled(bool enabled) override;
    void openLoginItems() override;
};

}  // namespace tessarine
