#include "app/settings/live_login_item_settings_hooks.h"

#include "app/runtime/blocking_work.h"

namespace tessarine {

QCoro::Task<LoginItemRegistrationStatus> LiveLoginItemSettingsHooks::loadStatus() {
    co_return co_await runBlockingWork(WorkPriority::userInitiated, [] { return loginItemStatus(); });
}

QCoro::Task<LoginItemRegistrationStatus> LiveLoginItemSettingsHooks::setEnabled(bool enabled) {
    auto setting = [enabled] { return setLoginItemEnabled(enabled); };
    co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(setting));
}

void LiveLoginItemSettingsHooks::openLoginItems() { openLoginItemsSettings(); }

}  // namespace tessarine
