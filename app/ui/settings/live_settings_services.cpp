/*
 * Passes the SMB write choice to the policy setter, with the defaults held in the coroutine's
 * frame until the setter finishes.
 */
#include "app/ui/settings/live_settings_services.h"

#include "app/volumes/smb_write_policy.h"

namespace tessarine {

QCoro::Task<void> LiveSettingsServices::applySMBWritePolicy(bool allowed) {
    DefaultsProvider defaults = standardDefaultsProvider;
    co_await setSMBWritesAllowed(allowed, defaults, manager_);
}

}  // namespace tessarine
