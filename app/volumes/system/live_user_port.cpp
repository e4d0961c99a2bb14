#include <QProcess>
#include <QString>
#include <QStringList>

#include "app/volumes/system/live_ports.h"
#include "engine/interface/policy/storage_build_policy.h"

namespace tessarine {

UserPort liveUserPort(const LiveSystemOptions& options, UserDefaults defaults) {
    UserPort port;
    // Only a windowed application shows a mount point in the file manager.
    if (options.windowed) {
        port.reveal = [](StorageURL url) { QProcess::startDetached("xdg-open", {QString::fromStdString(url.path())}); };
    } else {
        port.reveal = [](StorageURL) {};
    }
    if (options.resolveBusyTVC) {
        port.resolveBusyTVC = options.resolveBusyTVC;
    } else {
        port.resolveBusyTVC = [](std::string, std::string) -> QCoro::Task<TVCBusyDecision> {
            co_return TVCBusyDecision::cancel;
        };
    }
    port.noteExistingReadOnly = options.noteExistingReadOnly ? options.noteExistingReadOnly : [] {};
    port.allowSMBWrites = [defaults = std::move(defaults)] {
        if (!StorageBuildPolicy::allowsSMBStorageAccess()) return false;
        return defaults.boolValue(UserDefaults::kAllowSMBStorageWrites).value_or(false);
    };
    return port;
}

}  // namespace tessarine
