#include "app/volumes/smb_write_policy.h"
#include "app/volumes/system/live_ports.h"

namespace tessarine {

UserPort liveUserPort(const LiveSystemOptions& options, UserDefaults defaults) {
    UserPort port;
    port.reveal = options.revealMountPoint ? options.revealMountPoint : [](StorageURL) {};
    if (options.resolveBusyTVC) {
        port.resolveBusyTVC = options.resolveBusyTVC;
    } else {
        port.resolveBusyTVC = [](std::string, std::string) -> QCoro::Task<TVCBusyDecision> {
            co_return TVCBusyDecision::cancel;
        };
    }
    port.noteExistingReadOnly = options.noteExistingReadOnly ? options.noteExistingReadOnly : [] {};
    port.allowSMBWrites = [defaults = std::move(defaults)] { return smbWritesAllowed([&] { return defaults; }); };
    return port;
}

}  // namespace tessarine
