#pragma once

#include <QCoro/QCoroTask>

#include "app/settings/login_item_registration.h"

namespace tessarine {

// What the login item's settings reach: the desktop's autostart entry and
// its settings. Main actor only.
class LoginItemSettingsHooks {
public:
    virtual ~LoginItemSettingsHooks() = default;

    virtual QCoro::Task<LoginItemRegistrationStatus> loadStatus() = 0;
    // Throws what the registration threw.
    virtual QCoro::Task<LoginItemRegistrationStatus> setEnabled(bool enabled) = 0;
    virtual void openLoginItems() = 0;
};

}  // namespace tessarine
