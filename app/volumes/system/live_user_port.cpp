#include "app/volumes/system/live_user_port.h"

#include "app/volumes/smb_write_policy.h"

namespace tessarine {
namespace {

QCoro::Task<TVCBusyDecision> cancelled() { co_return TVCBusyDecision::cancel; }

}  // namespace

LiveUserPort::LiveUserPort(const LiveSystemOptions& options, UserDefaults defaults)
    : reveal_(options.revealMountPoint),
      resolveBusyTVC_(options.resolveBusyTVC),
      noteExistingReadOnly_(options.noteExistingReadOnly),
      defaults_(std::move(defaults)) {}

void LiveUserPort::reveal(StorageURL url) {
    if (reveal_) reveal_(std::move(url));
}

QCoro::Task<TVCBusyDecision> LiveUserPort::resolveBusyTVC(std::string name, std::string holder) {
    if (!resolveBusyTVC_) return cancelled();
    return resolveBusyTVC_(std::move(name), std::move(holder));
}

void LiveUserPort::noteExistingReadOnly() {
    if (noteExistingReadOnly_) noteExistingReadOnly_();
}

bool LiveUserPort::allowSMBWrites() {
    return smbWritesAllowed([this] { return defaults_; });
}

}  // namespace tessarine
