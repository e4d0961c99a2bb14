#pragma once

#include <QCoro/QCoroTask>

#include <string>
#include <vector>

#include "app/records/saved_passwords.h"

namespace tessarine {

// What the saved passwords' settings reach: the keychain and the check of
// who the user is. Main actor only.
class SavedPasswordSettingsHooks {
public:
    virtual ~SavedPasswordSettingsHooks() = default;

    virtual QCoro::Task<std::vector<SavedPasswordEntry>> loadEntries() = 0;
    // Throws when the user is not verified.
    virtual QCoro::Task<void> authenticate(std::string reason) = 0;
    virtual QCoro::Task<void> forget(Uuid id) = 0;
    virtual QCoro::Task<void> forgetAll() = 0;
};

}  // namespace tessarine
