/*
 * Answers the user's questions without asking anyone: notices do nothing, a busy container is
 * declined at once, and SMB writes follow the defaults given at construction.
 */
#include "app/volumes/system/live_user_port.h"

#include "app/volumes/smb_write_policy.h"

namespace tessarine {

LiveUserPort::LiveUserPort(UserDefaults defaults) : defaults_(std::move(defaults)) {}

void LiveUserPort::reveal(StorageURL) {}

QCoro::Task<TVCBusyDecision> LiveUserPort::resolveBusyTVC(std::string, std::string) {
    co_return TVCBusyDecision::cancel;
}

void LiveUserPort::noteExistingReadOnly() {}

bool LiveUserPort::allowSMBWrites() {
    return smbWritesAllowed([this] { return defaults_; });
}

}  // namespace tessarine
